// SHA-256 over libcrypto's low-level digest routines, which work without the provider machinery.
#include "Library/BaseCryptLib.h"

#include "CryptOpenSsl.h"
#include "Library/CryptEngineLib.h"

#include <openssl/sha.h>

#if ORVANE_EFI_TARGET
#include "CryptSha256Armv8.h"
#endif

static_assert(SHA256_DIGEST_SIZE == SHA256_DIGEST_LENGTH, "digest size");

UINTN Sha256GetContextSize(VOID) { return sizeof(SHA256_CTX); }

BOOLEAN Sha256Init(VOID *Sha256Context) {
  if (Sha256Context == nullptr) {
    return FALSE;
  }
  return SHA256_Init(static_cast<SHA256_CTX *>(Sha256Context)) == 1 ? TRUE : FALSE;
}

BOOLEAN Sha256Update(VOID *Sha256Context, const VOID *Data, UINTN DataSize) {
  if (Sha256Context == nullptr) {
    return FALSE;
  }
  if (Data == nullptr) {
    return DataSize == 0 ? TRUE : FALSE;
  }
  // One call over the whole buffer: it is walked in place, block by block.
#if ORVANE_EFI_TARGET
  if (Sha256Armv8InUse()) {
    Sha256Armv8Update(static_cast<SHA256_CTX *>(Sha256Context), static_cast<const UINT8 *>(Data), DataSize);
    return TRUE;
  }
#endif
  return SHA256_Update(static_cast<SHA256_CTX *>(Sha256Context), Data, DataSize) == 1 ? TRUE : FALSE;
}

BOOLEAN Sha256Final(VOID *Sha256Context, UINT8 *HashValue) {
  if (Sha256Context == nullptr || HashValue == nullptr) {
    return FALSE;
  }
  return SHA256_Final(HashValue, static_cast<SHA256_CTX *>(Sha256Context)) == 1 ? TRUE : FALSE;
}

#if !ORVANE_EFI_TARGET
// The host's libcrypto chooses its own code for the CPU.
SHA256_ENGINE Sha256GetEngine(VOID) { return Sha256EngineLibcrypto; }
VOID Sha256AllowCpuInstructions(BOOLEAN Allow) {}
#endif
