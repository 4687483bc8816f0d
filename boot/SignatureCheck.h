// Verification of a downloaded image against its detached ".RSIG" signature.
#pragma once

#include "Uefi.h"

// Size of a signature file: one RSASSA-PKCS1-v1_5 signature of the 2048-bit key.
#define RSIG_FILE_SIZE 256

// EFI_SUCCESS when Signature is the RSASSA-PKCS1-v1_5 (SHA-256) signature of the
// InputFileSize bytes at InputFile under the built-in public key;
// EFI_SECURITY_VIOLATION for a wrong, empty or wrongly sized signature.
EFI_STATUS VerifySignature(const UINT8 *InputFile, UINTN InputFileSize, const UINT8 *Signature,
                           UINTN SignatureSize);
// The same check, and the image's SHA-256 into DigestOut (32 bytes, when not NULL) once it has been
// computed, whatever the signature: a caller that needs the digest too hashes the image only once.
EFI_STATUS VerifySignatureKeepDigest(const UINT8 *InputFile, UINTN InputFileSize, const UINT8 *Signature,
                                     UINTN SignatureSize, UINT8 *DigestOut);
