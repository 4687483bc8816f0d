// SHA-256 hashing and RSA signature verification (RSASSA-PKCS1-v1_5), backed by OpenSSL's libcrypto.
#pragma once

#include "Uefi/UefiBaseType.h"

#define SHA256_DIGEST_SIZE 32

// Which component of an RSA key RsaSetKey sets.
typedef enum {
  RsaKeyN,  // modulus
  RsaKeyE,  // public exponent
} RSA_KEY_TAG;

// A new, empty RSA context, or NULL when memory is short.
VOID *RsaNew(VOID);
// Releases a context from RsaNew (NULL is ignored).
VOID RsaFree(VOID *RsaContext);
// Sets one key component from a big-endian octet string (leading zero bytes
// allowed). A NULL BigNumber clears the component. FALSE for a NULL context,
// an unknown tag or a length above MAX_INT32.
BOOLEAN RsaSetKey(VOID *RsaContext, RSA_KEY_TAG KeyTag, const UINT8 *BigNumber, UINTN BnSize);
// TRUE only when Signature is a valid RSASSA-PKCS1-v1_5 signature of the
// SHA-256 digest MessageHash (HashSize 32) under the context's public key.
// FALSE for a signature size of 0, above MAX_INT32 or other than the modulus
// size, and whenever the block recovered from the signature differs from the
// encoding of the digest (DigestInfo with NULL parameters).
BOOLEAN RsaPkcs1Verify(VOID *RsaContext, const UINT8 *MessageHash, UINTN HashSize, const UINT8 *Signature,
                       UINTN SigSize);

// Size in bytes of the caller-provided SHA-256 context.
UINTN Sha256GetContextSize(VOID);
BOOLEAN Sha256Init(VOID *Sha256Context);
// FALSE for a NULL context, or NULL Data with a DataSize other than 0.
BOOLEAN Sha256Update(VOID *Sha256Context, const VOID *Data, UINTN DataSize);
// Writes the 32-byte digest to HashValue. The context must be initialized again before reuse.
BOOLEAN Sha256Final(VOID *Sha256Context, UINT8 *HashValue);
