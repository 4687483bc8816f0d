// The NIST CAVP vectors for SHA-256 and RSA PKCS#1 v1.5 verification, run through the crypt layer.
#include <gtest/gtest.h>

#include <vector>

#include "Library/BaseCryptLib.h"
#include "tests/support/CavpFiles.h"

namespace {

// Hashes through the layer with a heap context of exactly the advertised
// size, so that a context larger than reported shows up under the sanitizers.
std::vector<uint8_t> LayerSha256(const uint8_t *Data, size_t Size) {
  std::vector<uint8_t> Context(Sha256GetContextSize());
  std::vector<uint8_t> Digest(SHA256_DIGEST_SIZE);
  EXPECT_TRUE(Sha256Init(Context.data()));
  EXPECT_TRUE(Sha256Update(Context.data(), Data, Size));
  EXPECT_TRUE(Sha256Final(Context.data(), Digest.data()));
  return Digest;
}

void RunHashFile(const char *Name, size_t ExpectedCases) {
  std::string Root = cavp::VectorRoot();
  ASSERT_FALSE(Root.empty()) << "python3-cryptography-vectors is not installed (scripts/install-deps.sh)";
  auto Records = cavp::ReadRecords(Root + "/hashes/SHA2/" + Name, "MD");
  ASSERT_EQ(Records.size(), ExpectedCases);
  for (const auto &R : Records) {
    size_t Bits = std::stoul(R.Get("Len"));
    ASSERT_EQ(Bits % 8, 0u);
    std::vector<uint8_t> Msg = cavp::FromHex(R.Get("Msg"));
    Msg.resize(Bits / 8);  // "Len = 0" comes with a placeholder byte
    EXPECT_EQ(LayerSha256(Msg.data(), Msg.size()), cavp::FromHex(R.Get("MD")))
        << Name << " line " << R.Line << ", " << Bits << " bits";
  }
  std::printf("%s: %zu digests checked\n", Name, Records.size());
}

TEST(CryptVectors, Sha256ShortMessages) { RunHashFile("SHA256ShortMsg.rsp", 65); }

TEST(CryptVectors, Sha256LongMessages) { RunHashFile("SHA256LongMsg.rsp", 64); }

TEST(CryptVectors, RsaPkcs1SigVer2048Sha256) {
  ASSERT_FALSE(cavp::VectorRoot().empty()) << "python3-cryptography-vectors is not installed";
  auto Cases = cavp::Rsa2048Sha256Cases();
  size_t Valid = 0;
  size_t Invalid = 0;
  for (const auto &C : Cases) {
    VOID *Rsa = RsaNew();
    ASSERT_NE(Rsa, nullptr);
    // The exponent comes as a full-width octet string, mostly leading zeros.
    ASSERT_TRUE(RsaSetKey(Rsa, RsaKeyN, C.N.data(), C.N.size()));
    ASSERT_TRUE(RsaSetKey(Rsa, RsaKeyE, C.E.data(), C.E.size()));
    std::vector<uint8_t> Digest = LayerSha256(C.Msg.data(), C.Msg.size());
    EXPECT_EQ(RsaPkcs1Verify(Rsa, Digest.data(), Digest.size(), C.S.data(), C.S.size()), C.Pass ? TRUE : FALSE)
        << C.Where;
    RsaFree(Rsa);
    (C.Pass ? Valid : Invalid)++;
  }
  // Both verdicts must be present, or the filter above has lost cases.
  EXPECT_EQ(Valid, 3u);
  EXPECT_EQ(Invalid, 21u);
  std::printf("SigVer15 2048-bit SHA-256: %zu valid and %zu invalid signatures checked\n", Valid, Invalid);
}

}  // namespace
