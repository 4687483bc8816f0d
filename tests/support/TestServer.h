// The host suites' HTTP/1.1 file server, in the test's own process, on a loopback address of its
// own: byte ranges, keep-alive, and every fault the suites inject as a real server or network shows
// it (a stall, a dropped or reset connection, a refused or wrong range, a bad or missing length, a
// trickle, headers that are not HTTP, a file that changes between attempts). One per test (and per
// run of an allocation sweep's child), so it costs no process of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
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
    std::string IfRange;  // "" when absent
  };
  // What the next request for a path gets instead of the file as it is (honouring "bytes=S-" with
  // 206, 416 past the end). Bytes is the kind's number (K, M, S, B or MS below).
  struct Fault {
    enum Kind {
      DropAfter,     // the answer, then K bytes of its body, then the connection closes
      Status,        // status Code; a 2xx with the file, any other with a short text
      Stall,         // from byte 0: 200 and K bytes, then silence; a ranged request gets the file
      Reset,         // 200 and K bytes, then a TCP reset
      Whole,         // always 200 with the whole file, whatever the range
      Offset,        // always 206 with the file from byte S, whatever was asked
      Capped,        // 206 with at most M bytes of what was asked (a range-capping cache)
      NoLength,      // 200 without Content-Length, the file, then close
      BadLength,     // 200 with "Content-Length: Text" and the file, then close
      CutLength,     // "Content-Length: M" (M < size) and only M bytes: a cut file
      LongerBody,    // "Content-Length: M" (M < size) but the whole file sent
      LongLength,    // "Content-Length: M" (M > size), the file, then close
      ChunkedLonger, // "Content-Length: M" and the whole file as a chunked body
      Trickle,       // the file at B bytes a second
      LateBody,      // the headers, then after MS milliseconds the whole file in one write
      HugeHeader,    // a 200 whose header block is larger than any client accepts
      Garbage,       // a status line that is not HTTP
      Raw,           // Text as the status line and headers (each line ending in CRLF), then the file, then close
      File,          // the file as it is (with Content: other bytes, a file that changed)
    } What;
    size_t Bytes = 0;
    int Code = 0;             // Status: e.g. 416 or 404
    bool OnlyRanges = false;  // applies only to requests with a Range other than bytes=0-
    std::string Text = {};    // BadLength: the header's value
    const std::string *Content = nullptr;  // other bytes served in place of the file
    bool Repeats = false;     // stays for every later request once reached
  };

  // Listens on a random 127.x.y.z address at Port (the port of the configured base URL; 0: one
  // the system chooses).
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
        socklen_t Length = sizeof A;
        getsockname(S, reinterpret_cast<sockaddr *>(&A), &Length);
        Listen_ = S;
        Address_ = Address;
        Port_ = ntohs(A.sin_port);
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
  std::string BaseUrl() const { return "http://" + Address_ + ":" + std::to_string(Port_) + "/"; }

  void Put(const std::string &Path, const std::string &Bytes) {
    std::lock_guard<std::mutex> L(Mu_);
    Files_[Path] = Bytes;
  }
  // The file as it is answered with its entity tag (ETag: "Tag", quotes included in Tag), as a
  // server that validates: a ranged request whose If-Range is not that tag gets the whole file with
  // 200. Put again with another tag: the file changed on the server.
  void PutTagged(const std::string &Path, const std::string &Bytes, const std::string &Tag) {
    std::lock_guard<std::mutex> L(Mu_);
    Files_[Path] = Bytes;
    Tags_[Path] = Tag;
  }
  // Writes the bytes [Offset, Offset + Length) of a generated file into Out.
  using Generator = std::function<void(uint64_t Offset, char *Out, size_t Length)>;
  // A file of Size bytes made on the fly, piece by piece, for each request: files of several
  // gigabytes without holding them. Fill is called from the server's threads. Of the faults, only
  // DropAfter applies to such a file.
  void PutGenerated(const std::string &Path, uint64_t Size, Generator Fill) {
    std::lock_guard<std::mutex> L(Mu_);
    Generated_[Path] = {Size, std::move(Fill)};
  }
  void Remove(const std::string &Path) {
    std::lock_guard<std::mutex> L(Mu_);
    Files_.erase(Path);
    Generated_.erase(Path);
  }
  // Queues Count faults for Path; each request for it takes one (if it applies), and a fault that
  // Repeats stays once reached.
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

  static std::string Head(const std::string &Status, const std::string &Headers) {
    return "HTTP/1.1 " + Status + "\r\n" + Headers + "\r\n";
  }
  static std::string Length(size_t N) { return "Content-Length: " + std::to_string(N) + "\r\n"; }
  static std::string ContentRange(size_t First, size_t Last, size_t Size) {
    return "Content-Range: bytes " + std::to_string(First) + "-" + std::to_string(Last) + "/" + std::to_string(Size) +
           "\r\n";
  }

  // Waits until the client closes the connection or the server stops.
  static void Silence(int C) {
    char Byte;
    while (recv(C, &Byte, 1, 0) > 0) {
    }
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
      std::string RequestHead = Buffer.substr(0, End);
      Buffer.erase(0, End + 4);
      size_t Sp1 = RequestHead.find(' '), Sp2 = RequestHead.find(' ', Sp1 + 1);
      Request R;
      R.Path = RequestHead.substr(Sp1 + 1, Sp2 - Sp1 - 1);
      R.Range = HeaderValue(RequestHead, "range");
      R.Host = HeaderValue(RequestHead, "host");
      R.UserAgent = HeaderValue(RequestHead, "user-agent");
      R.IfRange = HeaderValue(RequestHead, "if-range");

      std::string Body;
      bool Found;
      const GeneratedFile *Generated = nullptr;
      Fault F{Fault::File};
      std::string Tag;
      {
        std::lock_guard<std::mutex> L(Mu_);
        Requests_.push_back(R);
        auto It = Files_.find(R.Path);
        Found = It != Files_.end();
        if (Found) Body = It->second;
        auto Tagged = Tags_.find(R.Path);
        if (Tagged != Tags_.end()) Tag = Tagged->second;
        auto Gen = Generated_.find(R.Path);
        if (Gen != Generated_.end()) Generated = &Gen->second;  // map nodes stay put while kept
        auto &Q = Faults_[R.Path];
        bool Ranged = !R.Range.empty() && R.Range != "bytes=0-";
        if (!Q.empty() && (!Q.front().OnlyRanges || Ranged)) {
          F = Q.front();
          if (!F.Repeats || Q.size() > 1) Q.pop_front();
        }
      }
      if (F.Content != nullptr) Body = *F.Content;
      if (Generated != nullptr ? !AnswerGenerated(C, R, F, *Generated) : !Answer(C, R, F, Found, Body, Tag)) break;
    }
    shutdown(C, SHUT_RDWR);
    Close(C);
  }

  // Answers one request; false when the connection is to go.
  bool Answer(int C, const Request &R, const Fault &F, bool Found, const std::string &Body,
              const std::string &Tag = "") {
    const size_t Size = Body.size();
    // A validator that is not the file's own: the range is of another file, the whole one is sent.
    const bool Stale = !R.IfRange.empty() && R.IfRange != Tag;
    const bool HasRange = R.Range.rfind("bytes=", 0) == 0 && !Stale;
    const size_t From = HasRange ? std::strtoull(R.Range.c_str() + 6, nullptr, 10) : 0;
    const std::string Octets = "Content-Type: application/octet-stream\r\n";
    auto Send = [&](const std::string &Bytes) { return SendAll(C, Bytes.data(), Bytes.size()); };
    auto Closing = [](const std::string &Headers) { return Headers + "Connection: close\r\n"; };

    if ((F.What == Fault::Status && (F.Code < 200 || F.Code > 299)) || !Found) {
      const int Code = F.What == Fault::Status ? F.Code : 404;
      const std::string Text = "error " + std::to_string(Code) + "\n";
      return Send(Head(std::to_string(Code) + " Error", Length(Text.size()) + "Content-Type: text/plain\r\n") + Text);
    }
    switch (F.What) {
      case Fault::Status:
        Send(Head(std::to_string(F.Code) + " Status", Closing(Length(Size))) + Body);
        return false;
      case Fault::Stall:
        if (From > 0) break;
        Send(Head("200 OK", Length(Size)) + Body.substr(0, F.Bytes));
        Silence(C);
        return false;
      case Fault::Reset: {
        Send(Head("200 OK", Length(Size)) + Body.substr(0, F.Bytes));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        linger Abort{1, 0};
        setsockopt(C, SOL_SOCKET, SO_LINGER, &Abort, sizeof Abort);
        return false;
      }
      case Fault::Whole:
        return Send(Head("200 OK", Length(Size) + Octets) + Body);
      case Fault::Offset: {
        const size_t First = std::min<size_t>(F.Bytes, Size);
        Send(Head("206 Partial Content", Closing(Length(Size - First) + ContentRange(First, Size - 1, Size))) +
             Body.substr(First));
        return false;
      }
      case Fault::Capped: {
        const size_t First = std::min(From, Size);
        const size_t Count = std::min(F.Bytes, Size - First);
        Send(Head("206 Partial Content", Closing(Length(Count) + ContentRange(First, First + Count - 1, Size))) +
             Body.substr(First, Count));
        return false;
      }
      case Fault::NoLength:
        Send(Head("200 OK", Closing("")) + Body);
        return false;
      case Fault::BadLength:
        Send(Head("200 OK", Closing("Content-Length: " + F.Text + "\r\n")) + Body);
        return false;
      case Fault::CutLength:
        Send(Head("200 OK", Closing(Length(F.Bytes))) + Body.substr(0, F.Bytes));
        return false;
      case Fault::LongerBody:
      case Fault::LongLength:
        Send(Head("200 OK", Closing(Length(F.Bytes))) + Body);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return false;
      case Fault::ChunkedLonger: {
        std::string Chunked;
        for (size_t Offset = 0; Offset < Size; Offset += 4096) {
          const std::string Piece = Body.substr(Offset, 4096);
          char Line[32];
          std::snprintf(Line, sizeof Line, "%zx\r\n", Piece.size());
          Chunked += Line + Piece + "\r\n";
        }
        Chunked += "0\r\n\r\n";
        Send(Head("200 OK", Closing(Length(F.Bytes) + "Transfer-Encoding: chunked\r\n")) + Chunked);
        return false;
      }
      case Fault::Trickle:
        if (!Send(Head("200 OK", Closing(Length(Size))))) return false;
        for (size_t Offset = 0; Offset < Size && !Stop_; Offset += std::max<size_t>(F.Bytes, 1)) {
          if (!Send(Body.substr(Offset, std::max<size_t>(F.Bytes, 1)))) return false;
          std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        return false;
      case Fault::LateBody:
        if (!Send(Head("200 OK", Closing(Length(Size))))) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(F.Bytes));
        Send(Body);
        return false;
      case Fault::HugeHeader:
        Send(Head("200 OK", Length(Size) + "X-Filler: " + std::string(400 * 1024, 'x') + "\r\n") + Body);
        return false;
      case Fault::Garbage:
        Send("SPLAT \x01\x02 nonsense\r\n\r\n" + Body);
        return false;
      case Fault::Raw:
        Send(F.Text + "\r\n" + Body);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return false;
      case Fault::DropAfter:
      case Fault::File:
        break;
    }

    // The file, honouring the range.
    std::string Status = "200 OK";
    std::string Extra;
    if (HasRange) {
      if (From >= Size && Size != 0) {
        return Send(Head("416 Range Not Satisfiable", Length(0)));
      }
      Status = "206 Partial Content";
      Extra = ContentRange(From, Size == 0 ? 0 : Size - 1, Size);
    }
    const std::string Part = Body.substr(std::min(From, Size));
    if (!Tag.empty()) Extra += "ETag: " + Tag + "\r\n";
    if (!Send(Head(Status, Length(Part.size()) + Extra + Octets))) return false;
    if (F.What == Fault::DropAfter) {
      SendAll(C, Part.data(), std::min(F.Bytes, Part.size()));
      return false;  // the connection goes midway
    }
    return Send(Part);
  }

  struct GeneratedFile {
    uint64_t Size = 0;
    Generator Fill;
  };

  // Answers one request for a generated file, honouring the range, with 64-bit offsets.
  bool AnswerGenerated(int C, const Request &R, const Fault &F, const GeneratedFile &File) {
    const bool HasRange = R.Range.rfind("bytes=", 0) == 0;
    uint64_t From = HasRange ? std::strtoull(R.Range.c_str() + 6, nullptr, 10) : 0;
    std::string Status = "200 OK";
    std::string Extra;
    if (HasRange) {
      if (From >= File.Size && File.Size != 0) {
        return SendText(C, Head("416 Range Not Satisfiable", Length(0)));
      }
      Status = "206 Partial Content";
      Extra = ContentRange(From, File.Size == 0 ? 0 : File.Size - 1, File.Size);
    }
    From = std::min(From, File.Size);
    const uint64_t PartSize = File.Size - From;
    if (!SendText(C, Head(Status, Length(PartSize) + Extra + "Content-Type: application/octet-stream\r\n"))) {
      return false;
    }
    // The connection goes midway after the fault's bytes.
    const bool Drop = F.What == Fault::DropAfter;
    const uint64_t Count = Drop ? std::min<uint64_t>(F.Bytes, PartSize) : PartSize;
    return SendPart(C, File, From, Count) && !Drop;
  }

  static bool SendText(int C, const std::string &Bytes) { return SendAll(C, Bytes.data(), Bytes.size()); }

  // Bytes [From, From + Length) of a generated file, in pieces of a megabyte at most.
  static bool SendPart(int C, const GeneratedFile &File, uint64_t From, uint64_t Length) {
    std::vector<char> Piece(std::min<uint64_t>(Length, 1u << 20));
    while (Length > 0) {
      const size_t N = static_cast<size_t>(std::min<uint64_t>(Length, Piece.size()));
      File.Fill(From, Piece.data(), N);
      if (!SendAll(C, Piece.data(), N)) return false;
      From += N;
      Length -= N;
    }
    return true;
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
  uint16_t Port_ = 0;
  std::atomic<bool> Stop_{false};
  std::thread Thread_;
  std::vector<std::thread> Connections_;
  std::vector<int> Open_;
  mutable std::mutex Mu_;
  std::map<std::string, std::string> Files_;
  std::map<std::string, std::string> Tags_;
  std::map<std::string, GeneratedFile> Generated_;
  std::map<std::string, std::deque<Fault>> Faults_;
  std::vector<Request> Requests_;
};

}  // namespace boottest
