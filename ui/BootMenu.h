// The boxed boot menu; returns the chosen action code.
#pragma once

#include "Uefi.h"

#define ACTION_RECOVERY 1
#define ACTION_VDI 2
#define ACTION_SERVICE 3
#define ACTION_FIRMWARE 4
#define ACTION_LICENSE 5
#define ACTION_OTHER_LICENSES 6
#define ACTION_EXIT 7
// Not an entry: the menu could not be built (no memory for its tables), so nothing was chosen.
#define ACTION_NO_MENU 0

#define BOOT_MENU_FOOTER_LINES 3

// What the drawing and selection share for one showing of the menu.
typedef struct {
  UINT16 TitleId;
  UINTN ItemCount;
  UINT16 *ItemIds;  // ItemCount entry string ids, in table order
  UINT16 FooterIds[BOOT_MENU_FOOTER_LINES];  // version, key help, help of the highlighted entry
  UINTN CurrentItem;
  UINTN Column;
  UINTN Row;
  UINTN Width;
  UINTN Height;
  UINT32 *Actions;  // ItemCount action codes
  UINT16 *HelpIds;  // ItemCount help string ids
} BOOT_MENU_SCREEN;

UINT32 ShowBootMenu(VOID);  // an ACTION_ code; ACTION_NO_MENU when the menu could not be built

// Fills Screen from the platform flags and lays it out on the current text
// mode; EFI_OUT_OF_RESOURCES (nothing kept) when its arrays cannot be had.
EFI_STATUS InitializeBootMenuScreen(BOOT_MENU_SCREEN *Screen);
VOID DrawBootMenuScreen(BOOT_MENU_SCREEN *Screen);
// Moves the highlight to entry Index; returns the help id now in the footer.
UINT16 SelectMenuItem(UINTN Index, BOOT_MENU_SCREEN *Screen);
VOID DrawMenuFooter(BOOT_MENU_SCREEN *Screen);
// Frees the arrays of a screen InitializeBootMenuScreen filled.
VOID FreeBootMenuScreen(BOOT_MENU_SCREEN *Screen);
