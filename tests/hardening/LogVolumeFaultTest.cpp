// The debug log's sticks misbehaving during a whole run (the VDI launcher from the network, then
// from memory): write-protected, full, pulled out between two entries, two sticks at once. The run
// must go on as without a log, the log must never lose what it already holds (every entry goes
// over the last byte of the file and nowhere else), and the user sees only the one message the
// log gives when a stick with the folder cannot take the file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/Isolated.h"
#include "tests/support/TestMachine.h"

namespace hardening {

using namespace testsupport;
namespace {

struct StickSetup {
  bool Folder = true;
  bool WriteProtected = false;
  std::optional<uint64_t> CapacityBytes;
  std::optional<uint64_t> RemovedAfterOperations;
};

struct LogRow {
  const char *Name;
  std::vector<StickSetup> Sticks;
  // Expected.
  // "GetUsbFileHandle Open failed" on the console: kEveryEntry, none, or at most one (a stick
  // pulled out between opening the folder and opening the file).
  int OpenFailures;
  std::vector<bool> StickHasLog;     // per stick: boot.log exists at the end
  bool FirstStickHasTheWholeRun;     // the first stick's log runs from start-up to the exit
  // The recovery boot instead: hex dumps of the signature and the digest, whose entries rely
  // most on the position rule, and the memory map.
  bool Recovery = false;
};

constexpr int kEveryEntry = -1;
constexpr int kAtMostOne = 1;
const char kOpenFailed[] = "\r\nGetUsbFileHandle Open failed\r\n";
const char kFirstEntry[] = "DEBUG: UefiMain(): Start\r";
const char kLateEntry[] = "DEBUG: UefiMain(): User selected bootoption = [7]\r";

size_t Count(const std::string &Text, const std::string &Part) {
  size_t N = 0;
  for (size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + 1)) N++;
  return N;
}

TEST(LogVolumeFaults, TheRunGoesOnAndNoEntryOverwritesAnEarlierOne) {
  ASSERT_TRUE(Published().Ok());
  StickSetup Plain;
  StickSetup Protected;
  Protected.WriteProtected = true;
  StickSetup Full;
  Full.CapacityBytes = 4000;
  StickSetup NoFolder;
  NoFolder.Folder = false;
  auto RemovedAfter = [](uint64_t Operations) {
    StickSetup S;
    S.RemovedAfterOperations = Operations;
    return S;
  };

  // A whole run touches the stick about 2,100 times; one entry is about ten operations
  // (open the volume, the folder, the file, read its size, position, write, close them).
  std::vector<LogRow> Rows = {
      {"a write-protected stick", {Protected}, kEveryEntry, {false}, false},
      {"a stick that fills up", {Full}, 0, {true}, false},
      {"a stick pulled out during start-up", {RemovedAfter(40)}, kAtMostOne, {true}, false},
      {"two sticks with the folder: the first takes every entry", {Plain, Plain}, 0, {true, false}, true},
      {"a write-protected stick before a writable one", {Protected, Plain}, kEveryEntry, {false, true}, false},
      {"a stick without the folder before one with it", {NoFolder, Plain}, 0, {false, true}, false},
      {"the first of two sticks pulled out: the second goes on", {RemovedAfter(1200), Plain}, kAtMostOne, {true, true},
       false},
  };
  // The recovery boot touches the stick about 5,300 times, most of them in the signature's hex
  // dump (two entries a byte), which is where these faults strike.
  StickSetup FullInTheDump;
  FullInTheDump.CapacityBytes = 6500;
  Rows.push_back({"the recovery boot on a plain stick", {Plain}, 0, {true}, true, true});
  Rows.push_back({"the recovery boot on a stick that fills up in a hex dump", {FullInTheDump}, 0, {true}, false, true});
  Rows.push_back({"the recovery boot, the stick pulled out in a hex dump", {RemovedAfter(3000)}, kAtMostOne, {true},
                  false, true});
  Rows.push_back({"the recovery boot, the first stick pulled out in a hex dump", {RemovedAfter(3003), Plain},
                  kAtMostOne, {true, true}, false, true});
  // Pulled out at each step of one entry during the download.
  std::vector<std::string> Names;
  for (uint64_t K = 1200; K < 1212; K++) Names.push_back("a stick pulled out after operation " + std::to_string(K));
  for (uint64_t K = 1200; K < 1212; K++) Rows.push_back({Names[K - 1200].c_str(), {RemovedAfter(K)}, kAtMostOne, {true}, false});

  for (const LogRow &Row : Rows) {
    SCOPED_TRACE(Row.Name);
    auto Result = testsupport::RunIsolated([&] {
      MachineWith With = ProductMachine();
      With.Stick = false;
      TestMachine R(With);
      std::vector<sim::Volume *> Sticks;
      for (const StickSetup &S : Row.Sticks) {
        sim::VolumeOptions V;
        if (S.Folder) V.Folders = {"\\OrvaneLog"};
        V.WriteProtected = S.WriteProtected;
        V.CapacityBytes = S.CapacityBytes;
        V.RemovedAfterOperations = S.RemovedAfterOperations;
        Sticks.push_back(&R.M.AddUsbStick(V));
      }
      if (Row.Recovery) {
        R.PublishIso();
        R.Press({sim::Key::Enter(), sim::Key::F6()});
      } else {
        R.PublishVdi();
        R.Press({sim::Key::Down(), sim::Key::Enter(), sim::Key::Down(), sim::Key::Enter(), sim::Key::F6()});
      }
      R.PressWayOut();

      // Whenever a stick was touched: its log still begins with what it held before, up to the
      // byte the next entry is allowed to replace.
      std::string Overwritten;
      std::vector<std::string> Seen(Sticks.size());
      std::vector<uint64_t> SeenOperations(Sticks.size(), 0);
      auto Check = [&] {
        for (size_t I = 0; I < Sticks.size(); I++) {
          if (Sticks[I]->Operations() == SeenOperations[I]) continue;
          SeenOperations[I] = Sticks[I]->Operations();
          std::string Now = testsupport::LogOf(*Sticks[I]);
          const std::string &Before = Seen[I];
          size_t Kept = Before.empty() ? 0 : Before.size() - 1;
          if (Now.size() < Kept || Now.compare(0, Kept, Before, 0, Kept) != 0) {
            if (Overwritten.empty()) Overwritten = " stick " + std::to_string(I) + ": an earlier entry was overwritten;";
          }
          Seen[I] = Now;
        }
      };
      R.M.OnIdle(Check);

      EFI_STATUS Status = R.Start();
      Check();
      std::string Out = R.Verdict(Status) + Overwritten;
      if (Row.Recovery ? R.LoaderRuns != 1 : R.VdiRuns != 2) Out += " the run did not do its work;";
      if (std::getenv("ORVANE_LOG_STATS") != nullptr) {
        Out += " operations " + std::to_string(Sticks[0]->Operations()) + ", bytes " +
               std::to_string(testsupport::LogOf(*Sticks[0]).size()) + ";";
      }
      const std::string Console = R.M.Console().Transcript();
      const size_t Failures = Count(Console, kOpenFailed);
      if (Row.OpenFailures == kEveryEntry ? Failures < 50 : Failures > static_cast<size_t>(Row.OpenFailures)) {
        Out += " " + std::to_string(Failures) + " open failures shown;";
      }
      for (size_t I = 0; I < Sticks.size(); I++) {
        const bool Has = Sticks[I]->Exists("\\OrvaneLog\\boot.log");
        if (Has != Row.StickHasLog[I]) Out += " stick " + std::to_string(I) + (Has ? " has" : " has no") + " log;";
        if (Sticks[I]->Faults().size() != 0) Out += " stick " + std::to_string(I) + " saw a fault;";
      }
      const std::string First = Row.StickHasLog[0] ? testsupport::LogOf(*Sticks[0]) : "";
      if (Row.FirstStickHasTheWholeRun &&
          (First.rfind(kFirstEntry, 0) != 0 || First.find(kLateEntry) == std::string::npos)) {
        Out += " the first stick lacks entries;";
      }
      // Wherever entries could no longer go, they went to the next stick that holds the folder.
      if (Sticks.size() == 2 && Row.StickHasLog[1]) {
        const std::string Second = testsupport::LogOf(*Sticks[1]);
        if (Second.find(kLateEntry) == std::string::npos) Out += " the second stick lacks the late entries;";
      }
      if (Row.Sticks[0].CapacityBytes && First.size() > *Row.Sticks[0].CapacityBytes) Out += " the stick overflowed;";
      return Out;
    });
    EXPECT_TRUE(Result.Exited && Result.ExitCode == 0) << "crashed or a sanitizer report";
    EXPECT_EQ(Result.Outcome, "");
  }
}

}  // namespace
}  // namespace hardening
