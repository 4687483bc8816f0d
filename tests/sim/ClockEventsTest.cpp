// Virtual time: timers, key arrivals, notify functions and TPL, the wall clock.
#include <gtest/gtest.h>

#include "sim/Sim.h"

namespace {

using sim::Key;
using sim::Machine;

// Drives the simulated machine's boot and runtime services on virtual time. A wait inside
// Machine::Run moves the clock straight to the next moment that matters, and returns EFI_ABORTED
// when nothing can end it. Timers are set in 100 ns units while the clock reads in microseconds,
// so expected times differ from trigger values by a factor of ten. Each test has a fresh Machine
// from the fixture, so clock, events and recorded faults start anew.
constexpr UINT64 kSecond100ns = 10000000;  // SetTimer units per second

struct Clocked : ::testing::Test {
  Machine M;
  // Initialized from M, so it must stay declared after it.
  EFI_BOOT_SERVICES *Bs = M.BootServices();

  // Makes a timer event without a notify function, so its expiry shows only through a wait or a
  // check. The caller owns the event and closes it where the count of open events matters.
  EFI_EVENT Timer(UINT64 Trigger100ns, EFI_TIMER_DELAY Type = TimerRelative) {
    EFI_EVENT E = nullptr;
    EXPECT_EQ(Bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &E), EFI_SUCCESS);
    EXPECT_EQ(Bs->SetTimer(E, Type, Trigger100ns), EFI_SUCCESS);
    return E;
  }
};

TEST_F(Clocked, WaitForEventJumpsToTheTimerInsteadOfSleeping) {
  EFI_EVENT T = Timer(14 * kSecond100ns);
  // 99 is no valid index here, so the check below proves that the wait stored one.
  UINTN Index = 99;
  ASSERT_EQ(M.Run([&] { return Bs->WaitForEvent(1, &T, &Index); }), EFI_SUCCESS);
  EXPECT_EQ(Index, 0u);
  EXPECT_EQ(M.Clock().NowUs(), 14000000u);
  // One-shot: waiting again has nothing left to wait for.
  EXPECT_EQ(M.Run([&] { return Bs->WaitForEvent(1, &T, &Index); }), EFI_ABORTED);
  EXPECT_TRUE(M.Stalled());
}

TEST_F(Clocked, KeyAndTimerWakeTheWaitInTheOrderTheyHappen) {
  // The returned index is the position in this array: 0 for the key at 2 s, 1 for the timer at 5
  // s.
  EFI_EVENT Events[2] = {M.SystemTable()->ConIn->WaitForKey, Timer(5 * kSecond100ns)};
  M.Keyboard().TypeAt(2000000, Key::Esc());
  UINTN Index = 99;
  ASSERT_EQ(M.Run([&] { return Bs->WaitForEvent(2, Events, &Index); }), EFI_SUCCESS);
  EXPECT_EQ(Index, 0u);
  EXPECT_EQ(M.Clock().NowUs(), 2000000u);
  EFI_INPUT_KEY K{};
  // Reading takes the key out of the queue. Otherwise the key event would be ready again and the
  // second wait would return 0 at once.
  ASSERT_EQ(M.SystemTable()->ConIn->ReadKeyStroke(M.SystemTable()->ConIn, &K), EFI_SUCCESS);
  EXPECT_EQ(K.ScanCode, SCAN_ESC);
  ASSERT_EQ(M.Run([&] { return Bs->WaitForEvent(2, Events, &Index); }), EFI_SUCCESS);
  EXPECT_EQ(Index, 1u);
  EXPECT_EQ(M.Clock().NowUs(), 5000000u);
}

TEST_F(Clocked, PeriodicNotifyRunsOnEveryTickDuringAStall) {
  // Static because the notify lambda must convert to a plain function pointer and so cannot
  // capture. It is reset below in case the test is repeated in one process.
  static int Calls;
  Calls = 0;
  EFI_EVENT E = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                            [](EFI_EVENT, VOID *) { ++Calls; }, nullptr, &E),
            EFI_SUCCESS);
  // A tenth of a second, so a stall of 1,000,000 us sees ten ticks, with the one falling on its
  // very end included.
  ASSERT_EQ(Bs->SetTimer(E, TimerPeriodic, kSecond100ns / 10), EFI_SUCCESS);
  Bs->Stall(1000000);
  EXPECT_EQ(Calls, 10);
  ASSERT_EQ(Bs->SetTimer(E, TimerCancel, 0), EFI_SUCCESS);
  Bs->Stall(1000000);
  EXPECT_EQ(Calls, 10);
  EXPECT_EQ(Bs->CloseEvent(E), EFI_SUCCESS);
}

TEST_F(Clocked, NotifyWaitFunctionDrivesProgressUntilItSignals) {
  // The way a network model completes a token: the wait notify runs on every check.
  struct Ctx {
    int Polls = 0;
  } C;
  EFI_EVENT E = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_CALLBACK,
                            [](EFI_EVENT Ev, VOID *P) {
                              // A lambda without captures cannot reach the fixture, so the count
                              // comes through the context pointer and the machine through
                              // Machine::Current(). Only the third call signals; later ones do not
                              // match 3 again.
                              if (++static_cast<Ctx *>(P)->Polls == 3) Machine::Current()->BootServices()->SignalEvent(Ev);
                            },
                            &C, &E),
            EFI_SUCCESS);
  EXPECT_EQ(Bs->CheckEvent(E), EFI_NOT_READY);
  EXPECT_EQ(Bs->CheckEvent(E), EFI_NOT_READY);
  EXPECT_EQ(Bs->CheckEvent(E), EFI_SUCCESS);
  EXPECT_EQ(Bs->CheckEvent(E), EFI_NOT_READY);  // a successful check clears the signal
  EXPECT_EQ(C.Polls, 4);
}

TEST_F(Clocked, NotifyWaitsUntilTheTplDropsBelowIt) {
  static int Calls;
  Calls = 0;
  EFI_EVENT E = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, VOID *) { ++Calls; }, nullptr, &E),
            EFI_SUCCESS);
  // TPL_NOTIFY is above the event's TPL_CALLBACK, so the signal only queues the function. It runs
  // inside RestoreTPL, before that call returns.
  EFI_TPL Old = Bs->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(Old, static_cast<EFI_TPL>(TPL_APPLICATION));
  Bs->SignalEvent(E);
  EXPECT_EQ(Calls, 0);
  Bs->RestoreTPL(Old);
  EXPECT_EQ(Calls, 1);
  EXPECT_TRUE(M.Faults().empty());
}

TEST_F(Clocked, MisuseOfEventsIsRefusedAndRecorded) {
  EFI_EVENT Sig = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, VOID *) {}, nullptr, &Sig), EFI_SUCCESS);
  UINTN Index = 0;
  // An event whose notify function runs on signal can be neither waited on nor checked.
  EXPECT_EQ(Bs->WaitForEvent(1, &Sig, &Index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->CheckEvent(Sig), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_APPLICATION, [](EFI_EVENT, VOID *) {}, nullptr, &Sig),
            EFI_INVALID_PARAMETER);
  EFI_EVENT T = Timer(kSecond100ns);
  // The signal event and the timer. The refused creation above must not leave a third one open.
  EXPECT_EQ(M.Events().OpenEvents(), 2u);
  EXPECT_EQ(Bs->CloseEvent(T), EFI_SUCCESS);
  // The handle is stale now, and both calls that use it have to notice that instead of acting on
  // it.
  EXPECT_EQ(Bs->CloseEvent(T), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->SetTimer(T, TimerRelative, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(M.Events().OpenEvents(), 1u);
  // Five calls are refused in this test but two faults are recorded, so being refused does not by
  // itself add a fault.
  EXPECT_EQ(M.Faults().size(), 2u);
}

TEST_F(Clocked, WakeSourceLetsAWaitAdvanceToWhenAnotherModelAreaActs) {
  EFI_EVENT Done = nullptr;
  // Neither a timer nor a notify function, so only SignalEvent can make it ready.
  ASSERT_EQ(Bs->CreateEvent(0, 0, nullptr, nullptr, &Done), EFI_SUCCESS);
  const uint64_t ReplyAt = 3500000;
  // Names the next moment at which something will happen, and nothing once that is past. It only
  // lets the clock move; the idle hook below does the signalling, and the wait needs both to end.
  M.AddWakeSource([&]() -> std::optional<uint64_t> {
    if (M.Clock().NowUs() < ReplyAt) return ReplyAt;
    return std::nullopt;
  });
  M.OnIdle([&] {
    if (M.Clock().NowUs() >= ReplyAt) Bs->SignalEvent(Done);
  });
  UINTN Index = 9;
  EXPECT_EQ(M.Run([&] { return Bs->WaitForEvent(1, &Done, &Index); }), EFI_SUCCESS);
  EXPECT_EQ(M.Clock().NowUs(), ReplyAt);
}

TEST_F(Clocked, WallClockSecondsFollowVirtualTimeAndGetTimeCanFail) {
  EFI_TIME Start{};
  Start.Year = 2026;
  Start.Month = 12;
  Start.Day = 31;
  Start.Hour = 23;
  Start.Minute = 59;
  Start.Second = 55;
  M.Clock().SetWallClockStart(Start);
  // Reading the time now costs nothing, so only the stall moves the clock: 23:59:55 plus 10 s is
  // 00:00:05 on the first of January, with second, day, month and year all carrying over.
  M.Clock().SetPollCostUs(0);
  EFI_TIME T{};
  ASSERT_EQ(M.RuntimeServices()->GetTime(&T, nullptr), EFI_SUCCESS);
  EXPECT_EQ(T.Second, 55);
  Bs->Stall(10 * 1000000);
  ASSERT_EQ(M.RuntimeServices()->GetTime(&T, nullptr), EFI_SUCCESS);
  EXPECT_EQ(T.Year, 2027);
  EXPECT_EQ(T.Month, 1);
  EXPECT_EQ(T.Day, 1);
  EXPECT_EQ(T.Second, 5);

  // The second argument is how many calls fail, so the read after the failed one succeeds.
  M.Clock().FailGetTime(EFI_DEVICE_ERROR, 1);
  EXPECT_EQ(M.RuntimeServices()->GetTime(&T, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(M.RuntimeServices()->GetTime(&T, nullptr), EFI_SUCCESS);
}

TEST_F(Clocked, SpinningOnGetTimeSeesTheSecondsTick) {
  // The downloader's way of waiting: count changes of the seconds field.
  EFI_TIME T{};
  M.RuntimeServices()->GetTime(&T, nullptr);
  int Ticks = 0;
  UINT8 Last = T.Second;
  // Nothing here stalls or waits, so the loop ends only because each GetTime call itself costs
  // some virtual time. With a poll cost of 0 it would spin forever.
  while (Ticks < 10) {
    M.RuntimeServices()->GetTime(&T, nullptr);
    if (T.Second != Last) {
      Last = T.Second;
      ++Ticks;
    }
  }
  // The first change can come anywhere within the first second, so ten changes take between 9 and
  // 10 seconds. The upper bound leaves room for the cost of polling.
  EXPECT_GE(M.Clock().NowUs(), 9000000u);
  EXPECT_LE(M.Clock().NowUs(), 11000000u);
}

}  // namespace

namespace {

TEST_F(Clocked, ForgottenPeriodicTimerDoesNotKeepAKeyWaitAlive) {
  EFI_EVENT Tick = Timer(kSecond100ns / 100, TimerPeriodic);  // no notify, not awaited
  static int Notified;
  Notified = 0;
  EFI_EVENT Ticker = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, VOID *) { ++Notified; },
                            nullptr, &Ticker),
            EFI_SUCCESS);
  UINTN Index = 0;
  EFI_EVENT Key = M.SystemTable()->ConIn->WaitForKey;
  // The ticker has no time set yet, and the running timer has no notify function that could signal
  // the key. The wait therefore gives up at once, with the clock still at 0.
  EXPECT_EQ(M.Run([&] { return Bs->WaitForEvent(1, &Key, &Index); }), EFI_ABORTED);
  EXPECT_EQ(M.Clock().NowUs(), 0u);
  // A notify timer might signal the key event, so it is given time, but only up to the wait limit.
  ASSERT_EQ(Bs->SetTimer(Ticker, TimerPeriodic, kSecond100ns), EFI_SUCCESS);
  // A limit of 60 s with one tick per second gives 60 calls, the one at the limit included.
  // Without a limit the periodic ticks could keep this wait going.
  M.Clock().SetWaitLimitUs(60ULL * 1000000);
  EXPECT_EQ(M.Run([&] { return Bs->WaitForEvent(1, &Key, &Index); }), EFI_ABORTED);
  EXPECT_EQ(Notified, 60);
  Bs->CloseEvent(Tick);
  Bs->CloseEvent(Ticker);
}

}  // namespace
