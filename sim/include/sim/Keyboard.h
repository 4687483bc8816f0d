// The keyboard (ConIn): a script of keys arriving on the virtual clock, WaitForKey, Reset.
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <tuple>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Uefi.h"

namespace sim {

class Machine;

// One scripted key press and when it arrives.
struct Key {
  enum class Base {
    AfterConsumed,  // DelayUs after the previous key was read or dropped (the user reacts)
    AfterArrival,   // DelayUs after the previous key arrived (typing ahead)
    At,             // at virtual time DelayUs (but never before the previous key)
  };
  EFI_INPUT_KEY Input{};
  Base When = Base::AfterConsumed;
  uint64_t DelayUs = 0;

  static Key Char(char16_t C);
  static Key Scan(UINT16 ScanCode);
  static Key Up() { return Scan(SCAN_UP); }
  static Key Down() { return Scan(SCAN_DOWN); }
  static Key Left() { return Scan(SCAN_LEFT); }
  static Key Right() { return Scan(SCAN_RIGHT); }
  static Key Enter() { return Char(u'\r'); }
  static Key Esc() { return Scan(SCAN_ESC); }
  static Key F6() { return Scan(SCAN_F6); }
  static Key F(int N);  // F1..F10

  Key After(uint64_t Us) const;         // AfterConsumed with a delay
  Key AfterArrivalOf(uint64_t Us) const;  // AfterArrival with a delay
  Key AtTime(uint64_t Us) const;          // absolute
};

class Keyboard {
 public:
  explicit Keyboard(Machine &M);

  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *Protocol() { return &Proto_.Protocol; }

  // Appends keys to the script.
  void Type(std::initializer_list<Key> Keys);
  void Type(const std::vector<Key> &Keys);
  void TypeText(const std::u16string &Text);  // each character one key, AfterConsumed 0
  void TypeAt(uint64_t TimeUs, const Key &K) { Type({K.AtTime(TimeUs)}); }

  // Keys neither read nor dropped yet (arrived or still to come).
  size_t Remaining() const;
  // Keys that have arrived and wait in the firmware's buffer.
  size_t Buffered();
  uint64_t ReadKeyStrokeCalls() const { return ReadCalls_; }
  uint64_t KeysRead() const { return KeysRead_; }
  uint64_t ResetCalls() const { return ResetCalls_; }
  uint64_t DroppedKeys() const { return Dropped_; }
  const std::vector<EFI_INPUT_KEY> &ReadLog() const { return ReadLog_; }

  // Next time a key will arrive, if one can arrive without the product doing anything.
  std::optional<uint64_t> NextArrivalUs() const;
  // Moves keys whose time has come into the buffer.
  void Update();
  bool KeyAvailable();

  // Failure hook: ReadKeyStroke returns Status (device error...) for the next Count calls.
  void FailReadKeyStroke(EFI_STATUS Status, uint64_t Count = 1);

  EFI_STATUS Reset(BOOLEAN Extended);
  EFI_STATUS ReadKeyStroke(EFI_INPUT_KEY *Key);

  // Machine reuse (Machine::SaveState): the script, the buffer and the counters now are what the
  // keyboard comes back to; RestoreState puts them back, keys typed since and failure hooks gone.
  void SaveState();
  void RestoreState();
  void DescribeChanges(std::vector<std::string> &Out) const;

 private:
  struct ProtocolBox {
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL Protocol;
    Keyboard *Owner;
  };
  struct Scripted {
    Key K;
    uint64_t ScriptedAtUs;
  };
  std::optional<uint64_t> HeadArrivalUs() const;
  void Consumed();

  Machine &M_;
  ProtocolBox Proto_;
  std::deque<Scripted> Script_;       // not yet arrived
  std::deque<EFI_INPUT_KEY> Buffer_;  // arrived, not yet read
  uint64_t LastArrivalUs_ = 0;
  uint64_t LastConsumedUs_ = 0;
  uint64_t ReadCalls_ = 0, KeysRead_ = 0, ResetCalls_ = 0, Dropped_ = 0;
  std::vector<EFI_INPUT_KEY> ReadLog_;
  std::optional<EFI_STATUS> ReadFailure_;
  uint64_t ReadFailuresLeft_ = 0;

  // The counters, times and failure hook a run may change, named once for saving, restoring and
  // comparing.
  template <class Self>
  static auto Restorable(Self &K) {
    return std::tie(K.LastArrivalUs_, K.LastConsumedUs_, K.ReadCalls_, K.KeysRead_, K.ResetCalls_, K.Dropped_,
                    K.ReadFailure_, K.ReadFailuresLeft_);
  }
  using RestorableValues =
      std::tuple<uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, std::optional<EFI_STATUS>, uint64_t>;
  struct SavedState {
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL Protocol;
    std::deque<Scripted> Script;
    std::deque<EFI_INPUT_KEY> Buffer;
    size_t ReadLog;
    RestorableValues Values;
  };
  std::unique_ptr<SavedState> Saved_;
};

}  // namespace sim
