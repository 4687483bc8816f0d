// Verification cases the CAVP files lack: malformed encodings, wrong sizes, single-bit changes, key forms.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "Library/BaseCryptLib.h"
#include "tests/support/CavpFiles.h"

namespace {

using Bytes = std::vector<uint8_t>;

// DER DigestInfo headers for SHA-256: with the NULL parameters the encoding
// requires, and the variant that leaves them out.
const Bytes kDigestInfoWithNull = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                   0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const Bytes kDigestInfoWithoutNull = {0x30, 0x2f, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48,
                                      0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x04, 0x20};

// Hashes in a single update and serves as the reference for the tests below. The context size is
// asked for at run time because its layout is not known here. EXPECT is used since ASSERT cannot
// stand in a function that returns a value.
Bytes LayerSha256(const Bytes &Message) {
  std::vector<uint8_t> Context(Sha256GetContextSize());
  Bytes Digest(SHA256_DIGEST_SIZE);
  EXPECT_TRUE(Sha256Init(Context.data()));
  EXPECT_TRUE(Sha256Update(Context.data(), Message.data(), Message.size()));
  EXPECT_TRUE(Sha256Final(Context.data(), Digest.data()));
  return Digest;
}

// One RSA-2048 key pair for the whole test process, made by the system OpenSSL.
class Signer {
 public:
  Signer() : Key_(EVP_RSA_gen(2048), EVP_PKEY_free) {
    // Both must start as null: EVP_PKEY_get_bn_param then allocates the numbers, and the
    // constructor has to free them.
    BIGNUM *N = nullptr;
    BIGNUM *E = nullptr;
    EVP_PKEY_get_bn_param(Key_.get(), "n", &N);
    EVP_PKEY_get_bn_param(Key_.get(), "e", &E);
    // BN_bn2bin writes as many bytes as BN_num_bytes reports and checks no bounds, so the buffer
    // is sized first. Leading zeros are dropped, which leaves 256 bytes for the modulus.
    Modulus.resize(BN_num_bytes(N));
    BN_bn2bin(N, Modulus.data());
    Exponent.resize(BN_num_bytes(E));
    BN_bn2bin(E, Exponent.data());
    BN_free(N);
    BN_free(E);
  }

  // The raw private-key operation on a block built by hand.
  Bytes SignBlock(const Bytes &Block) const {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> Ctx(EVP_PKEY_CTX_new(Key_.get(), nullptr),
                                                                     EVP_PKEY_CTX_free);
    Bytes Signature(Modulus.size());
    // Holds the buffer's capacity on the way in and the number of bytes written on the way out.
    size_t Length = Signature.size();
    EXPECT_EQ(EVP_PKEY_sign_init(Ctx.get()), 1);
    // The padding can be set only after sign_init. Without padding OpenSSL takes the block as it
    // is, so it must be as wide as the modulus and, read as a number, smaller; the leading zero
    // byte from Block() sees to that.
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(Ctx.get(), RSA_NO_PADDING), 1);
    EXPECT_EQ(EVP_PKEY_sign(Ctx.get(), Signature.data(), &Length, Block.data(), Block.size()), 1);
    EXPECT_EQ(Length, Modulus.size());
    return Signature;
  }

  // A signature by OpenSSL's own RSASSA-PKCS1-v1_5 signer, independent of Block().
  Bytes SignMessage(const Bytes &Message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> Ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EXPECT_EQ(EVP_DigestSignInit(Ctx.get(), nullptr, EVP_sha256(), nullptr, Key_.get()), 1);
    size_t Length = 0;
    // The first call has no output buffer and just reports the length needed; the second one
    // signs.
    EXPECT_EQ(EVP_DigestSign(Ctx.get(), nullptr, &Length, Message.data(), Message.size()), 1);
    Bytes Signature(Length);
    EXPECT_EQ(EVP_DigestSign(Ctx.get(), Signature.data(), &Length, Message.data(), Message.size()), 1);
    return Signature;
  }

  Bytes Modulus;
  Bytes Exponent;

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> Key_;
};

// The key pair is made on first use and then shared, so a signature and a verification key
// obtained separately within a test belong together.
const Signer &TestKey() {
  static const Signer Instance;
  return Instance;
}

// 00 || BlockType || FF..FF || 00 || Header || Digest, as wide as the modulus.
Bytes Block(uint8_t BlockType, const Bytes &Header, const Bytes &Digest) {
  Bytes T = Header;
  T.insert(T.end(), Digest.begin(), Digest.end());
  // Everything starts as FF and the other parts are written over it. With the 19-byte header T has
  // 51 bytes: the separator lands at index 256 - 51 - 1 = 204, T starts at 205, and indexes 2 to
  // 203 stay FF.
  Bytes Out(TestKey().Modulus.size(), 0xFF);
  Out[0] = 0x00;
  Out[1] = BlockType;
  Out[Out.size() - T.size() - 1] = 0x00;
  std::copy(T.begin(), T.end(), Out.end() - T.size());
  return Out;
}

// The key in the image's stored form: a 257-byte modulus with a leading zero, a 3-byte exponent.
Bytes StoredModulus() {
  Bytes N = TestKey().Modulus;
  N.insert(N.begin(), 0x00);
  return N;
}

Bytes StoredExponent() {
  Bytes E = TestKey().Exponent;
  // Pads to three bytes and inserts nothing for 65537, which already has three. An exponent longer
  // than that would make the unsigned subtraction wrap.
  E.insert(E.begin(), 3 - E.size(), 0x00);
  return E;
}

// Contexts are untyped pointers that came from RsaNew, so they must go back through RsaFree; the
// default deleter cannot delete a void pointer.
struct RsaDeleter {
  void operator()(VOID *Context) const { RsaFree(Context); }
};
using RsaPtr = std::unique_ptr<VOID, RsaDeleter>;

// Builds a fresh context that the caller owns, with the modulus set first. The test of key
// components covers the opposite order.
RsaPtr LayerKey(const Bytes &N, const Bytes &E) {
  RsaPtr Rsa(RsaNew());
  EXPECT_NE(Rsa, nullptr);
  EXPECT_TRUE(RsaSetKey(Rsa.get(), RsaKeyN, N.data(), N.size()));
  EXPECT_TRUE(RsaSetKey(Rsa.get(), RsaKeyE, E.data(), E.size()));
  return Rsa;
}

// SigSize is separate from the vector so that a test can claim a size the buffer does not have,
// such as 0 or one beyond 32 bits.
bool Verifies(VOID *Rsa, const Bytes &Digest, const Bytes &Signature, size_t SigSize) {
  return RsaPkcs1Verify(Rsa, Digest.data(), Digest.size(), Signature.data(), SigSize) == TRUE;
}

bool Verifies(VOID *Rsa, const Bytes &Digest, const Bytes &Signature) {
  return Verifies(Rsa, Digest, Signature, Signature.size());
}

const Bytes kMessage(1000, 0x5A);

TEST(CryptSignature, HandBuiltBlocks) {
  const Bytes Digest = LayerSha256(kMessage);
  struct Case {
    const char *What;
    uint8_t BlockType;
    const Bytes &Header;
    bool Valid;
  };
  // The first row is the control: it shows that a block from Block() and SignBlock() can verify.
  // Each other row differs from it in one field, so that field explains the refusal.
  const Case Cases[] = {
      {"DigestInfo with NULL parameters", 0x01, kDigestInfoWithNull, true},
      {"DigestInfo without NULL parameters", 0x01, kDigestInfoWithoutNull, false},
      {"encryption block type", 0x02, kDigestInfoWithNull, false},
  };
  RsaPtr Rsa = LayerKey(StoredModulus(), StoredExponent());
  for (const Case &C : Cases) {
    EXPECT_EQ(Verifies(Rsa.get(), Digest, TestKey().SignBlock(Block(C.BlockType, C.Header, Digest))), C.Valid)
        << C.What;
  }
}

TEST(CryptSignature, EmptyMessageVerifiesAgainstDigestOfEmptyInput) {
  const Bytes Signature = TestKey().SignMessage({});
  RsaPtr Rsa = LayerKey(StoredModulus(), StoredExponent());

  // The image pointer may be NULL when it is empty.
  std::vector<uint8_t> Context(Sha256GetContextSize());
  Bytes Digest(SHA256_DIGEST_SIZE);
  ASSERT_TRUE(Sha256Init(Context.data()));
  // Passes a literal null, since data() of an empty vector may or may not be null.
  ASSERT_TRUE(Sha256Update(Context.data(), nullptr, 0));
  ASSERT_TRUE(Sha256Final(Context.data(), Digest.data()));
  EXPECT_EQ(Digest, cavp::FromHex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  EXPECT_TRUE(Verifies(Rsa.get(), Digest, Signature));
  // One zero byte is a different message from no bytes at all.
  EXPECT_FALSE(Verifies(Rsa.get(), LayerSha256({0x00}), Signature));
}

TEST(CryptSignature, SignatureSizeMustBeTheModulusSize) {
  const Bytes Digest = LayerSha256(kMessage);
  const Bytes Good = TestKey().SignMessage(kMessage);
  ASSERT_EQ(Good.size(), 256u);
  Bytes WithLineFeed = Good;
  WithLineFeed.push_back('\n');
  Bytes WithLeadingZero = Good;  // the same number, one byte wider
  WithLeadingZero.insert(WithLeadingZero.begin(), 0x00);
  // Drops the last byte, leaving 255.
  Bytes Short(Good.begin(), Good.end() - 1);

  RsaPtr Rsa = LayerKey(StoredModulus(), StoredExponent());
  EXPECT_TRUE(Verifies(Rsa.get(), Digest, Good));
  EXPECT_FALSE(Verifies(Rsa.get(), Digest, Short)) << "255 bytes";
  EXPECT_FALSE(Verifies(Rsa.get(), Digest, WithLineFeed)) << "257 bytes";
  EXPECT_FALSE(Verifies(Rsa.get(), Digest, WithLeadingZero)) << "257 bytes, same value";
  EXPECT_FALSE(Verifies(Rsa.get(), Digest, Good, 0)) << "empty";
  // Sizes beyond 32 bits are refused before anything is read; the second one
  // is 256 again once cut to 32 bits.
  EXPECT_FALSE(Verifies(Rsa.get(), Digest, Good, 0x80000000ULL));
  EXPECT_FALSE(Verifies(Rsa.get(), Digest, Good, 0x100000100ULL));
}

TEST(CryptSignature, AnySingleBitChangeFails) {
  const Bytes Good = TestKey().SignMessage(kMessage);
  const Bytes Digest = LayerSha256(kMessage);
  RsaPtr Rsa = LayerKey(StoredModulus(), StoredExponent());
  // The unchanged set must verify first, or every refusal below would prove nothing.
  ASSERT_TRUE(Verifies(Rsa.get(), Digest, Good));

  for (size_t Bit = 0; Bit < Good.size() * 8; Bit++) {
    Bytes Changed = Good;
    // Bit 13, for example, is byte 1 with mask 0x20. The loop covers all 2048 bits of the
    // signature.
    Changed[Bit / 8] ^= static_cast<uint8_t>(1u << (Bit % 8));
    EXPECT_FALSE(Verifies(Rsa.get(), Digest, Changed)) << "signature bit " << Bit;
  }
  // The image: every bit of its first, middle and last byte.
  for (size_t Byte : {size_t{0}, kMessage.size() / 2, kMessage.size() - 1}) {
    for (int Bit = 0; Bit < 8; Bit++) {
      Bytes Changed = kMessage;
      Changed[Byte] ^= static_cast<uint8_t>(1u << Bit);
      // The changed message is hashed again, so the difference reaches the verification through
      // the digest.
      EXPECT_FALSE(Verifies(Rsa.get(), LayerSha256(Changed), Good)) << "message byte " << Byte << " bit " << Bit;
    }
  }
  // Changes the digest directly, without hashing, to show that each of its 256 bits takes part in
  // the comparison.
  for (size_t Bit = 0; Bit < Digest.size() * 8; Bit++) {
    Bytes Changed = Digest;
    Changed[Bit / 8] ^= static_cast<uint8_t>(1u << (Bit % 8));
    EXPECT_FALSE(Verifies(Rsa.get(), Changed, Good)) << "digest bit " << Bit;
  }
  const Bytes N = StoredModulus();
  // Runs from bit 8 to 2055, which is 2048 changed moduli. Bit 2048 is the lowest bit of the last
  // byte and makes the modulus even; that key must still load and then refuse the signature.
  for (size_t Bit = 8; Bit < N.size() * 8; Bit++) {  // past the leading zero byte
    Bytes Changed = N;
    Changed[Bit / 8] ^= static_cast<uint8_t>(1u << (Bit % 8));
    // A new context for each modulus, so nothing carries over from the key before.
    RsaPtr Other = LayerKey(Changed, StoredExponent());
    EXPECT_FALSE(Verifies(Other.get(), Digest, Good)) << "modulus bit " << Bit;
  }
}

TEST(CryptSignature, KeyComponentsInAnyOrderAndForm) {
  const Bytes Good = TestKey().SignMessage(kMessage);
  const Bytes Digest = LayerSha256(kMessage);
  const Bytes N = StoredModulus();
  const Bytes E = StoredExponent();

  RsaPtr Rsa(RsaNew());
  ASSERT_NE(Rsa, nullptr);
  // A context with a missing component must return failure, both here and after the exponent alone
  // is set.
  EXPECT_FALSE(Verifies(Rsa.get(), Digest, Good)) << "no key yet";
  ASSERT_TRUE(RsaSetKey(Rsa.get(), RsaKeyE, E.data(), E.size()));
  EXPECT_FALSE(Verifies(Rsa.get(), Digest, Good)) << "exponent only";
  ASSERT_TRUE(RsaSetKey(Rsa.get(), RsaKeyN, N.data(), N.size()));
  EXPECT_TRUE(Verifies(Rsa.get(), Digest, Good)) << "exponent set before the modulus";

  // Without the leading zero the modulus is the same number.
  ASSERT_TRUE(RsaSetKey(Rsa.get(), RsaKeyN, TestKey().Modulus.data(), TestKey().Modulus.size()));
  EXPECT_TRUE(Verifies(Rsa.get(), Digest, Good));

  // Setting a component again replaces it.
  const Bytes Three = {0x03};
  ASSERT_TRUE(RsaSetKey(Rsa.get(), RsaKeyE, Three.data(), Three.size()));
  // The same context verified this signature just before, so the refusal shows that the new
  // exponent has taken effect.
  EXPECT_FALSE(Verifies(Rsa.get(), Digest, Good));

  // The buffer holds 257 bytes, so this size must be refused before the data is read.
  EXPECT_FALSE(RsaSetKey(Rsa.get(), RsaKeyN, N.data(), 0x80000000ULL));
  EXPECT_FALSE(RsaSetKey(nullptr, RsaKeyN, N.data(), N.size()));
  EXPECT_FALSE(RsaSetKey(Rsa.get(), static_cast<RSA_KEY_TAG>(7), N.data(), N.size()));
  // Has no result to check; the test passes if the call returns.
  RsaFree(nullptr);
}

TEST(CryptSignature, RejectsMissingOrMisSizedArguments) {
  const Bytes Good = TestKey().SignMessage(kMessage);
  Bytes Digest = LayerSha256(kMessage);
  RsaPtr Rsa = LayerKey(StoredModulus(), StoredExponent());
  ASSERT_TRUE(Verifies(Rsa.get(), Digest, Good));
  for (size_t HashSize : {0, 20, 31, 33, 64}) {
    // Growing to 64 bytes keeps the largest HashSize within the buffer. The first 32 bytes remain
    // the right digest, so the size is the one thing wrong here, and the calls below can still use
    // it with 32.
    Digest.resize(64);
    EXPECT_FALSE(RsaPkcs1Verify(Rsa.get(), Digest.data(), HashSize, Good.data(), Good.size())) << HashSize;
  }
  // Each of these calls has one null argument and is otherwise valid, so the refusal can be traced
  // to that argument.
  EXPECT_FALSE(RsaPkcs1Verify(Rsa.get(), nullptr, 32, Good.data(), Good.size()));
  EXPECT_FALSE(RsaPkcs1Verify(Rsa.get(), Digest.data(), 32, nullptr, Good.size()));
  EXPECT_FALSE(RsaPkcs1Verify(nullptr, Digest.data(), 32, Good.data(), Good.size()));
}

TEST(CryptSha256, NullDataOnlyWithZeroSize) {
  const Bytes Prefix = {'a', 'b', 'c'};
  std::vector<uint8_t> Context(Sha256GetContextSize());
  Bytes Digest(SHA256_DIGEST_SIZE);
  ASSERT_TRUE(Sha256Init(Context.data()));
  ASSERT_TRUE(Sha256Update(Context.data(), Prefix.data(), Prefix.size()));
  EXPECT_FALSE(Sha256Update(Context.data(), nullptr, 1));
  // The low 32 bits of this size are zero, so a size cut to 32 bits would pass for the permitted
  // null and zero call.
  EXPECT_FALSE(Sha256Update(Context.data(), nullptr, 0x100000000ULL));
  // The refused calls left the running digest alone.
  ASSERT_TRUE(Sha256Final(Context.data(), Digest.data()));
  // Equal to a digest of "abc" alone, so neither refused update changed the state.
  EXPECT_EQ(Digest, LayerSha256(Prefix));

  EXPECT_FALSE(Sha256Init(nullptr));
  EXPECT_FALSE(Sha256Update(nullptr, Prefix.data(), Prefix.size()));
  EXPECT_FALSE(Sha256Final(nullptr, Digest.data()));
  // The context was finished above, so it is started again; the missing output buffer is then the
  // sole reason for the refusal.
  ASSERT_TRUE(Sha256Init(Context.data()));
  EXPECT_FALSE(Sha256Final(Context.data(), nullptr));
}

TEST(CryptSha256, PiecesGiveTheSameDigestAsOneCall) {
  Bytes Message(100000);
  for (size_t I = 0; I < Message.size(); I++) {
    Message[I] = static_cast<uint8_t>(I * 131 + 7);
  }
  std::vector<uint8_t> Context(Sha256GetContextSize());
  Bytes Digest(SHA256_DIGEST_SIZE);
  ASSERT_TRUE(Sha256Init(Context.data()));
  size_t Offset = 0;
  // The pieces grow as 1, 4, 13, 40, 121 and so on, so updates smaller and larger than the 64-byte
  // SHA-256 block start at uneven offsets. Ten pieces cover 44281 bytes.
  for (size_t Piece = 1; Offset < Message.size(); Piece = Piece * 3 + 1) {
    // Cuts the last piece to what is left: the eleventh would be 88573 bytes, but 55719 remain.
    size_t Length = std::min(Piece, Message.size() - Offset);
    ASSERT_TRUE(Sha256Update(Context.data(), Message.data() + Offset, Length));
    Offset += Length;
  }
  ASSERT_TRUE(Sha256Final(Context.data(), Digest.data()));
  EXPECT_EQ(Digest, LayerSha256(Message));
}

}  // namespace
