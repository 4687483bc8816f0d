// Fuzz target: the image and the detached signature given to VerifySignature.
//
// Input: a mode byte (bits 0-1 how the signature is made; bit 2 debug logging; bits 3-4 how its
// length is changed afterwards: 0 kept, 1 a byte added, 2 the last byte cut, 3 a zero byte put in
// front; bit 5 an empty signature is passed as NULL; bit 6 the hash context allocation fails),
// then the signature's description, then the image (the rest of the input).
//   mode 0: the signature is taken as it stands: a u16 length and that many bytes.
//   mode 1: the publisher's form (SHA-256 DigestInfo, type-1 padding) with edits: a count byte and
//           that many (offset, value) pairs applied to the encoded block before it is signed.
//   mode 2: an encoded block put together from parts (block type, padding length and byte,
//           separator, DigestInfo, digest, trailing bytes), then signed.
//   mode 3: the publisher's form with one signature byte changed afterwards (offset, xor).
// Modes 1-3 sign with the private key whose public half the product under fuzzing holds (the
// build's signing key, or the suites' own where the build has only a publisher's public key; see
// cmake/SigningKey.cmake); without it the target stops at once rather than check less.
//
// Checked: the verdict equals a reference reading of the same bytes (the signature exactly the
// key's size, below the modulus, and raised to the public exponent it is the publisher's block
// for the image's SHA-256), and nothing is left allocated.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "ProductConfig.h"
#include "app/DebugLog.h"
#include "boot/SignatureCheck.h"

namespace {

constexpr const char *kTarget = "signature";
constexpr size_t kKeyBytes = 256;
constexpr uint8_t kModulus[] = {RSA_PUBLIC_KEY_N_BYTES};
constexpr uint8_t kExponent[] = {RSA_PUBLIC_KEY_E_BYTES};

// DigestInfo prefixes: SHA-256 as published, SHA-256 without the NULL parameters, SHA-1.
const std::vector<uint8_t> kDigestInfo[] = {
    {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20},
    {0x30, 0x2f, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x04, 0x20},
    {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14},
};

using Bytes = std::vector<uint8_t>;

Bytes Digest(const Bytes &Image) {
  Bytes D(SHA256_DIGEST_LENGTH);
  SHA256(Image.data(), Image.size(), D.data());
  return D;
}

// 00 01 FF..FF 00 DigestInfo digest: the only block a publisher's signature opens to.
Bytes PublisherBlock(const Bytes &Hash) {
  Bytes T = kDigestInfo[0];
  T.insert(T.end(), Hash.begin(), Hash.end());
  Bytes Block = {0x00, 0x01};
  Block.insert(Block.end(), kKeyBytes - 3 - T.size(), 0xFF);
  Block.push_back(0x00);
  Block.insert(Block.end(), T.begin(), T.end());
  return Block;
}

EVP_PKEY *SigningKey() {
  static EVP_PKEY *Key = [] {
    EVP_PKEY *K = nullptr;
    if (FILE *F = std::fopen(ORVANE_FUZZ_SIGNING_KEY, "r")) {
      K = PEM_read_PrivateKey(F, nullptr, nullptr, nullptr);
      std::fclose(F);
    }
    if (K == nullptr) fuzzsupport::Broken(kTarget, "the signing key " ORVANE_FUZZ_SIGNING_KEY " cannot be read");
    return K;
  }();
  return Key;
}

// The raw private-key operation on a block below the modulus.
Bytes SignBlock(const Bytes &Block) {
  Bytes Out;
  EVP_PKEY_CTX *Ctx = EVP_PKEY_CTX_new(SigningKey(), nullptr);
  size_t Length = 0;
  if (Ctx != nullptr && EVP_PKEY_sign_init(Ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(Ctx, RSA_NO_PADDING) == 1 &&
      EVP_PKEY_sign(Ctx, nullptr, &Length, Block.data(), Block.size()) == 1) {
    Out.resize(Length);
    if (EVP_PKEY_sign(Ctx, Out.data(), &Length, Block.data(), Block.size()) != 1) Out.clear();
    Out.resize(Out.empty() ? 0 : Length);
  }
  EVP_PKEY_CTX_free(Ctx);
  if (Out.size() != kKeyBytes) fuzzsupport::Broken(kTarget, "the development key did not sign a block");
  return Out;
}

// What a verifier must conclude, by its own arithmetic.
bool ReferenceValid(const Bytes &Image, const Bytes &Signature) {
  if (Signature.size() != kKeyBytes) return false;
  BN_CTX *Ctx = BN_CTX_new();
  BIGNUM *N = BN_bin2bn(kModulus, sizeof kModulus, nullptr);
  BIGNUM *E = BN_bin2bn(kExponent, sizeof kExponent, nullptr);
  BIGNUM *S = BN_bin2bn(Signature.data(), static_cast<int>(Signature.size()), nullptr);
  BIGNUM *M = BN_new();
  bool Valid = false;
  if (BN_cmp(S, N) < 0 && BN_mod_exp(M, S, E, N, Ctx) == 1) {
    Bytes Opened(kKeyBytes);
    if (BN_bn2binpad(M, Opened.data(), static_cast<int>(Opened.size())) == static_cast<int>(kKeyBytes)) {
      Valid = Opened == PublisherBlock(Digest(Image));
    }
  }
  BN_free(M);
  BN_free(S);
  BN_free(E);
  BN_free(N);
  BN_CTX_free(Ctx);
  return Valid;
}

Bytes ComposedBlock(fuzzsupport::Reader &In, const Bytes &Hash) {
  Bytes Body;
  Body.push_back(In.U8());                     // block type
  Body.insert(Body.end(), In.U8(), In.U8());   // padding length, padding byte
  Body.push_back(In.U8());                     // separator
  const uint8_t Info = In.U8();
  if (Info < 3) {
    Body.insert(Body.end(), kDigestInfo[Info].begin(), kDigestInfo[Info].end());
  } else {
    std::string T = In.Text();
    Body.insert(Body.end(), T.begin(), T.end());
  }
  Bytes H = Hash;
  const uint8_t Which = In.U8();
  if (Which == 1) H[In.U8() % H.size()] ^= 0x01;
  if (Which == 2) H.resize(In.U8() % (H.size() + 1));
  Body.insert(Body.end(), H.begin(), H.end());
  std::string Trailer = In.Text();
  Body.insert(Body.end(), Trailer.begin(), Trailer.end());
  // The block is the key's size with a leading zero (so below the modulus): a shorter body is
  // preceded by more zeros, a longer one loses its end.
  Body.resize(std::min(Body.size(), kKeyBytes - 1));
  Bytes Block(kKeyBytes - Body.size(), 0x00);
  Block.insert(Block.end(), Body.begin(), Body.end());
  return Block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzzsupport::Reader In(Data, Size);
  const uint8_t Mode = In.U8();
  const unsigned Make = Mode & 3;
  gDebugLogging = (Mode & 4) != 0 ? TRUE : FALSE;

  Bytes Signature;
  Bytes Image;
  if (Make == 0) {
    Signature = In.Take(In.U16());
    Image = In.Rest();
  } else {
    // The description comes first; the image, and so its digest, is what is left after it.
    Bytes Description = In.Take(In.U8());
    Image = In.Rest();
    fuzzsupport::Reader Parts(Description.data(), Description.size());
    const Bytes Hash = Digest(Image);
    if (Make == 1) {
      Bytes Block = PublisherBlock(Hash);
      for (unsigned Edits = Parts.U8() % 8; Edits > 0; --Edits) {
        const uint8_t At = Parts.U8();
        Block[At] = Parts.U8();
      }
      Block[0] = 0x00;
      Signature = SignBlock(Block);
    } else if (Make == 2) {
      Signature = SignBlock(ComposedBlock(Parts, Hash));
    } else {
      Signature = SignBlock(PublisherBlock(Hash));
      const uint8_t At = Parts.U8();
      Signature[At] ^= Parts.U8();
    }
  }
  switch ((Mode >> 3) & 3) {
    case 1:
      Signature.push_back(0x0A);
      break;
    case 2:
      if (!Signature.empty()) Signature.pop_back();
      break;
    case 3:
      Signature.insert(Signature.begin(), 0x00);
      break;
    default:
      break;
  }

  sim::Machine M;
  fuzzsupport::Attach(M);
  const fuzzsupport::Addresses Before = fuzzsupport::LiveAllocations(M);
  // The image lies in pool memory of its own size, as a download leaves it.
  UINT8 *ImageCopy = nullptr;
  if (!Image.empty()) {
    M.BootServices()->AllocatePool(EfiBootServicesData, Image.size(), reinterpret_cast<VOID **>(&ImageCopy));
    if (ImageCopy == nullptr) fuzzsupport::Broken(kTarget, "no pool for the image");
    std::memcpy(ImageCopy, Image.data(), Image.size());
  }
  if ((Mode & 0x40) != 0) M.Pool().FailAllocation(1);
  // So does the signature; an empty one is an empty buffer or, with bit 5, none at all.
  Bytes SignatureCopy = Signature;
  const UINT8 *SignaturePointer = SignatureCopy.data();
  if (Signature.empty() && (Mode & 0x20) != 0) SignaturePointer = nullptr;

  EFI_STATUS Status = M.Run([&] { return VerifySignature(ImageCopy, Image.size(), SignaturePointer, Signature.size()); });
  M.Pool().ClearFailures();
  const bool Expected = ReferenceValid(Image, Signature);
  if (std::getenv("ORVANE_FUZZ_VERBOSE") != nullptr) {
    std::fprintf(stderr, "signature: %zu image bytes, %zu signature bytes, status %llu, reference %s\n", Image.size(),
                 Signature.size(), static_cast<unsigned long long>(Status), Expected ? "valid" : "invalid");
  }
  const bool AllocationFailed = (Mode & 0x40) != 0;
  if (Status == EFI_SUCCESS && !Expected) fuzzsupport::Broken(kTarget, "accepted a signature that does not verify");
  if (Status != EFI_SUCCESS && Expected && !(AllocationFailed && Status == EFI_OUT_OF_RESOURCES)) {
    fuzzsupport::Broken(kTarget, "refused a valid signature: status " + std::to_string(Status));
  }
  if (Status != EFI_SUCCESS && Status != EFI_SECURITY_VIOLATION && !(AllocationFailed && Status == EFI_OUT_OF_RESOURCES)) {
    fuzzsupport::Broken(kTarget, "an unexpected status " + std::to_string(Status));
  }
  if (ImageCopy != nullptr) M.BootServices()->FreePool(ImageCopy);
  fuzzsupport::CheckClean(kTarget, M, Before);
  return 0;
}
