// The virtual clock: microseconds of machine time, and the wall clock GetTime derives from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Uefi.h"

namespace sim {

class Machine;

struct StallRecord {
  uint64_t AtUs;  // virtual time when the Stall began
  uint64_t Us;    // microseconds asked for
};

class Clock {
 public:
  explicit Clock(Machine &M);

  uint64_t NowUs() const { return NowUs_; }
  // Moves time forward to Target, firing every timer that falls due on the way (in order,
  // notify functions included). Never moves backwards. Ends the run when the time limit passes.
  void AdvanceTo(uint64_t TargetUs);
  void Advance(uint64_t Us) { AdvanceTo(NowUs_ + Us); }

  // What one busy poll costs in virtual time (GetTime, CheckEvent, an empty ReadKeyStroke):
  // a product that spins on the real-time clock still sees seconds pass. Default 1000 us.
  void SetPollCostUs(uint64_t Us) { PollCostUs_ = Us; }
  uint64_t PollCostUs() const { return PollCostUs_; }

  // A run whose virtual time passes this limit ends like a stall (status EFI_TIMEOUT), so a
  // product that polls forever cannot hang a test. Default: 6 hours.
  void SetTimeLimitUs(uint64_t Us) { LimitUs_ = Us; }
  // One WaitForEvent that would have to move time further than this ends the run like a stall
  // (EFI_ABORTED): a key wait beside a periodic notify timer must not tick for hours. Default 1 hour.
  void SetWaitLimitUs(uint64_t Us) { WaitLimitUs_ = Us; }
  uint64_t WaitLimitUs() const { return WaitLimitUs_; }

  // Wall clock: the start time plus the virtual time elapsed. Default 2026-01-15 10:00:00.
  void SetWallClockStart(const EFI_TIME &Start);
  EFI_TIME WallClock() const;

  // GetTime failure hook: the next Count calls (all when Count is 0) return Status.
  void FailGetTime(EFI_STATUS Status, uint64_t Count = 0);
  void ClearGetTimeFailure() { GetTimeFailure_.reset(); }
  uint64_t GetTimeCalls() const { return GetTimeCalls_; }

  EFI_STATUS GetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities);
  // Boot-services Stall: recorded, then the clock moves on.
  void Stall(uint64_t Us);
  const std::vector<StallRecord> &Stalls() const { return Stalls_; }

  // Machine reuse (Machine::SaveState): the time, the settings and the records now are what the
  // clock comes back to; RestoreState puts all of them back, a GetTime failure hook cleared.
  void SaveState();
  void RestoreState();
  void DescribeChanges(std::vector<std::string> &Out) const;

 private:
  Machine &M_;
  uint64_t NowUs_ = 0;
  uint64_t PollCostUs_ = 1000;
  uint64_t LimitUs_ = 6ULL * 3600 * 1000000;
  uint64_t WaitLimitUs_ = 3600ULL * 1000000;
  int64_t StartEpochSeconds_;
  std::optional<EFI_STATUS> GetTimeFailure_;
  uint64_t GetTimeFailuresLeft_ = 0;  // 0 with a failure set: always
  uint64_t GetTimeCalls_ = 0;
  bool Advancing_ = false;
  std::vector<StallRecord> Stalls_;

  // What a run may change and RestoreState puts back, named once for saving, restoring and comparing.
  template <class Self>
  static auto Restorable(Self &C) {
    return std::tie(C.NowUs_, C.PollCostUs_, C.LimitUs_, C.WaitLimitUs_, C.StartEpochSeconds_, C.GetTimeFailure_,
                    C.GetTimeFailuresLeft_, C.GetTimeCalls_);
  }
  using RestorableValues = std::tuple<uint64_t, uint64_t, uint64_t, uint64_t, int64_t, std::optional<EFI_STATUS>,
                                      uint64_t, uint64_t>;
  struct SavedState {
    RestorableValues Values;
    size_t Stalls;
  };
  std::optional<SavedState> Saved_;
};

}  // namespace sim
