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
#include <sstream>
#include <string>

#include "Scenarios.h"

namespace hardening {
namespace {

struct RunResult {
  bool Ok = false;         // the child ended normally with exit code 0
  std::string Problem;     // the child's crash, or its verdict
  uint64_t Allocations = 0;
  uint64_t Failed = 0;
};

// A scenario with or without the log stick. Every log entry allocates its working buffers, so a
// run with the log makes several times the allocations of one without; those allocations all
// take the same way out (the entry is dropped), so the network scenarios are swept without the
// log, and the log's allocations are swept on the runs that write the most distinct entries.
struct SweepCase {
  Scenario S;
  bool Log;
};

std::vector<SweepCase> SweepCases() {
  std::vector<SweepCase> Out;
  for (const Scenario &S : Scenarios()) Out.push_back({S, false});
  for (const Scenario &S : Scenarios()) {
    if (std::string(S.Name) == "StartUpAndExit" || std::string(S.Name) == "LicensePagesAndBack") Out.push_back({S, true});
  }
  return Out;
}

// One run of S in a child process; K > 0 fails the K-th allocation.
RunResult RunOnce(const Scenario &S, bool Log, uint64_t K) {
  auto Child = testsupport::RunIsolated([&] {
    Rig::Options O;
    O.LogStick = Log;
    Rig R(O);
    S.Prepare(R);
    R.PressWayOut();
    if (K > 0) R.M.Pool().FailAllocation(K);
    EFI_STATUS Status = R.Start();
    std::string Verdict = R.Verdict(Status);
    if (K == 0) Verdict += S.Expect(R, Status);
    return std::to_string(R.M.Pool().AllocationCount()) + " " + std::to_string(R.M.Pool().FailedAllocations()) +
           "\n" + Verdict;
  });
  RunResult Out;
  if (!Child.Exited || Child.ExitCode != 0) {
    Out.Problem = Child.Exited ? "exit code " + std::to_string(Child.ExitCode) + " (sanitizer report?)"
                               : "signal " + std::to_string(Child.Signal);
    return Out;
  }
  std::istringstream In(Child.Outcome);
  In >> Out.Allocations >> Out.Failed;
  std::getline(In, Out.Problem);
  std::getline(In, Out.Problem, '\0');
  Out.Ok = true;
  return Out;
}

void PrintTo(const SweepCase &C, std::ostream *Out) { *Out << C.S.Name << (C.Log ? " with the log" : ""); }

class AllocationSweep : public ::testing::TestWithParam<SweepCase> {
 protected:
  void SetUp() override {
    if (!boottest::HaveDevelopmentKey()) GTEST_SKIP() << "the build has no development key";
    ASSERT_TRUE(Published().Ok()) << "mkfs.vfat, mtools or xorriso failed, or no signing key";
    // Once here rather than in every child: the TLS libraries' start-up costs more than a run.
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }
};

TEST_P(AllocationSweep, EveryFailedAllocationEndsTheRunInADefinedWay) {
  const Scenario &S = GetParam().S;
  const bool Log = GetParam().Log;
  auto CleanBegan = std::chrono::steady_clock::now();
  RunResult Clean = RunOnce(S, Log, 0);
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
  std::printf("%s%s: %llu allocations, clean run %.3f s, %llu runs in %.1f s\n", S.Name, Log ? " (log)" : "",
              static_cast<unsigned long long>(Clean.Allocations), CleanSeconds, static_cast<unsigned long long>(Swept),
              Seconds);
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
