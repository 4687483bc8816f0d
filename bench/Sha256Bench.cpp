// SHA-256 throughput of the crypt layer against `openssl dgst -sha256` over the same file, in one run.
//
// Usage: bench_sha256 [FILE]. Without FILE a 512 MiB file of fixed
// pseudo-random bytes is made (once) next to the program. Both sides read the
// same file from the page cache and hash it in 1 MiB pieces; each is run three
// times, alternately, and its best time counts.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Library/BaseCryptLib.h"

namespace {

constexpr size_t kFileSize = 512ULL << 20;
constexpr size_t kPiece = 1ULL << 20;
constexpr int kRounds = 3;

std::string Hex(const uint8_t *Bytes, size_t Size) {
  static const char Digits[] = "0123456789abcdef";
  std::string Out;
  for (size_t I = 0; I < Size; I++) {
    Out += Digits[Bytes[I] >> 4];
    Out += Digits[Bytes[I] & 15];
  }
  return Out;
}

bool MakeFile(const std::string &Path) {
  struct stat Info {};
  if (stat(Path.c_str(), &Info) == 0 && static_cast<size_t>(Info.st_size) == kFileSize) {
    return true;
  }
  std::string Partial = Path + ".part";
  FILE *Out = std::fopen(Partial.c_str(), "wb");
  if (Out == nullptr) {
    return false;
  }
  std::vector<uint8_t> Piece(kPiece);
  uint64_t State = 0x9E3779B97F4A7C15ULL;
  for (size_t Written = 0; Written < kFileSize; Written += Piece.size()) {
    for (uint8_t &Byte : Piece) {
      State ^= State << 13;
      State ^= State >> 7;
      State ^= State << 17;
      Byte = static_cast<uint8_t>(State);
    }
    if (std::fwrite(Piece.data(), 1, Piece.size(), Out) != Piece.size()) {
      std::fclose(Out);
      return false;
    }
  }
  return std::fclose(Out) == 0 && std::rename(Partial.c_str(), Path.c_str()) == 0;
}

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
  *Digest = Hex(Value, sizeof(Value));
  return Ok;
}

// The peer: `openssl dgst -sha256 -r FILE`, started without a shell.
bool OpensslDigest(const std::string &Path, std::string *Digest) {
  int Pipe[2];
  if (pipe(Pipe) != 0) {
    return false;
  }
  pid_t Child = fork();
  if (Child == 0) {
    dup2(Pipe[1], STDOUT_FILENO);
    close(Pipe[0]);
    close(Pipe[1]);
    execlp("openssl", "openssl", "dgst", "-sha256", "-r", Path.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  close(Pipe[1]);
  std::string Output;
  char Buffer[256];
  ssize_t Got;
  while ((Got = read(Pipe[0], Buffer, sizeof(Buffer))) > 0) {
    Output.append(Buffer, static_cast<size_t>(Got));
  }
  close(Pipe[0]);
  int Status = 0;
  if (Child < 0 || waitpid(Child, &Status, 0) != Child || !WIFEXITED(Status) || WEXITSTATUS(Status) != 0) {
    return false;
  }
  *Digest = Output.substr(0, Output.find(' '));
  return Digest->size() == 2 * SHA256_DIGEST_SIZE;
}

template <typename F>
double Seconds(F Work) {
  auto Start = std::chrono::steady_clock::now();
  bool Ok = Work();
  auto End = std::chrono::steady_clock::now();
  if (!Ok) {
    return -1.0;
  }
  return std::chrono::duration<double>(End - Start).count();
}

}  // namespace

int main(int Argc, char **Argv) {
  std::string Path;
  if (Argc > 1) {
    Path = Argv[1];
  } else {
    std::string Self = Argv[0];
    size_t Slash = Self.rfind('/');
    Path = (Slash == std::string::npos ? std::string(".") : Self.substr(0, Slash)) + "/sha256-512MiB.bin";
    if (!MakeFile(Path)) {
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
    double Layer = Seconds([&] { return LayerDigest(Path, &LayerValue, &Bytes); });
    double Peer = Seconds([&] { return OpensslDigest(Path, &PeerValue); });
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
