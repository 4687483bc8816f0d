// The dialog's drawing of a download's progress and of the DHCP countdown.
#include "boot/ProgressDialog.h"

#include "ProductConfig.h"
#include "Library/DebugLogLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiLib.h"
#include "ui/Dialog.h"

namespace {

constexpr UINTN kBarCells = 50;
constexpr CHAR16 kLightShade = 0x2591;
constexpr CHAR16 kFullBlock = 0x2588;

struct BarText {
  CHAR16 Cells[kBarCells + 1];
};

// The heartbeat shown while the first response is awaited: one full cell, the rest blank.
constexpr BarText MakeHeartbeatBar() {
  BarText Bar = {};
  Bar.Cells[0] = kFullBlock;
  for (UINTN Index = 1; Index < kBarCells; Index++) {
    Bar.Cells[Index] = u' ';
  }
  Bar.Cells[kBarCells] = 0;
  return Bar;
}
constexpr BarText kHeartbeatBar = MakeHeartbeatBar();

// The bar of the progress line: 50 cells and a terminator, only while a download runs.
CHAR16 *gBar = nullptr;

VOID ShowBar(UINTN Percent) {
  CHAR16 Line[DIALOG_LINE_LENGTH] = {};
  FormatDialogLine(Line, u"%s %2d%%", gBar, static_cast<UINT32>(Percent));
  DrawDialogSmallThreeRows(Line, 2);
}

VOID DownloadStarted(VOID *, const EFI_TIME *Start) {
  CHAR16 Line[DIALOG_LINE_LENGTH] = {};
  FormatDialogLine(Line, u"Download Started at %t. Press F6 to cancel.", Start);
  DrawDialogSmallThreeRows(Line, 1);
  if (gDebugLogging) {
    FormatDialogLine(Line, u"%ls\n", u"" CLOUD_HOST);
    DrawDialogSmallThreeRows(Line, 3);
  }
}

VOID BarStarted(VOID *) {
  if (gBar == nullptr) {
    gBar = static_cast<CHAR16 *>(AllocateZeroPool((kBarCells + 1) * sizeof(CHAR16)));
    if (gBar == nullptr) {
      DEBUG_LOG(u"DEBUG: ProgressBarInit(): AllocateZeroPool failed\n");
    }
  }
  if (gBar != nullptr) {
    for (UINTN Index = 0; Index < kBarCells; Index++) {
      gBar[Index] = kLightShade;
    }
    gBar[kBarCells] = 0;
  }
  ShowBar(0);
}

// Fills the cells 0 .. Percent / 2 (at most all 50) with FULL BLOCK; the bar never shrinks.
VOID BarAdvanced(VOID *, UINTN Percent) {
  if (gBar != nullptr) {
    UINTN LastCell = Percent / 2;
    if (LastCell >= kBarCells) {
      LastCell = kBarCells - 1;
    }
    for (UINTN Index = 0; Index <= LastCell; Index++) {
      gBar[Index] = kFullBlock;
    }
  }
  ShowBar(Percent);
}

VOID StillWaiting(VOID *) { Print(u"\r%s %2d%%", kHeartbeatBar.Cells, 0); }

VOID DownloadCompleted(VOID *, const EFI_TIME *End) {
  CHAR16 Line[DIALOG_LINE_LENGTH] = {};
  FormatDialogLine(Line, u"Download Completed at %t", End);
  DrawDialogSmallThreeRows(Line, 2);
}

VOID DownloadEnded(VOID *) {
  if (gBar != nullptr) {
    FreePool(gBar);
    gBar = nullptr;
  }
}

VOID AwaitingAddress(VOID *, const CHAR16 *Kind, const CHAR16 *Name, INT32 Remaining) {
  CHAR16 Line[DIALOG_LINE_LENGTH] = {};
  FormatDialogLine(Line, u"%ls [%ls]: Obtaining IP address. Waiting for %d sec.", Kind, Name, Remaining);
  DrawDialogSmallThreeRows(Line, 2);
}

}  // namespace

const NETWORK_PROGRESS gDialogProgress = {
    nullptr, DownloadStarted, BarStarted, BarAdvanced, StillWaiting, DownloadCompleted, DownloadEnded, AwaitingAddress,
};
