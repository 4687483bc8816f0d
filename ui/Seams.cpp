// SEAM (temporary): stand-ins for the console UI until its real files land.
// Each definition here is deleted when the real one is written.
#include "ui/BootMenu.h"
#include "ui/Console.h"
#include "ui/Dialog.h"
#include "ui/LicenseViewer.h"
#include "ui/StringPackage.h"
#include "app/Globals.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/BaseLib.h"

// Serves the console, dialog, menu and license interfaces with very little behaviour. Text mode
// changes, clearing, the restart prompt and key waits go straight to the firmware, while drawing
// and mode reports do nothing. The screen size stays at 80 by 25 here.
UINTN CurrentScreenColumn = 80;
UINTN CurrentScreenRow = 25;
DIALOG_BOX *gDialogSmall = nullptr;

EFI_STATUS SetRowColMode5(VOID) { return gST->ConOut->SetMode(gST->ConOut, 5); }
VOID SetRowColMode(VOID) {}
VOID RestoreStartupTextMode(VOID) { gST->ConOut->SetMode(gST->ConOut, static_cast<UINTN>(gStartupTextMode)); }
VOID GetGraphicsMode(VOID) {}
VOID ReportConsoleModes(VOID) {}
VOID DrawCharAt(UINTN Column, UINTN Row, CHAR16 Character) {}
VOID DrawStringAt(UINTN Column, UINTN Row, const CHAR16 *String) {}
VOID ClearScreen(VOID) { gST->ConOut->ClearScreen(gST->ConOut); }
// The half-second stall lets the key be released before the reset discards pending input, so the
// same press can't answer the next prompt.
VOID WaitAnyKey(VOID) {
  UINTN Index = 0;
  gBS->WaitForEvent(1, &gST->ConIn->WaitForKey, &Index);
  gBS->Stall(500000);
  gST->ConIn->Reset(gST->ConIn, FALSE);
}
BOOLEAN PressYesKey(VOID) { return FALSE; }
// FALSE is the Escape answer, given at once without waiting for a key.
BOOLEAN PressRetryOrEscapeKey(VOID) { return FALSE; }

// The box is zeroed and gets no geometry; a repeated call frees the previous one.
VOID CreateDialogSmall(VOID) {
  DIALOG_BOX *Box = static_cast<DIALOG_BOX *>(AllocateZeroPool(sizeof(DIALOG_BOX)));
  if (gDialogSmall != nullptr) {
    FreePool(gDialogSmall);
  }
  gDialogSmall = Box;
}
VOID DrawDialogSmallFrame(VOID) {}
// Empties the message by ending it at its first cell, leaving the other cells as they were.
VOID DrawDialogSmallThreeRows(CHAR16 *Message, UINTN RowIndex) {
  if (Message != nullptr) {
    Message[0] = 0;
  }
}
VOID FormatDialogLine(CHAR16 *Buffer, const CHAR16 *Format, ...) {}
// ErrorCode makes no difference to the text. Buffer needs 200 cells: up to 199 characters and the
// terminator.
EFI_STATUS GetErrorText(UINT32 ErrorCode, CHAR16 *Buffer) { return StrnCpyS(Buffer, 200, u"Unknown Error.", 199); }
VOID ShowRestartPrompt(VOID) {
  gST->ConOut->OutputString(gST->ConOut, const_cast<CHAR16 *>(u"\n\rPress any key to restart.\n"));
}

// Blocks until F6 or Enter arrives; other keys are read and ignored.
UINT32 ShowBootMenu(VOID) {
  // Until the menu exists: F6 ends the run, anything else is the first entry.
  for (;;) {
    UINTN Index = 0;
    EFI_INPUT_KEY Key = {};
    gBS->WaitForEvent(1, &gST->ConIn->WaitForKey, &Index);
    // The event can fire without a complete keystroke to read, so a failed read goes back to
    // waiting.
    if (EFI_ERROR(gST->ConIn->ReadKeyStroke(gST->ConIn, &Key))) {
      continue;
    }
    if (Key.ScanCode == SCAN_F6) {
      return ACTION_EXIT;
    }
    if (Key.UnicodeChar == CHAR_CARRIAGE_RETURN) {
      return ACTION_RECOVERY;
    }
  }
}

VOID *RegisterStringPackage(VOID) { return nullptr; }
VOID RemoveStringPackage(VOID *HiiHandle) {}

const CHAR16 *const LicenseAgreementPages[] = {u""};
const UINTN LicenseAgreementPageCount = 1;
const CHAR16 *const OtherLicensePages[] = {u""};
const UINTN OtherLicensePageCount = 1;
VOID ShowLicensePages(const CHAR16 *const *Pages, UINTN PageCount) {}
