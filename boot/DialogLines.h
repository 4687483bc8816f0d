// The R / Esc prompt of the boot sequences' three-row dialog, alone or after a failed download.
#pragma once

#include "Uefi.h"
#include "ui/Dialog.h"

// Shows the R / Esc prompt in row 3 and waits for one of the two keys: TRUE for R, FALSE for Esc.
BOOLEAN AskRetry(VOID);
// After a failed download: the text of HttpStatus in StatusRow, then the three lines every failed
// download ends with, the last of them the R / Esc prompt. TRUE for R.
BOOLEAN AskRetryAfterFailedDownload(UINT32 HttpStatus, UINTN StatusRow);
