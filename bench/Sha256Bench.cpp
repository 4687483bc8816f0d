// SHA-256 throughput of the crypt layer against `openssl dgst -sha256` over the same file, in one run.
//
// Usage: bench_sha256 [FILE]. Without FILE a 512 MiB file of fixed
// pseudo-random bytes is made (once) next to the program. Both sides read the
// same file from the page cache and hash it in 1 MiB pieces; each is run three
// times, alternately, and its best time counts.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Library/BaseCryptLib.h"

namespace {

constexpr size_t kFileSize = 512 * bench::kMiB;
constexpr size_t kPiece = bench::kMiB;
constexpr int kRounds = 3;

// Through the layer: read a piece, Sha256Update it.
bool LayerDigest(const std::string &Path, std::string *Digest, size_t *Bytes) {
  int Fd = open(Path.c_str(), O_RDONLY);
  if (Fd < 0) {
    return false;
  }
  std::vector<uint8_t> Context(Sha256GetContextSize());
  std::vector<uint8_t> Piece(kPiece);
  bool Ok = Sha256Init(Context.data());
  *Bytes = 0;
  for (;;) {
    ssize_t Got = read(Fd, Piece.data(), Piece.size());
    if (Got <= 0) {
      Ok = Ok && Got == 0;
      break;
    }
    Ok = Ok && Sha256Update(Context.data(), Piece.data(), static_cast<size_t>(Got));
    *Bytes += static_cast<size_t>(Got);
  }
  close(Fd);
  uint8_t Value[SHA256_DIGEST_SIZE];
  Ok = Ok && Sha256Final(Context.data(), Value);
  *Digest = bench::Hex(Value, sizeof(Value));
  return Ok;
}

// The peer: `openssl dgst -sha256 -r FILE`, started without a shell.
bool OpensslDigest(const std::string &Path, std::string *Digest) {
  std::string Output;
  if (!bench::RunTool({"openssl", "dgst", "-sha256", "-r", Path}, &Output)) {
    return false;
  }
  *Digest = Output.substr(0, Output.find(' '));
  return Digest->size() == 2 * SHA256_DIGEST_SIZE;
}

}  // namespace

int main(int Argc, char **Argv) {
  std::string Path;
  if (Argc > 1) {
    Path = Argv[1];
  } else {
    Path = bench::ProgramDir(Argv[0]) + "/sha256-512MiB.bin";
    if (!bench::MakeFile(Path, kFileSize)) {
      std::fprintf(stderr, "bench_sha256: cannot make %s\n", Path.c_str());
      return 1;
    }
  }

  std::string LayerValue;
  std::string PeerValue;
  size_t Bytes = 0;
  LayerDigest(Path, &LayerValue, &Bytes);  // warms the page cache
  double BestLayer = 1e30;
  double BestPeer = 1e30;
  for (int Round = 0; Round < kRounds; Round++) {
    double Layer = bench::Seconds([&] { return LayerDigest(Path, &LayerValue, &Bytes); });
    double Peer = bench::Seconds([&] { return OpensslDigest(Path, &PeerValue); });
    if (Layer < 0 || Peer < 0) {
      std::fprintf(stderr, "bench_sha256: a digest failed (is openssl installed?)\n");
      return 1;
    }
    BestLayer = Layer < BestLayer ? Layer : BestLayer;
    BestPeer = Peer < BestPeer ? Peer : BestPeer;
  }
  if (LayerValue != PeerValue) {
    std::fprintf(stderr, "bench_sha256: digests differ: layer %s, openssl %s\n", LayerValue.c_str(), PeerValue.c_str());
    return 1;
  }
  double MiB = static_cast<double>(Bytes) / (1024.0 * 1024.0);
  std::printf("sha256 over %s (%.0f MiB), digest %s\n", Path.c_str(), MiB, LayerValue.c_str());
  std::printf("  crypt layer (Sha256Update):  %8.1f MiB/s\n", MiB / BestLayer);
  std::printf("  openssl dgst -sha256:        %8.1f MiB/s\n", MiB / BestPeer);
  std::printf("  ratio layer/openssl:         %8.2f\n", BestPeer / BestLayer);
  // One line for bench/run.sh's table: name, subject, peer, ratio (tab-separated).
  std::printf("result: sha256\tSha256Update %.1f MiB/s\topenssl dgst -sha256 %.1f MiB/s\t%.2f\n", MiB / BestLayer,
              MiB / BestPeer, BestPeer / BestLayer);
  return 0;
}
