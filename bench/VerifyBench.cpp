// Image verification (VerifySignature) against `openssl dgst -sha256` and `openssl dgst -sha256
// -verify` over the same file, with the same key and signature, in one run.
//
// Usage: bench_verify [FILE]. Without FILE the 512 MiB file of bench_sha256 is used (made next
// to the program on first use). The signature is made for the run with the build's signing key
// (`openssl dgst -sha256 -sign`), the public key for openssl taken from it.
//
// The product verifies an image that already lies in memory (the download buffer), so its main
// figure is VerifySignature over memory against `openssl dgst -sha256` reading the page cache.
// For a like-for-like check of the whole job, VerifySignature is also timed together with reading
// the file into memory, against `openssl dgst -sha256 -verify`, which reads, hashes and verifies.
// Each of the four runs three times, alternately; the best time counts.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiRuntimeServicesTableLib.h"
#include "app/DebugLog.h"
#include "boot/SignatureCheck.h"
#include "sim/Sim.h"

namespace {

constexpr size_t kFileSize = 512ULL << 20;
constexpr int kRounds = 3;

bool Exists(const std::string &Path) {
  struct stat Info {};
  return stat(Path.c_str(), &Info) == 0;
}

EFI_STATUS Verify(sim::Machine &M, const std::vector<uint8_t> &Image, const std::vector<uint8_t> &Signature) {
  return M.Run([&] { return VerifySignature(Image.data(), Image.size(), Signature.data(), Signature.size()); });
}

}  // namespace

int main(int Argc, char **Argv) {
  const std::string Dir = bench::ProgramDir(Argv[0]);
  std::string Path = Argc > 1 ? Argv[1] : Dir + "/sha256-512MiB.bin";
  if (Argc <= 1 && !bench::MakeFile(Path, kFileSize)) {
    std::fprintf(stderr, "bench_verify: cannot make %s\n", Path.c_str());
    return 1;
  }
  const std::string Key = BENCH_SIGNING_KEY;
  if (Key.empty() || !Exists(Key)) {
    std::fprintf(stderr, "bench_verify: the build has no signing key (an explicit public key is set); nothing to sign with\n");
    return 1;
  }
  const std::string SignaturePath = Dir + "/verify-bench.RSIG";
  const std::string PublicPath = Dir + "/verify-bench-public.pem";
  std::string Ignored;
  if (!bench::RunTool({"openssl", "dgst", "-sha256", "-sign", Key, "-out", SignaturePath, Path}, &Ignored) ||
      !bench::RunTool({"openssl", "pkey", "-in", Key, "-pubout", "-out", PublicPath}, &Ignored)) {
    std::fprintf(stderr, "bench_verify: openssl could not sign %s (is openssl installed?)\n", Path.c_str());
    return 1;
  }

  sim::Machine M;
  gImageHandle = M.ImageHandle();
  gST = M.SystemTable();
  gBS = gST->BootServices;
  gRT = gST->RuntimeServices;
  gDebugLogging = FALSE;

  std::vector<uint8_t> Image;
  std::vector<uint8_t> Signature;
  if (!bench::ReadWhole(Path, &Image) || !bench::ReadWhole(SignaturePath, &Signature)) {
    std::fprintf(stderr, "bench_verify: cannot read %s or its signature\n", Path.c_str());
    return 1;
  }
  if (Signature.size() != RSIG_FILE_SIZE) {
    std::fprintf(stderr, "bench_verify: the signature has %zu bytes, not %d\n", Signature.size(), RSIG_FILE_SIZE);
    return 1;
  }

  // A verification that stopped early would be fast: a changed last byte must be refused, and
  // so, a fortiori, is every byte hashed.
  Image.back() ^= 1;
  EFI_STATUS Tampered = Verify(M, Image, Signature);
  Image.back() ^= 1;
  if (Tampered != EFI_SECURITY_VIOLATION) {
    std::fprintf(stderr, "bench_verify: an image with a changed last byte gave status %#llx\n",
                 static_cast<unsigned long long>(Tampered));
    return 1;
  }

  double Best[4] = {1e30, 1e30, 1e30, 1e30};
  std::string DgstOutput;
  std::string VerifyOutput;
  for (int Round = 0; Round < kRounds; Round++) {
    double Times[4] = {
        bench::Seconds([&] { return Verify(M, Image, Signature) == EFI_SUCCESS; }),
        bench::Seconds([&] { return bench::ReadWhole(Path, &Image) && Verify(M, Image, Signature) == EFI_SUCCESS; }),
        bench::Seconds([&] { return bench::RunTool({"openssl", "dgst", "-sha256", "-r", Path}, &DgstOutput); }),
        bench::Seconds([&] {
          return bench::RunTool({"openssl", "dgst", "-sha256", "-verify", PublicPath, "-signature", SignaturePath, Path},
                                &VerifyOutput) &&
                 VerifyOutput.find("Verified OK") != std::string::npos;
        }),
    };
    for (int I = 0; I < 4; I++) {
      if (Times[I] < 0) {
        std::fprintf(stderr, "bench_verify: run %d failed (round %d)\n", I, Round);
        return 1;
      }
      Best[I] = Times[I] < Best[I] ? Times[I] : Best[I];
    }
  }

  double MiB = static_cast<double>(Image.size()) / static_cast<double>(bench::kMiB);
  std::printf("verification over %s (%.0f MiB), RSASSA-PKCS1-v1_5 SHA-256, 2048-bit key\n", Path.c_str(), MiB);
  std::printf("  VerifySignature, image in memory:         %8.1f MiB/s\n", MiB / Best[0]);
  std::printf("  openssl dgst -sha256 (page cache):        %8.1f MiB/s\n", MiB / Best[2]);
  std::printf("  ratio VerifySignature/dgst:               %8.2f\n", Best[2] / Best[0]);
  std::printf("  read file + VerifySignature:              %8.1f MiB/s\n", MiB / Best[1]);
  std::printf("  openssl dgst -sha256 -verify (same key):  %8.1f MiB/s\n", MiB / Best[3]);
  std::printf("  ratio (read + VerifySignature)/verify:    %8.2f\n", Best[3] / Best[1]);
  // Lines for bench/run.sh's table: name, subject, peer, ratio (tab-separated).
  std::printf("result: verify, image in memory\tVerifySignature %.1f MiB/s\topenssl dgst -sha256 %.1f MiB/s\t%.2f\n",
              MiB / Best[0], MiB / Best[2], Best[2] / Best[0]);
  std::printf("result: verify, from the file\tread + VerifySignature %.1f MiB/s\topenssl dgst -verify %.1f MiB/s\t%.2f\n",
              MiB / Best[1], MiB / Best[3], Best[3] / Best[1]);
  return 0;
}
