// The menu's string package list: registration while the menu is shown,
// fetches in the platform language, and display widths.
#include "ui/StringPackage.h"

#include "MenuStrings.h"
#include "app/Globals.h"
#include "Library/HiiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiBootServicesTableLib.h"

// Registers the menu strings with HII, fetches them by id and measures them in screen columns.
// Fetches look in gStringPackageHandle, which RegisterStringPackage does not set itself: its
// caller has to store the returned handle there first.
const EFI_GUID gMenuStringPackageListGuid = {
    0xc8e81570, 0x1518, 0x4894, {0x90, 0x79, 0xef, 0x1c, 0xda, 0xee, 0xc6, 0x9a}};

VOID *RegisterStringPackage(VOID) {
  return HiiAddPackages(&gMenuStringPackageListGuid, gImageHandle, MenuStrings, nullptr);
}

VOID RemoveStringPackage(VOID *HiiHandle) { HiiRemovePackages(HiiHandle); }

CHAR16 *GetMenuString(UINT16 Id) { return HiiGetString(gStringPackageHandle, Id, nullptr); }

// A WIDE_CHAR marker, two characters, a NARROW_CHAR marker and one more character give 2 + 2 + 1 =
// 5; the markers themselves take no column.
UINTN GetStringDisplayWidth(const CHAR16 *String) {
  if (String == nullptr) {
    return 0;
  }
  UINTN Width = 0;
  UINTN Increment = 1;
  for (const CHAR16 *Cursor = String; *Cursor != 0; Cursor++) {
    if (*Cursor == NARROW_CHAR || *Cursor == WIDE_CHAR) {
      if (Cursor[1] == 0) {
        break;
      }
      Increment = (*Cursor == WIDE_CHAR) ? 2 : 1;
      continue;
    }
    Width += Increment;
  }
  return Width;
}

UINTN GetMenuStringWidth(UINT16 Id) {
  CHAR16 *String = GetMenuString(Id);
  if (String == nullptr) {
    return 0;
  }
  UINTN Width = GetStringDisplayWidth(String);
  // GetMenuString hands over a new pool copy, so it is freed once measured.
  FreePool(String);
  return Width;
}
