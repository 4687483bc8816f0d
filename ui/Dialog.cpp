// The small three-row dialog: its geometry, frame, rows and line formatter.
#include "ui/Dialog.h"

#include "app/DebugLog.h"
#include "ui/Console.h"
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/PrintLib.h"
#include "Library/UefiBootServicesTableLib.h"

// Draws one centred box of double lines with three text rows, and formats the lines that go into
// it. CreateDialogSmall works out the geometry once from the screen size and keeps it in
// gDialogSmall, which both drawing functions read, so it has to run before them and again after
// the screen size changes. A caller usually fills its buffer with FormatDialogLine and hands it to
// DrawDialogSmallThreeRows, which empties it again.
DIALOG_BOX *gDialogSmall = nullptr;

namespace {

constexpr UINTN kDialogWidth = 66;
// Three text rows plus the top and bottom edge; kDialogRows has to change along with it.
constexpr UINTN kDialogHeight = 5;
constexpr UINTN kDialogRows = 3;
// The formatter's scratch: 512 characters, so at most 511 and a terminator.
constexpr UINTN kFormatBufferBytes = 1024;

// Width - 2 blanks and a terminator, or NULL without memory.
CHAR16 *MakeBlankLine(const DIALOG_BOX *Box) {
  UINTN Inner = Box->Width - 2;
  // For a width of 66 this is 65 cells: 64 blanks, and the zeroed last cell ends the string. The
  // caller frees the line.
  CHAR16 *Line = static_cast<CHAR16 *>(AllocateZeroPool((Box->Width - 1) * sizeof(CHAR16)));
  if (Line != nullptr) {
    for (UINTN Index = 0; Index < Inner; Index++) {
      Line[Index] = u' ';
    }
  }
  return Line;
}

// With a width of 66 the corners land on Column and Column + 65, with 64 horizontal pieces between
// them.
VOID DrawEdge(const DIALOG_BOX *Box, UINTN Row, CHAR16 Left, CHAR16 Right) {
  DrawCharAt(Box->Column, Row, Left);
  for (UINTN Column = Box->Column + 1; Column < Box->Column + Box->Width - 1; Column++) {
    DrawCharAt(Column, Row, BOXDRAW_DOUBLE_HORIZONTAL);
  }
  DrawCharAt(Box->Column + Box->Width - 1, Row, Right);
}

}  // namespace

VOID CreateDialogSmall(VOID) {
  DIALOG_BOX *Box = static_cast<DIALOG_BOX *>(AllocateZeroPool(sizeof(DIALOG_BOX)));
  if (Box != nullptr) {
    // On an 80 by 25 screen the box starts at column 7, row 10. The subtractions are unsigned, so
    // the screen must be at least 66 columns by 5 rows.
    Box->Column = (CurrentScreenColumn - kDialogWidth) / 2;
    Box->Row = (CurrentScreenRow - kDialogHeight) / 2;
    Box->Width = kDialogWidth;
    Box->Height = kDialogHeight;
    Box->Foreground = EFI_LIGHTGRAY;
    Box->Background = EFI_BACKGROUND_BLUE;
    Box->TextColumn = Box->Column + 1;
    Box->TextRow = Box->Row + 1;
  }
  if (gDialogSmall != nullptr) {
    FreePool(gDialogSmall);
  }
  // Stored even when the allocation failed: the old box is gone by now, and a NULL here makes the
  // drawing functions return without drawing.
  gDialogSmall = Box;
}

VOID DrawDialogSmallFrame(VOID) {
  const DIALOG_BOX *Box = gDialogSmall;
  if (Box == nullptr) {
    return;
  }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = gST->ConOut;
  // The caller's colours are put back at the end, so text printed after the dialog keeps its own
  // attribute.
  INT32 Saved = ConOut->Mode->Attribute;
  ConOut->SetAttribute(ConOut, Box->Foreground | Box->Background);

  CHAR16 *Blank = MakeBlankLine(Box);
  DrawEdge(Box, Box->Row, BOXDRAW_DOUBLE_DOWN_RIGHT, BOXDRAW_DOUBLE_DOWN_LEFT);
  for (UINTN Row = Box->TextRow; Row < Box->TextRow + kDialogRows; Row++) {
    DrawCharAt(Box->Column, Row, BOXDRAW_DOUBLE_VERTICAL);
    if (Blank != nullptr) {
      DrawStringAt(Box->TextColumn, Row, Blank);
    }
    DrawCharAt(Box->Column + Box->Width - 1, Row, BOXDRAW_DOUBLE_VERTICAL);
  }
  DrawEdge(Box, Box->TextRow + kDialogRows, BOXDRAW_DOUBLE_UP_RIGHT, BOXDRAW_DOUBLE_UP_LEFT);

  FreePool(Blank);
  ConOut->SetAttribute(ConOut, static_cast<UINTN>(Saved));
}

// Draws Message centred on row 1 to 3 of the box and consumes it: every path past the NULL check
// zeroes all 80 cells. The buffer must therefore be writable, DIALOG_LINE_LENGTH cells long, and
// filled again before the next call.
VOID DrawDialogSmallThreeRows(CHAR16 *Message, UINTN RowIndex) {
  if (Message == nullptr) {
    return;
  }
  const DIALOG_BOX *Box = gDialogSmall;
  UINTN Length = StrnLenS(Message, DIALOG_LINE_LENGTH);
  // The inside of the frame holds 64 characters; a longer line would overwrite the border, so it
  // is logged and dropped rather than cut.
  if (Length > kDialogWidth - 2) {
    if (gDebugLogging) {
      // A full buffer has no terminator of its own; the log gets a bounded copy.
      CHAR16 Shown[DIALOG_LINE_LENGTH + 1] = {};
      CopyMem(Shown, Message, Length * sizeof(CHAR16));
      DebugLogPrint(u"DEBUG: DrawDialogSmallThreeRows(): message overflow [%d] [%s]\n", static_cast<UINT32>(Length),
                    Shown);
    }
    ZeroMem(Message, DIALOG_LINE_LENGTH * sizeof(CHAR16));
    return;
  }

  // Without a box, or for a row it does not have, there is nowhere to draw.
  if (Box == nullptr || RowIndex < 1 || RowIndex > kDialogRows) {
    ZeroMem(Message, DIALOG_LINE_LENGTH * sizeof(CHAR16));
    return;
  }

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = gST->ConOut;
  INT32 Saved = ConOut->Mode->Attribute;
  ConOut->SetAttribute(ConOut, Box->Foreground | Box->Background);
  CHAR16 *Blank = MakeBlankLine(Box);

  UINTN Row = Box->TextRow - 1 + RowIndex;
  // Blanking the whole row first removes what a longer earlier message left on either side of this
  // one.
  if (Blank != nullptr) {
    DrawStringAt(Box->TextColumn, Row, Blank);
  }
  // A message of 10 characters starts 28 columns in from the left border; one of 64 starts at 1,
  // right beside it.
  DrawStringAt(Box->Column + (Box->Width - Length) / 2, Row, Message);

  ZeroMem(Message, DIALOG_LINE_LENGTH * sizeof(CHAR16));
  FreePool(Blank);
  ConOut->SetAttribute(ConOut, static_cast<UINTN>(Saved));
}

namespace {

// Buffer keeps what it held when the scratch cannot be had.
VOID FormatDialogLineV(CHAR16 *Buffer, const CHAR16 *Format, va_list Args) {
  if (Buffer == nullptr || Format == nullptr) {
    return;
  }
  CHAR16 *Formatted = static_cast<CHAR16 *>(AllocateZeroPool(kFormatBufferBytes));
  if (Formatted == nullptr) {
    return;
  }
  UnicodeVSPrint(Formatted, kFormatBufferBytes, Format, Args);

  UINTN Length = StrnLenS(Formatted, DIALOG_LINE_LENGTH - 1);
  CopyMem(Buffer, Formatted, Length * sizeof(CHAR16));
  Buffer[Length] = 0;
  FreePool(Formatted);
}

}  // namespace

VOID FormatDialogLine(CHAR16 *Buffer, const CHAR16 *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  FormatDialogLineV(Buffer, Format, Args);
  va_end(Args);
}

VOID DialogShow(UINTN Row, const CHAR16 *Format, ...) {
  CHAR16 Line[DIALOG_LINE_LENGTH] = {};
  va_list Args;
  va_start(Args, Format);
  FormatDialogLineV(Line, Format, Args);
  va_end(Args);
  DrawDialogSmallThreeRows(Line, Row);
}

VOID DialogShowText(UINTN Row, const CHAR16 *Text) {
  CHAR16 Line[DIALOG_LINE_LENGTH] = {};
  StrnCpyS(Line, DIALOG_LINE_LENGTH, Text, DIALOG_LINE_LENGTH - 1);
  DrawDialogSmallThreeRows(Line, Row);
}

VOID ShowRestartPrompt(VOID) {
  // Straight to OutputString: the formatter would turn the final LF into CR LF.
  gST->ConOut->OutputString(gST->ConOut, const_cast<CHAR16 *>(u"\n\rPress any key to restart.\n"));
}
