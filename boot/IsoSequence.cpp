// Download the recovery ISO and its signature, verify, boot it from a RAM disk, clean up.
#include "boot/IsoSequence.h"

#include "Library/BaseMemoryLib.h"
#include "Library/ScopeGuard.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiRuntimeServicesTableLib.h"
#include "ProductConfig.h"
#include "RemoteFiles.h"
#include "app/DebugLog.h"
#include "app/PlatformId.h"
#include "boot/DialogLines.h"
#include "boot/NetworkBringUp.h"
#include "boot/RamDisk.h"
#include "boot/SignatureCheck.h"
#include "net/Dhcp.h"
#include "net/DownloadRecords.h"
#include "net/FileDownloader.h"
#include "net/HttpStatusStrings.h"
#include "net/NetworkInterface.h"
#include "ui/Console.h"
#include "ui/Dialog.h"

namespace {

constexpr const CHAR16 *kCaller = u"RunISOBootSequence2";
constexpr const CHAR16 *kImageUrl = kRecoveryImageFolderUrl;
constexpr UINT32 kAutomaticRetries = 5;
constexpr UINTN kRetryWaitUs = 2000000;

// The downloader's error categories this sequence acts on.
constexpr UINT32 kErrorNetworkUnusable = 5;
constexpr UINT32 kErrorRangeRefused = 7;
constexpr UINT32 kErrorTimedOut = 8;
constexpr UINT32 kErrorCancelled = 9;

BOOLEAN WiredOrDeployWireless(const IFCONFIG_INTERFACE2 *Interface) {
  return Interface->IsWireless == 0 || OvxDeployWiFiMachineMode;
}

#define ISO_BRING_UP_LOGS                                                           \
  WiredOrDeployWireless, u"DEBUG: RunISOBootSequence2(): Not an ethernet [%ls], skipping\n", \
      u"DEBUG: RunISOBootSequence2(): Found ethernet network device [%ls]\n",      \
      u"DEBUG: RunISOBootSequence2(): [%ls] SUCCESS Initialize. Handle[%x]\n", TRUE, \
      u"DEBUG: RunISOBootSequence2(): ERROR: [%ls] DHCP timout [%d]\n",            \
      u"DEBUG: RunISOBootSequence2(): ERROR: [%ls] Media check no connection [%d]\n", \
      u"DEBUG: RunISOBootSequence2(): ERROR: [%ls] DHCP error [%d]\n"

constexpr NETWORK_BRING_UP kBringUpWireless = {
    ISO_BRING_UP_LOGS,
    u"Network device not found",
    u"Failed to initialize network device.",
    u"Please check your network connection and setting.",
    FALSE,
};
constexpr NETWORK_BRING_UP kBringUpWired = {
    ISO_BRING_UP_LOGS,
    u"Wired network device not found",
    u"Orvane Ravuvar Restore will use a wired network.",
    u"Please check your network connection and setting.\n",
    FALSE,
};
#undef ISO_BRING_UP_LOGS

enum class Series { Downloaded, Abandoned, BackToNetwork };

// One series of image download attempts: the first try and up to five automatic retries,
// then the failure dialog. R there either starts a new series or sends the sequence back
// to the network.
Series DownloadImage(DOWNLOAD_FILE_DATA *IsoImageFile, const CHAR16 *IsoFileName, CHAR16 *Line, UINT32 *ErrorCode,
                     UINT32 *HttpStatus, EFI_STATUS *Status) {
  UINT32 Retries = kAutomaticRetries;
  BOOLEAN Resume = IsoImageFile->Downloaded != 0;
  for (;;) {
    ShowDialogLine(Line, u"In Progress..", 1);
    *Status = FileDownloader(IsoImageFile, Resume, ErrorCode, HttpStatus);
    if (!EFI_ERROR(*Status)) {
      return Series::Downloaded;
    }
    DEBUG_LOG(u"DEBUG: RunISOBootSequence2(): ERROR: HTTP Download Failed for %s\n", IsoFileName);
    EFI_TIME Now;
    if (gDebugLogging && !EFI_ERROR(gRT->GetTime(&Now, nullptr))) {
      DebugLogPrint(u"DEBUG: Download Failed at %t\n", &Now);
    }

    BOOLEAN Retry = FALSE;
    if (*ErrorCode == kErrorRangeRefused) {
      if (Retries != 0) {
        DEBUG_LOG(u"DEBUG: RunISOBootSequence2(): NETWORK_HTTP_RANGE_ERROR auto-retry %d remaining\n", Retries);
        Retries--;
        Resume = FALSE;
        continue;  // the server wants the whole file: at once, from byte 0
      }
    } else if (*ErrorCode != kErrorCancelled && Retries != 0) {
      DEBUG_LOG(u"DEBUG: RunISOBootSequence2(): EFI_ERROR auto-retry %d remaining\n", Retries);
      Retries--;
      Resume = IsoImageFile->Downloaded != 0;
      gBS->Stall(kRetryWaitUs);
      Retry = TRUE;
    }
    if (Retry) {
      continue;
    }

    FormatDialogLine(Line, u"%ls", HttpStatusText(*HttpStatus));
    DrawDialogSmallThreeRows(Line, 1);
    ShowDownloadFailure(Line);
    if (!PressRetryOrEscapeKey()) {
      return Series::Abandoned;
    }
    DrawDialogSmallFrame();
    if (*ErrorCode == kErrorNetworkUnusable || *ErrorCode == kErrorTimedOut) {
      PrivateIfConfigResetAll();
      return Series::BackToNetwork;
    }
    Retries = kAutomaticRetries;
    Resume = IsoImageFile->Downloaded != 0;
  }
}

}  // namespace

EFI_STATUS RunISOBootSequence2(const CHAR16 *SignatureFileName, const CHAR16 *IsoFileName, UINT32 *ErrorCode,
                               UINT32 *HttpStatus) {
  CHAR16 Line[DIALOG_LINE_LENGTH];
  ZeroMem(Line, sizeof(Line));
  DOWNLOAD_FILE_DATA *SignatureFile = nullptr;
  DOWNLOAD_FILE_DATA *IsoImageFile = nullptr;
  // Every way out: the disk goes before the buffer that backs it.
  auto CleanUp = ScopeExit([&] {
    RemoveRamDisk();
    if (SignatureFile != nullptr) {
      ReleaseDownloadFileData(SignatureFile);
    }
    if (IsoImageFile != nullptr) {
      ReleaseDownloadFileData(IsoImageFile);
    }
  });

  ShowDialogLine(Line, u"In Progress.", 1);
  const NETWORK_BRING_UP *BringUp = OvxDeployWiFiMachineMode ? &kBringUpWireless : &kBringUpWired;
  EFI_STATUS Status = EFI_SUCCESS;
  BOOLEAN NeedNetwork = TRUE;
  if (gNicConfigured) {
    DEBUG_LOG(u"DEBUG: RunISOBootSequence2(): NIC has already been configured\n");
    NeedNetwork = FALSE;
  }

  for (;;) {
    if (NeedNetwork) {
      BOOLEAN Configured = FALSE;
      Status = BringUpNetwork(BringUp, Line, ErrorCode, &Configured);
      if (!Configured) {
        return Status;
      }
    }

    DEBUG_LOG(u"\rISO Boot start ->\n");
    SignatureFile = FindDownloadFileData(kCaller, SignatureFileName);
    if (SignatureFile == nullptr) {
      SignatureFile = CreateDownloadFileData(kCaller, SignatureFileName, kImageUrl, kRecoveryImageHost, DOWNLOAD_KIND_SIGNATURE);
      if (SignatureFile == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
    }
    while (SignatureFile->Completed != 1) {
      ShowDialogLine(Line, u"In Progress.", 1);
      Status = FileDownloader(SignatureFile, FALSE, ErrorCode, HttpStatus);
      if (!EFI_ERROR(Status)) {
        if (gDebugLogging) {
          DebugLogHexDump(u"DEBUG: RunISOBootSequence2(): SUCCESS. RSIG File Contents:\n", SignatureFile->FileBuffer,
                          SignatureFile->ContentLength);
        }
        break;
      }
      DEBUG_LOG(u"DEBUG: RunISOBootSequence2(): ERROR: HTTP Download Failed for %s\n", SignatureFileName);
      FormatDialogLine(Line, u"%ls", HttpStatusText(*HttpStatus));
      DrawDialogSmallThreeRows(Line, 2);
      ShowDownloadFailure(Line);
      if (!PressRetryOrEscapeKey()) {
        return Status;
      }
    }

    DEBUG_LOG(u"Download %s and copy to created Ramdisk\n", IsoFileName);
    IsoImageFile = FindDownloadFileData(kCaller, IsoFileName);
    if (IsoImageFile == nullptr) {
      IsoImageFile = CreateDownloadFileData(kCaller, IsoFileName, kImageUrl, kRecoveryImageHost, DOWNLOAD_KIND_ISO_IMAGE);
      if (IsoImageFile == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
    }
    if (IsoImageFile->Completed == 1) {
      break;
    }
    Series Outcome = DownloadImage(IsoImageFile, IsoFileName, Line, ErrorCode, HttpStatus, &Status);
    if (Outcome == Series::Downloaded) {
      break;
    }
    if (Outcome == Series::Abandoned) {
      return Status;
    }
    NeedNetwork = TRUE;
  }

  ShowDialogLine(Line, u"Move on to the next step....", 1);
  if (SignatureFile->FileBuffer == nullptr) {
    DEBUG_LOG(u"DEBUG: RunISOBootSequence2(): ERROR: SignatureFile not found\n");
    *ErrorCode = 0;
    return EFI_INVALID_PARAMETER;
  }
  Status = VerifySignature(IsoImageFile->FileBuffer, IsoImageFile->ContentLength, SignatureFile->FileBuffer,
                           SignatureFile->ContentLength);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: RunISOBootSequence2(): ERROR: Verification Failed\n");
    *ErrorCode = 0;
    return Status;
  }
  Status = CreateRamDisk(IsoImageFile);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return BootIsoImage();
}
