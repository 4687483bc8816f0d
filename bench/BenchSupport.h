// What the benchmarks share: the fixed test file, running a peer tool without a shell, timing.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

constexpr size_t kMiB = 1ULL << 20;

// The folder the program lies in: generated inputs live next to it, inside the build tree.
inline std::string ProgramDir(const char *Argv0) {
  std::string Self = Argv0;
  size_t Slash = Self.rfind('/');
  return Slash == std::string::npos ? std::string(".") : Self.substr(0, Slash);
}

// Size bytes of fixed pseudo-random data (xorshift64), made once: a file of the right size is
// taken as it is. Written to a side file first so that an interrupted run leaves no short file.
inline bool MakeFile(const std::string &Path, size_t Size) {
  struct stat Info {};
  if (stat(Path.c_str(), &Info) == 0 && static_cast<size_t>(Info.st_size) == Size) {
    return true;
  }
  std::string Partial = Path + ".part";
  FILE *Out = std::fopen(Partial.c_str(), "wb");
  if (Out == nullptr) {
    return false;
  }
  std::vector<uint8_t> Piece(kMiB);
  uint64_t State = 0x9E3779B97F4A7C15ULL;
  for (size_t Written = 0; Written < Size; Written += Piece.size()) {
    for (uint8_t &Byte : Piece) {
      State ^= State << 13;
      State ^= State >> 7;
      State ^= State << 17;
      Byte = static_cast<uint8_t>(State);
    }
    size_t Want = Size - Written < Piece.size() ? Size - Written : Piece.size();
    if (std::fwrite(Piece.data(), 1, Want, Out) != Want) {
      std::fclose(Out);
      return false;
    }
  }
  return std::fclose(Out) == 0 && std::rename(Partial.c_str(), Path.c_str()) == 0;
}

// Runs Argv (looked up on PATH, no shell) and collects its standard output. False when it could
// not be started or did not exit with 0.
inline bool RunTool(const std::vector<std::string> &Argv, std::string *Output) {
  int Pipe[2];
  if (pipe(Pipe) != 0) {
    return false;
  }
  pid_t Child = fork();
  if (Child == 0) {
    dup2(Pipe[1], STDOUT_FILENO);
    close(Pipe[0]);
    close(Pipe[1]);
    std::vector<char *> Args;
    for (const std::string &A : Argv) {
      Args.push_back(const_cast<char *>(A.c_str()));
    }
    Args.push_back(nullptr);
    execvp(Args[0], Args.data());
    _exit(127);
  }
  close(Pipe[1]);
  Output->clear();
  char Buffer[4096];
  ssize_t Got;
  while ((Got = read(Pipe[0], Buffer, sizeof(Buffer))) > 0) {
    Output->append(Buffer, static_cast<size_t>(Got));
  }
  close(Pipe[0]);
  int Status = 0;
  return Child > 0 && waitpid(Child, &Status, 0) == Child && WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
}

inline std::string Hex(const uint8_t *Bytes, size_t Size) {
  static const char Digits[] = "0123456789abcdef";
  std::string Out;
  for (size_t I = 0; I < Size; I++) {
    Out += Digits[Bytes[I] >> 4];
    Out += Digits[Bytes[I] & 15];
  }
  return Out;
}

// Seconds Work() took, or -1 when it reported failure.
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

// The whole file in memory, or false.
inline bool ReadWhole(const std::string &Path, std::vector<uint8_t> *Bytes) {
  int Fd = open(Path.c_str(), O_RDONLY);
  if (Fd < 0) {
    return false;
  }
  struct stat Info {};
  bool Ok = fstat(Fd, &Info) == 0;
  if (Ok) {
    Bytes->resize(static_cast<size_t>(Info.st_size));
  }
  size_t Done = 0;
  while (Ok && Done < Bytes->size()) {
    ssize_t Got = read(Fd, Bytes->data() + Done, Bytes->size() - Done);
    if (Got <= 0) {
      Ok = false;
    } else {
      Done += static_cast<size_t>(Got);
    }
  }
  close(Fd);
  return Ok;
}

}  // namespace bench
