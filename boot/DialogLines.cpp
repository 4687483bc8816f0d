// Dialog lines shared by the boot sequences.
#include "boot/DialogLines.h"

#include "Library/BaseLib.h"

VOID ShowDialogLine(CHAR16 *Line, const CHAR16 *Text, UINTN Row) {
  StrnCpyS(Line, DIALOG_LINE_LENGTH, Text, DIALOG_LINE_LENGTH - 1);
  DrawDialogSmallThreeRows(Line, Row);
}

VOID ShowDownloadFailure(CHAR16 *Line) {
  ShowDialogLine(Line, u"Download canceled or failed, please check your network", 1);
  ShowDialogLine(Line, u"If not recoverable, please restart your PC", 2);
  ShowDialogLine(Line, u"Press [R] to retry, [Esc] to go back menu.", 3);
}
