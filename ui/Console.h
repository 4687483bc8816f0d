// Console modes, positioned drawing and the key waits every screen shares.
#pragma once

#include "Uefi.h"

extern UINTN CurrentScreenColumn;  // 80 until the menu measures the screen
extern UINTN CurrentScreenRow;     // 25 until the menu measures the screen
// The display's mode at start-up, which the firmware's console lays its text out for; -1 without
// a display. Every text mode switch puts the display back in it first.
extern INT32 gStartupGraphicsMode;

#define ATTR_MENU 0x71       // EFI_BLUE on EFI_BACKGROUND_LIGHTGRAY
#define ATTR_MENU_HIGH 0x7F  // EFI_WHITE on EFI_BACKGROUND_LIGHTGRAY
#define ATTR_DIALOG 0x17     // EFI_LIGHTGRAY on EFI_BACKGROUND_BLUE

INT32 CurrentGraphicsMode(VOID);  // the display's mode now, -1 without a display
EFI_STATUS SetRowColMode5(VOID);
VOID SetRowColMode(VOID);
VOID RestoreStartupTextMode(VOID);
VOID GetGraphicsMode(VOID);
VOID ReportConsoleModes(VOID);  // the per-pass mode report, then GetGraphicsMode
VOID DrawCharAt(UINTN Column, UINTN Row, CHAR16 Character);
VOID DrawStringAt(UINTN Column, UINTN Row, const CHAR16 *String);
VOID ClearScreen(VOID);
VOID WaitAnyKey(VOID);
BOOLEAN PressYesKey(VOID);
BOOLEAN PressRetryOrEscapeKey(VOID);
