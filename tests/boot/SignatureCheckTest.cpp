// Image signature check: what verifies, what is refused, and the publisher tools that make the files.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "tests/support/TestMachine.h"
#include "boot/SignatureCheck.h"

using namespace testsupport;

namespace {

// Runs VerifySignature inside the simulated machine through M.Run and returns its status. The
// sizes come from the strings, so zero bytes and a trailing line feed count as data. An empty
// string gives size 0 but never a null pointer, which is why the null image test calls
// VerifySignature directly.
EFI_STATUS Verify(sim::Machine &M, const std::string &Image, const std::string &Signature) {
  return M.Run([&] {
    return VerifySignature(reinterpret_cast<const UINT8 *>(Image.data()), Image.size(),
                           reinterpret_cast<const UINT8 *>(Signature.data()), Signature.size());
  });
}

// Logging starts off, so the digest test has to attach a log volume and set gDebugLogging itself.
MachineWith SignatureMachine() { return {.Globals = true, .Logging = FALSE}; }

class SignatureCheck : public MachineTestOn<SignatureMachine> {};

}  // namespace

TEST_F(SignatureCheck, AcceptsOnlyTheExactSignatureOfTheWholeImage) {
  std::string Image(100000, '\0');
  // The pattern runs 3, 10, 17 and so on, cut to one byte, so neighbouring bytes differ and the
  // image holds zero bytes too.
  for (size_t I = 0; I < Image.size(); I++) Image[I] = static_cast<char>(I * 7 + 3);
  const std::string Good = Sign(Image);
  ASSERT_EQ(Good.size(), 256u);

  // Works on a copy, so Image and Good stay intact for the other rows. XOR with 1 changes a byte
  // whatever its value.
  auto Flip = [](std::string S, size_t At) {
    S[At] = static_cast<char>(S[At] ^ 0x01);
    return S;
  };
  // Encoded block with a DigestInfo that leaves out the NULL parameters of the algorithm.
  const std::string NoNullPrefix("\x30\x2f\x30\x0b\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x04\x20", 17);
  std::string T = NoNullPrefix + Sha256(Image);
  // With T at 17 + 32 = 49 bytes, the padding is 256 - 3 - 49 = 204 bytes, and 2 + 204 + 1 + 49
  // fills the 256-byte block. The explicit length 2 keeps the leading zero, which would otherwise
  // end the literal at once.
  std::string Block = std::string("\x00\x01", 2) + std::string(256 - 3 - T.size(), '\xff') + std::string(1, '\0') + T;

  struct Case {
    const char *What;
    std::string Image;
    std::string Signature;
    EFI_STATUS Expected;
  };
  // A wrong length, a changed byte and a wrong encoding all give the same status. The last two
  // rows show that an empty image is no error in itself: its own signature verifies, another
  // image's does not.
  const Case Cases[] = {
      {"valid", Image, Good, EFI_SUCCESS},
      {"signature with a line feed (257 bytes)", Image, Good + "\n", EFI_SECURITY_VIOLATION},
      {"signature cut to 255 bytes", Image, Good.substr(0, 255), EFI_SECURITY_VIOLATION},
      {"empty signature file", Image, "", EFI_SECURITY_VIOLATION},
      {"first image byte changed", Flip(Image, 0), Good, EFI_SECURITY_VIOLATION},
      {"middle image byte changed", Flip(Image, Image.size() / 2), Good, EFI_SECURITY_VIOLATION},
      {"last image byte changed", Flip(Image, Image.size() - 1), Good, EFI_SECURITY_VIOLATION},
      {"one byte appended to the image", Image + "x", Good, EFI_SECURITY_VIOLATION},
      {"signature byte changed", Image, Flip(Good, 100), EFI_SECURITY_VIOLATION},
      {"DigestInfo without NULL parameters", Image, RawPrivate(Block), EFI_SECURITY_VIOLATION},
      {"empty image, its valid signature", "", Sign(""), EFI_SUCCESS},
      {"empty image, another image's signature", "", Good, EFI_SECURITY_VIOLATION},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(Verify(M, C.Image, C.Signature), C.Expected) << C.What;
  }
  // Checked once after all rows, so an allocation left behind by the accepting or the refusing
  // path shows up here.
  EXPECT_EQ(M.Pool().OutstandingAllocations(), 0u) << M.Pool().LeakReport();
}

TEST_F(SignatureCheck, SignatureOfAnotherKeyIsRefused) {
  // A key of the same size gives a signature of the accepted length, so the refusal comes from the
  // key and not from the size check.
  EVP_PKEY *Other = EVP_RSA_gen(2048);
  ASSERT_NE(Other, nullptr);
  const std::string Image = "an image someone else signed";
  // EXPECT rather than ASSERT, because a failed ASSERT would return before the key is freed.
  EXPECT_EQ(Verify(M, Image, SignWith(Other, Image)), EFI_SECURITY_VIOLATION);
  EVP_PKEY_free(Other);
}

TEST_F(SignatureCheck, NoImageBufferWithASizeIsAnInvalidParameter) {
  // A real signature, so the missing image buffer is the one thing wrong with the call.
  std::string Sig = Sign("x");
  EFI_STATUS Status = M.Run([&] {
    return VerifySignature(nullptr, 10, reinterpret_cast<const UINT8 *>(Sig.data()), Sig.size());
  });
  EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(M.Pool().OutstandingAllocations(), 0u) << M.Pool().LeakReport();
}

TEST_F(SignatureCheck, NoPoolForTheHashContextReleasesTheKey) {
  const std::string Image = "image";
  const std::string Sig = Sign(Image);
  M.Pool().FailAllocation(1);
  EXPECT_EQ(Verify(M, Image, Sig), EFI_OUT_OF_RESOURCES);
  // The call fails partway, so what it had already allocated must be given back on the error path.
  EXPECT_EQ(M.Pool().OutstandingAllocations(), 0u) << M.Pool().LeakReport();
  // The pool is back: the same pair verifies.
  EXPECT_EQ(Verify(M, Image, Sig), EFI_SUCCESS);
}

TEST_F(SignatureCheck, LoggedDigestIsTheImagesSha256) {
  // The volume and the flag must both be in place before Verify runs, as the log is read back from
  // this volume afterwards.
  sim::Volume &Stick = AddLogStick(M);
  gDebugLogging = TRUE;
  const std::string Image(5000, 'q');
  ASSERT_EQ(Verify(M, Image, Sign(Image)), EFI_SUCCESS);
  std::string Log = LogOf(Stick);
  size_t At = Log.find("DEBUG: VerifySignature(): Input File Digest:");
  ASSERT_NE(At, std::string::npos) << Log;
  EXPECT_TRUE(Contains(Log, "DEBUG: VerifySignature(): SignatureSize[256] InputFileSize[5000]")) << Log;
  // The dump lists the bytes as hex pairs; the digest's hex is what any tool prints.
  std::string Dump;
  // Starts behind the label, because letters such as the D and E of "DEBUG" are hex digits and
  // would end up in the dump.
  const size_t From = At + std::string("DEBUG: VerifySignature(): Input File Digest:").size();
  // Skips separators and stops at 64 digits, the 32 bytes of a SHA-256 digest, so later log text
  // is not collected. Lower case makes the result comparable with Hex().
  for (size_t I = From; I < Log.size() && Dump.size() < 64; I++) {
    char C = Log[I];
    if (std::isxdigit(static_cast<unsigned char>(C))) Dump += static_cast<char>(std::tolower(C));
  }
  EXPECT_EQ(Dump, Hex(Sha256(Image))) << Log.substr(At, 400);
}

TEST_F(SignatureCheck, CompiledKeyIsThePublicHalfOfTheSigningKey) {
  // The array sizes follow from the macros' byte lists, which makes the sizeof check below a check
  // of the compiled key.
  static constexpr UINT8 N[] = {RSA_PUBLIC_KEY_N_BYTES};
  static constexpr UINT8 E[] = {RSA_PUBLIC_KEY_E_BYTES};
  std::string Expected;
  FILE *P = popen(("python3 " + SignTool() + " pubkey " + TestsKeyPath() + " --format settings").c_str(), "r");
  ASSERT_NE(P, nullptr);
  char Line[1024];
  while (std::fgets(Line, sizeof Line, P) != nullptr) Expected += Line;
  pclose(P);
  std::string NHex = Hex(std::string(reinterpret_cast<const char *>(N), sizeof N));
  std::string EHex = Hex(std::string(reinterpret_cast<const char *>(E), sizeof E));
  // Compares the tool's whole output, so the line order and the final line feed count as well.
  EXPECT_EQ(Expected, "ORVANE_RSA_PUBLIC_KEY_N=" + NHex + "\nORVANE_RSA_PUBLIC_KEY_E=" + EHex + "\n");
  // A 2048-bit modulus fills 256 bytes; the stored form has a zero byte in front.
  EXPECT_EQ(sizeof N, 257u);
  EXPECT_EQ(N[0], 0);
}

// The tools a publisher runs: the signature is openssl's own, and the check agrees with the product.
TEST(PublisherTools, SignKeygenAndVerifyAgreeWithOpenssl) {
  std::string Dir = TempDir();
  ASSERT_FALSE(Dir.empty());
  const std::string Tool = "python3 " + SignTool();
  const std::string Key = Dir + "/key.pem", Pub = Dir + "/pub.pem", Image = Dir + "/image.iso";
  ASSERT_EQ(Shell(Tool + " keygen " + Key + " --public " + Pub), 0);
  // Needs the key file from the call above: the second run must fail because the file exists.
  EXPECT_NE(Shell(Tool + " keygen " + Key + " 2>/dev/null"), 0) << "an existing key must not be overwritten";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // tools read it.
  std::ofstream(Image, std::ios::binary) << std::string(300000, 'i') << "end";

  ASSERT_EQ(Shell(Tool + " sign " + Key + " " + Image), 0);
  ASSERT_EQ(Shell("openssl dgst -sha256 -sign " + Key + " -out " + Dir + "/ref.sig " + Image), 0);
  std::string Sig = ReadFileBytes(Image + ".RSIG");
  EXPECT_EQ(Sig.size(), 256u);
  // PKCS#1 v1.5 signing uses no random input, so the same key and image must give identical bytes
  // from both signers.
  EXPECT_EQ(Sig, ReadFileBytes(Dir + "/ref.sig"));

  EXPECT_EQ(Shell(Tool + " verify " + Image + " " + Image + ".RSIG --key " + Pub + " >/dev/null"), 0);
  std::string Settings;
  FILE *P = popen((Tool + " pubkey " + Key + " --format hex-n").c_str(), "r");
  char Line[1024];
  while (P != nullptr && std::fgets(Line, sizeof Line, P) != nullptr) Settings += Line;
  if (P != nullptr) pclose(P);
  while (!Settings.empty() && Settings.back() == '\n') Settings.pop_back();
  // Two digits for each of 257 bytes, the leading zero byte included.
  EXPECT_EQ(Settings.size(), 514u);
  EXPECT_EQ(Shell(Tool + " verify " + Image + " " + Image + ".RSIG --n " + Settings + " --e 010001 >/dev/null"), 0);

  // Appends one byte without signing again, so the .RSIG file no longer fits the image and verify
  // must exit with 1.
  std::ofstream(Image, std::ios::binary | std::ios::app) << "x";
  EXPECT_EQ(Shell(Tool + " verify " + Image + " " + Image + ".RSIG --key " + Key + " >/dev/null"), 1);
  Shell("rm -rf " + Dir);
}
