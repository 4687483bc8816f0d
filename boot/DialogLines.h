// Fixed and formatted lines of the boot sequences' three-row dialog, and their R / Esc prompt.
#pragma once

#include "Uefi.h"
#include "ui/Dialog.h"

// Copies Text into the caller's 80-cell Line (at most 79 characters) and shows it in Row (1..3).
VOID ShowDialogLine(CHAR16 *Line, const CHAR16 *Text, UINTN Row);
// Shows the R / Esc prompt in row 3 and waits for one of the two keys: TRUE for R, FALSE for Esc.
BOOLEAN AskRetry(CHAR16 *Line);
// After a failed download: the text of HttpStatus in StatusRow, then the three lines every failed
// download ends with, the last of them the R / Esc prompt. TRUE for R.
BOOLEAN AskRetryAfterFailedDownload(CHAR16 *Line, UINT32 HttpStatus, UINTN StatusRow);
