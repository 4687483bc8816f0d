// Console modes, positioned drawing and the key waits every screen shares.
#include "ui/Console.h"

#include "app/DebugLog.h"
#include "app/Globals.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiLib.h"
#include "Protocol/GraphicsOutput.h"

UINTN CurrentScreenColumn = 80;
UINTN CurrentScreenRow = 25;

namespace {

// The menu, dialogs and downloads are laid out for this text and graphics mode.
constexpr UINTN kMenuTextMode = 5;
constexpr UINT32 kMenuGraphicsMode = 5;
// The license pages are laid out for this text mode.
constexpr UINTN kWideColumns = 170;
constexpr UINTN kWideRows = 40;
// Long enough for the key that ends a prompt to be let go of.
constexpr UINTN kKeyReleaseMicroseconds = 500000;

// Bit 5 distinguishes lower from upper case in ASCII letters.
constexpr CHAR16 kCaseBit = 0x20;

VOID WaitForKeyEvent(VOID) {
  UINTN Index = 0;
  gBS->WaitForEvent(1, &gST->ConIn->WaitForKey, &Index);
}

EFI_GRAPHICS_OUTPUT_PROTOCOL *LocateGraphicsOutput(VOID) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiGraphicsOutputProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Gop)))) {
    return nullptr;
  }
  return Gop;
}

// The firmware's graphics console lays its text out for the display mode it found at start-up
// and clears the screen at that resolution when SetMode asks for the text mode in force. Once the
// display runs in another mode (graphics mode 5 on a panel that starts in a different one) that
// clear is out of bounds and SetMode fails with EFI_INVALID_PARAMETER; menu passes ask for the
// same text mode 5 each time. So the display goes back to its start-up mode before each text mode
// switch; where mode 5 is the start-up mode this changes nothing.
VOID RestoreStartupGraphicsMode(VOID) {
  if (gStartupGraphicsMode < 0) {
    return;
  }
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = LocateGraphicsOutput();
  if (Gop == nullptr || Gop->Mode == nullptr || Gop->Mode->Mode == static_cast<UINT32>(gStartupGraphicsMode)) {
    return;
  }
  EFI_STATUS Status = Gop->SetMode(Gop, static_cast<UINT32>(gStartupGraphicsMode));
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: RestoreStartupGraphicsMode(): ERROR: SetMode %d Failed [%d]\n",
              static_cast<UINT32>(gStartupGraphicsMode), Status);
  }
}

EFI_STATUS SetTextMode(UINTN Mode) {
  RestoreStartupGraphicsMode();
  return gST->ConOut->SetMode(gST->ConOut, Mode);
}

}  // namespace

INT32 gStartupGraphicsMode = -1;

INT32 CurrentGraphicsMode(VOID) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = LocateGraphicsOutput();
  return Gop == nullptr || Gop->Mode == nullptr ? -1 : static_cast<INT32>(Gop->Mode->Mode);
}

EFI_STATUS SetRowColMode5(VOID) {
  EFI_STATUS Status = SetTextMode(kMenuTextMode);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: SetRowColMode5(): ERROR: SetMode 5 Failed [%d]\n", Status);
    return Status;
  }

  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = nullptr;
  Status = gBS->LocateProtocol(&gEfiGraphicsOutputProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Gop));
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"ERROR: LocateProtocol for EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID failed: %d\n", Status);
    return Status;
  }

  Status = Gop->SetMode(Gop, kMenuGraphicsMode);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"ERROR: EFI_GRAPHICS_OUTPUT_PROTOCOL SetMode 5 failed: %d\n", Status);
    return Status;
  }
  return EFI_SUCCESS;
}

VOID SetRowColMode(VOID) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = gST->ConOut;
  UINTN Columns = 0;
  UINTN Rows = 0;
  BOOLEAN Found = FALSE;
  UINTN Mode = 0;
  for (; Mode < static_cast<UINTN>(ConOut->Mode->MaxMode); Mode++) {
    EFI_STATUS Status = ConOut->QueryMode(ConOut, Mode, &Columns, &Rows);
    if (EFI_ERROR(Status)) {
      DEBUG_LOG(u"DEBUG: QueryMode Failed: Mode: %d, Row: %d, Col: %d\n", static_cast<UINT32>(Mode),
                static_cast<UINT32>(Rows), static_cast<UINT32>(Columns));
      continue;
    }
    if (Columns == kWideColumns && Rows == kWideRows) {
      Found = TRUE;
      break;
    }
  }
  if (!Found) {
    return;
  }
  EFI_STATUS Status = SetTextMode(Mode);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: SetRowColMode(): ERROR: SetMode Failed [%d]\n", Status);
  }
}

// Whatever runs next (a started image, the reset) gets the screen as the firmware set it up.
VOID RestoreStartupTextMode(VOID) { SetTextMode(static_cast<UINTN>(gStartupTextMode)); }

VOID GetGraphicsMode(VOID) {
  DEBUG_LOG(u"DEBUG: GetGraphicsMode()");

  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiGraphicsOutputProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Gop));
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"ERROR: GetGraphicsMode(): LocateProtocol failed: %d\n", Status);
    return;
  }

  DEBUG_LOG(u"DEBUG: Current Graphics Mode: %d\n", Gop->Mode->Mode);
  for (UINT32 Mode = 0; Mode < Gop->Mode->MaxMode; Mode++) {
    UINTN SizeOfInfo = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = nullptr;
    if (EFI_ERROR(Gop->QueryMode(Gop, Mode, &SizeOfInfo, &Info))) {
      continue;
    }
    if (Info != nullptr) {
      DEBUG_LOG(u"DEBUG: Mode[%d] HorizontalResolution[%d] VerticalResolution[%d]\n", Mode,
                Info->HorizontalResolution, Info->VerticalResolution);
      FreePool(Info);
    }
  }
}

VOID ReportConsoleModes(VOID) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = gST->ConOut;
  DEBUG_LOG(u"DEBUG: Current Console Mode: %d\n", ConOut->Mode->Mode);
  for (UINTN Mode = 0; Mode < static_cast<UINTN>(ConOut->Mode->MaxMode); Mode++) {
    UINTN Columns = 0;
    UINTN Rows = 0;
    if (EFI_ERROR(ConOut->QueryMode(ConOut, Mode, &Columns, &Rows))) {
      DEBUG_LOG(u"DEBUG: QueryMode Failed: Mode: %d, Row: %d, Col: %d\n", static_cast<UINT32>(Mode),
                static_cast<UINT32>(Rows), static_cast<UINT32>(Columns));
    } else {
      DEBUG_LOG(u"DEBUG: QueryMode Success: Mode: %d, Row: %d, Col: %d\n", static_cast<UINT32>(Mode),
                static_cast<UINT32>(Rows), static_cast<UINT32>(Columns));
    }
  }
  GetGraphicsMode();
}

VOID DrawCharAt(UINTN Column, UINTN Row, CHAR16 Character) {
  gST->ConOut->SetCursorPosition(gST->ConOut, Column, Row);
  Print(u"%c", Character);
}

VOID DrawStringAt(UINTN Column, UINTN Row, const CHAR16 *String) {
  gST->ConOut->SetCursorPosition(gST->ConOut, Column, Row);
  Print(u"%s", String);
}

VOID ClearScreen(VOID) { gST->ConOut->ClearScreen(gST->ConOut); }

VOID WaitAnyKey(VOID) {
  // The key itself is never read: the reset drops it together with anything
  // typed during the pause.
  WaitForKeyEvent();
  gBS->Stall(kKeyReleaseMicroseconds);
  gST->ConIn->Reset(gST->ConIn, FALSE);
}

BOOLEAN PressYesKey(VOID) {
  WaitForKeyEvent();
  EFI_INPUT_KEY Key = {};
  if (EFI_ERROR(gST->ConIn->ReadKeyStroke(gST->ConIn, &Key))) {
    return FALSE;
  }
  return static_cast<CHAR16>(Key.UnicodeChar & ~kCaseBit) == u'Y';
}

BOOLEAN PressRetryOrEscapeKey(VOID) {
  for (;;) {
    WaitForKeyEvent();
    EFI_INPUT_KEY Key = {};
    if (EFI_ERROR(gST->ConIn->ReadKeyStroke(gST->ConIn, &Key))) {
      continue;
    }
    if (static_cast<CHAR16>(Key.UnicodeChar & ~kCaseBit) == u'R') {
      return TRUE;
    }
    if (Key.ScanCode == SCAN_ESC) {
      return FALSE;
    }
  }
}
