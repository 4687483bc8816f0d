// Dialog lines shared by the boot sequences.
#include "boot/DialogLines.h"

#include "net/HttpStatusStrings.h"
#include "ui/Console.h"

BOOLEAN AskRetry(VOID) {
  DialogShowText(3, u"Press [R] to retry, [Esc] to go back menu.");
  return PressRetryOrEscapeKey();
}

BOOLEAN AskRetryAfterFailedDownload(UINT32 HttpStatus, UINTN StatusRow) {
  // The status text is drawn over at once on the screen, but a serial console keeps it in its
  // stream, where it tells a technician what the server answered.
  DialogShow(StatusRow, u"%ls", HttpStatusText(HttpStatus));
  DialogShowText(1, u"Download canceled or failed, please check your network");
  DialogShowText(2, u"If not recoverable, please restart your PC");
  return AskRetry();
}
