// Image signature check: SHA-256 of the image in place, RSASSA-PKCS1-v1_5 with the built-in key.
#include "boot/SignatureCheck.h"

#include "Library/BaseCryptLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/ScopeGuard.h"
#include "ProductConfig.h"
#include "app/DebugLog.h"

namespace {

// The publisher's public key, a build setting (see cmake/SigningKey.cmake):
// the modulus as 257 big-endian bytes with a leading zero, the exponent as 3.
constexpr UINT8 RsaN[] = {RSA_PUBLIC_KEY_N_BYTES};
constexpr UINT8 RsaE[] = {RSA_PUBLIC_KEY_E_BYTES};
// The zero byte and the set top bit after it leave exactly 256 significant bytes, the same length
// as a signature file.
static_assert(sizeof(RsaN) == 257 && RsaN[0] == 0 && (RsaN[1] & 0x80) != 0, "a 2048-bit modulus");
static_assert(sizeof(RsaE) == 3, "a 3-byte public exponent");

}  // namespace

EFI_STATUS VerifySignature(const UINT8 *InputFile, UINTN InputFileSize, const UINT8 *Signature,
                           UINTN SignatureSize) {
  return VerifySignatureKeepDigest(InputFile, InputFileSize, Signature, SignatureSize, nullptr);
}

// Loads the key, hashes the input, hands out the digest, then checks the signature. Failures
// before the hash is finished return other codes than EFI_SECURITY_VIOLATION and leave DigestOut
// unwritten.
EFI_STATUS VerifySignatureKeepDigest(const UINT8 *InputFile, UINTN InputFileSize, const UINT8 *Signature,
                                     UINTN SignatureSize, UINT8 *DigestOut) {
  DEBUG_LOG(u"DEBUG: VerifySignature(): SignatureSize[%d] InputFileSize[%d]\n", (UINT32)SignatureSize,
            (UINT32)InputFileSize);

  VOID *Rsa = RsaNew();
  if (Rsa == nullptr) {
    DEBUG_LOG(u"DEBUG: VerifySignature(): ERROR: RsaNew Failed\n");
    return EFI_DEVICE_ERROR;
  }
  VOID *HashContext = nullptr;
  // Captures by reference, so it sees the HashContext allocated further down. From here on each
  // return frees the key and, if it was allocated, the context.
  auto Release = ScopeExit([&] {
    if (HashContext != nullptr) {
      FreePool(HashContext);
    }
    RsaFree(Rsa);
  });

  if (!RsaSetKey(Rsa, RsaKeyN, RsaN, sizeof(RsaN))) {
    DEBUG_LOG(u"DEBUG: VerifySignature(): ERROR: RsaSetKey N Failed\n");
    return EFI_DEVICE_ERROR;
  }
  if (!RsaSetKey(Rsa, RsaKeyE, RsaE, sizeof(RsaE))) {
    DEBUG_LOG(u"DEBUG: VerifySignature():ERROR: RsaSetKey E Failed\n");
    return EFI_DEVICE_ERROR;
  }

  // The context's size is known only to the crypto library, so it is asked for at run time and the
  // context comes from the pool.
  HashContext = AllocateZeroPool(Sha256GetContextSize());
  if (HashContext == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8 Digest[SHA256_DIGEST_SIZE];
  ZeroMem(Digest, sizeof(Digest));
  Sha256Init(HashContext);

  // One pass over the image where it lies: it can be hundreds of megabytes.
  if (!Sha256Update(HashContext, InputFile, InputFileSize)) {
    DEBUG_LOG(u"DEBUG: VerifySignature(): ERROR: Sha256Update Failed\n");
    return EFI_INVALID_PARAMETER;
  }
  if (!Sha256Final(HashContext, Digest)) {
    DEBUG_LOG(u"DEBUG: VerifySignature(): ERROR: Sha256Final Failed\n");
    return EFI_INVALID_PARAMETER;
  }
  if (gDebugLogging) {
    DebugLogHexDump(u"DEBUG: VerifySignature(): Input File Digest:\n", Digest, sizeof(Digest));
  }
  // Copied before the signature is checked, so a caller has the digest even when the result is
  // EFI_SECURITY_VIOLATION. Holding a digest therefore says nothing about the signature.
  if (DigestOut != nullptr) {
    CopyMem(DigestOut, Digest, sizeof(Digest));
  }

  // Works on the 32-byte digest, not the image; that length also tells the library that the hash
  // is SHA-256.
  if (!RsaPkcs1Verify(Rsa, Digest, sizeof(Digest), Signature, SignatureSize)) {
    DEBUG_LOG(u"DEBUG: VerifySignature(): ERROR: RsaPkcs1Verify Failed\n");
    return EFI_SECURITY_VIOLATION;
  }
  return EFI_SUCCESS;
}
