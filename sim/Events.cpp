// Events, timers and task priority levels on the virtual clock.
#include "sim/Events.h"

#include <algorithm>
#include <sstream>

#include "sim/Machine.h"
#include "sim/Strings.h"

namespace sim {

namespace {
constexpr uint64_t kTickUs = 10000;  // the firmware timer tick a zero period stands for

// UEFI counts timer values in 100 ns units and the clock in microseconds. Rounding up keeps a
// timer from firing early: 10 gives 1, 15 gives 2, and 1 gives 1 rather than 0. Adding after the
// division cannot overflow, even for the largest T.
uint64_t HundredNsToUs(UINT64 T) { return T / 10 + (T % 10 != 0 ? 1 : 0); }
}  // namespace

Events::Events(Machine &M) : M_(M) {}
Events::~Events() = default;

// A handle is the address of an Event. It is checked against Known_ before the cast, so an
// arbitrary pointer is compared but not dereferenced. Closed events stay in Known_, which is why
// Closed has to be tested as well.
Event *Events::Lookup(EFI_EVENT Handle) const {
  if (Handle == nullptr || Known_.count(Handle) == 0) return nullptr;
  auto *E = static_cast<Event *>(Handle);
  return E->Closed ? nullptr : E;
}

// The new event is owned by All_, and the caller gets its raw address as the handle. Nothing is
// created or written to Out when an argument is refused.
EFI_STATUS Events::CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                               const VOID *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Out) {
  if (Out == nullptr) return EFI_INVALID_PARAMETER;
  const UINT32 Known = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL | 0x60000202U;
  // Any type bit outside the mask is refused.
  if ((Type & ~Known) != 0) return EFI_INVALID_PARAMETER;
  bool Wait = (Type & EVT_NOTIFY_WAIT) != 0;
  bool Sig = (Type & EVT_NOTIFY_SIGNAL) != 0;
  if (Wait && Sig) return EFI_INVALID_PARAMETER;
  if (Wait || Sig) {
    // The notify function and its level are only checked when a notify flag is set. The level must
    // lie strictly between the two bounds: at TPL_APPLICATION the function could not run, since
    // dispatching needs a level above the current one.
    if (NotifyFunction == nullptr || NotifyTpl <= TPL_APPLICATION || NotifyTpl >= TPL_HIGH_LEVEL) {
      return EFI_INVALID_PARAMETER;
    }
  }
  auto E = std::make_unique<Event>();
  E->Type = Type;
  E->NotifyTpl = NotifyTpl;
  E->Notify = NotifyFunction;
  E->Context = const_cast<VOID *>(NotifyContext);
  if (EventGroup != nullptr) E->Group = *EventGroup;
  // Creation numbers rise by one per event; FireDueTimers uses them to break ties.
  E->Serial = ++Serial_;
  *Out = E.get();
  Known_.insert(E.get());
  All_.push_back(std::move(E));
  return EFI_SUCCESS;
}

// Events marked as Model are left out of OpenEvents and are named differently by DescribeChanges.
// Returns null when CreateEvent refuses the arguments.
EFI_EVENT Events::CreateModelEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID *Context) {
  EFI_EVENT Out = nullptr;
  if (CreateEvent(Type, NotifyTpl, NotifyFunction, Context, nullptr, &Out) != EFI_SUCCESS) return nullptr;
  static_cast<Event *>(Out)->Model = true;
  return Out;
}

// Only records when the timer is due; firing happens in FireDueTimers, even for a relative time of
// 0. Setting an armed timer again replaces its due time and period. For example, at 1000 us a
// relative 150 (15 us) is due at 1015.
EFI_STATUS Events::SetTimer(EFI_EVENT Handle, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  Event *E = Lookup(Handle);
  if (E == nullptr) {
    M_.RecordFault("events", "SetTimer on an event that is not open");
    return EFI_INVALID_PARAMETER;
  }
  if ((E->Type & EVT_TIMER) == 0) return EFI_INVALID_PARAMETER;
  uint64_t Now = M_.Clock().NowUs();
  switch (Type) {
    case TimerCancel:
      // Cancelling does not clear a signal that the timer has already given.
      E->TimerArmed = false;
      Armed_.erase(E);
      return EFI_SUCCESS;
    case TimerRelative:
      E->TimerArmed = true;
      Armed_.insert(E);
      E->PeriodUs = 0;
      E->DueUs = Now + HundredNsToUs(TriggerTime);
      return EFI_SUCCESS;
    case TimerPeriodic:
      E->TimerArmed = true;
      Armed_.insert(E);
      E->PeriodUs = TriggerTime == 0 ? kTickUs : HundredNsToUs(TriggerTime);
      E->DueUs = Now + E->PeriodUs;
      return EFI_SUCCESS;
    default:
      return EFI_INVALID_PARAMETER;
  }
}

// An EVT_NOTIFY_SIGNAL event is not marked as signalled; its function is queued instead, at most
// once however often it is signalled before it runs. Other events just get the Signaled flag. An
// event with a group passes the signal to every open member of that group.
void Events::Signal(Event &E) {
  auto One = [this](Event &X) {
    ++X.SignalCount;
    if ((X.Type & EVT_NOTIFY_SIGNAL) != 0) {
      if (!X.NotifyQueued) {
        X.NotifyQueued = true;
        NotifyQueue_.push_back(&X);
      }
    } else {
      X.Signaled = true;
    }
  };
  if (E.Group) {
    for (auto &X : All_) {
      if (!X->Closed && X->Group && SameGuid(*X->Group, *E.Group)) One(*X);
    }
  } else {
    One(E);
  }
  // Runs after the whole group has been handled. A notify function may create events, and that
  // would grow All_ under the loop above. It also lets the highest level in the group go first.
  DispatchNotifies();
}

// Runs queued functions whose level is above the current TPL, highest level first and, among
// equals, the one queued first. The search starts over each time because a function may change the
// queue. Signalling from inside a function nests into this method, but work at the same or a lower
// level waits until that function has returned.
void Events::DispatchNotifies() {
  for (;;) {
    auto Best = NotifyQueue_.end();
    for (auto It = NotifyQueue_.begin(); It != NotifyQueue_.end(); ++It) {
      if ((*It)->NotifyTpl > Tpl_ && (Best == NotifyQueue_.end() || (*It)->NotifyTpl > (*Best)->NotifyTpl)) {
        Best = It;
      }
    }
    if (Best == NotifyQueue_.end()) return;
    Event *E = *Best;
    NotifyQueue_.erase(Best);
    // Cleared before the call, so the function can have its own event queued again.
    E->NotifyQueued = false;
    if (E->Closed || E->Notify == nullptr) continue;
    EFI_TPL Saved = Tpl_;
    Tpl_ = E->NotifyTpl;
    E->Notify(E, E->Context);
    Tpl_ = Saved;
  }
}

// Fires timers in order of due time, then creation number, so the result does not depend on how
// Armed_ is ordered. Each round searches again, since the functions run by Signal may arm, cancel
// or close timers. Now is read once, so timers that become due while functions run wait for the
// next call.
void Events::FireDueTimers() {
  uint64_t Now = M_.Clock().NowUs();
  for (;;) {
    Event *Next = nullptr;
    for (Event *E : Armed_) {
      if (E->DueUs <= Now && (Next == nullptr || E->DueUs < Next->DueUs ||
                              (E->DueUs == Next->DueUs && E->Serial < Next->Serial))) {
        Next = E;
      }
    }
    if (Next == nullptr) return;
    if (Next->PeriodUs != 0) {
      Next->DueUs += Next->PeriodUs;
      // Missed periods collapse into one signal. With a due time of 1000 and a period of 100, at
      // 1050 the next is 1100, but at 1350 the step to 1100 is still in the past, so it becomes
      // 1450. A due time beyond Now is also what lets the loop end.
      if (Next->DueUs <= Now) Next->DueUs = Now + Next->PeriodUs;
    } else {
      Next->TimerArmed = false;
      Armed_.erase(Next);
    }
    // The timer is already rearmed or disarmed here, so a notify function that cancels or sets its
    // own timer has the last word.
    Signal(*Next);
  }
}

std::optional<uint64_t> Events::NextTimerDueUs() const {
  std::optional<uint64_t> Best;
  for (const Event *E : Armed_) {
    if (!Best || E->DueUs < *Best) Best = E->DueUs;
  }
  return Best;
}

// Takes copies of the events, in the order of All_. RestoreState and DescribeChanges match them to
// live events by index, so events from before the save must keep their places.
void Events::SaveState() {
  Saved_ = std::make_unique<SavedState>();
  for (const auto &E : All_) Saved_->Events.push_back(*E);
  Saved_->Armed = Armed_;
  Saved_->Tpl = Tpl_;
  Saved_->Serial = Serial_;
}

// Drops events created since SaveState that are closed and idle, and moves the remaining new ones
// together. With 3 saved events and new ones at 3, 4 and 5, of which only 4 is open, event 4 moves
// to index 3 and the size becomes 4.
void Events::RestoreState() {
  if (!Saved_) return;
  const size_t Kept = Saved_->Events.size();
  size_t Out = Kept;
  for (size_t I = Kept; I < All_.size(); ++I) {
    if (All_[I]->Closed && !All_[I]->NotifyQueued && Armed_.count(All_[I].get()) == 0) {
      // Must happen before the event is destroyed, or Lookup would accept a dangling address.
      Known_.erase(All_[I].get());
    } else {
      if (Out != I) All_[Out] = std::move(All_[I]);  // still in use: left for DescribeChanges to name
      ++Out;
    }
  }
  All_.resize(Out);
  for (size_t I = 0; I < Kept && I < All_.size(); ++I) {
    Event &E = *All_[I];
    // Only the signal state is put back on older events. Other differences, such as the TPL or
    // armed timers, stay for DescribeChanges to report.
    E.Signaled = Saved_->Events[I].Signaled;
    E.SignalCount = Saved_->Events[I].SignalCount;
  }
  Serial_ = Saved_->Serial;
}

// Changes nothing itself and belongs after RestoreState: before it, each event created and closed
// since the save would still be listed as pending.
void Events::DescribeChanges(std::vector<std::string> &Out) const {
  if (!Saved_) return;
  const size_t Kept = Saved_->Events.size();
  for (size_t I = Kept; I < All_.size(); ++I) {
    const Event &E = *All_[I];
    Out.push_back(std::string("events: ") + (E.Model ? "a model event" : "an event") + " of type 0x" +
                  [&] {
                    std::ostringstream S;
                    S << std::hex << E.Type;
                    return S.str();
                  }() +
                  (E.Closed ? " closed but still pending" : " left open"));
  }
  for (size_t I = 0; I < Kept && I < All_.size(); ++I) {
    const Event &E = *All_[I];
    const Event &S = Saved_->Events[I];
    // SignalCount is left out of the comparison.
    if (E.Magic != S.Magic || E.Type != S.Type || E.NotifyTpl != S.NotifyTpl || E.Notify != S.Notify ||
        E.Context != S.Context || E.Group.has_value() != S.Group.has_value() ||
        (E.Group && !SameGuid(*E.Group, *S.Group)) || E.Signaled != S.Signaled || E.NotifyQueued != S.NotifyQueued ||
        E.Closed != S.Closed || E.TimerArmed != S.TimerArmed || E.DueUs != S.DueUs || E.PeriodUs != S.PeriodUs ||
        E.Serial != S.Serial || E.Model != S.Model) {
      Out.push_back("events: an event that was there before changed (created #" + std::to_string(S.Serial) + ")");
    }
  }
  if (All_.size() < Kept) Out.push_back("events: events that were there before are gone");
  if (Armed_ != Saved_->Armed) Out.push_back("events: armed timers differ");
  if (!NotifyQueue_.empty()) Out.push_back("events: notify functions still queued");
  if (Tpl_ != Saved_->Tpl) Out.push_back("events: TPL left at " + std::to_string(Tpl_));
  if (Serial_ != Saved_->Serial) Out.push_back("events: creation count not back");
}

size_t Events::OpenEvents() const {
  return static_cast<size_t>(
      std::count_if(All_.begin(), All_.end(), [](const std::unique_ptr<Event> &E) { return !E->Closed && !E->Model; }));
}

// Runs the wait notify of a not-signalled EVT_NOTIFY_WAIT event, then tells whether it is signalled.
static bool Probe(Events &Ev, std::deque<Event *> &Queue, Event &E) {
  // The wait notify gets a chance to signal the event, but it only runs if its level is above the
  // current TPL; otherwise it stays queued and the event counts as not signalled. The NotifyQueued
  // test keeps it from being queued twice.
  if (!E.Signaled && (E.Type & EVT_NOTIFY_WAIT) != 0 && !E.NotifyQueued) {
    E.NotifyQueued = true;
    Queue.push_back(&E);
    Ev.DispatchNotifies();
  }
  return E.Signaled;
}

// Each round brings hooks, keys and timers up to date, then probes the list in order, so the
// lowest signalled index wins. If none is signalled, the virtual clock jumps to the next moment
// that may matter and the round repeats.
EFI_STATUS Events::WaitForEvent(UINTN NumberOfEvents, EFI_EVENT *List, UINTN *Index) {
  if (Tpl_ != TPL_APPLICATION) {
    M_.RecordFault("events", "WaitForEvent above TPL_APPLICATION");
    return EFI_UNSUPPORTED;
  }
  if (NumberOfEvents == 0 || List == nullptr || Index == nullptr) return EFI_INVALID_PARAMETER;
  int Spins = 0;
  const uint64_t Started = M_.Clock().NowUs();
  for (;;) {
    M_.RunIdleHooks();
    M_.Keyboard().Update();  // keys whose time has come are in the buffer, not pending wake-ups
    FireDueTimers();
    for (UINTN I = 0; I < NumberOfEvents; ++I) {
      Event *E = Lookup(List[I]);
      if (E == nullptr) {
        M_.RecordFault("events", "WaitForEvent on an event that is not open");
        *Index = I;
        return EFI_INVALID_PARAMETER;
      }
      if ((E->Type & EVT_NOTIFY_SIGNAL) != 0) {
        *Index = I;
        return EFI_INVALID_PARAMETER;
      }
      if (Probe(*this, NotifyQueue_, *E)) {
        // A successful wait consumes the signal; CheckEvent does the same.
        E->Signaled = false;
        *Index = I;
        return EFI_SUCCESS;
      }
    }
    // Only timers that can change the outcome count: the awaited ones, and those with a notify
    // function (which may signal an awaited event). A forgotten periodic timer is no reason to wait.
    std::optional<uint64_t> Next;
    for (const Event *E : Armed_) {
      bool Awaited = std::find(List, List + NumberOfEvents, static_cast<EFI_EVENT>(const_cast<Event *>(E))) !=
                     List + NumberOfEvents;
      if ((Awaited || (E->Type & EVT_NOTIFY_SIGNAL) != 0) && (!Next || E->DueUs < *Next)) Next = E->DueUs;
    }
    std::optional<uint64_t> Wake = M_.NextWakeUs();
    if (Wake && (!Next || *Wake < *Next)) Next = Wake;
    // Next is dereferenced further down, so this relies on EndRun not returning.
    if (!Next) {
      M_.EndRun(EFI_ABORTED, "WaitForEvent: nothing left that could signal the awaited events "
                             "(no key scripted, no timer armed)");
    }
    uint64_t Now = M_.Clock().NowUs();
    // The limit counts from the start of this call and is tested against the next due time, so the
    // run ends without first moving the clock there.
    if (*Next > Started + M_.Clock().WaitLimitUs()) {
      M_.EndRun(EFI_ABORTED, "WaitForEvent: nothing signalled the awaited events within the wait limit");
    }
    if (*Next > Now) {
      Spins = 0;
      M_.Clock().AdvanceTo(*Next);
    } else if (++Spins > 100) {
      // Something claims to be ready now yet signals nothing: let time pass.
      Spins = 0;
      M_.Clock().Advance(M_.Clock().PollCostUs());
    }
  }
}

EFI_STATUS Events::SignalEvent(EFI_EVENT Handle) {
  Event *E = Lookup(Handle);
  if (E == nullptr) {
    M_.RecordFault("events", "SignalEvent on an event that is not open");
    return EFI_INVALID_PARAMETER;
  }
  Signal(*E);
  return EFI_SUCCESS;
}

// The object stays in All_ and Known_ after closing, so a second close can be told from a handle
// that was never an event.
EFI_STATUS Events::CloseEvent(EFI_EVENT Handle) {
  Event *E = Lookup(Handle);
  if (E == nullptr) {
    M_.RecordFault("events", Known_.count(Handle) ? "CloseEvent of an event closed before"
                                                  : "CloseEvent of something that is not an event");
    return EFI_INVALID_PARAMETER;
  }
  E->Closed = true;
  E->TimerArmed = false;
  Armed_.erase(E);
  E->Signaled = false;
  // Removing the queue entry keeps a function that was waiting for a lower TPL from running after
  // the close.
  auto It = std::find(NotifyQueue_.begin(), NotifyQueue_.end(), E);
  if (It != NotifyQueue_.end()) NotifyQueue_.erase(It);
  E->NotifyQueued = false;
  return EFI_SUCCESS;
}

// The check does not wait: it fires what is due now, probes once and returns EFI_NOT_READY if the
// event is not signalled. EVT_NOTIFY_SIGNAL events are refused, since they do not carry the
// Signaled flag.
EFI_STATUS Events::CheckEvent(EFI_EVENT Handle) {
  Event *E = Lookup(Handle);
  if (E == nullptr) {
    M_.RecordFault("events", "CheckEvent on an event that is not open");
    return EFI_INVALID_PARAMETER;
  }
  if ((E->Type & EVT_NOTIFY_SIGNAL) != 0) return EFI_INVALID_PARAMETER;
  M_.Poll();
  FireDueTimers();
  if (Probe(*this, NotifyQueue_, *E)) {
    E->Signaled = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

// A wrong level is recorded as a fault but still takes effect. Staying at the same level is
// allowed. Nothing is dispatched, as a higher TPL makes no further function eligible.
EFI_TPL Events::RaiseTpl(EFI_TPL NewTpl) {
  EFI_TPL Old = Tpl_;
  if (NewTpl < Tpl_ || NewTpl > TPL_HIGH_LEVEL) {
    std::ostringstream S;
    S << "RaiseTPL from " << Tpl_ << " to " << NewTpl;
    M_.RecordFault("events", S.str());
  }
  Tpl_ = NewTpl;
  return Old;
}

void Events::RestoreTpl(EFI_TPL OldTpl) {
  if (OldTpl > Tpl_) {
    std::ostringstream S;
    S << "RestoreTPL from " << Tpl_ << " up to " << OldTpl;
    M_.RecordFault("events", S.str());
  }
  Tpl_ = OldTpl;
  // The level must be lowered first, because dispatching compares against it. A function of level
  // 8 queued while the TPL was 16 runs here once the TPL is back at 4.
  DispatchNotifies();
}

}  // namespace sim
