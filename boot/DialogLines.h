// Fixed and formatted lines of the boot sequences' three-row dialog.
#pragma once

#include "Uefi.h"
#include "ui/Dialog.h"

// Copies Text into the caller's 80-cell Line (at most 79 characters) and shows it in Row (1..3).
VOID ShowDialogLine(CHAR16 *Line, const CHAR16 *Text, UINTN Row);
// The three lines every failed download ends with, before the R / Esc prompt.
VOID ShowDownloadFailure(CHAR16 *Line);
