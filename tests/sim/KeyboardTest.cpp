// The key script: arrival rules, Reset, and what the console wait helpers rely on.
#include <gtest/gtest.h>

#include "sim/Sim.h"

namespace {

using sim::Key;
using sim::Machine;

// Scripts key presses against the simulated clock and reads them back through the ConIn protocol.
// Waits and stalls move that clock forward, which lets scripted keys arrive, and Reset drops only
// those that have arrived.
struct Keys : ::testing::Test {
  Machine M;
  EFI_BOOT_SERVICES *Bs = M.BootServices();
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = M.SystemTable()->ConIn;

  // Runs inside M.Run so that a wait no key can end comes back as a status.
  EFI_STATUS WaitKey() {
    return M.Run([&] {
      UINTN Index = 0;
      return Bs->WaitForEvent(1, &In->WaitForKey, &Index);
    });
  }
  // Wait for a key, pause half a second, drop the input.
  void WaitAnyKey() {
    ASSERT_EQ(WaitKey(), EFI_SUCCESS);
    Bs->Stall(500000);
    In->Reset(In, FALSE);
  }
};

TEST_F(Keys, KeyTypedDuringThePauseIsDroppedWithThePressedOne) {
  M.Keyboard().Type({Key::Char(u'a'), Key::Char(u'b').AfterArrivalOf(200000), Key::Enter()});
  WaitAnyKey();
  // The wait leaves the a unread, and the b arrives 200000 us later, within the 500000 us pause,
  // so the reset drops both.
  EXPECT_EQ(M.Keyboard().DroppedKeys(), 2u);
  EXPECT_EQ(M.Keyboard().KeysRead(), 0u);
  // The Enter comes after the reset, as a user's next key would.
  EFI_INPUT_KEY K{};
  ASSERT_EQ(WaitKey(), EFI_SUCCESS);
  ASSERT_EQ(In->ReadKeyStroke(In, &K), EFI_SUCCESS);
  EXPECT_EQ(K.UnicodeChar, u'\r');
  EXPECT_EQ(M.Keyboard().ResetCalls(), 1u);
  ASSERT_EQ(M.Clock().Stalls().size(), 1u);
  EXPECT_EQ(M.Clock().Stalls()[0].Us, 500000u);
}

TEST_F(Keys, ResetKeepsKeysThatHaveNotArrivedYet) {
  M.Keyboard().TypeAt(10000000, Key::F6());
  In->Reset(In, FALSE);
  EXPECT_EQ(M.Keyboard().DroppedKeys(), 0u);
  ASSERT_EQ(WaitKey(), EFI_SUCCESS);
  // The wait moves the clock straight to the key's time.
  EXPECT_EQ(M.Clock().NowUs(), 10000000u);
  EFI_INPUT_KEY K{};
  ASSERT_EQ(In->ReadKeyStroke(In, &K), EFI_SUCCESS);
  EXPECT_EQ(K.ScanCode, SCAN_F6);
}

TEST_F(Keys, NextKeyArrivesOnlyOnceThePreviousWasTaken) {
  M.Keyboard().Type({Key::Down(), Key::Char(u'y')});
  EXPECT_EQ(M.Keyboard().Buffered(), 1u);
  EFI_INPUT_KEY K{};
  ASSERT_EQ(In->ReadKeyStroke(In, &K), EFI_SUCCESS);
  EXPECT_EQ(K.ScanCode, SCAN_DOWN);
  EXPECT_EQ(K.UnicodeChar, 0);
  ASSERT_EQ(In->ReadKeyStroke(In, &K), EFI_SUCCESS);
  EXPECT_EQ(K.UnicodeChar, u'y');
  EXPECT_EQ(In->ReadKeyStroke(In, &K), EFI_NOT_READY);
  EXPECT_EQ(M.Keyboard().ReadKeyStrokeCalls(), 3u);
}

TEST_F(Keys, DelayedKeyReachesAProductThatPollsWhileWorking) {
  // F6 pressed while a download polls the keyboard between chunks.
  M.Keyboard().Type({Key::F6().After(3000000)});
  EFI_INPUT_KEY K{};
  int Chunks = 0;
  while (In->ReadKeyStroke(In, &K) != EFI_SUCCESS) {
    Bs->Stall(100000);
    ++Chunks;
  }
  EXPECT_EQ(K.ScanCode, SCAN_F6);
  EXPECT_GE(M.Clock().NowUs(), 3000000u);
  // 3000000 us in steps of 100000 makes about 30 rounds; the range leaves room for time spent by
  // the polling itself.
  EXPECT_GE(Chunks, 28);
  EXPECT_LE(Chunks, 31);
}

TEST_F(Keys, EmptyScriptEndsAKeyWaitInsteadOfHanging) {
  M.Keyboard().Type({Key::Esc()});
  WaitAnyKey();
  // WaitAnyKey dropped the only key, so nothing can end this second wait.
  EXPECT_EQ(WaitKey(), EFI_ABORTED);
  EXPECT_TRUE(M.Stalled());
}

}  // namespace
