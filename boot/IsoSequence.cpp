// Download the recovery ISO and its signature, verify, boot it from a RAM disk, clean up.
#include "boot/IsoSequence.h"

#include "Library/ScopeGuard.h"
#include "ProductConfig.h"
#include "RemoteFiles.h"
#include "app/DebugLog.h"
#include "app/PlatformId.h"
#include "boot/NetworkBringUp.h"
#include "boot/RamDisk.h"
#include "boot/ReleaseManifest.h"
#include "boot/SignedFetch.h"
#include "net/Dhcp.h"
#include "net/DownloadRecords.h"
#include "ui/Dialog.h"

namespace {

constexpr const CHAR16 *kCaller = u"RunISOBootSequence2";

BOOLEAN WiredOrDeployWireless(const IFCONFIG_INTERFACE2 *Interface) {
  return Interface->IsWireless == 0 || OvxDeployWiFiMachineMode;
}

// Both bring-ups log alike (wireless interfaces too are "ethernet" there); they differ in what
// they tell the user when no interface came up.
constexpr BRING_UP_LOG kBringUpLog = {
    .Caller = kCaller,
    .NotQualified = u"Not an ethernet",
    .Qualified = u"ethernet network device",
    .SuccessShowsHandle = TRUE,
};

constexpr NETWORK_BRING_UP IsoBringUp(const BRING_UP_TEXTS &Texts) {
  return {.Qualifies = WiredOrDeployWireless, .RetryAllowsWired = FALSE, .Log = kBringUpLog, .Texts = Texts};
}

constexpr NETWORK_BRING_UP kBringUpWireless = IsoBringUp({
    .NoneQualifiedRow2 = u"Network device not found",
    .FailedRow1 = u"Failed to initialize network device.",
    .FailedRow2 = u"Please check your network connection and setting.",
});
constexpr NETWORK_BRING_UP kBringUpWired = IsoBringUp({
    .NoneQualifiedRow2 = u"Wired network device not found",
    .FailedRow1 = u"Orvane Ravuvar Restore will use a wired network.",
    .FailedRow2 = u"Please check your network connection and setting.\n",
});

// How the recovery's signed fetch logs, shows and retries: the signature first, then the image
// with its automatic retries; a failed network sends the sequence back to bring-up.
constexpr SIGNED_FETCH_POLICY kFetch = {
    .Caller = kCaller,
    .StatusRow = 2,
    .Order = SIGNED_FETCH_ORDER::SignatureFirst,
    .Log = {.Start = u"\rISO Boot start ->\n", .Announce = u"Download %s and copy to created Ramdisk\n"},
    .Signature = {.Progress = u"In Progress.", .LogsFailure = TRUE},
    .File =
        {
            .Progress = u"In Progress..",
            .AutomaticRetries = 5,
            .Resumes = TRUE,
            .LogsFailure = TRUE,
            .LogsFailureTime = TRUE,
            .RetryRedrawsFrame = TRUE,
            .RetryReconnects = TRUE,
        },
    .DumpsSignature = TRUE,
    .Verify = {.Banner = u"Move on to the next step....", .Failed = u"DEBUG: %s(): ERROR: Verification Failed\n"},
};

}  // namespace

// Bring-up, the signed fetch, the RAM disk, the boot.
EFI_STATUS RunISOBootSequence2(const CHAR16 *SignatureFileName, const CHAR16 *IsoFileName, UINT32 *ErrorCode,
                               UINT32 *HttpStatus) {
  SIGNED_FETCH Fetch = {};
  Fetch.Url = kRecoveryImageFolderUrl;
  Fetch.Host = kRecoveryImageHost;
  Fetch.FileName = IsoFileName;
  Fetch.Kind = DOWNLOAD_KIND_ISO_IMAGE;
  Fetch.SignatureName = SignatureFileName;
  Fetch.ErrorCode = ErrorCode;
  Fetch.HttpStatus = HttpStatus;
  // Every way out: the disk goes before the buffer that backs it.
  auto CleanUp = ScopeExit([&] {
    DropReleaseManifest(&Fetch.Release);
    RemoveRamDisk();
    if (Fetch.Signature != nullptr) {
      ReleaseDownloadFileData(Fetch.Signature);
    }
    if (Fetch.File != nullptr) {
      ReleaseDownloadFileData(Fetch.File);
    }
  });

  DialogShowText(1, u"In Progress.");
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
      Status = BringUpNetwork(BringUp, ErrorCode, &Configured);
      if (!Configured) {
        return Status;
      }
    }
    SIGNED_FETCH_RESULT Result = DownloadSignedFile(&kFetch, &Fetch, &Status);
    if (Result == SIGNED_FETCH_RESULT::Fetched) {
      break;
    }
    if (Result == SIGNED_FETCH_RESULT::Abandoned) {
      return Status;
    }
    NeedNetwork = TRUE;
  }
  Status = VerifySignedFile(&kFetch, &Fetch);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  Status = CreateRamDisk(Fetch.File);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return BootIsoImage();
}
