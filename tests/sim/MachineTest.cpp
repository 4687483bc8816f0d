// The machine as a whole: starting the product, stall ends, reset records, exit.
#include <gtest/gtest.h>

#include "sim/Sim.h"

namespace {

using sim::Machine;

// Runs the product's entry or a small lambda on a whole simulated machine and checks how the run
// ends. M.Run turns an exit, a wait without hope or an exceeded time limit into a status, and
// Stalled tells the last two from a regular end.
TEST(Machine, StartRunsTheProductEntryOnTheModelTables) {
  Machine M;
  EFI_STATUS Status = M.Start();
  EXPECT_FALSE(M.Stalled()) << M.StallReason();
  // Whatever the product does, it ran against this machine's console.
  EXPECT_FALSE(M.Console().Transcript().empty()) << M.DumpScreen();
  (void)Status;
}

TEST(Machine, WaitingForAKeyThatNeverComesEndsTheRun) {
  Machine M;
  EFI_STATUS Status = M.Run([&] {
    UINTN Index = 0;
    EFI_EVENT Key = M.SystemTable()->ConIn->WaitForKey;
    M.BootServices()->WaitForEvent(1, &Key, &Index);
    ADD_FAILURE() << "WaitForEvent returned without a key";
    return EFI_SUCCESS;
  });
  EXPECT_EQ(Status, EFI_ABORTED);
  EXPECT_TRUE(M.Stalled());
}

TEST(Machine, ResetIsRecordedAndReturnsToTheCaller) {
  Machine M;
  bool After = false;
  M.Run([&] {
    M.RuntimeServices()->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
    // Real firmware would not come back from a reset; here the call only records it, so the lines
    // after it run and their output reaches the transcript.
    After = true;
    M.SystemTable()->ConOut->OutputString(M.SystemTable()->ConOut, const_cast<CHAR16 *>(u"after\r\n"));
    return EFI_SUCCESS;
  });
  EXPECT_TRUE(After);
  ASSERT_TRUE(M.ResetHappened());
  EXPECT_EQ(M.Resets()[0].Type, EfiResetCold);
  EXPECT_NE(M.Console().Transcript().find("after"), std::string::npos);
}

TEST(Machine, ExitOfTheOwnImageEndsTheRunWithItsStatus) {
  Machine M;
  EFI_STATUS Status = M.Run([&] {
    M.BootServices()->Exit(M.ImageHandle(), EFI_NOT_FOUND, 0, nullptr);
    ADD_FAILURE() << "Exit returned";
    return EFI_SUCCESS;
  });
  // The status given to Exit becomes the run's result, and this end does not count as a stall.
  EXPECT_EQ(Status, EFI_NOT_FOUND);
  EXPECT_FALSE(M.Stalled());
}

TEST(Machine, PollingWithoutEndHitsTheTimeLimit) {
  Machine M;
  // The limit is one minute of simulated time. The loop below never stalls, so the polls
  // themselves must move the clock.
  M.Clock().SetTimeLimitUs(60ULL * 1000000);
  EFI_STATUS Status = M.Run([&] {
    EFI_INPUT_KEY K;
    while (M.SystemTable()->ConIn->ReadKeyStroke(M.SystemTable()->ConIn, &K) == EFI_NOT_READY) {
    }
    return EFI_SUCCESS;
  });
  EXPECT_EQ(Status, EFI_TIMEOUT);
  EXPECT_TRUE(M.Stalled());
}

}  // namespace
