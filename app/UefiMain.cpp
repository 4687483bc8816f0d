// The application's spine: start-up in its fixed order, the menu passes and
// their dispatch, and termination, which always ends in a cold reset.
#include "app/UefiMain.h"

#include "ProductConfig.h"
#include "RemoteFiles.h"
#include "app/DebugLog.h"
#include "app/Globals.h"
#include "app/PlatformId.h"
#include "app/StartupProbes.h"
#include "boot/EfiSequence.h"
#include "boot/IsoSequence.h"
#include "net/Dhcp.h"
#include "net/DownloadRecords.h"
#include "ui/BootMenu.h"
#include "ui/Console.h"
#include "ui/Dialog.h"
#include "ErrorCodes.h"
#include "ui/LicenseViewer.h"
#include "ui/StringPackage.h"
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiLib.h"
#include "Library/UefiRuntimeServicesTableLib.h"

// Runs the application from start-up to reset. UefiMain records the console state, settles
// logging, identifies the machine and then loops: set the text mode, show the menu, hand the
// choice to Dispatch. One RUN_STATE travels through all passes, carrying the error code for the
// dialog and the status that Terminate reports. A second-series machine leaves the loop in its
// first pass through RunSeriesTool, before any menu is drawn. Terminate restores the start-up text
// mode, so that mode must be recorded before anything changes it.
BOOLEAN gWirelessSelected = FALSE;
INT32 gStartupTextMode = 0;
BOOLEAN gServiceEntryEnabled = FALSE;
VOID *gStringPackageHandle = nullptr;

namespace {

constexpr UINTN kErrorDialogStallMicroseconds = 1500000;
constexpr const CHAR16 *kVersion = u"1.7.007AD (Feb 4, 2024)";
constexpr const CHAR16 *kBannerRule = u"======================================================\n";

// What one menu pass and its action share for the whole run.
struct RUN_STATE {
  UINT32 ErrorCode;
  UINT32 HttpStatus;
  CHAR16 MessageLine[DIALOG_LINE_LENGTH];
  EFI_STATUS Status;
};

// A timeout of 0 switches the firmware's watchdog off; left armed, it could reset the machine
// while a menu or a download is still waiting.
VOID DisableWatchdog(VOID) { gBS->SetWatchdogTimer(0, 0, 0, nullptr); }

VOID LogBanner(VOID) {
  DEBUG_LOG(u"DEBUG: UefiMain(): Original Text Mode = %d\n", gStartupTextMode);
  DEBUG_LOG(kBannerRule);
  DEBUG_LOG(u"|        Orvane Ravuvar Services\n");
  DEBUG_LOG(u"|        DEBUG MODE, Version %s\n", kVersion);
  DEBUG_LOG(u"|        For Orvane approved purposes only\n");
  DEBUG_LOG(kBannerRule);
  DEBUG_LOG(u"\n");
}

// The text of ErrorCode on dialog row 3.
VOID ShowErrorText(RUN_STATE *Run) {
  CHAR16 *Text = static_cast<CHAR16 *>(AllocateZeroPool(ERROR_TEXT_LENGTH * sizeof(CHAR16)));
  if (Text != nullptr) {
    GetErrorText(Run->ErrorCode, Text);
    // At most DIALOG_LINE_LENGTH - 1 characters are copied, so a longer text is cut to fit the row
    // and still terminated.
    StrnCpyS(Run->MessageLine, DIALOG_LINE_LENGTH, Text, DIALOG_LINE_LENGTH - 1);
    FreePool(Text);
  }
  // Drawn even if the allocation failed; the row then shows what MessageLine held before, which is
  // empty until a first error.
  DrawDialogSmallThreeRows(Run->MessageLine, 3);
}

// After a failed action: the error for 1.5 s, keys typed meanwhile dropped,
// and the network to be configured again by the next action.
VOID ShowErrorDialog(RUN_STATE *Run) {
  ShowErrorText(Run);
  gBS->Stall(kErrorDialogStallMicroseconds);
  gST->ConIn->Reset(gST->ConIn, FALSE);
  gNicConfigured = FALSE;
}

VOID WaitForRestart(VOID) {
  // Only waits for a key; the reset itself is left to the Terminate call that follows in both
  // users of this method.
  ShowRestartPrompt();
  WaitAnyKey();
}

EFI_STATUS Terminate(EFI_STATUS Status) {
  if (gDialogSmall != nullptr) {
    FreePool(gDialogSmall);
    // Cleared after the free so that no later test of the pointer takes the released buffer for a
    // live dialog.
    gDialogSmall = nullptr;
  }
  Print(u"Application terminated [%d]\n", Status);
  RestoreStartupTextMode();
  // The firmware is told EFI_SUCCESS whatever Status says; the real status appears only in the
  // line printed above. ResetSystem does not come back, so the return below merely completes the
  // signature.
  gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  return Status;
}

// NextPass brings the menu up again; Terminate makes UefiMain reset the machine with the status
// left in Run.
enum class PassOutcome { NextPass, Terminate };

// What follows an application's run.
enum class After {
  NextPass,         // a failure shows the error dialog; then the menu comes back
  Restart,          // a failure shows its text; the restart prompt follows either way
  ClearAndRestart,  // the same, with the screen cleared before the prompt
};

// No menu entry: a second-series machine runs its tool instead of the menu.
constexpr UINT32 kSeriesToolAction = 0xFFFFFFFF;

// The EFI applications the product downloads and starts, and what follows each.
struct APPLICATION {
  UINT32 Action;             // the menu action that starts it
  const REMOTE_FILE *File;   // where it is downloaded from
  const CHAR16 *Argument;    // its load options; NULL leaves them as LoadImage set them
  After Then;
};

constexpr APPLICATION kApplications[] = {
    // Action          File                     Argument         Then
    {ACTION_VDI,        &kRemoteVdiLauncher,     u"-m",           After::NextPass},
    {ACTION_SERVICE,    &kRemoteFieldService,    u"--production", After::Restart},
    {ACTION_FIRMWARE,   &kRemoteFirmwareRefresh, nullptr,         After::NextPass},
    {kSeriesToolAction, &kRemoteSeriesTool,      nullptr,         After::ClearAndRestart},
};

const APPLICATION *FindApplication(UINT32 Action) {
  for (const APPLICATION &Application : kApplications) {
    if (Application.Action == Action) {
      return &Application;
    }
  }
  return nullptr;
}

PassOutcome RunApplication(const APPLICATION &Application, RUN_STATE *Run) {
  DrawDialogSmallFrame();
  const REMOTE_FILE &File = *Application.File;
  Run->Status = RunEFISequence2(File.FolderUrl, File.FileName, File.Host, Application.Argument, &Run->ErrorCode,
                                &Run->HttpStatus);
  if (Application.Then == After::NextPass) {
    if (EFI_ERROR(Run->Status)) {
      ShowErrorDialog(Run);
    }
    return PassOutcome::NextPass;
  }
  if (EFI_ERROR(Run->Status)) {
    ShowErrorText(Run);
  }
  if (Application.Then == After::ClearAndRestart) {
    ClearScreen();
  }
  WaitForRestart();
  return PassOutcome::Terminate;
}

// A second-series machine runs its own tool instead of the menu, then restarts. No menu ran to
// make the dialog: it is made here.
EFI_STATUS RunSeriesTool(RUN_STATE *Run) {
  CreateDialogSmall();
  RunApplication(*FindApplication(kSeriesToolAction), Run);
  return Terminate(Run->Status);
}

PassOutcome Dispatch(UINT32 Action, RUN_STATE *Run) {
  const APPLICATION *Application = FindApplication(Action);
  if (Application != nullptr) {
    return RunApplication(*Application, Run);
  }
  switch (Action) {
    case ACTION_RECOVERY:
      DrawDialogSmallFrame();
      if (OvxDeployWiFiMachineMode) {
        Run->Status = RunISOBootSequence2(kRemoteRecoveryWireless.SignatureName, kRemoteRecoveryWireless.FileName,
                                          &Run->ErrorCode, &Run->HttpStatus);
      } else {
        Run->Status = RunISOBootSequence2(kRemoteRecoveryWired.SignatureName, kRemoteRecoveryWired.FileName,
                                          &Run->ErrorCode, &Run->HttpStatus);
      }
      // Whatever the recovery returns, the run is back here only because
      // nothing booted: the user is told why.
      ShowErrorDialog(Run);
      return PassOutcome::NextPass;

    case ACTION_LICENSE:
      ShowLicensePages(LicenseAgreementPages, LicenseAgreementPageCount);
      return PassOutcome::NextPass;

    case ACTION_OTHER_LICENSES:
      ShowLicensePages(OtherLicensePages, OtherLicensePageCount);
      return PassOutcome::NextPass;

    case ACTION_EXIT:
      if (gDebugLogging) {
        Print(u"Exit App Selected\n");
      }
      Run->Status = EFI_SUCCESS;
      return PassOutcome::Terminate;

    default:
      DEBUG_LOG(u"boot-option nothing selected. Should not be here.\n");
      return PassOutcome::NextPass;
  }
}

}  // namespace

EFI_STATUS EFIAPI UefiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RUN_STATE Run = {};
  ZeroMem(Run.MessageLine, sizeof(Run.MessageLine));
  // Gives the error code a defined value before any sequence has reported one.
  Run.ErrorCode = ERROR_CODE_START;
  Run.Status = EFI_SUCCESS;
  DEBUG_LOG(u"DEBUG: UefiMain(): Start\n");

  gWirelessSelected = IsWirelessSelected();
  DisableWatchdog();
  // Taken before SetRowColMode5 changes the mode, and before the machine check, whose failure
  // already leads to Terminate and its restore.
  gStartupTextMode = gST->ConOut->Mode->Mode;
  gStartupGraphicsMode = CurrentGraphicsMode();
  // Comes ahead of the machine check so that the check's many log entries are skipped when there
  // is no log stick.
  Initialize();
  if (gDebugLogging) {
    Print(u"Validating Client Machine...\n");
  }

  // Has to precede the loop: the series and family flags it sets decide between tool and menu and
  // pick the recovery image.
  Run.Status = Smbios_CheckVendorAndBiosStrings();
  if (EFI_ERROR(Run.Status)) {
    Print(u"\nERROR: ClientCheck Failed [%d]\n", Run.Status);
    return Terminate(Run.Status);
  }

  gServiceEntryEnabled = QueryServiceEntryEnabled();

  if (EFI_ERROR(CreateDownloadList())) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (gDebugLogging) {
    LogBanner();
  }

  for (;;) {
    ReportConsoleModes();
    DEBUG_LOG(u"DEBUG: UefiMain(): bootmenu: Status [%d]\n", Run.Status);

    // Repeated on every pass, since the previous action may have left the console in another mode.
    EFI_STATUS ModeStatus = SetRowColMode5();
    if (EFI_ERROR(ModeStatus)) {
      DEBUG_LOG(u"DEBUG: UefiMain(): ERROR: SetRowColMode Failed\n");
      // Reports the mode failure itself rather than Run.Status, which still belongs to the last
      // action.
      return Terminate(ModeStatus);
    }

    // Tested after the mode is set, so the tool's dialog is drawn in the same text mode as the
    // menu would be.
    if (OvxZQMachineMode) {
      return RunSeriesTool(&Run);
    }

    // Switched off again on each pass, in case something run by the previous action armed the
    // timer.
    DisableWatchdog();
    gStringPackageHandle = RegisterStringPackage();
    UINT32 Action = ShowBootMenu();
    // The strings are registered only while the menu is on screen. Removing them before Action is
    // examined covers the no-menu exit as well, and repeated passes do not pile up packages.
    RemoveStringPackage(gStringPackageHandle);
    if (Action == ACTION_NO_MENU) {
      return Terminate(EFI_OUT_OF_RESOURCES);
    }
    DEBUG_LOG(u"DEBUG: UefiMain(): User selected bootoption = [%d]\n", Action);

    if (Dispatch(Action, &Run) == PassOutcome::Terminate) {
      return Terminate(Run.Status);
    }
  }
}
