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
#include "boot/ProgressDialog.h"
#include "boot/RamDisk.h"
#include "boot/ReleaseManifest.h"
#include "boot/SignatureCheck.h"
#include "boot/SignedFetch.h"
#include "net/Dhcp.h"
#include "net/DownloadRecords.h"
#include "net/FileDownloader.h"
#include "net/NetworkInterface.h"
#include "ui/Console.h"
#include "ui/Dialog.h"
#include "ErrorCodes.h"

namespace {

constexpr const CHAR16 *kCaller = u"RunISOBootSequence2";
constexpr const CHAR16 *kImageUrl = kRecoveryImageFolderUrl;
constexpr UINT32 kAutomaticRetries = 5;
constexpr UINTN kRetryWaitUs = 2000000;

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

enum class Series { Downloaded, Abandoned, BackToNetwork };

// One series of image download attempts: the first try and up to five automatic retries,
// then the failure dialog. R there either starts a new series or sends the sequence back
// to the network.
Series DownloadImage(DOWNLOAD_FILE_DATA *IsoImageFile, const CHAR16 *IsoFileName, UINT32 *ErrorCode,
                     UINT32 *HttpStatus, EFI_STATUS *Status) {
  UINT32 Retries = kAutomaticRetries;
  BOOLEAN Resume = IsoImageFile->Downloaded != 0;
  for (;;) {
    DialogShowText(1, u"In Progress..");
    *Status = FileDownloader(IsoImageFile, Resume, ErrorCode, HttpStatus, &gDialogProgress);
    if (!EFI_ERROR(*Status)) {
      return Series::Downloaded;
    }
    DEBUG_LOG(u"DEBUG: RunISOBootSequence2(): ERROR: HTTP Download Failed for %s\n", IsoFileName);
    EFI_TIME Now;
    if (gDebugLogging && !EFI_ERROR(gRT->GetTime(&Now, nullptr))) {
      DebugLogPrint(u"DEBUG: Download Failed at %t\n", &Now);
    }

    if (*ErrorCode == ERROR_CODE_RANGE_REFUSED) {
      if (Retries != 0) {
        DEBUG_LOG(u"DEBUG: RunISOBootSequence2(): NETWORK_HTTP_RANGE_ERROR auto-retry %d remaining\n", Retries);
        Retries--;
        Resume = FALSE;
        continue;  // the server wants the whole file: at once, from byte 0
      }
    } else if (*ErrorCode != ERROR_CODE_USER_CANCELLED && Retries != 0) {
      DEBUG_LOG(u"DEBUG: RunISOBootSequence2(): EFI_ERROR auto-retry %d remaining\n", Retries);
      Retries--;
      Resume = IsoImageFile->Downloaded != 0;
      gBS->Stall(kRetryWaitUs);
      continue;
    }

    if (!AskRetryAfterFailedDownload(*HttpStatus, 1)) {
      return Series::Abandoned;
    }
    DrawDialogSmallFrame();
    if (*ErrorCode == ERROR_CODE_NETWORK_DRIVER || *ErrorCode == ERROR_CODE_REQUEST_TIMEOUT) {
      PrivateIfConfigResetAll();
      return Series::BackToNetwork;
    }
    Retries = kAutomaticRetries;
    Resume = IsoImageFile->Downloaded != 0;
  }
}

// With the release manifest on: the image folder's manifest, once per call and before the signature
// file; after a failed download R tries again and Esc ends the sequence.
EFI_STATUS FetchRelease(RELEASE_CHECK *Release, UINT32 *ErrorCode, UINT32 *HttpStatus) {
  if (!ReleaseManifestRequired() || Release->Accepted) {
    return EFI_SUCCESS;
  }
  for (;;) {
    DialogShowText(1, u"In Progress.");
    EFI_STATUS Status = DownloadReleaseManifest(Release, kCaller, kImageUrl, kRecoveryImageHost, ErrorCode, HttpStatus);
    if (!EFI_ERROR(Status)) {
      break;
    }
    if (Status == EFI_OUT_OF_RESOURCES || !AskRetryAfterFailedDownload(*HttpStatus, 2)) {
      return Status;
    }
  }
  if (EFI_ERROR(AcceptReleaseManifest(Release))) {
    *ErrorCode = ERROR_CODE_GENERIC;
    return EFI_SECURITY_VIOLATION;
  }
  return EFI_SUCCESS;
}

// With the release manifest on: File is the one its release lists; Digest NULL or its SHA-256.
EFI_STATUS MatchRelease(const RELEASE_CHECK *Release, const CHAR16 *Name, const DOWNLOAD_FILE_DATA *File,
                        const UINT8 *Digest, UINT32 *ErrorCode) {
  if (!ReleaseManifestRequired()) {
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = MatchReleaseFile(Release, Name, File->FileBuffer, File->ContentLength, Digest);
  if (EFI_ERROR(Status)) {
    *ErrorCode = ERROR_CODE_GENERIC;
  }
  return Status;
}

// The signature file (checked against its release where the manifest is on), then the image with
// its automatic retries, each record found among those an earlier action left or created. An image
// that changed on the server while it was fetched sends the step back for its signature.
Series FetchFiles(const CHAR16 *SignatureFileName, const CHAR16 *IsoFileName, RELEASE_CHECK *Release,
                  DOWNLOAD_FILE_DATA **SignatureFile, DOWNLOAD_FILE_DATA **IsoImageFile, UINT32 *ErrorCode,
                  UINT32 *HttpStatus, EFI_STATUS *Status) {
  for (;;) {
    DEBUG_LOG(u"\rISO Boot start ->\n");
    *Status = FetchRelease(Release, ErrorCode, HttpStatus);
    if (EFI_ERROR(*Status)) {
      return Series::Abandoned;
    }
    *SignatureFile =
        FindOrCreateFetchRecord(kCaller, SignatureFileName, kImageUrl, kRecoveryImageHost, DOWNLOAD_KIND_SIGNATURE);
    if (*SignatureFile == nullptr) {
      *Status = EFI_OUT_OF_RESOURCES;
      return Series::Abandoned;
    }
    while ((*SignatureFile)->Completed != 1) {
      DialogShowText(1, u"In Progress.");
      *Status = FileDownloader(*SignatureFile, FALSE, ErrorCode, HttpStatus, &gDialogProgress);
      if (!EFI_ERROR(*Status)) {
        if (gDebugLogging) {
          DebugLogHexDump(u"DEBUG: RunISOBootSequence2(): SUCCESS. RSIG File Contents:\n", (*SignatureFile)->FileBuffer,
                          (*SignatureFile)->ContentLength);
        }
        break;
      }
      DEBUG_LOG(u"DEBUG: RunISOBootSequence2(): ERROR: HTTP Download Failed for %s\n", SignatureFileName);
      if (!AskRetryAfterFailedDownload(*HttpStatus, 2)) {
        return Series::Abandoned;
      }
    }
    // A signature its release does not list is refused before the image is asked for.
    *Status = MatchRelease(Release, SignatureFileName, *SignatureFile, nullptr, ErrorCode);
    if (EFI_ERROR(*Status)) {
      return Series::Abandoned;
    }

    DEBUG_LOG(u"Download %s and copy to created Ramdisk\n", IsoFileName);
    *IsoImageFile = FindOrCreateFetchRecord(kCaller, IsoFileName, kImageUrl, kRecoveryImageHost, DOWNLOAD_KIND_ISO_IMAGE);
    if (*IsoImageFile == nullptr) {
      *Status = EFI_OUT_OF_RESOURCES;
      return Series::Abandoned;
    }
    if ((*IsoImageFile)->Completed == 1) {
      return Series::Downloaded;
    }
    Series Outcome = DownloadImage(*IsoImageFile, IsoFileName, ErrorCode, HttpStatus, Status);
    if (Outcome != Series::Downloaded || (*IsoImageFile)->Replaced != 1) {
      return Outcome;
    }
    // The image changed on the server while it was being fetched: the signature fetched before
    // belongs to the old one. Fetch it again (the image, complete, is not fetched again).
    DEBUG_LOG(u"DEBUG: RunISOBootSequence2(): %s has changed, fetching %s again\n", IsoFileName, SignatureFileName);
    (*IsoImageFile)->Replaced = 0;
    ReleaseDownloadFileData(*SignatureFile);
    *SignatureFile = nullptr;
  }
}

// The image verifies against the publisher's signature and, where the manifest is on, is the one
// its release lists.
EFI_STATUS VerifyImage(const CHAR16 *IsoFileName, const RELEASE_CHECK *Release, const DOWNLOAD_FILE_DATA *SignatureFile,
                       const DOWNLOAD_FILE_DATA *IsoImageFile, UINT32 *ErrorCode) {
  DialogShowText(1, u"Move on to the next step....");
  if (SignatureFile->FileBuffer == nullptr) {
    DEBUG_LOG(u"DEBUG: RunISOBootSequence2(): ERROR: SignatureFile not found\n");
    *ErrorCode = ERROR_CODE_GENERIC;
    return EFI_INVALID_PARAMETER;
  }
  UINT8 Digest[SHA256_DIGEST_SIZE];
  EFI_STATUS Status = VerifySignatureKeepDigest(IsoImageFile->FileBuffer, IsoImageFile->ContentLength,
                                                SignatureFile->FileBuffer, SignatureFile->ContentLength, Digest);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: RunISOBootSequence2(): ERROR: Verification Failed\n");
    *ErrorCode = ERROR_CODE_GENERIC;
    return Status;
  }
  return MatchRelease(Release, IsoFileName, IsoImageFile, Digest, ErrorCode);
}

// The signed fetch: both files downloaded and the image verified. BackToNetwork when the network
// must be brought up again before another try.
Series FetchSignedImage(const CHAR16 *SignatureFileName, const CHAR16 *IsoFileName, RELEASE_CHECK *Release,
                        DOWNLOAD_FILE_DATA **SignatureFile, DOWNLOAD_FILE_DATA **IsoImageFile, UINT32 *ErrorCode,
                        UINT32 *HttpStatus, EFI_STATUS *Status) {
  Series Outcome =
      FetchFiles(SignatureFileName, IsoFileName, Release, SignatureFile, IsoImageFile, ErrorCode, HttpStatus, Status);
  if (Outcome != Series::Downloaded) {
    return Outcome;
  }
  *Status = VerifyImage(IsoFileName, Release, *SignatureFile, *IsoImageFile, ErrorCode);
  return EFI_ERROR(*Status) ? Series::Abandoned : Series::Downloaded;
}

}  // namespace

// Bring-up, the signed fetch, the RAM disk, the boot.
EFI_STATUS RunISOBootSequence2(const CHAR16 *SignatureFileName, const CHAR16 *IsoFileName, UINT32 *ErrorCode,
                               UINT32 *HttpStatus) {
  DOWNLOAD_FILE_DATA *SignatureFile = nullptr;
  DOWNLOAD_FILE_DATA *IsoImageFile = nullptr;
  RELEASE_CHECK Release = {};
  // Every way out: the disk goes before the buffer that backs it.
  auto CleanUp = ScopeExit([&] {
    DropReleaseManifest(&Release);
    RemoveRamDisk();
    if (SignatureFile != nullptr) {
      ReleaseDownloadFileData(SignatureFile);
    }
    if (IsoImageFile != nullptr) {
      ReleaseDownloadFileData(IsoImageFile);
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
    Series Outcome = FetchSignedImage(SignatureFileName, IsoFileName, &Release, &SignatureFile, &IsoImageFile,
                                      ErrorCode, HttpStatus, &Status);
    if (Outcome == Series::Downloaded) {
      break;
    }
    if (Outcome == Series::Abandoned) {
      return Status;
    }
    NeedNetwork = TRUE;
  }

  Status = CreateRamDisk(IsoImageFile);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return BootIsoImage();
}
