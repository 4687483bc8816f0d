// The small three-row dialog, the error texts and the restart prompt.
#pragma once

#include "Uefi.h"
#include "ErrorCodes.h"

#define DIALOG_LINE_LENGTH 80     // CHAR16 cells of a caller's dialog line buffer
#define ERROR_TEXT_LENGTH 200     // CHAR16 cells GetErrorText may fill

typedef struct {
  UINTN Column;
  UINTN Row;
  UINTN Width;
  UINTN Height;
  UINTN Foreground;
  UINTN Background;
  UINTN TextColumn;
  UINTN TextRow;
} DIALOG_BOX;

extern DIALOG_BOX *gDialogSmall;

VOID CreateDialogSmall(VOID);
VOID DrawDialogSmallFrame(VOID);
VOID DrawDialogSmallThreeRows(CHAR16 *Message, UINTN RowIndex);
VOID FormatDialogLine(CHAR16 *Buffer, const CHAR16 *Format, ...);
// The dialog's own line: formats it as FormatDialogLine does (at most 79 characters) and shows it
// in Row (1..3), centred; nothing of it is left to the caller.
VOID DialogShow(UINTN Row, const CHAR16 *Format, ...);
// Text as it is (at most 79 characters, no formatting and no scratch memory) in Row (1..3).
VOID DialogShowText(UINTN Row, const CHAR16 *Text);
// The text of an ErrorCode (ErrorCodes.h); a code without one reads "Unknown Error.".
EFI_STATUS GetErrorText(UINT32 ErrorCode, CHAR16 *Buffer);
VOID ShowRestartPrompt(VOID);
