// The virtual clock and the wall clock derived from it.
#include "sim/Clock.h"

#include <ctime>

#include "sim/Machine.h"

namespace sim {

// Keeps time as a microsecond counter and derives calendar time by adding it to a start in UTC
// seconds, which timegm yields here without the host's time zone. Stall records the request, runs
// the idle hooks and then advances; advancing stops at each timer's due time on the way. GetTime
// can be told to fail. SaveState and RestoreState bracket a run, and DescribeChanges reports what
// differs from the snapshot.
static int64_t EpochSeconds(const EFI_TIME &T) {
  std::tm Tm{};
  Tm.tm_year = T.Year - 1900;
  Tm.tm_mon = T.Month - 1;
  Tm.tm_mday = T.Day;
  Tm.tm_hour = T.Hour;
  Tm.tm_min = T.Minute;
  Tm.tm_sec = T.Second;
  return static_cast<int64_t>(timegm(&Tm));
}

Clock::Clock(Machine &M) : M_(M) {
  EFI_TIME Start{};
  Start.Year = 2026;
  Start.Month = 1;
  Start.Day = 15;
  Start.Hour = 10;
  StartEpochSeconds_ = EpochSeconds(Start);
}

void Clock::AdvanceTo(uint64_t TargetUs) {
  if (TargetUs <= NowUs_) return;
  if (Advancing_) {
    // A notify function that stalls while timers are being fired: time just moves on.
    NowUs_ = TargetUs;
    return;
  }
  Advancing_ = true;
  for (;;) {
    // Asked afresh each round, since a notify function may set or cancel timers. From 0 to 100
    // with timers at 30 and 70, they fire with the clock at 30 and 70, and it then moves to 100.
    auto Due = M_.Events().NextTimerDueUs();
    if (!Due || *Due > TargetUs) break;
    // An overdue timer fires at the present time; the clock does not step back.
    if (*Due > NowUs_) NowUs_ = *Due;
    if (NowUs_ > LimitUs_) break;
    M_.Events().FireDueTimers();
  }
  if (TargetUs > NowUs_) NowUs_ = TargetUs;
  // Cleared before EndRun, so the flag is down even if that call does not return.
  Advancing_ = false;
  if (NowUs_ > LimitUs_) {
    M_.EndRun(EFI_TIMEOUT, "virtual time passed the limit: the product polled without end");
  }
  M_.Events().FireDueTimers();
}

void Clock::Stall(uint64_t Us) {
  Stalls_.push_back(StallRecord{NowUs_, Us});
  M_.RunIdleHooks();
  Advance(Us);
}

void Clock::SetWallClockStart(const EFI_TIME &Start) { StartEpochSeconds_ = EpochSeconds(Start); }

EFI_TIME Clock::WallClock() const {
  std::time_t Seconds = static_cast<std::time_t>(StartEpochSeconds_ + static_cast<int64_t>(NowUs_ / 1000000));
  std::tm Tm{};
  gmtime_r(&Seconds, &Tm);
  EFI_TIME T{};
  T.Year = static_cast<UINT16>(Tm.tm_year + 1900);
  T.Month = static_cast<UINT8>(Tm.tm_mon + 1);
  T.Day = static_cast<UINT8>(Tm.tm_mday);
  T.Hour = static_cast<UINT8>(Tm.tm_hour);
  T.Minute = static_cast<UINT8>(Tm.tm_min);
  T.Second = static_cast<UINT8>(Tm.tm_sec);
  // 1234567 us gives one second above and 234567000 ns here.
  T.Nanosecond = static_cast<UINT32>((NowUs_ % 1000000) * 1000);
  T.TimeZone = 0x07FF;  // EFI_UNSPECIFIED_TIMEZONE
  T.Daylight = 0;
  return T;
}

void Clock::FailGetTime(EFI_STATUS Status, uint64_t Count) {
  GetTimeFailure_ = Status;
  GetTimeFailuresLeft_ = Count;
}

EFI_STATUS Clock::GetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities) {
  ++GetTimeCalls_;
  M_.Poll();
  if (GetTimeFailure_) {
    EFI_STATUS S = *GetTimeFailure_;
    // A count of 2 fails two calls; a count of 0 fails until the setting is changed.
    if (GetTimeFailuresLeft_ != 0 && --GetTimeFailuresLeft_ == 0) GetTimeFailure_.reset();
    return S;
  }
  if (Time == nullptr) return EFI_INVALID_PARAMETER;
  *Time = WallClock();
  if (Capabilities != nullptr) {
    Capabilities->Resolution = 1;
    Capabilities->Accuracy = 50000000;
    Capabilities->SetsToZero = FALSE;
  }
  return EFI_SUCCESS;
}

void Clock::SaveState() { Saved_ = SavedState{Restorable(*this), Stalls_.size()}; }

void Clock::RestoreState() {
  if (!Saved_) return;
  Restorable(*this) = Saved_->Values;
  if (Stalls_.size() > Saved_->Stalls) Stalls_.resize(Saved_->Stalls);
}

void Clock::DescribeChanges(std::vector<std::string> &Out) const {
  if (!Saved_) return;
  if (Restorable(*this) != Saved_->Values || Stalls_.size() != Saved_->Stalls) {
    Out.push_back("clock: time, settings or records not back");
  }
  if (Advancing_) Out.push_back("clock: still firing timers");
}

}  // namespace sim
