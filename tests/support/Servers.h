// A real HTTP server for the network tests: nginx as the QEMU rig runs it (e2e/servers.py, one
// configuration and one access-log format for both), in its own temporary directory on a free
// loopback port, stopped when the object goes away (the faults come from tests/support/TestServer.h).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nettest {

// The body pattern both servers use: byte I of every test file.
inline uint8_t PatternByte(uint64_t I) { return static_cast<uint8_t>((I * 31 + (I >> 11)) & 0xFF); }

inline std::string Pattern(uint64_t Start, uint64_t End) {
  std::string Out;
  Out.resize(End - Start);
  for (uint64_t I = Start; I < End; I++) Out[I - Start] = static_cast<char>(PatternByte(I));
  return Out;
}

inline std::filesystem::path MakeTempDir(const std::string &Tag) {
  std::string Template = (std::filesystem::temp_directory_path() / ("orvane-" + Tag + "-XXXXXX")).string();
  std::vector<char> Buffer(Template.begin(), Template.end());
  Buffer.push_back(0);
  if (mkdtemp(Buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return std::filesystem::path(Buffer.data());
}

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;
  ~ChildProcess() { Stop(); }

  // Starts Argv with stdout on a pipe (ReadLine), stderr into LogFile and stdin on a pipe this
  // object holds open until Stop(), so that the child sees its stdin close when the test process
  // ends, however it ends.
  void Start(const std::vector<std::string> &Argv, const std::string &LogFile) {
    int Out[2];
    int In[2];
    if (pipe2(Out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (pipe2(In, O_CLOEXEC) != 0) {
      close(Out[0]);
      close(Out[1]);
      throw std::runtime_error("pipe failed");
    }
    Pid_ = fork();
    if (Pid_ == 0) {
      dup2(In[0], 0);
      dup2(Out[1], 1);
      int Log = open(LogFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (Log >= 0) dup2(Log, 2);
      std::vector<char *> Args;
      for (const auto &A : Argv) Args.push_back(const_cast<char *>(A.c_str()));
      Args.push_back(nullptr);
      execvp(Args[0], Args.data());
      _exit(127);
    }
    close(Out[1]);
    close(In[0]);
    StdoutFd_ = Out[0];
    StdinFd_ = In[1];
  }

  // The first line the child writes, within TimeoutMs.
  std::string ReadLine(int TimeoutMs) {
    std::string Line;
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (std::chrono::steady_clock::now() < Deadline) {
      pollfd P{StdoutFd_, POLLIN, 0};
      if (poll(&P, 1, 50) <= 0) continue;
      char C;
      if (read(StdoutFd_, &C, 1) != 1) break;
      if (C == '\n') return Line;
      Line += C;
    }
    return Line;
  }

  bool Running() const { return Pid_ > 0 && waitpid(Pid_, nullptr, WNOHANG) == 0; }

  void Stop() {
    if (StdinFd_ >= 0) {
      close(StdinFd_);
      StdinFd_ = -1;
    }
    if (Pid_ > 0) {
      kill(Pid_, SIGTERM);
      for (int I = 0; I < 100 && waitpid(Pid_, nullptr, WNOHANG) == 0; I++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      kill(Pid_, SIGKILL);
      waitpid(Pid_, nullptr, 0);
      Pid_ = -1;
    }
    if (StdoutFd_ >= 0) {
      close(StdoutFd_);
      StdoutFd_ = -1;
    }
  }

 private:
  pid_t Pid_ = -1;
  int StdoutFd_ = -1;
  int StdinFd_ = -1;
};

// nginx serving Root() on 127.0.0.1:Port() (or where ListenOn says); /forbidden/ answers 403.
class Nginx {
 public:
  Nginx() : Dir_(MakeTempDir("nginx")) {
    std::filesystem::create_directories(Root());
  }
  ~Nginx() {
    Process_.Stop();
    std::error_code Ignored;
    std::filesystem::remove_all(Dir_, Ignored);
  }

  std::filesystem::path Root() const { return Dir_ / "www"; }
  uint16_t Port() const { return Port_; }
  std::string BaseUrl() const { return "http://" + Address_ + ":" + std::to_string(Port_) + "/"; }

  // Listens on this loopback address and port instead of 127.0.0.1 and a free port: a product
  // that reaches its server by a compiled-in URL keeps that URL's port, and the model's host map
  // sends the name to Address. Call before Start().
  void ListenOn(const std::string &Address, uint16_t Port) {
    Address_ = Address;
    FixedPort_ = Port;
  }

  // A file of Size pattern bytes under Root().
  void AddFile(const std::string &Name, uint64_t Size) {
    std::filesystem::create_directories((Root() / Name).parent_path());
    std::ofstream Out(Root() / Name, std::ios::binary);
    std::string Block;
    for (uint64_t Off = 0; Off < Size; Off += Block.size()) {
      Block = Pattern(Off, std::min<uint64_t>(Size, Off + (1u << 20)));
      Out.write(Block.data(), static_cast<std::streamsize>(Block.size()));
    }
  }

  // Runs the rig's nginx (e2e/servers.py serve) and waits for its ready line, "listening PORT";
  // on a free port it tries others when one was taken meanwhile.
  void Start() {
    std::vector<std::string> Argv = {ORVANE_PYTHON3, ORVANE_SOURCE_DIR "/e2e/servers.py", "serve", "nginx",
                                      "--work", Dir_.string(), "--root", Root().string(),
                                      "--address", Address_, "--forbidden", "/forbidden/", "--sendfile"};
    if (FixedPort_ != 0) {
      Argv.push_back("--port");
      Argv.push_back(std::to_string(FixedPort_));
    }
    Process_.Start(Argv, (Dir_ / "stderr.log").string());
    const std::string Line = Process_.ReadLine(30000);
    const std::string Ready = "listening ";
    if (Line.rfind(Ready, 0) == 0) {
      Port_ = static_cast<uint16_t>(std::stoul(Line.substr(Ready.size())));
      return;
    }
    Process_.Stop();
    std::ifstream Err(Dir_ / "stderr.log");
    throw std::runtime_error("nginx did not start: " + std::string(std::istreambuf_iterator<char>(Err), {}));
  }

 private:
  std::filesystem::path Dir_;
  std::string Address_ = "127.0.0.1";
  uint16_t Port_ = 0;
  uint16_t FixedPort_ = 0;
  ChildProcess Process_;
};

}  // namespace nettest
