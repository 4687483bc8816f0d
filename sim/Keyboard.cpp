// The keyboard (ConIn): a script of keys arriving on the virtual clock, WaitForKey, Reset.
#include "sim/Keyboard.h"

#include <algorithm>
#include <cstring>

#include "sim/Machine.h"

namespace sim {

Key Key::Char(char16_t C) {
  Key K;
  K.Input.ScanCode = SCAN_NULL;
  K.Input.UnicodeChar = C;
  return K;
}

Key Key::Scan(UINT16 ScanCode) {
  Key K;
  K.Input.ScanCode = ScanCode;
  K.Input.UnicodeChar = 0;
  return K;
}

// Function key codes follow one another, and N counts from 1: F(1) is SCAN_F1 itself, F(3) is
// SCAN_F1 + 2.
Key Key::F(int N) { return Scan(static_cast<UINT16>(SCAN_F1 + (N - 1))); }

// Works on a copy, so the key it is called on stays as it was. A later call to one of the three
// timing methods replaces both the base and the delay.
Key Key::After(uint64_t Us) const {
  Key K = *this;
  K.When = Base::AfterConsumed;
  K.DelayUs = Us;
  return K;
}

Key Key::AfterArrivalOf(uint64_t Us) const {
  Key K = *this;
  K.When = Base::AfterArrival;
  K.DelayUs = Us;
  return K;
}

Key Key::AtTime(uint64_t Us) const {
  Key K = *this;
  K.When = Base::At;
  K.DelayUs = Us;
  return K;
}

namespace {

// Gets from the protocol pointer back to the keyboard. Protocol is the first member, so its
// address is also that of the box. The local Box must keep the same layout as Proto_, and the
// pointer must be the one inside Proto_: a copy of the protocol has no Owner behind it.
Keyboard &Of(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This) {
  struct Box {
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL Protocol;
    Keyboard *Owner;
  };
  return *reinterpret_cast<Box *>(This)->Owner;
}

EFI_STATUS EFIAPI ThunkReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN Extended) { return Of(This).Reset(Extended); }
EFI_STATUS EFIAPI ThunkRead(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key) { return Of(This).ReadKeyStroke(Key); }

// Notify function of a wait event: it signals only when a key is in the buffer, so an application
// waiting on WaitForKey wakes once the virtual clock has reached the key.
VOID EFIAPI WaitForKeyNotify(EFI_EVENT Event, VOID *Context) {
  auto *K = static_cast<Keyboard *>(Context);
  if (K->KeyAvailable()) Machine::Current()->Events().SignalEvent(Event);
}

}  // namespace

Keyboard::Keyboard(Machine &M) : M_(M) {
  Proto_.Owner = this;
  Proto_.Protocol.Reset = ThunkReset;
  Proto_.Protocol.ReadKeyStroke = ThunkRead;
  // Needs the event service, so the machine must create Events before the keyboard. The event and
  // Proto_ both hold this, which ties them to the keyboard's address.
  Proto_.Protocol.WaitForKey = M_.Events().CreateModelEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, WaitForKeyNotify, this);
}

void Keyboard::Type(std::initializer_list<Key> Keys) { Type(std::vector<Key>(Keys)); }

void Keyboard::Type(const std::vector<Key> &Keys) {
  // The current time goes with the key as the earliest base for its relative delay. A key scripted
  // at 5000 with a delay of 100 is not due before 5100, even if the last key was consumed at 1000.
  for (const Key &K : Keys) Script_.push_back(Scripted{K, M_.Clock().NowUs()});
}

void Keyboard::TypeText(const std::u16string &Text) {
  for (char16_t C : Text) Type({Key::Char(C)});
}

size_t Keyboard::Remaining() const { return Script_.size() + Buffer_.size(); }

size_t Keyboard::Buffered() {
  Update();
  return Buffer_.size();
}

// Only the head of the script is looked at, so keys arrive in script order whatever their times
// say. No value means that no time can be given yet: the script is empty, or the head waits for a
// read that has not happened.
std::optional<uint64_t> Keyboard::HeadArrivalUs() const {
  if (Script_.empty()) return std::nullopt;
  const Scripted &S = Script_.front();
  switch (S.K.When) {
    case Key::Base::At:
      // Never earlier than the key before it: a key set for 200 after one that arrived at 500 is
      // due at 500.
      return std::max(S.K.DelayUs, LastArrivalUs_);
    case Key::Base::AfterArrival:
      return std::max(S.ScriptedAtUs, LastArrivalUs_) + S.K.DelayUs;
    case Key::Base::AfterConsumed:
    default:
      // The user waits until the application has taken the previous key.
      if (!Buffer_.empty()) return std::nullopt;
      return std::max(S.ScriptedAtUs, LastConsumedUs_) + S.K.DelayUs;
  }
}

std::optional<uint64_t> Keyboard::NextArrivalUs() const { return HeadArrivalUs(); }

// Moves every due key from the script to the buffer. LastArrivalUs_ takes the due time, not the
// current time, so a late call does not shift the keys that follow: with keys due at 100 and 50
// after that, one call at 200 delivers both and leaves 150. A key that waits for consumption ends
// the loop, since the buffer is no longer empty.
void Keyboard::Update() {
  uint64_t Now = M_.Clock().NowUs();
  for (;;) {
    auto At = HeadArrivalUs();
    if (!At || *At > Now) return;
    Buffer_.push_back(Script_.front().K.Input);
    LastArrivalUs_ = *At;
    Script_.pop_front();
  }
}

bool Keyboard::KeyAvailable() {
  Update();
  return !Buffer_.empty();
}

void Keyboard::Consumed() { LastConsumedUs_ = M_.Clock().NowUs(); }

void Keyboard::FailReadKeyStroke(EFI_STATUS Status, uint64_t Count) {
  ReadFailure_ = Status;
  ReadFailuresLeft_ = Count;
}

// Update comes first, so keys already due are dropped with the buffer while later ones stay in the
// script. Dropping counts as consuming: a key waiting for the previous one is then timed from this
// reset. With an empty buffer the consumption time stays as it was.
EFI_STATUS Keyboard::Reset(BOOLEAN Extended) {
  ++ResetCalls_;
  Update();
  if (!Buffer_.empty()) {
    Dropped_ += Buffer_.size();
    Buffer_.clear();
    Consumed();
  }
  // The event may have been signaled for a key that is now gone; left set, it would end the next
  // wait without a key.
  if (Event *E = M_.Events().Lookup(Proto_.Protocol.WaitForKey)) E->Signaled = false;
  return EFI_SUCCESS;
}

// An injected failure is answered before the argument check and before Update, so it takes no key
// from the buffer. The call is counted in any case.
EFI_STATUS Keyboard::ReadKeyStroke(EFI_INPUT_KEY *Out) {
  ++ReadCalls_;
  if (ReadFailure_) {
    EFI_STATUS S = *ReadFailure_;
    // The hook removes itself with its last failure: a count of 3 goes to 2, then 1, and the third
    // failing read clears it.
    if (ReadFailuresLeft_ <= 1) ReadFailure_.reset(); else --ReadFailuresLeft_;
    return S;
  }
  if (Out == nullptr) return EFI_INVALID_PARAMETER;
  Update();
  if (Buffer_.empty()) {
    M_.Poll();  // a product spinning on ReadKeyStroke still lets time pass
    return EFI_NOT_READY;
  }
  *Out = Buffer_.front();
  Buffer_.pop_front();
  ReadLog_.push_back(*Out);
  ++KeysRead_;
  Consumed();
  return EFI_SUCCESS;
}

void Keyboard::SaveState() {
  // The read log is saved only as a length, since reading just appends to it; cutting it back to
  // that length restores it.
  Saved_ = std::make_unique<SavedState>(
      SavedState{Proto_.Protocol, Script_, Buffer_, ReadLog_.size(), Restorable(*this)});
}

void Keyboard::RestoreState() {
  if (!Saved_) return;
  if (!Script_.empty() || !Saved_->Script.empty()) Script_ = Saved_->Script;
  if (!Buffer_.empty() || !Saved_->Buffer.empty()) Buffer_ = Saved_->Buffer;
  if (ReadLog_.size() > Saved_->ReadLog) ReadLog_.resize(Saved_->ReadLog);
  Restorable(*this) = Saved_->Values;
}

void Keyboard::DescribeChanges(std::vector<std::string> &Out) const {
  if (!Saved_) return;
  auto SameKey = [](const EFI_INPUT_KEY &A, const EFI_INPUT_KEY &B) {
    return A.ScanCode == B.ScanCode && A.UnicodeChar == B.UnicodeChar;
  };
  auto SameScripted = [&](const Scripted &A, const Scripted &B) {
    return SameKey(A.K.Input, B.K.Input) && A.K.When == B.K.When && A.K.DelayUs == B.K.DelayUs &&
           A.ScriptedAtUs == B.ScriptedAtUs;
  };
  if (std::memcmp(&Proto_.Protocol, &Saved_->Protocol, sizeof Proto_.Protocol) != 0) {
    Out.push_back("keyboard: the protocol was changed");
  }
  // Sizes are compared before the elements because this form of std::equal reads as many elements
  // from the second range as the first one has.
  if (Script_.size() != Saved_->Script.size() ||
      !std::equal(Script_.begin(), Script_.end(), Saved_->Script.begin(), SameScripted) ||
      Buffer_.size() != Saved_->Buffer.size() ||
      !std::equal(Buffer_.begin(), Buffer_.end(), Saved_->Buffer.begin(), SameKey) ||
      ReadLog_.size() != Saved_->ReadLog || Restorable(*this) != Saved_->Values) {
    Out.push_back("keyboard: keys, counters or failure hooks not back");
  }
}

}  // namespace sim
