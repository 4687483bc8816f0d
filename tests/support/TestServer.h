// A small HTTP/1.1 file server on a loopback address of its own, for the boot sequences' downloads:
// byte ranges, keep-alive, and faults a real server or network shows (a dropped connection, a
// refused range, a missing file).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace boottest {

class TestServer {
 public:
  struct Request {
    std::string Path;
    std::string Range;  // "" when absent
    std::string Host;
    std::string UserAgent;
  };
  // What the next request for a path gets instead of the file.
  struct Fault {
    enum Kind { DropAfter, Status } What;
    size_t Bytes = 0;  // DropAfter: body bytes sent before the connection closes
    int Code = 0;      // Status: e.g. 416 or 404
    bool OnlyRanges = false;  // applies only to requests with a Range other than bytes=0-
  };

  // Listens on a random 127.x.y.z address at Port (the port of the configured base URL).
  explicit TestServer(int Port) {
    std::random_device Seed;
    std::mt19937 Rng(Seed());
    for (int Try = 0; Try < 50 && Listen_ < 0; Try++) {
      char Address[32];
      std::snprintf(Address, sizeof Address, "127.%u.%u.%u", 1 + Rng() % 250, Rng() % 250, 1 + Rng() % 250);
      int S = socket(AF_INET, SOCK_STREAM, 0);
      int One = 1;
      setsockopt(S, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
      sockaddr_in A{};
      A.sin_family = AF_INET;
      A.sin_port = htons(static_cast<uint16_t>(Port));
      inet_pton(AF_INET, Address, &A.sin_addr);
      if (bind(S, reinterpret_cast<sockaddr *>(&A), sizeof A) == 0 && listen(S, 16) == 0) {
        Listen_ = S;
        Address_ = Address;
      } else {
        close(S);
      }
    }
    if (Listen_ >= 0) Thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~TestServer() {
    Stop_ = true;
    if (Listen_ >= 0) {
      shutdown(Listen_, SHUT_RDWR);
      close(Listen_);
    }
    if (Thread_.joinable()) Thread_.join();
    {
      // Clients keep connections alive: wake the threads waiting for their next request.
      std::lock_guard<std::mutex> L(Mu_);
      for (int C : Open_) shutdown(C, SHUT_RDWR);
    }
    for (auto &T : Connections_) {
      if (T.joinable()) T.join();
    }
  }

  bool Ok() const { return Listen_ >= 0; }
  const std::string &Address() const { return Address_; }

  void Put(const std::string &Path, const std::string &Bytes) {
    std::lock_guard<std::mutex> L(Mu_);
    Files_[Path] = Bytes;
  }
  void Remove(const std::string &Path) {
    std::lock_guard<std::mutex> L(Mu_);
    Files_.erase(Path);
  }
  // Queues Count faults for Path; each request for it takes one (if it applies).
  void AddFault(const std::string &Path, Fault F, int Count = 1) {
    std::lock_guard<std::mutex> L(Mu_);
    for (int I = 0; I < Count; I++) Faults_[Path].push_back(F);
  }
  std::vector<Request> Requests() const {
    std::lock_guard<std::mutex> L(Mu_);
    return Requests_;
  }
  std::vector<Request> RequestsFor(const std::string &Path) const {
    std::vector<Request> Out;
    for (const auto &R : Requests()) {
      if (R.Path == Path) Out.push_back(R);
    }
    return Out;
  }

 private:
  void AcceptLoop() {
    while (!Stop_) {
      int C = accept(Listen_, nullptr, nullptr);
      if (C < 0) break;
      std::lock_guard<std::mutex> L(Mu_);
      Open_.push_back(C);
      Connections_.emplace_back([this, C] { Serve(C); });
    }
  }

  static bool SendAll(int C, const char *P, size_t N) {
    while (N > 0) {
      ssize_t K = send(C, P, N, MSG_NOSIGNAL);
      if (K <= 0) return false;
      P += K;
      N -= static_cast<size_t>(K);
    }
    return true;
  }

  static std::string HeaderValue(const std::string &Head, const std::string &Name) {
    std::string Lower = Head;
    for (char &Ch : Lower) Ch = static_cast<char>(std::tolower(static_cast<unsigned char>(Ch)));
    std::string Key = "\r\n" + Name + ":";
    size_t At = Lower.find(Key);
    if (At == std::string::npos) return "";
    size_t Start = At + Key.size();
    size_t End = Head.find("\r\n", Start);
    std::string V = Head.substr(Start, End - Start);
    while (!V.empty() && V[0] == ' ') V.erase(0, 1);
    return V;
  }

  void Serve(int C) {
    std::string Buffer;
    char Chunk[4096];
    for (;;) {
      size_t End;
      while ((End = Buffer.find("\r\n\r\n")) == std::string::npos) {
        ssize_t K = recv(C, Chunk, sizeof Chunk, 0);
        if (K <= 0) {
          Close(C);
          return;
        }
        Buffer.append(Chunk, static_cast<size_t>(K));
      }
      std::string Head = Buffer.substr(0, End);
      Buffer.erase(0, End + 4);
      size_t Sp1 = Head.find(' '), Sp2 = Head.find(' ', Sp1 + 1);
      Request R;
      R.Path = Head.substr(Sp1 + 1, Sp2 - Sp1 - 1);
      R.Range = HeaderValue(Head, "range");
      R.Host = HeaderValue(Head, "host");
      R.UserAgent = HeaderValue(Head, "user-agent");

      std::string Body;
      bool Found;
      Fault F{Fault::Status};
      bool HaveFault = false;
      {
        std::lock_guard<std::mutex> L(Mu_);
        Requests_.push_back(R);
        auto It = Files_.find(R.Path);
        Found = It != Files_.end();
        if (Found) Body = It->second;
        auto &Q = Faults_[R.Path];
        bool Ranged = !R.Range.empty() && R.Range != "bytes=0-";
        if (!Q.empty() && (!Q.front().OnlyRanges || Ranged)) {
          F = Q.front();
          Q.pop_front();
          HaveFault = true;
        }
      }
      if ((HaveFault && F.What == Fault::Status) || !Found) {
        int Code = HaveFault ? F.Code : 404;
        std::string Text = "error " + std::to_string(Code) + "\n";
        std::string Reply = "HTTP/1.1 " + std::to_string(Code) + " Error\r\nContent-Length: " +
                            std::to_string(Text.size()) + "\r\nContent-Type: text/plain\r\n\r\n" + Text;
        if (!SendAll(C, Reply.data(), Reply.size())) break;
        continue;
      }
      size_t From = 0;
      if (R.Range.rfind("bytes=", 0) == 0) From = std::strtoull(R.Range.c_str() + 6, nullptr, 10);
      std::string Status = "200 OK";
      std::string Extra;
      if (!R.Range.empty()) {
        if (From >= Body.size() && !Body.empty()) {
          std::string Reply = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n";
          if (!SendAll(C, Reply.data(), Reply.size())) break;
          continue;
        }
        Status = "206 Partial Content";
        Extra = "Content-Range: bytes " + std::to_string(From) + "-" + std::to_string(Body.empty() ? 0 : Body.size() - 1) +
                "/" + std::to_string(Body.size()) + "\r\n";
      }
      std::string Part = Body.substr(std::min(From, Body.size()));
      std::string Reply = "HTTP/1.1 " + Status + "\r\nContent-Length: " + std::to_string(Part.size()) + "\r\n" +
                          Extra + "Content-Type: application/octet-stream\r\n\r\n";
      if (!SendAll(C, Reply.data(), Reply.size())) break;
      if (HaveFault && F.What == Fault::DropAfter) {
        SendAll(C, Part.data(), std::min(F.Bytes, Part.size()));
        break;  // the connection goes midway
      }
      if (!SendAll(C, Part.data(), Part.size())) break;
    }
    shutdown(C, SHUT_RDWR);
    Close(C);
  }

  void Close(int C) {
    std::lock_guard<std::mutex> L(Mu_);
    for (auto It = Open_.begin(); It != Open_.end(); ++It) {
      if (*It == C) {
        Open_.erase(It);
        break;
      }
    }
    close(C);
  }

  int Listen_ = -1;
  std::string Address_;
  std::atomic<bool> Stop_{false};
  std::thread Thread_;
  std::vector<std::thread> Connections_;
  std::vector<int> Open_;
  mutable std::mutex Mu_;
  std::map<std::string, std::string> Files_;
  std::map<std::string, std::deque<Fault>> Faults_;
  std::vector<Request> Requests_;
};

}  // namespace boottest
