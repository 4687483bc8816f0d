// Dialog lines shared by the boot sequences.
#include "boot/DialogLines.h"

#include "Library/BaseLib.h"
#include "net/HttpStatusStrings.h"
#include "ui/Console.h"

VOID ShowDialogLine(CHAR16 *Line, const CHAR16 *Text, UINTN Row) {
  StrnCpyS(Line, DIALOG_LINE_LENGTH, Text, DIALOG_LINE_LENGTH - 1);
  DrawDialogSmallThreeRows(Line, Row);
}

BOOLEAN AskRetry(CHAR16 *Line) {
  ShowDialogLine(Line, u"Press [R] to retry, [Esc] to go back menu.", 3);
  return PressRetryOrEscapeKey();
}

BOOLEAN AskRetryAfterFailedDownload(CHAR16 *Line, UINT32 HttpStatus, UINTN StatusRow) {
  // The status text is drawn over at once on the screen, but a serial console keeps it in its
  // stream, where it tells a technician what the server answered.
  FormatDialogLine(Line, u"%ls", HttpStatusText(HttpStatus));
  DrawDialogSmallThreeRows(Line, StatusRow);
  ShowDialogLine(Line, u"Download canceled or failed, please check your network", 1);
  ShowDialogLine(Line, u"If not recoverable, please restart your PC", 2);
  return AskRetry(Line);
}
