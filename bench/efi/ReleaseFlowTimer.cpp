// Test-only EFI program: the VDI and recovery actions end to end, with the release manifest off
// and on, timed on the guest's generic timer (bench/qemu_manifest.py).
//
// It links the product's objects and runs RunEFISequence2 for the VDI launcher and
// RunISOBootSequence2 for the wired recovery image as the menu does: first with no interface
// configured, as the first action of a run, so that it brings the network up, and again at once
// with the interface still configured, as a later action; each fetches (with the setting on: the folder's
// manifest first) the files, verifies them and gets as far as starting the application or the
// image's boot loader. That start is where the clock stops: StartImage is taken over for the run,
// notes the time and unloads the image instead of running it (the demo tools only wait for a key).
// Rounds alternate off and on, so that a slower stretch of the host meets both alike.
//
// Load options (QEMU -append): rounds=N (default 3). Output, one line per run:
//   release-flow: flow=vdi|recovery|vdi-network-up|recovery-network-up manifest=off|on round=N
//                 status=0x.. ms=MILLISECONDS
#include "Library/BaseLib.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiLib.h"
#include "ProductConfig.h"
#include "RemoteFiles.h"
#include "TestProgram.h"
#include "Uefi.h"
#include "app/DebugLog.h"
#include "app/Globals.h"
#include "boot/EfiSequence.h"
#include "boot/IsoSequence.h"
#include "boot/ReleaseManifest.h"
#include "net/Dhcp.h"
#include "net/DownloadRecords.h"
#include "net/NetworkInterface.h"
#include "ui/Dialog.h"

namespace {

EFI_IMAGE_START mStartImage = nullptr;
UINT64 mStartedAt = 0;

EFI_STATUS EFIAPI NoteStart(EFI_HANDLE Image, UINTN *ExitDataSize, CHAR16 **ExitData) {
  mStartedAt = testprogram::Counter();
  gBS->UnloadImage(Image);
  return EFI_SUCCESS;
}

UINT32 Rounds() {
  const CHAR16 *Value = nullptr;
  UINTN Length = 0;
  UINTN N = 0;
  if (testprogram::FindOption(u"rounds=", FALSE, &Value, &Length) &&
      !EFI_ERROR(StrDecimalToUintnS(Value, nullptr, &N)) && N >= 1 && N <= 50) {
    return static_cast<UINT32>(N);
  }
  return 3;
}

VOID Forget(const CHAR16 *Caller, const CHAR16 *Name) {
  DOWNLOAD_FILE_DATA *Record = FindDownloadFileData(Caller, Name);
  if (Record != nullptr) {
    ReleaseDownloadFileData(Record);
  }
}

// One action to the start of what it downloaded; from no configured interface when Cold.
EFI_STATUS RunFlow(BOOLEAN Recovery, BOOLEAN Cold, UINT64 *Ticks) {
  if (Cold) {
    gNicConfigured = 0;
    PrivateIfConfigResetAll();
  }
  UINT32 ErrorCode = 10;
  UINT32 HttpStatus = 0;
  mStartedAt = 0;
  const UINT64 Start = testprogram::Counter();
  EFI_STATUS Status =
      Recovery ? RunISOBootSequence2(kRemoteRecoveryWired.SignatureName, kRemoteRecoveryWired.FileName, &ErrorCode,
                                     &HttpStatus)
               : RunEFISequence2(kRemoteVdiLauncher.FolderUrl, kRemoteVdiLauncher.FileName, kRemoteVdiLauncher.Host,
                                 u"-m", &ErrorCode, &HttpStatus);
  // The VDI launcher stays in memory after a run: the next round downloads it again.
  Forget(u"RunEFISequence2", kRemoteVdiLauncher.FileName);
  Forget(u"RunEFISequence2", kRemoteVdiLauncher.SignatureName);
  if (mStartedAt == 0) {
    return EFI_ERROR(Status) ? Status : EFI_NOT_STARTED;
  }
  *Ticks = mStartedAt - Start;
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI ReleaseFlowTimerMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  testprogram::TakeFirmware(ImageHandle, SystemTable);
  testprogram::ConnectAllControllers(2);
  gDebugLogging = FALSE;
  mStartImage = gBS->StartImage;
  gBS->StartImage = NoteStart;
  if (EFI_ERROR(CreateDownloadList())) {
    Print(u"release-flow: no download list\r\n");
    return EFI_OUT_OF_RESOURCES;
  }
  CreateDialogSmall();
  DrawDialogSmallFrame();
  const UINT64 Frequency = testprogram::CounterFrequency();
  const UINT32 Count = Rounds();
  for (UINT32 Round = 1; Round <= Count; Round++) {
    for (UINT32 Flow = 0; Flow < 2; Flow++) {
      const BOOLEAN Recovery = Flow == 1;
      for (UINT32 Side = 0; Side < 2; Side++) {
        const BOOLEAN Manifest = Side == 1;
        gRequireReleaseManifest = Manifest;
        for (UINT32 Network = 0; Network < 2; Network++) {
          const BOOLEAN Cold = Network == 0;
          UINT64 Ticks = 0;
          EFI_STATUS Status = RunFlow(Recovery, Cold, &Ticks);
          Print(u"\r\nrelease-flow: flow=%s%s manifest=%s round=%u status=0x%lx ms=%lu\r\n",
                Recovery ? u"recovery" : u"vdi", Cold ? u"" : u"-network-up", Manifest ? u"on" : u"off", Round,
                (UINT64)Status, Frequency == 0 ? 0 : Ticks * 1000 / Frequency);
        }
      }
    }
  }
  gBS->StartImage = mStartImage;
  Print(u"\r\nrelease-flow: done\r\n");
  gRT->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
