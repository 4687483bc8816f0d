// The text console (ConOut): modes, a screen of character cells, the output transcript, failure hooks.
#include "sim/Console.h"

#include <cstdio>
#include <cstring>

#include "sim/GraphicsOutput.h"
#include "sim/Machine.h"
#include "sim/Strings.h"

namespace sim {

namespace {

// Models a UEFI text console for callers that hold only the protocol pointer. The thunks find the
// owning Console through that pointer and forward to its methods. OutputString adds to the
// transcript and passes each character to Put, which writes a cell and moves the cursor, while
// LineFeed scrolls at the bottom. Cells_ holds Columns_ * Rows_ cells row by row and is rebuilt on
// a mode change. ModeRecord_ is both the working state and the record callers read through
// Protocol.Mode.
Console &Of(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  // The protocol is the first member of its box, which names the console it belongs to.
  struct Box {
    // This layout must match the type of Proto_: the cast finds Owner by its offset, and the
    // compiler does not compare the two.
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Protocol;
    Console *Owner;
  };
  return *reinterpret_cast<Box *>(This)->Owner;
}

EFI_STATUS EFIAPI ThunkReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Extended) { return Of(This).Reset(Extended); }
EFI_STATUS EFIAPI ThunkOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *S) { return Of(This).OutputString(S); }
EFI_STATUS EFIAPI ThunkTestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *S) { return Of(This).TestString(S); }
EFI_STATUS EFIAPI ThunkQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Mode, UINTN *Columns, UINTN *Rows) {
  return Of(This).QueryMode(Mode, Columns, Rows);
}
EFI_STATUS EFIAPI ThunkSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Mode) { return Of(This).SetMode(Mode); }
EFI_STATUS EFIAPI ThunkSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
  return Of(This).SetAttribute(Attribute);
}
EFI_STATUS EFIAPI ThunkClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) { return Of(This).ClearScreen(); }
EFI_STATUS EFIAPI ThunkSetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row) {
  return Of(This).SetCursorPosition(Column, Row);
}
EFI_STATUS EFIAPI ThunkEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible) {
  return Of(This).EnableCursor(Visible);
}

}  // namespace

Console::Console(Machine &M) : M_(M) {
  Proto_.Owner = this;
  Proto_.Protocol.Reset = ThunkReset;
  Proto_.Protocol.OutputString = ThunkOutputString;
  Proto_.Protocol.TestString = ThunkTestString;
  Proto_.Protocol.QueryMode = ThunkQueryMode;
  Proto_.Protocol.SetMode = ThunkSetMode;
  Proto_.Protocol.SetAttribute = ThunkSetAttribute;
  Proto_.Protocol.ClearScreen = ThunkClearScreen;
  Proto_.Protocol.SetCursorPosition = ThunkSetCursorPosition;
  Proto_.Protocol.EnableCursor = ThunkEnableCursor;
  Proto_.Protocol.Mode = &ModeRecord_;
  // Set before SetModes, because the cells created there take their colour from it.
  ModeRecord_.Attribute = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK);
  ModeRecord_.CursorVisible = TRUE;
  SetModes({TextMode{80, 25}, TextMode{80, 50}, TextMode{100, 31}});
}

// Six entries, so the last one is mode number 5. It has the same size as mode 2, which means a
// size alone does not identify a mode here.
std::vector<std::optional<TextMode>> Console::ModesWithMode5() {
  return {TextMode{80, 25}, TextMode{80, 50}, TextMode{100, 31}, TextMode{128, 40}, TextMode{170, 40},
          TextMode{100, 31}};
}

// The position in the list is the mode number. An empty entry still counts towards MaxMode, but
// QueryMode and SetMode report it as unsupported.
void Console::SetModes(const std::vector<std::optional<TextMode>> &Modes) {
  Modes_ = Modes;
  ModeRecord_.MaxMode = static_cast<INT32>(Modes_.size());
  SetStartMode(0);
}

// Sets the mode directly, without a SetModeCalls_ record, injected failures or any effect on the
// display. A negative, too large or empty mode gets an 80 by 25 screen, while ModeRecord_ keeps
// the number given.
void Console::SetStartMode(INT32 Mode) {
  ModeRecord_.Mode = Mode;
  if (Mode >= 0 && static_cast<size_t>(Mode) < Modes_.size() && Modes_[Mode]) {
    Resize(Modes_[Mode]->Columns, Modes_[Mode]->Rows);
  } else {
    Resize(80, 25);
  }
  Fill();
}

void Console::LayOutOn(GraphicsOutput *Display) {
  Display_ = Display;
  // Remembers the display mode at this moment; SetMode compares against it later to notice that
  // the resolution has changed since.
  LayoutMode_ = Display != nullptr ? Display->CurrentMode() : 0;
}

void Console::Resize(UINTN Columns, UINTN Rows) {
  Columns_ = Columns;
  Rows_ = Rows;
  // assign replaces every cell, so no text survives a resize, even to the same size.
  Cells_.assign(Columns_ * Rows_, Cell{u' ', static_cast<uint8_t>(ModeRecord_.Attribute)});
}

// Blanks the screen in the current attribute and homes the cursor, but keeps the size.
void Console::Fill() {
  for (Cell &C : Cells_) C = Cell{u' ', static_cast<uint8_t>(ModeRecord_.Attribute)};
  ModeRecord_.CursorColumn = 0;
  ModeRecord_.CursorRow = 0;
}

char16_t Console::Char(UINTN Column, UINTN Row) const {
  // Outside the screen the result is 0, which differs from the space of a blank cell. With 80
  // columns, column 5 of row 2 is cell 2 * 80 + 5 = 165.
  return (Column < Columns_ && Row < Rows_) ? Cells_[Row * Columns_ + Column].Char : 0;
}

uint8_t Console::Attr(UINTN Column, UINTN Row) const {
  return (Column < Columns_ && Row < Rows_) ? Cells_[Row * Columns_ + Column].Attribute : 0;
}

std::string Console::RowText(UINTN Row, bool Trim) const {
  if (Row >= Rows_) return "";
  std::u16string S;
  for (UINTN C = 0; C < Columns_; ++C) S += Cells_[Row * Columns_ + C].Char;
  if (Trim) {
    while (!S.empty() && S.back() == u' ') S.pop_back();
  }
  return ToUtf8(S);
}

int Console::FindRow(const std::string &Text) const {
  for (UINTN R = 0; R < Rows_; ++R) {
    // Rows are searched one at a time and untrimmed: text that wraps onto the next row is not
    // found, while trailing spaces in Text can match.
    if (RowText(R, false).find(Text) != std::string::npos) return static_cast<int>(R);
  }
  return -1;
}

std::string Console::Dump() const {
  char Head[96];
  std::snprintf(Head, sizeof Head, "screen %llux%llu mode %d cursor (%d,%d) attr 0x%02x\n",
                static_cast<unsigned long long>(Columns_), static_cast<unsigned long long>(Rows_), ModeRecord_.Mode,
                ModeRecord_.CursorColumn, ModeRecord_.CursorRow, ModeRecord_.Attribute);
  std::string Out = Head;
  for (UINTN R = 0; R < Rows_; ++R) {
    char N[8];
    std::snprintf(N, sizeof N, "%02llu|", static_cast<unsigned long long>(R));
    Out += N;
    Out += RowText(R, false);
    Out += "|\n";
  }
  return Out;
}

std::string Console::Transcript() const { return ToUtf8(Transcript_); }

// FailAfter is the number of calls still let through: with 2, the third and later calls return
// Status until ClearFailures.
void Console::FailOutputString(EFI_STATUS Status, uint64_t FailAfter) {
  OutputFailure_ = Status;
  OutputFailAfter_ = FailAfter;
}

// Entries add up, and SetMode takes the first match, so a second status for the same mode has no
// effect until the list is cleared.
void Console::FailSetMode(INT32 Mode, EFI_STATUS Status) { SetModeFailures_.push_back({Mode, Status}); }

void Console::ClearFailures() {
  // OutputFailAfter_ can keep its value, as it is read only while a failure is set.
  OutputFailure_.reset();
  SetModeFailures_.clear();
}

void Console::LineFeed() {
  // On 25 rows the cursor moves down as far as row 24; from there the text scrolls and the cursor
  // stays.
  if (ModeRecord_.CursorRow + 1 < static_cast<INT32>(Rows_)) {
    ++ModeRecord_.CursorRow;
    return;
  }
  // Scroll one row up; the new bottom row takes the current attribute.
  for (UINTN R = 1; R < Rows_; ++R) {
    // Working from the top down reads each row before it is overwritten; the other direction would
    // spread the bottom row over the whole screen.
    for (UINTN C = 0; C < Columns_; ++C) Cells_[(R - 1) * Columns_ + C] = Cells_[R * Columns_ + C];
  }
  for (UINTN C = 0; C < Columns_; ++C) {
    Cells_[(Rows_ - 1) * Columns_ + C] = Cell{u' ', static_cast<uint8_t>(ModeRecord_.Attribute)};
  }
}

void Console::Put(char16_t Ch) {
  switch (Ch) {
    case u'\r':
      ModeRecord_.CursorColumn = 0;
      return;
    case u'\n':
      // A line feed keeps the column: UEFI consoles need the CR too.
      LineFeed();
      return;
    case u'\b':
      // Backspace only moves the cursor: the cell keeps its character, and column 0 does not go
      // back to the row above.
      if (ModeRecord_.CursorColumn > 0) --ModeRecord_.CursorColumn;
      return;
    default:
      break;
  }
  // A cursor at or past the right or bottom edge drops the character, since its cell index would
  // land in another row or beyond the grid.
  if (ModeRecord_.CursorRow >= static_cast<INT32>(Rows_) || ModeRecord_.CursorColumn >= static_cast<INT32>(Columns_)) {
    return;
  }
  Cells_[ModeRecord_.CursorRow * Columns_ + ModeRecord_.CursorColumn] =
      Cell{Ch, static_cast<uint8_t>(ModeRecord_.Attribute)};
  // A line of exactly 80 characters on 80 columns leaves the cursor at the start of the next row,
  // so a CR LF after it produces an empty row.
  if (++ModeRecord_.CursorColumn >= static_cast<INT32>(Columns_)) {
    // Writing the last column wraps, and on the bottom row that scrolls the screen.
    ModeRecord_.CursorColumn = 0;
    LineFeed();
  }
}

EFI_STATUS Console::Reset(BOOLEAN Extended) {
  // Comes before SetStartMode, which paints the blank screen with this attribute. Extended makes
  // no difference.
  ModeRecord_.Attribute = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK);
  SetStartMode(0);
  return EFI_SUCCESS;
}

EFI_STATUS Console::OutputString(const CHAR16 *String) {
  // Checked before anything is recorded, so a failed call changes neither transcript nor screen. A
  // null string still uses up one of the calls let through.
  if (OutputFailure_) {
    if (OutputFailAfter_ == 0) return *OutputFailure_;
    --OutputFailAfter_;
  }
  if (String == nullptr) return EFI_INVALID_PARAMETER;
  const CHAR16 *End = String;
  while (*End != 0) ++End;
  // Keeps control characters and text that later scrolls away, so the transcript can hold more
  // than the screen shows.
  Transcript_.append(String, static_cast<size_t>(End - String));
  for (const CHAR16 *P = String; P != End; ++P) Put(*P);
  return EFI_SUCCESS;
}

EFI_STATUS Console::TestString(const CHAR16 *String) {
  if (String == nullptr) return EFI_INVALID_PARAMETER;
  for (const CHAR16 *P = String; *P != 0; ++P) {
    // 0xD800 to 0xDFFF are surrogate halves, which are not characters in UCS-2.
    if (*P >= 0xD800 && *P < 0xE000) return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Console::QueryMode(UINTN ModeNumber, UINTN *Columns, UINTN *Rows) {
  // The mode is checked before the pointers, so an unsupported number with null pointers gives
  // EFI_UNSUPPORTED.
  if (ModeNumber >= Modes_.size() || !Modes_[ModeNumber]) return EFI_UNSUPPORTED;
  if (Columns == nullptr || Rows == nullptr) return EFI_INVALID_PARAMETER;
  *Columns = Modes_[ModeNumber]->Columns;
  *Rows = Modes_[ModeNumber]->Rows;
  return EFI_SUCCESS;
}

EFI_STATUS Console::SetMode(UINTN ModeNumber) {
  // Recorded ahead of every check, so refused attempts show up in the list too.
  SetModeCalls_.push_back(static_cast<INT32>(ModeNumber));
  for (auto &F : SetModeFailures_) {
    if (static_cast<UINTN>(F.first) == ModeNumber) return F.second;
  }
  if (ModeNumber >= Modes_.size() || !Modes_[ModeNumber]) return EFI_UNSUPPORTED;
  // With text laid out for display mode 0 and the display now in mode 2, asking for the current
  // text mode fails, while asking for another one first puts the display back to 0.
  if (Display_ != nullptr && Display_->CurrentMode() != LayoutMode_) {
    // The graphics console clears the display at the resolution it laid its text out for; a
    // change of text mode sets that resolution again first.
    if (static_cast<INT32>(ModeNumber) == ModeRecord_.Mode) return EFI_INVALID_PARAMETER;
    Display_->SetMode(LayoutMode_);
  }
  ModeRecord_.Mode = static_cast<INT32>(ModeNumber);
  Resize(Modes_[ModeNumber]->Columns, Modes_[ModeNumber]->Rows);
  // Resize has already blanked the cells; this also brings the cursor home.
  Fill();
  return EFI_SUCCESS;
}

EFI_STATUS Console::SetAttribute(UINTN Attribute) {
  // Rejects a value with a bit above bit 6: 0x1F passes, 0x80 does not. Cells already written keep
  // their old attribute.
  if ((Attribute | 0x7F) != 0x7F) return EFI_UNSUPPORTED;
  ModeRecord_.Attribute = static_cast<INT32>(Attribute);
  return EFI_SUCCESS;
}

EFI_STATUS Console::ClearScreen() {
  ++ClearScreenCalls_;
  Fill();
  return EFI_SUCCESS;
}

EFI_STATUS Console::SetCursorPosition(UINTN Column, UINTN Row) {
  // Positions count from 0, so on 80 by 25 the last valid one is column 79, row 24.
  if (Column >= Columns_ || Row >= Rows_) return EFI_UNSUPPORTED;
  ModeRecord_.CursorColumn = static_cast<INT32>(Column);
  ModeRecord_.CursorRow = static_cast<INT32>(Row);
  return EFI_SUCCESS;
}

EFI_STATUS Console::EnableCursor(BOOLEAN Visible) {
  // Any non-zero value is stored as TRUE, so the comparison in DescribeChanges does not depend on
  // how a caller spells true.
  ModeRecord_.CursorVisible = Visible ? TRUE : FALSE;
  return EFI_SUCCESS;
}

void Console::SaveState() {
  // SetModeCalls_ is saved by length only, because the list just grows between snapshots. The
  // values follow the member order of SavedState and must be kept in step with it.
  Saved_ = std::make_unique<SavedState>(SavedState{Proto_.Protocol, ModeRecord_, Modes_, Columns_, Rows_, Cells_,
                                                   Transcript_, SetModeCalls_.size(), ClearScreenCalls_,
                                                   OutputFailure_, OutputFailAfter_, SetModeFailures_, Display_,
                                                   LayoutMode_});
}

void Console::RestoreState() {
  if (!Saved_) return;
  // Assignments into storage of the same size: no allocation on the way.
  ModeRecord_ = Saved_->ModeRecord;
  // Compared first, so an unchanged list is left untouched.
  if (Modes_ != Saved_->Modes) Modes_ = Saved_->Modes;
  Columns_ = Saved_->Columns;
  Rows_ = Saved_->Rows;
  Cells_ = Saved_->Cells;
  Transcript_ = Saved_->Transcript;
  // Cuts off the calls made since the snapshot.
  if (SetModeCalls_.size() > Saved_->SetModeCalls) SetModeCalls_.resize(Saved_->SetModeCalls);
  ClearScreenCalls_ = Saved_->ClearScreenCalls;
  OutputFailure_ = Saved_->OutputFailure;
  OutputFailAfter_ = Saved_->OutputFailAfter;
  if (SetModeFailures_ != Saved_->SetModeFailures) SetModeFailures_ = Saved_->SetModeFailures;
  Display_ = Saved_->Display;
  LayoutMode_ = Saved_->LayoutMode;
}

void Console::DescribeChanges(std::vector<std::string> &Out) const {
  if (!Saved_) return;
  // Compares the whole protocol structure, so a replaced Mode pointer is reported as well.
  if (std::memcmp(&Proto_.Protocol, &Saved_->Protocol, sizeof Proto_.Protocol) != 0) {
    Out.push_back("console: the protocol's functions were changed");
  }
  const EFI_SIMPLE_TEXT_OUTPUT_MODE &M = Saved_->ModeRecord;
  // The cell counts are compared before the memcmp, whose length comes from the current grid; with
  // a smaller saved grid it would otherwise read past the end.
  if (ModeRecord_.MaxMode != M.MaxMode || ModeRecord_.Mode != M.Mode || ModeRecord_.Attribute != M.Attribute ||
      ModeRecord_.CursorColumn != M.CursorColumn || ModeRecord_.CursorRow != M.CursorRow ||
      ModeRecord_.CursorVisible != M.CursorVisible || Modes_ != Saved_->Modes || Columns_ != Saved_->Columns ||
      Rows_ != Saved_->Rows || Cells_.size() != Saved_->Cells.size() ||
      std::memcmp(Cells_.data(), Saved_->Cells.data(), Cells_.size() * sizeof(Cell)) != 0 ||
      Transcript_ != Saved_->Transcript || SetModeCalls_.size() != Saved_->SetModeCalls ||
      ClearScreenCalls_ != Saved_->ClearScreenCalls || OutputFailure_ != Saved_->OutputFailure ||
      OutputFailAfter_ != Saved_->OutputFailAfter || SetModeFailures_ != Saved_->SetModeFailures ||
      Display_ != Saved_->Display || LayoutMode_ != Saved_->LayoutMode) {
    Out.push_back("console: mode, screen, transcript or records not back");
  }
}

}  // namespace sim
