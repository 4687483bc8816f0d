// Events, timers and task priority levels on the virtual clock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Uefi.h"
#include "sim/Recycling.h"

namespace sim {

class Machine;

struct Event {
  uint32_t Magic = 0x45564e54;  // 'EVNT'; cleared on close so stale handles are recognised
  UINT32 Type = 0;
  EFI_TPL NotifyTpl = 0;
  EFI_EVENT_NOTIFY Notify = nullptr;
  VOID *Context = nullptr;
  std::optional<EFI_GUID> Group;
  bool Signaled = false;
  bool NotifyQueued = false;
  bool Closed = false;
  // Timer state, in microseconds of virtual time.
  bool TimerArmed = false;
  uint64_t DueUs = 0;
  uint64_t PeriodUs = 0;  // 0: one-shot
  uint64_t SignalCount = 0;
  uint64_t Serial = 0;    // creation order
  bool Model = false;     // created by the model (WaitForKey...), not the product
};

class Events {
 public:
  explicit Events(Machine &M);
  ~Events();

  EFI_STATUS CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                         const VOID *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Out);
  EFI_STATUS SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
  EFI_STATUS WaitForEvent(UINTN NumberOfEvents, EFI_EVENT *Events, UINTN *Index);
  EFI_STATUS SignalEvent(EFI_EVENT Event);
  EFI_STATUS CloseEvent(EFI_EVENT Event);
  EFI_STATUS CheckEvent(EFI_EVENT Event);
  EFI_TPL RaiseTpl(EFI_TPL NewTpl);
  void RestoreTpl(EFI_TPL OldTpl);
  EFI_TPL CurrentTpl() const { return Tpl_; }

  // Model side.
  // An event the model owns (not counted by OpenEvents).
  EFI_EVENT CreateModelEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID *Context);
  Event *Lookup(EFI_EVENT Handle) const;  // nullptr when not a live event of this machine
  size_t OpenEvents() const;
  std::optional<uint64_t> NextTimerDueUs() const;
  // Signals timers due at the current time and runs the notify functions the TPL allows.
  void FireDueTimers();
  void DispatchNotifies();

  // Machine reuse (Machine::SaveState): the events there are now, their state and the TPL are
  // what the area comes back to. RestoreState forgets the events closed since and the signals the
  // saved ones took; DescribeChanges lists every way the area still differs (events left open,
  // saved ones changed, timers or notifies pending, the TPL).
  void SaveState();
  void RestoreState();
  void DescribeChanges(std::vector<std::string> &Out) const;

 private:
  void Signal(Event &E);

  Machine &M_;
  std::vector<std::unique_ptr<Event>> All_;
  std::set<const void *, std::less<const void *>, RecyclingAllocator<const void *>> Known_;
  std::set<Event *, std::less<Event *>, RecyclingAllocator<Event *>> Armed_;  // timers that may fire: what every poll looks at  // never shrinks: closed events stay recognisable
  std::deque<Event *> NotifyQueue_;
  EFI_TPL Tpl_ = TPL_APPLICATION;
  uint64_t Serial_ = 0;

  struct SavedState {
    std::vector<Event> Events;  // All_ in order
    std::set<Event *, std::less<Event *>, RecyclingAllocator<Event *>> Armed;
    EFI_TPL Tpl;
    uint64_t Serial;
  };
  std::unique_ptr<SavedState> Saved_;
};

}  // namespace sim
