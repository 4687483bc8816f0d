// RSA public-key contexts and RSASSA-PKCS1-v1_5 verification of SHA-256 digests.
#include "Library/BaseCryptLib.h"

#include "CryptOpenSsl.h"

#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

namespace {

// The components are kept apart until a verification: libcrypto's RSA object
// refuses an exponent without a modulus, whereas callers may set them in
// either order.
struct RSA_CONTEXT {
  BIGNUM *N;
  BIGNUM *E;
};

BIGNUM **ComponentOf(RSA_CONTEXT *Context, RSA_KEY_TAG KeyTag) {
  switch (KeyTag) {
    case RsaKeyN:
      return &Context->N;
    case RsaKeyE:
      return &Context->E;
  }
  return nullptr;
}

}  // namespace

VOID *RsaNew(VOID) {
  RSA_CONTEXT *Context = static_cast<RSA_CONTEXT *>(OPENSSL_zalloc(sizeof(RSA_CONTEXT)));
  return Context;
}

VOID RsaFree(VOID *RsaContext) {
  RSA_CONTEXT *Context = static_cast<RSA_CONTEXT *>(RsaContext);
  if (Context == nullptr) {
    return;
  }
  BN_free(Context->N);
  BN_free(Context->E);
  OPENSSL_free(Context);
}

BOOLEAN RsaSetKey(VOID *RsaContext, RSA_KEY_TAG KeyTag, const UINT8 *BigNumber, UINTN BnSize) {
  RSA_CONTEXT *Context = static_cast<RSA_CONTEXT *>(RsaContext);
  if (Context == nullptr || BnSize > static_cast<UINTN>(MAX_INT32)) {
    return FALSE;
  }
  BIGNUM **Component = ComponentOf(Context, KeyTag);
  if (Component == nullptr) {
    return FALSE;
  }
  if (BigNumber == nullptr) {
    BN_free(*Component);
    *Component = nullptr;
    return TRUE;
  }
  // BN_bin2bn reads big-endian and skips leading zero bytes.
  BIGNUM *Value = BN_bin2bn(BigNumber, static_cast<int>(BnSize), nullptr);
  if (Value == nullptr) {
    return FALSE;
  }
  BN_free(*Component);
  *Component = Value;
  return TRUE;
}

BOOLEAN RsaPkcs1Verify(VOID *RsaContext, const UINT8 *MessageHash, UINTN HashSize, const UINT8 *Signature,
                       UINTN SigSize) {
  RSA_CONTEXT *Context = static_cast<RSA_CONTEXT *>(RsaContext);
  if (Context == nullptr || MessageHash == nullptr || Signature == nullptr) {
    return FALSE;
  }
  if (HashSize != SHA256_DIGEST_SIZE || SigSize == 0 || SigSize > static_cast<UINTN>(MAX_INT32)) {
    return FALSE;
  }
  if (Context->N == nullptr || Context->E == nullptr || BN_is_zero(Context->N)) {
    return FALSE;
  }
  if (SigSize != static_cast<UINTN>(BN_num_bytes(Context->N))) {
    return FALSE;
  }

  RSA *Key = RSA_new();
  BIGNUM *N = BN_dup(Context->N);
  BIGNUM *E = BN_dup(Context->E);
  BOOLEAN Valid = FALSE;
  if (Key != nullptr && N != nullptr && E != nullptr && RSA_set0_key(Key, N, E, nullptr) == 1) {
    N = nullptr;  // owned by Key now
    E = nullptr;
    // RSA_verify undoes the type-1 padding, encodes the digest again as the
    // SHA-256 DigestInfo (NULL parameters included) and compares that with
    // everything after the padding, so the whole block must match.
    Valid = RSA_verify(NID_sha256, MessageHash, static_cast<unsigned int>(HashSize), Signature,
                       static_cast<unsigned int>(SigSize), Key) == 1
                ? TRUE
                : FALSE;
  }
  BN_free(N);
  BN_free(E);
  RSA_free(Key);
  return Valid;
}
