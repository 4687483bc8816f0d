// The license viewer: full-screen pages in the wide text mode, Y to go on.
#include "ui/LicenseViewer.h"

#include "ui/Console.h"
#include "Library/UefiBootServicesTableLib.h"

VOID ShowLicensePages(const CHAR16 *const *Pages, UINTN PageCount) {
  SetRowColMode();
  for (UINTN Page = 0; Page < PageCount; Page++) {
    ClearScreen();
    // Written as it is: the formatter would cut a page at 320 characters and
    // read its "%" signs as conversions.
    gST->ConOut->OutputString(gST->ConOut, const_cast<CHAR16 *>(Pages[Page]));
    BOOLEAN Continue = PressYesKey();
    if (Page + 1 == PageCount || !Continue) {
      break;
    }
  }
  // The menu's mode again; if that fails, the next menu pass finds out.
  SetRowColMode5();
}
