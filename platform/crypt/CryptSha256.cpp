// SHA-256 over libcrypto's low-level digest routines, which work without the provider machinery.
#include "Library/BaseCryptLib.h"

#include "CryptOpenSsl.h"

#include <openssl/sha.h>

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
  // One call over the whole buffer: libcrypto walks it in place, block by block.
  return SHA256_Update(static_cast<SHA256_CTX *>(Sha256Context), Data, DataSize) == 1 ? TRUE : FALSE;
}

BOOLEAN Sha256Final(VOID *Sha256Context, UINT8 *HashValue) {
  if (Sha256Context == nullptr || HashValue == nullptr) {
    return FALSE;
  }
  return SHA256_Final(HashValue, static_cast<SHA256_CTX *>(Sha256Context)) == 1 ? TRUE : FALSE;
}
