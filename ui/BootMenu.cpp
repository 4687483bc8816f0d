// The boot menu: entries from the platform flags, the boxed screen, the
// highlight and footer, and the key loop.
#include "ui/BootMenu.h"

#include "MenuStrings.h"
#include "app/DebugLog.h"
#include "app/Globals.h"
#include "app/PlatformId.h"
#include "ui/Console.h"
#include "ui/Dialog.h"
#include "ui/StringPackage.h"
#include "Library/BaseMemoryLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiBootServicesTableLib.h"

namespace {

constexpr UINTN kMaxEntries = 6;
// Rows of the box besides the entries: frame, title, two separators, ten
// empty rows below the entries and three footer rows.
constexpr UINTN kFixedRows = 18;
constexpr UINTN kEmptyRowsBelowEntries = 10;
// Figures the layout log has always reported beside the screen size.
constexpr UINTN kFreeSpaceRowsBase = 17;
constexpr UINTN kMaxPrintRows = 19;
constexpr UINTN kUnselectableItems = 8;

struct MENU_ENTRY {
  UINT16 ItemId;
  UINT16 HelpId;
  UINT32 Action;
};

// The entries this machine offers, in table order; returns their count.
UINTN BuildEntries(MENU_ENTRY (&Entries)[kMaxEntries]) {
  UINTN Count = 0;
  Entries[Count++] = {static_cast<UINT16>(OvxDeployWiFiMachineMode ? STR_RECOVERY_WIRELESS : STR_RECOVERY_ETHERNET),
                      STR_HELP_RECOVERY, ACTION_RECOVERY};
  if (OvxVDIMachineMode) {
    Entries[Count++] = {STR_VDI, STR_HELP_VDI, ACTION_VDI};
  }
  if (gServiceEntryEnabled) {
    Entries[Count++] = {STR_SERVICE, STR_HELP_SERVICE, ACTION_SERVICE};
  }
  if (OvxFwUpdateMode) {
    Entries[Count++] = {STR_FIRMWARE, STR_HELP_FIRMWARE, ACTION_FIRMWARE};
  }
  Entries[Count++] = {STR_LICENSE, STR_HELP_LICENSE, ACTION_LICENSE};
  Entries[Count++] = {STR_OTHER_LICENSES, STR_HELP_LICENSE, ACTION_OTHER_LICENSES};
  return Count;
}

UINTN Larger(UINTN A, UINTN B) { return A > B ? A : B; }

// Where a box of Size cells starts when centred on Screen cells; a screen
// too small for it gets the box at its edge.
UINTN Centre(UINTN Screen, UINTN Size) { return Screen > Size ? (Screen - Size) / 2 : 0; }

VOID SetAttribute(UINTN Attribute) { gST->ConOut->SetAttribute(gST->ConOut, Attribute); }
INT32 CurrentAttribute(VOID) { return gST->ConOut->Mode->Attribute; }

// A string of Length copies of Character, or NULL without memory.
CHAR16 *RunOf(CHAR16 Character, UINTN Length) {
  CHAR16 *Run = static_cast<CHAR16 *>(AllocateZeroPool((Length + 1) * sizeof(CHAR16)));
  if (Run != nullptr) {
    for (UINTN Index = 0; Index < Length; Index++) {
      Run[Index] = Character;
    }
  }
  return Run;
}

VOID DrawMenuString(UINTN Column, UINTN Row, UINT16 Id) {
  CHAR16 *Text = GetMenuString(Id);
  DrawStringAt(Column, Row, Text);
  FreePool(Text);
}

VOID DrawMenuStringCentred(const BOOT_MENU_SCREEN *Screen, UINTN Row, UINT16 Id) {
  UINTN Width = GetMenuStringWidth(Id);
  DrawMenuString(Screen->Column + Centre(Screen->Width, Width), Row, Id);
}

VOID DrawEntry(const BOOT_MENU_SCREEN *Screen, UINTN Index) {
  DrawMenuString(Screen->Column + 1, Screen->Row + 3 + Index, Screen->ItemIds[Index]);
}

VOID DrawFooterLines(const BOOT_MENU_SCREEN *Screen) {
  UINTN FirstRow = Screen->Row + Screen->ItemCount + 14;
  for (UINTN Line = 0; Line < BOOT_MENU_FOOTER_LINES; Line++) {
    DrawMenuStringCentred(Screen, FirstRow + Line, Screen->FooterIds[Line]);
  }
}

// One frame row: Left, Fill across the inside, Right.
VOID DrawFrameRow(const BOOT_MENU_SCREEN *Screen, UINTN Row, CHAR16 Left, const CHAR16 *Fill, CHAR16 Right) {
  DrawCharAt(Screen->Column, Row, Left);
  if (Fill != nullptr) {
    DrawStringAt(Screen->Column + 1, Row, Fill);
  }
  DrawCharAt(Screen->Column + Screen->Width - 1, Row, Right);
}

VOID DrawFrame(const BOOT_MENU_SCREEN *Screen) {
  UINTN Inner = Screen->Width - 2;
  CHAR16 *Line = RunOf(BOXDRAW_HORIZONTAL, Inner);
  CHAR16 *Blank = RunOf(u' ', Inner);
  UINTN Y = Screen->Row;
  UINTN N = Screen->ItemCount;

  DrawFrameRow(Screen, Y, BOXDRAW_DOWN_RIGHT, Line, BOXDRAW_DOWN_LEFT);
  DrawFrameRow(Screen, Y + 1, BOXDRAW_VERTICAL, Blank, BOXDRAW_VERTICAL);
  DrawFrameRow(Screen, Y + 2, BOXDRAW_VERTICAL_RIGHT, Line, BOXDRAW_VERTICAL_LEFT);
  for (UINTN Row = Y + 3; Row < Y + 3 + N + kEmptyRowsBelowEntries; Row++) {
    DrawFrameRow(Screen, Row, BOXDRAW_VERTICAL, Blank, BOXDRAW_VERTICAL);
  }
  DrawFrameRow(Screen, Y + N + 13, BOXDRAW_VERTICAL_RIGHT, Line, BOXDRAW_VERTICAL_LEFT);
  for (UINTN Row = Y + N + 14; Row < Y + N + 14 + BOOT_MENU_FOOTER_LINES; Row++) {
    DrawFrameRow(Screen, Row, BOXDRAW_VERTICAL, Blank, BOXDRAW_VERTICAL);
  }
  DrawFrameRow(Screen, Y + N + 17, BOXDRAW_UP_RIGHT, Line, BOXDRAW_UP_LEFT);

  FreePool(Blank);
  FreePool(Line);
}

}  // namespace

EFI_STATUS InitializeBootMenuScreen(BOOT_MENU_SCREEN *Screen) {
  MENU_ENTRY Entries[kMaxEntries] = {};
  UINTN Count = BuildEntries(Entries);

  ZeroMem(Screen, sizeof(*Screen));
  Screen->ItemIds = static_cast<UINT16 *>(AllocateZeroPool(Count * sizeof(UINT16)));
  Screen->Actions = static_cast<UINT32 *>(AllocateZeroPool(Count * sizeof(UINT32)));
  Screen->HelpIds = static_cast<UINT16 *>(AllocateZeroPool(Count * sizeof(UINT16)));
  if (Screen->ItemIds == nullptr || Screen->Actions == nullptr || Screen->HelpIds == nullptr) {
    FreeBootMenuScreen(Screen);
    return EFI_OUT_OF_RESOURCES;
  }

  // 1. The table, the first entry highlighted.
  Screen->TitleId = STR_MENU_TITLE;
  Screen->ItemCount = Count;
  for (UINTN Index = 0; Index < Count; Index++) {
    Screen->ItemIds[Index] = Entries[Index].ItemId;
    Screen->Actions[Index] = Entries[Index].Action;
    Screen->HelpIds[Index] = Entries[Index].HelpId;
  }
  Screen->CurrentItem = 0;
  Screen->FooterIds[0] = STR_VERSION;
  Screen->FooterIds[1] = STR_KEY_HELP;
  Screen->FooterIds[2] = STR_HELP_RECOVERY;

  // 2. The widest text decides the box, the help lines of every entry included,
  // so that moving the highlight never needs a wider one.
  UINTN Widest = GetMenuStringWidth(Screen->TitleId);
  for (UINTN Index = 0; Index < Count; Index++) {
    Widest = Larger(Widest, GetMenuStringWidth(Screen->ItemIds[Index]));
    Widest = Larger(Widest, GetMenuStringWidth(Screen->HelpIds[Index]));
  }
  for (UINTN Line = 0; Line < BOOT_MENU_FOOTER_LINES; Line++) {
    Widest = Larger(Widest, GetMenuStringWidth(Screen->FooterIds[Line]));
  }

  // 3. An even width at least seven columns wider than any text.
  Screen->Width = (Widest % 2 == 1) ? Widest + 7 : Widest + 8;
  Screen->Height = Count + kFixedRows;

  // 4. The size of the text mode in force.
  UINTN Columns = 0;
  UINTN Rows = 0;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = gST->ConOut;
  if (!EFI_ERROR(ConOut->QueryMode(ConOut, static_cast<UINTN>(ConOut->Mode->Mode), &Columns, &Rows))) {
    CurrentScreenColumn = Columns;
    CurrentScreenRow = Rows;
  }
  DEBUG_LOG(u"DEBUG: InitializeBootMenuScreen(): CurrentScreenColumn[%d] CurrentScreenRow[%d] FreeSpaceRows[%d] "
            u"MaxPrintRows[%d] UnSelectableItmes[%d]\n",
            static_cast<UINT32>(CurrentScreenColumn), static_cast<UINT32>(CurrentScreenRow),
            static_cast<INT32>(kFreeSpaceRowsBase - Count), static_cast<UINT32>(kMaxPrintRows),
            static_cast<UINT32>(kUnselectableItems));

  // 5. Centred; the dialog follows the same screen size.
  Screen->Column = Centre(CurrentScreenColumn, Screen->Width);
  Screen->Row = Centre(CurrentScreenRow, Screen->Height);
  CreateDialogSmall();
  return EFI_SUCCESS;
}

VOID DrawBootMenuScreen(BOOT_MENU_SCREEN *Screen) {
  ClearScreen();
  INT32 Saved = CurrentAttribute();
  SetAttribute(ATTR_MENU);
  gST->ConOut->EnableCursor(gST->ConOut, FALSE);

  DrawFrame(Screen);

  SetAttribute(ATTR_MENU_HIGH);
  DrawMenuStringCentred(Screen, Screen->Row + 1, Screen->TitleId);

  SetAttribute(ATTR_MENU);
  for (UINTN Index = 0; Index < Screen->ItemCount; Index++) {
    DrawEntry(Screen, Index);
  }
  DrawFooterLines(Screen);

  SetAttribute(static_cast<UINTN>(Saved));
  SelectMenuItem(Screen->CurrentItem, Screen);
}

UINT16 SelectMenuItem(UINTN Index, BOOT_MENU_SCREEN *Screen) {
  if (Index >= Screen->ItemCount) {
    return Screen->FooterIds[2];
  }
  INT32 Saved = CurrentAttribute();
  SetAttribute(ATTR_MENU_HIGH);
  DrawEntry(Screen, Index);
  if (Index != Screen->CurrentItem) {
    SetAttribute(ATTR_MENU);
    DrawEntry(Screen, Screen->CurrentItem);
  }
  SetAttribute(static_cast<UINTN>(Saved));
  Screen->CurrentItem = Index;
  Screen->FooterIds[2] = Screen->HelpIds[Index];
  return Screen->FooterIds[2];
}

VOID DrawMenuFooter(BOOT_MENU_SCREEN *Screen) {
  INT32 Saved = CurrentAttribute();
  SetAttribute(ATTR_MENU);
  // One column short of the inside, as the footer has always been blanked.
  CHAR16 *Blank = RunOf(u' ', Screen->Width - 3);
  UINTN FirstRow = Screen->Row + Screen->ItemCount + 14;
  if (Blank != nullptr) {
    for (UINTN Line = 0; Line < BOOT_MENU_FOOTER_LINES; Line++) {
      DrawStringAt(Screen->Column + 1, FirstRow + Line, Blank);
    }
    FreePool(Blank);
  }
  DrawFooterLines(Screen);
  SetAttribute(static_cast<UINTN>(Saved));
}

VOID FreeBootMenuScreen(BOOT_MENU_SCREEN *Screen) {
  FreePool(Screen->HelpIds);
  FreePool(Screen->Actions);
  FreePool(Screen->ItemIds);
  Screen->HelpIds = nullptr;
  Screen->Actions = nullptr;
  Screen->ItemIds = nullptr;
  Screen->ItemCount = 0;
}

UINT32 ShowBootMenu(VOID) {
  BOOT_MENU_SCREEN Screen;
  if (EFI_ERROR(InitializeBootMenuScreen(&Screen))) {
    // Without its tables there is no menu to offer. This is not the user's F6: the caller ends
    // the run with the failure.
    DEBUG_LOG(u"DEBUG: ShowBootMenu(): ERROR: no memory for the menu\n");
    return ACTION_NO_MENU;
  }
  DrawBootMenuScreen(&Screen);

  UINT32 Action = ACTION_EXIT;
  UINTN Count = Screen.ItemCount;
  for (;;) {
    UINTN Index = 0;
    gBS->WaitForEvent(1, &gST->ConIn->WaitForKey, &Index);
    EFI_INPUT_KEY Key = {};
    if (EFI_ERROR(gST->ConIn->ReadKeyStroke(gST->ConIn, &Key))) {
      continue;
    }
    if (Key.UnicodeChar == CHAR_CARRIAGE_RETURN) {
      Action = Screen.Actions[Screen.CurrentItem];
      break;
    }
    if (Key.UnicodeChar != CHAR_NULL) {
      continue;
    }
    if (Key.ScanCode == SCAN_UP) {
      SelectMenuItem(Screen.CurrentItem == 0 ? Count - 1 : Screen.CurrentItem - 1, &Screen);
      DrawMenuFooter(&Screen);
    } else if (Key.ScanCode == SCAN_DOWN) {
      SelectMenuItem(Screen.CurrentItem == Count - 1 ? 0 : Screen.CurrentItem + 1, &Screen);
      DrawMenuFooter(&Screen);
    } else if (Key.ScanCode == SCAN_F6) {
      ClearScreen();
      Action = ACTION_EXIT;
      break;
    }
  }

  FreeBootMenuScreen(&Screen);
  return Action;
}
