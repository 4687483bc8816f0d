// The whole product against servers that misbehave: one row per fault, each a full run from the
// menu through the download to what the user is left with. The VDI launcher and the recovery
// image are real signed content; the faults come from the rig's own server (a script per request,
// tests/support/TestServer.h) or from nginx with the file replaced between two attempts. What every row must hold besides
// its own outcome: nothing is written past a record's FileBuffer (checked at every poll, and by
// AddressSanitizer on the sanitizer build), the run ends in a defined way with nothing left
// behind, and a changed, cut or stitched file is never started or booted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/Isolated.h"
#include "tests/support/TestMachine.h"
#include "Protocol/Http.h"
#include "net/HttpStatusStrings.h"
#include "tests/support/Servers.h"
#include "tests/support/TestServer.h"
#include "ui/Dialog.h"

namespace hardening {

using namespace testsupport;
namespace {

namespace fs = std::filesystem;

enum class Target { Vdi, Iso };
enum class Server { Fault, Nginx };

struct FaultRow {
  const char *Name;
  Target What;
  Server Kind;
  std::vector<std::string> Script;  // the rig's server: one line per request for the target file (the last repeats)
  std::vector<sim::Key> Keys;       // after the menu choice
  // What the user ends with.
  bool Started;          // the launcher ran / the ISO's loader booted
  int ErrorCode;         // its text in the error dialog; kNotChecked: not checked
  int HttpStatus;        // its text in the download-failure prompt; kNoPrompt: no prompt expected
  int Requests;          // requests for the target file; 0: not checked
};
constexpr int kNotChecked = -1;
constexpr int kNoPrompt = -1;

// The content a changing server swaps in: same size, other bytes (stitched with the first part
// of the original, it is neither file), and a longer one.
std::string Changed(const std::string &Bytes) {
  std::string Out = Bytes;
  for (size_t I = Out.size() / 2; I < Out.size(); I += 97) Out[I] = static_cast<char>(Out[I] ^ 0x5A);
  return Out;
}

std::string ErrorText(int Code) {
  CHAR16 Text[ERROR_TEXT_LENGTH] = {};
  GetErrorText(static_cast<UINT32>(Code), Text);
  return sim::ToUtf8(Text);
}

std::string RandomLoopback() {
  std::random_device Seed;
  std::mt19937 Rng(Seed());
  return "127." + std::to_string(1 + Rng() % 250) + "." + std::to_string(Rng() % 250) + "." +
         std::to_string(1 + Rng() % 250);
}

void WriteFile(const fs::path &Path, const std::string &Bytes) {
  fs::create_directories(Path.parent_path());
  std::ofstream(Path, std::ios::binary) << Bytes;
}

// A script line as the rig's server takes it: a kind and its number (after=, code=, value=, cl=,
// rate=, start=, max=), or with file=changed / file=longer the file as it is with other bytes.
boottest::TestServer::Fault FaultOf(const std::string &Line, const std::string &ChangedBytes,
                                    const std::string &LongerBytes) {
  using Fault = boottest::TestServer::Fault;
  static const std::pair<const char *, Fault::Kind> kKinds[] = {
      {"range", Fault::File},          {"full", Fault::Whole},           {"stall", Fault::Stall},
      {"reset", Fault::Reset},         {"status", Fault::Status},        {"no-length", Fault::NoLength},
      {"bad-length", Fault::BadLength}, {"short-length", Fault::CutLength}, {"long-length", Fault::LongLength},
      {"longer-body", Fault::LongerBody}, {"trickle", Fault::Trickle},   {"offset", Fault::Offset},
      {"capped", Fault::Capped},       {"garbage", Fault::Garbage},      {"huge-header", Fault::HugeHeader},
  };
  std::istringstream Words(Line);
  std::string Kind, Word;
  Words >> Kind;
  Fault F{Fault::File};
  bool Known = false;
  for (const auto &[Name, What] : kKinds) {
    if (Kind == Name) {
      F.What = What;
      Known = true;
    }
  }
  if (!Known) throw std::invalid_argument("unknown fault " + Kind);
  while (Words >> Word) {
    const size_t Equals = Word.find('=');
    const std::string Key = Word.substr(0, Equals), Value = Word.substr(Equals + 1);
    if (Key == "file") {
      F.Content = Value == "changed" ? &ChangedBytes : &LongerBytes;
    } else if (Key == "value") {
      F.Text = Value;
    } else if (Key == "code") {
      F.Code = std::stoi(Value);
    } else {
      F.Bytes = std::stoull(Value);
    }
  }
  return F;
}

// Where a file of the cloud base URL lives below a server's root.
fs::path Below(const fs::path &Root, const std::string &RelativePath) {
  return Root / (testsupport::CloudPath().substr(1) + RelativePath);
}

class ServerFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Published().Ok()) << "mkfs.vfat, mtools or xorriso failed";
  }
};

TEST_F(ServerFaults, EachFaultEndsWithItsTextsAndAChangedOrCutFileNeverRuns) {
  using sim::Key;
  const int kOk = HTTP_STATUS_200_OK;
  const FaultRow Rows[] = {
      // The launcher (no automatic retry: the user answers the prompt).
      {.Name = "nginx serves the launcher", .What = Target::Vdi, .Kind = Server::Nginx, .Script = {},
       .Keys = {Key::Esc()}, .Started = true, .ErrorCode = kNotChecked, .HttpStatus = kNoPrompt, .Requests = 1},
      {.Name = "stall mid-body", .What = Target::Vdi, .Kind = Server::Fault, .Script = {"stall after=300"},
       .Keys = {Key::Esc()}, .Started = false, .ErrorCode = ERROR_CODE_NETWORK_TIMEOUT, .HttpStatus = kOk,
       .Requests = 1},
      {.Name = "reset mid-body", .What = Target::Vdi, .Kind = Server::Fault, .Script = {"reset after=300"},
       .Keys = {Key::Esc()}, .Started = false, .ErrorCode = ERROR_CODE_NETWORK_TIMEOUT, .HttpStatus = kOk,
       .Requests = 1},
      {.Name = "416 to a fresh download", .What = Target::Vdi, .Kind = Server::Fault, .Script = {"status code=416"},
       .Keys = {Key::Esc()}, .Started = false, .ErrorCode = ERROR_CODE_RANGE_REFUSED,
       .HttpStatus = HTTP_STATUS_416_REQUESTED_RANGE_NOT_SATISFIED, .Requests = 1},
      {.Name = "404", .What = Target::Vdi, .Kind = Server::Fault, .Script = {"status code=404"}, .Keys = {Key::Esc()},
       .Started = false, .ErrorCode = ERROR_CODE_DOWNLOAD_FAILED, .HttpStatus = HTTP_STATUS_404_NOT_FOUND,
       .Requests = 1},
      {.Name = "no Content-Length", .What = Target::Vdi, .Kind = Server::Fault, .Script = {"no-length"},
       .Keys = {Key::Esc()}, .Started = false, .ErrorCode = ERROR_CODE_GENERIC, .HttpStatus = kOk, .Requests = 1},
      {.Name = "non-numeric Content-Length", .What = Target::Vdi, .Kind = Server::Fault,
       .Script = {"bad-length value=6x0"}, .Keys = {Key::Esc()}, .Started = false, .ErrorCode = ERROR_CODE_GENERIC,
       .HttpStatus = kOk, .Requests = 1},
      {.Name = "Content-Length past the body", .What = Target::Vdi, .Kind = Server::Fault,
       .Script = {"long-length cl=1200"}, .Keys = {Key::Esc()}, .Started = false,
       .ErrorCode = ERROR_CODE_NETWORK_TIMEOUT, .HttpStatus = kOk, .Requests = 1},
      {.Name = "body longer than declared", .What = Target::Vdi, .Kind = Server::Fault,
       .Script = {"longer-body cl=300"}, .Keys = {Key::Esc()}, .Started = false,
       .ErrorCode = ERROR_CODE_DOWNLOAD_FAILED, .HttpStatus = kOk, .Requests = 1},
      // A cut file that arrives "complete": only the signature stops it.
      {.Name = "short Content-Length cuts the file", .What = Target::Vdi, .Kind = Server::Fault,
       .Script = {"short-length cl=300"}, .Keys = {}, .Started = false, .ErrorCode = ERROR_CODE_GENERIC,
       .HttpStatus = kNoPrompt, .Requests = 1},
      {.Name = "garbage status line", .What = Target::Vdi, .Kind = Server::Fault, .Script = {"garbage"},
       .Keys = {Key::Esc()}, .Started = false, .ErrorCode = ERROR_CODE_DOWNLOAD_FAILED,
       .HttpStatus = HTTP_STATUS_UNSUPPORTED_STATUS, .Requests = 1},
      {.Name = "oversized headers", .What = Target::Vdi, .Kind = Server::Fault, .Script = {"huge-header"},
       .Keys = {Key::Esc()}, .Started = false, .ErrorCode = ERROR_CODE_DOWNLOAD_FAILED,
       .HttpStatus = HTTP_STATUS_UNSUPPORTED_STATUS, .Requests = 1},
      {.Name = "trickle", .What = Target::Vdi, .Kind = Server::Fault, .Script = {"trickle rate=200"}, .Keys = {},
       .Started = true, .ErrorCode = kNotChecked, .HttpStatus = kNoPrompt, .Requests = 1},
      {.Name = "206 from another offset to a fresh request", .What = Target::Vdi, .Kind = Server::Fault,
       .Script = {"offset start=100"}, .Keys = {Key::Esc()}, .Started = false, .ErrorCode = ERROR_CODE_DOWNLOAD_FAILED,
       .HttpStatus = HTTP_STATUS_206_PARTIAL_CONTENT, .Requests = 1},
      {.Name = "launcher changed between attempts", .What = Target::Vdi, .Kind = Server::Fault,
       .Script = {"stall after=300", "range file=changed"}, .Keys = {Key::Char(u'r')}, .Started = false,
       .ErrorCode = ERROR_CODE_GENERIC, .HttpStatus = kOk, .Requests = 2},
      // The recovery image (automatic retries that resume).
      {.Name = "nginx serves the image", .What = Target::Iso, .Kind = Server::Nginx, .Script = {}, .Keys = {},
       .Started = true, .ErrorCode = kNotChecked, .HttpStatus = kNoPrompt, .Requests = 1},
      {.Name = "stall, then resumed", .What = Target::Iso, .Kind = Server::Fault,
       .Script = {"stall after=200000", "range"}, .Keys = {}, .Started = true, .ErrorCode = kNotChecked, .HttpStatus = kNoPrompt,
       .Requests = 2},
      {.Name = "200 to the resumption", .What = Target::Iso, .Kind = Server::Fault,
       .Script = {"stall after=200000", "full"}, .Keys = {}, .Started = true, .ErrorCode = kNotChecked, .HttpStatus = kNoPrompt,
       .Requests = 2},
      {.Name = "416 to the resumption", .What = Target::Iso, .Kind = Server::Fault,
       .Script = {"stall after=200000", "status code=416", "range"}, .Keys = {}, .Started = true, .ErrorCode = kNotChecked,
       .HttpStatus = kNoPrompt, .Requests = 3},
      {.Name = "image changed between attempts, same size", .What = Target::Iso, .Kind = Server::Fault,
       .Script = {"reset after=200000", "range file=changed"}, .Keys = {}, .Started = false,
       .ErrorCode = ERROR_CODE_GENERIC, .HttpStatus = kNoPrompt, .Requests = 2},
      {.Name = "image changed between attempts, other size", .What = Target::Iso, .Kind = Server::Fault,
       .Script = {"reset after=200000", "range file=longer"}, .Keys = {}, .Started = false,
       .ErrorCode = ERROR_CODE_GENERIC, .HttpStatus = kNoPrompt, .Requests = 3},
      {.Name = "a cache that hands out ranges of at most 500000 bytes", .What = Target::Iso, .Kind = Server::Fault,
       .Script = {"capped max=500000"}, .Keys = {Key::Esc()}, .Started = false,
       .ErrorCode = ERROR_CODE_DOWNLOAD_FAILED, .HttpStatus = HTTP_STATUS_206_PARTIAL_CONTENT, .Requests = 6},
      {.Name = "image cut by its Content-Length", .What = Target::Iso, .Kind = Server::Fault,
       .Script = {"short-length cl=300000"}, .Keys = {}, .Started = false, .ErrorCode = ERROR_CODE_GENERIC,
       .HttpStatus = kNoPrompt, .Requests = 1},
      {.Name = "nginx image replaced between attempts", .What = Target::Iso, .Kind = Server::Nginx, .Script = {},
       .Keys = {}, .Started = false, .ErrorCode = ERROR_CODE_GENERIC, .HttpStatus = kNoPrompt, .Requests = 2},
  };

  // ORVANE_FAULT_ROW=text runs only the rows whose name holds it (while working on one);
  // ORVANE_FAULT_LOG=1 prints each row's debug log.
  const char *Only = std::getenv("ORVANE_FAULT_ROW");
  for (const FaultRow &Row : Rows) {
    if (Only != nullptr && std::string(Row.Name).find(Only) == std::string::npos) continue;
    SCOPED_TRACE(Row.Name);
    const std::string Path = Row.What == Target::Vdi ? kVdiPath : kIsoPath;
    const std::string &Original = Row.What == Target::Vdi ? Published().Vdi : Published().Iso;
    const std::string ChangedBytes = Changed(Original);
    const std::string LongerBytes = Original + std::string(4096, '\0');
    std::vector<boottest::TestServer::Fault> Script;
    for (const auto &Line : Row.Script) Script.push_back(FaultOf(Line, ChangedBytes, LongerBytes));
    if (!Script.empty()) Script.back().Repeats = true;

    // nginx on the download server's port, at a loopback address of its own (another try if taken),
    // serving the published files; the rig's own server otherwise.
    std::string Address;
    std::unique_ptr<nettest::Nginx> Nginx;
    fs::path Root;
    if (Row.Kind == Server::Nginx) {
      Nginx = std::make_unique<nettest::Nginx>();
      Root = Nginx->Root();
      WriteFile(Below(Root, kVdiPath), Published().Vdi);
      WriteFile(Below(Root, kVdiPath + ".RSIG"), Published().VdiSignature);
      WriteFile(Below(Root, kIsoPath), Published().Iso);
      WriteFile(Below(Root, kIsoPath + ".RSIG"), Published().IsoSignature);
      bool Listening = false;
      for (int Try = 0; Try < 5 && !Listening; Try++) {
        Address = RandomLoopback();
        try {
          Nginx->ListenOn(Address, static_cast<uint16_t>(testsupport::CloudPort()));
          Nginx->Start();
          Listening = true;
        } catch (const std::exception &) {
        }
      }
      ASSERT_TRUE(Listening) << "nginx could not listen";
    }
    const bool ReplaceBetweenAttempts = Row.Kind == Server::Nginx && !Row.Started;

    auto Result = testsupport::RunIsolated([&] {
      TestMachine R(ProductMachine());
      if (Nginx) {
        R.Net->Http().Hosts[testsupport::CloudHostName()] = Address;
      } else {
        R.PublishVdi();
        R.PublishIso();
        for (const auto &F : Script) R.Server->AddFault(testsupport::CloudPath() + Path, F);
      }
      // The headers reach the product as the server sent them, as a firmware's HTTP layer does.
      R.Net->Http().LenientContentLength = true;
      // A trickle's one-second gaps must stay well inside the ten-tick wait: slow the model's
      // clock down against real time for it (the other rows keep their quick time-outs).
      if (!Row.Script.empty() && Row.Script[0].rfind("trickle", 0) == 0) R.Net->Http().IdleWaitUs = 500;
      if (Row.What == Target::Vdi) {
        R.Press({Key::Down(), Key::Enter()});
      } else {
        R.Press({Key::Enter()});
      }
      for (const Key &K : Row.Keys) R.Press({K});
      R.Press({Key::F6()});
      R.PressWayOut();

      R.WatchRecords();
      // nginx: the first attempt breaks mid-body, and the file is replaced (a new inode, so the
      // transfer under way would keep the old bytes) before the attempt that resumes it.
      bool Replaced = false;
      if (ReplaceBetweenAttempts) {
        R.M.OnIdle([&] {
          DOWNLOAD_FILE_DATA *Image = testsupport::RecordNamed(u"ORX_WinPE_ARM64.ISO");
          if (Replaced || Image == nullptr || Image->Downloaded < 100000) return;
          R.Net->FailCall(sim::HttpCall::Response, EFI_DEVICE_ERROR, 1);
          fs::path Target = Below(Root, Path);
          WriteFile(fs::path(Target.string() + ".new"), Changed(Original));
          fs::rename(Target.string() + ".new", Target);
          Replaced = true;
        });
      }

      EFI_STATUS Status = R.Start();
      std::string Out = R.Verdict(Status);
      const bool Started = Row.What == Target::Vdi ? R.VdiRuns > 0 : R.LoaderRuns > 0;
      if (Started != Row.Started) Out += Started ? " it ran;" : " it did not run;";
      if (Row.What == Target::Iso && !Row.Started && R.Driver->RegisterCalls() != 0) Out += " a RAM disk was made;";
      if (Row.ErrorCode >= 0 && !R.Shown(ErrorText(Row.ErrorCode))) Out += " no \"" + ErrorText(Row.ErrorCode) + "\";";
      if (Row.HttpStatus >= 0) {
        const std::string Http = sim::ToUtf8(HttpStatusText(static_cast<UINT32>(Row.HttpStatus)));
        if (!R.Shown(Http)) Out += " no \"" + Http + "\";";
        if (!R.Shown("Download canceled or failed, please check your network")) Out += " no failure prompt;";
      }
      if (ReplaceBetweenAttempts && !Replaced) Out += " the file was never replaced;";
      size_t Requests = 0;
      for (const auto &Sent : R.Net->Requests()) {
        if (Sent.Url.size() >= Path.size() && Sent.Url.compare(Sent.Url.size() - Path.size(), Path.size(), Path) == 0) {
          Requests++;
        }
      }
      if (Row.Requests != 0 && Requests != static_cast<size_t>(Row.Requests)) {
        Out += " " + std::to_string(Requests) + " requests;";
      }
      if (std::getenv("ORVANE_FAULT_LOG") != nullptr) std::fprintf(stderr, "%s: log\n%s\n", Row.Name, R.Log().c_str());
      if (!Out.empty()) {
        // What the run showed, to read the failure by.
        std::string Log = R.Log();
        size_t At = Log.rfind("EFI_HTTP_STATUS_CODE[");
        if (At != std::string::npos) Out += " last: " + Log.substr(At, 60) + ";";
        At = Log.rfind("Returns witn Status = ");
        if (At != std::string::npos) Out += " " + Log.substr(At, 30) + ";";
      }
      return Out;
    });
    EXPECT_TRUE(Result.Exited && Result.ExitCode == 0) << "crashed or a sanitizer report (signal " << Result.Signal
                                                        << ", exit " << Result.ExitCode << ")";
    EXPECT_EQ(Result.Outcome, "");
  }
}

}  // namespace
}  // namespace hardening
