// The text console (ConOut): modes, a screen of character cells, the output transcript, failure hooks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Uefi.h"

namespace sim {

class GraphicsOutput;
class Machine;

struct TextMode {
  UINTN Columns;
  UINTN Rows;
};
inline bool operator==(const TextMode &A, const TextMode &B) { return A.Columns == B.Columns && A.Rows == B.Rows; }
inline bool operator!=(const TextMode &A, const TextMode &B) { return !(A == B); }

struct Cell {
  char16_t Char = u' ';
  uint8_t Attribute = 0x07;
  uint8_t Reserved = 0;  // no padding: screens compare as bytes
};
static_assert(sizeof(Cell) == 4, "a cell is its three members");

class Console {
 public:
  explicit Console(Machine &M);

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Protocol() { return &Proto_.Protocol; }
  EFI_SIMPLE_TEXT_OUTPUT_MODE &Mode() { return ModeRecord_; }

  // Mode table: each entry a size, or nullopt for a mode QueryMode reports as unsupported.
  // Default {80x25, 80x50, 100x31}. Resets to mode 0 and clears the screen.
  void SetModes(const std::vector<std::optional<TextMode>> &Modes);
  // A table with a usable mode 5 and a 170x40 mode, as the graphics console offers.
  static std::vector<std::optional<TextMode>> ModesWithMode5();
  // The mode in force at start (without a SetMode call, nothing recorded).
  void SetStartMode(INT32 Mode);
  // The text is also drawn on Display, laid out for the display mode in force now. As on the QEMU
  // firmware, once the display is switched to another mode, SetMode of the text mode in force fails
  // with EFI_INVALID_PARAMETER (it clears the screen at the resolution it laid the text out for),
  // and SetMode of another text mode puts the display back into that mode first. A GraphicsOutput
  // of the machine calls this itself; nullptr: no display.
  void LayOutOn(GraphicsOutput *Display);

  // ---- Screen ----
  UINTN Columns() const { return Columns_; }
  UINTN Rows() const { return Rows_; }
  char16_t Char(UINTN Column, UINTN Row) const;
  uint8_t Attr(UINTN Column, UINTN Row) const;
  // UTF-8 text of one row; trailing blanks removed unless Trim is false.
  std::string RowText(UINTN Row, bool Trim = true) const;
  // The whole screen, one line per row, framed and numbered, for test failure messages.
  std::string Dump() const;
  // Row where Text first appears, or -1.
  int FindRow(const std::string &Text) const;
  bool ScreenContains(const std::string &Text) const { return FindRow(Text) >= 0; }

  // ---- Transcript: every OutputString text, as a serial capture would show it ----
  std::string Transcript() const;
  const std::u16string &TranscriptUtf16() const { return Transcript_; }
  void ClearTranscript() { Transcript_.clear(); }

  // ---- Records ----
  std::vector<INT32> SetModeCalls() const { return SetModeCalls_; }
  uint64_t ClearScreenCalls() const { return ClearScreenCalls_; }

  // ---- Failure hooks ----
  // OutputString fails with Status (after FailAfter more successful calls); nothing is drawn.
  void FailOutputString(EFI_STATUS Status = EFI_DEVICE_ERROR, uint64_t FailAfter = 0);
  void FailSetMode(INT32 Mode, EFI_STATUS Status = EFI_DEVICE_ERROR);
  void ClearFailures();

  // ---- Firmware operations ----
  EFI_STATUS Reset(BOOLEAN Extended);
  EFI_STATUS OutputString(const CHAR16 *String);
  EFI_STATUS TestString(const CHAR16 *String);
  EFI_STATUS QueryMode(UINTN ModeNumber, UINTN *Columns, UINTN *Rows);
  EFI_STATUS SetMode(UINTN ModeNumber);
  EFI_STATUS SetAttribute(UINTN Attribute);
  EFI_STATUS ClearScreen();
  EFI_STATUS SetCursorPosition(UINTN Column, UINTN Row);
  EFI_STATUS EnableCursor(BOOLEAN Visible);

  // Machine reuse (Machine::SaveState): the modes, the screen, the transcript and the records now
  // are what the console comes back to; RestoreState puts all of them back, failure hooks too.
  void SaveState();
  void RestoreState();
  void DescribeChanges(std::vector<std::string> &Out) const;

 private:
  struct ProtocolBox {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Protocol;
    Console *Owner;
  };
  void Resize(UINTN Columns, UINTN Rows);
  void Put(char16_t C);
  void LineFeed();
  void Fill();

  Machine &M_;
  ProtocolBox Proto_;
  EFI_SIMPLE_TEXT_OUTPUT_MODE ModeRecord_{};
  std::vector<std::optional<TextMode>> Modes_;
  UINTN Columns_ = 80, Rows_ = 25;
  std::vector<Cell> Cells_;
  std::u16string Transcript_;
  std::vector<INT32> SetModeCalls_;
  uint64_t ClearScreenCalls_ = 0;
  std::optional<EFI_STATUS> OutputFailure_;
  uint64_t OutputFailAfter_ = 0;
  std::vector<std::pair<INT32, EFI_STATUS>> SetModeFailures_;
  GraphicsOutput *Display_ = nullptr;
  UINT32 LayoutMode_ = 0;

  struct SavedState {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Protocol;
    EFI_SIMPLE_TEXT_OUTPUT_MODE ModeRecord;
    std::vector<std::optional<TextMode>> Modes;
    UINTN Columns, Rows;
    std::vector<Cell> Cells;
    std::u16string Transcript;
    size_t SetModeCalls;
    uint64_t ClearScreenCalls;
    std::optional<EFI_STATUS> OutputFailure;
    uint64_t OutputFailAfter;
    std::vector<std::pair<INT32, EFI_STATUS>> SetModeFailures;
    GraphicsOutput *Display;
    UINT32 LayoutMode;
  };
  std::unique_ptr<SavedState> Saved_;
};

}  // namespace sim
