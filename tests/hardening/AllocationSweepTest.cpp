// Every pool allocation of every whole-run scenario may fail. Each scenario runs once clean, then
// once per allocation it made with that allocation failing, each run in a fresh process: every run
// must still end in a defined way (the reset, or the one early return when the download list
// cannot be made), without a crash or a sanitizer report, with nothing left allocated that a
// run-long structure does not own, and with the download records intact.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/Isolated.h"
#include "tests/support/Scenarios.h"

namespace hardening {

using namespace testsupport;
namespace {

struct RunResult {
  bool Ok = false;         // the child ended normally with exit code 0
  std::string Problem;     // the child's crash, or its verdict
  uint64_t Allocations = 0;
  uint64_t Failed = 0;
  std::vector<size_t> Sizes;  // of every attempt, when asked for
};

// A scenario with or without the log stick. With the log, every entry allocates its two working
// buffers (1024 and 512 bytes), the volume's handle buffer and the file's information record: a
// run makes several times the allocations of one without, and all of those take one way out
// (the entry is dropped), swept on the start-up and license runs. The other runs with the log
// skip those four allocations of each entry after the first few, and so sweep what only a run
// with the log allocates (the memory map dump, header and hex-dump entries) at a bearable cost.
struct SweepCase {
  Scenario S;
  bool Log;
};

constexpr size_t kEntryText = 1024;
constexpr size_t kEntryBytes = 512;
constexpr size_t kAllocationsPerEntry = 4;
constexpr size_t kEntriesSweptWhole = 8;

bool SweepsEveryEntry(const Scenario &S) {
  return std::string(S.Name) == "StartUpAndExit" || std::string(S.Name) == "LicensePagesAndBack";
}

std::vector<SweepCase> SweepCases() {
  std::vector<SweepCase> Out;
  for (const Scenario &S : Scenarios()) Out.push_back({S, false});
  for (const Scenario &S : Scenarios()) {
    if (SweepsEveryEntry(S) || std::string(S.Name) == "RecoveryBootsTheIsoLoader") Out.push_back({S, true});
  }
  return Out;
}

// Attempt numbers (1-based) that belong to log entries past the first few.
std::set<uint64_t> LogEntryAttempts(const std::vector<size_t> &Sizes) {
  std::set<uint64_t> Out;
  size_t Entries = 0;
  for (size_t I = 0; I + 1 < Sizes.size(); I++) {
    if (Sizes[I] != kEntryText || Sizes[I + 1] != kEntryBytes) continue;
    if (++Entries <= kEntriesSweptWhole) continue;
    for (size_t J = 0; J < kAllocationsPerEntry && I + J < Sizes.size(); J++) Out.insert(I + J + 1);
  }
  return Out;
}

// One run of S in a child process; K > 0 fails the K-th allocation.
RunResult RunOnce(const Scenario &S, bool Log, uint64_t K, bool WithSizes = false) {
  auto Child = testsupport::RunIsolated([&] {
    MachineWith With = ProductMachine();
    With.Stick = Log;
    if (S.BiosVersion != nullptr) With.Bios = S.BiosVersion;
    TestMachine R(With);
    S.Prepare(R);
    R.PressWayOut();
    R.WatchRecords();
    if (K > 0) {
      // ORVANE_SWEEP_EXHAUST=1: memory runs out for good at the K-th allocation instead.
      if (std::getenv("ORVANE_SWEEP_EXHAUST") != nullptr) {
        R.M.Pool().FailAllocationsAfter(K - 1);
      } else {
        R.M.Pool().FailAllocation(K);
      }
    }
    if (WithSizes) R.M.Pool().RecordAttemptSizes();
    EFI_STATUS Status = R.Start();
    std::string Verdict = R.Verdict(Status);
    if (K == 0) Verdict += S.Expect(R, Status);
    std::string Out = std::to_string(R.M.Pool().AllocationCount()) + " " +
                      std::to_string(R.M.Pool().FailedAllocations()) + " " +
                      std::to_string(R.M.Pool().AttemptSizes().size());
    for (size_t Size : R.M.Pool().AttemptSizes()) Out += " " + std::to_string(Size);
    return Out + "\n" + Verdict;
  });
  RunResult Out;
  if (!Child.Exited || Child.ExitCode != 0) {
    Out.Problem = Child.Exited ? "exit code " + std::to_string(Child.ExitCode) + " (sanitizer report?)"
                               : "signal " + std::to_string(Child.Signal);
    return Out;
  }
  std::istringstream In(Child.Outcome);
  size_t Count = 0;
  In >> Out.Allocations >> Out.Failed >> Count;
  Out.Sizes.resize(Count);
  for (size_t &Size : Out.Sizes) In >> Size;
  std::getline(In, Out.Problem);
  std::getline(In, Out.Problem, '\0');
  Out.Ok = true;
  return Out;
}

void PrintTo(const SweepCase &C, std::ostream *Out) { *Out << C.S.Name << (C.Log ? " with the log" : ""); }

class AllocationSweep : public ::testing::TestWithParam<SweepCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Published().Ok()) << "mkfs.vfat, mtools or xorriso failed, or no signing key";
    // Once here rather than in every child: the TLS libraries' start-up costs more than a run.
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }
};

TEST_P(AllocationSweep, EveryFailedAllocationEndsTheRunInADefinedWay) {
  const Scenario &S = GetParam().S;
  const bool Log = GetParam().Log;
  auto CleanBegan = std::chrono::steady_clock::now();
  RunResult Clean = RunOnce(S, Log, 0, Log && !SweepsEveryEntry(S));
  const std::set<uint64_t> Skipped = LogEntryAttempts(Clean.Sizes);
  double CleanSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - CleanBegan).count();
  ASSERT_TRUE(Clean.Ok) << Clean.Problem;
  ASSERT_EQ(Clean.Problem, "") << "the clean run of " << S.Name;
  ASSERT_GT(Clean.Allocations, 0u);

  // A problem seen at several allocations is reported once, with the first few of them.
  std::map<std::string, std::vector<uint64_t>> Problems;
  uint64_t Swept = 0;
  auto Began = std::chrono::steady_clock::now();
  // The count may differ a little from run to run (network timing): sweep until a run no
  // longer reaches the failing allocation.
  // ORVANE_SWEEP_LIMIT=N stops after N runs (for a quick look while working on a scenario).
  const char *Limit = std::getenv("ORVANE_SWEEP_LIMIT");
  const uint64_t Last = Limit != nullptr ? std::strtoull(Limit, nullptr, 10) : Clean.Allocations + 64;
  for (uint64_t K = 1; K <= Last; K++) {
    if (Skipped.count(K) != 0) continue;
    RunResult R = RunOnce(S, Log, K);
    Swept++;
    if (R.Ok && R.Failed == 0) break;
    if (!R.Ok || !R.Problem.empty()) {
      auto &Ks = Problems[R.Problem];
      if (Ks.size() < 5) Ks.push_back(K);
    }
  }
  double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Began).count();
  RecordProperty("allocations", static_cast<int>(Clean.Allocations));
  std::printf("%s%s: %llu allocations, %zu of them in log entries not swept; clean run %.3f s, %llu runs in %.1f s\n",
              S.Name, Log ? " (log)" : "", static_cast<unsigned long long>(Clean.Allocations), Skipped.size(),
              CleanSeconds, static_cast<unsigned long long>(Swept), Seconds);
  for (const auto &P : Problems) {
    std::string Ks;
    for (uint64_t K : P.second) Ks += " " + std::to_string(K);
    ADD_FAILURE() << S.Name << ", failing allocation" << Ks << ":" << P.first;
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, AllocationSweep, ::testing::ValuesIn(SweepCases()),
                         [](const ::testing::TestParamInfo<SweepCase> &I) {
                           return std::string(I.param.S.Name) + (I.param.Log ? "WithTheLog" : "");
                         });

}  // namespace
}  // namespace hardening
