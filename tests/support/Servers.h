// A real HTTP server for the network tests: nginx with a generated configuration, in its own
// temporary directory on a free loopback port, stopped when the object goes away (the faults come
// from tests/support/TestServer.h).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// A port nobody listens on at the moment (the kernel's choice).
inline uint16_t FreePort() {
  int S = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(S, reinterpret_cast<sockaddr *>(&A), sizeof A);
  socklen_t L = sizeof A;
  getsockname(S, reinterpret_cast<sockaddr *>(&A), &L);
  close(S);
  return ntohs(A.sin_port);
}

inline bool Accepts(uint16_t Port, const std::string &Address = "127.0.0.1") {
  int S = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(Port);
  inet_pton(AF_INET, Address.c_str(), &A.sin_addr);
  bool Ok = connect(S, reinterpret_cast<sockaddr *>(&A), sizeof A) == 0;
  close(S);
  return Ok;
}

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;
  ~ChildProcess() { Stop(); }

  // Starts Argv with stdout on a pipe (StdoutFd) and stderr into LogFile.
  void Start(const std::vector<std::string> &Argv, const std::string &LogFile) {
    int Pipe[2];
    if (pipe(Pipe) != 0) throw std::runtime_error("pipe failed");
    Pid_ = fork();
    if (Pid_ == 0) {
      dup2(Pipe[1], 1);
      int Log = open(LogFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (Log >= 0) dup2(Log, 2);
      close(Pipe[0]);
      std::vector<char *> Args;
      for (const auto &A : Argv) Args.push_back(const_cast<char *>(A.c_str()));
      Args.push_back(nullptr);
      execvp(Args[0], Args.data());
      _exit(127);
    }
    close(Pipe[1]);
    StdoutFd_ = Pipe[0];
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
};

// nginx serving Root() on 127.0.0.1:Port() (or where ListenOn says); /forbidden/ answers 403.
class Nginx {
 public:
  Nginx() : Dir_(MakeTempDir("nginx")) {
    std::filesystem::create_directories(Root());
    std::filesystem::create_directories(Dir_ / "tmp");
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

  void Start() {
    for (int Attempt = 0; Attempt < 5; Attempt++) {
      Port_ = FixedPort_ != 0 ? FixedPort_ : FreePort();
      WriteConfig();
      Process_.Start({"/usr/sbin/nginx", "-p", Dir_.string(), "-c", (Dir_ / "nginx.conf").string(), "-e",
                      (Dir_ / "error.log").string()},
                     (Dir_ / "stderr.log").string());
      for (int I = 0; I < 200; I++) {
        if (Accepts(Port_, Address_)) return;
        if (!Process_.Running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      Process_.Stop();
    }
    throw std::runtime_error("nginx did not start");
  }

 private:
  void WriteConfig() {
    std::ofstream C(Dir_ / "nginx.conf");
    const std::string D = Dir_.string();
    C << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << D << "/nginx.pid;\n"
      << "error_log " << D << "/error.log;\n"
      << "events { worker_connections 64; }\n"
      << "http {\n  access_log " << D << "/access.log;\n"
      << "  client_body_temp_path " << D << "/tmp/body;\n  proxy_temp_path " << D << "/tmp/proxy;\n"
      << "  fastcgi_temp_path " << D << "/tmp/fastcgi;\n  uwsgi_temp_path " << D << "/tmp/uwsgi;\n"
      << "  scgi_temp_path " << D << "/tmp/scgi;\n"
      << "  default_type application/octet-stream;\n  sendfile on;\n  keepalive_timeout 30;\n"
      << "  server {\n    listen " << Address_ << ":" << Port_ << ";\n    root " << Root().string() << ";\n"
      << "    location /forbidden/ { return 403; }\n  }\n}\n";
  }

  std::filesystem::path Dir_;
  std::string Address_ = "127.0.0.1";
  uint16_t Port_ = 0;
  uint16_t FixedPort_ = 0;
  ChildProcess Process_;
};

}  // namespace nettest
