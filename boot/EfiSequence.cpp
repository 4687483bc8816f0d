// Download an EFI application (or take it from memory), check it may run, load and start it.
#include "boot/EfiSequence.h"

#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/ScopeGuard.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiLib.h"
#include "Protocol/DevicePath.h"
#include "Protocol/LoadedImage.h"
#include "app/DebugLog.h"
#include "app/Globals.h"
#include "boot/ApplicationSignature.h"
#include "boot/NetworkBringUp.h"
#include "boot/ReleaseManifest.h"
#include "boot/SignedFetch.h"
#include "net/Dhcp.h"
#include "net/DownloadRecords.h"
#include "ui/Console.h"
#include "ui/Dialog.h"
#include "ErrorCodes.h"

namespace {

constexpr const CHAR16 *kCaller = u"RunEFISequence2";

#pragma pack(push, 1)
struct MEMORY_IMAGE_DEVICE_PATH {
  MEMMAP_DEVICE_PATH Image;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
static_assert(sizeof(MEMORY_IMAGE_DEVICE_PATH) == 28, "memory-mapped node and end node");

BOOLEAN AnyInterface(const IFCONFIG_INTERFACE2 *Interface) {
  // While the application itself came over Wi-Fi, stay on Wi-Fi until the user asks for more.
  return !gWirelessSelected || Interface->IsWireless == 1;
}

constexpr NETWORK_BRING_UP kBringUp = {
    .Qualifies = AnyInterface,
    .RetryAllowsWired = TRUE,
    .Log = {.Caller = kCaller, .NotQualified = u"Not an WiFi", .Qualified = u"network device",
            .SuccessShowsHandle = FALSE},
    .Texts =
        {
            .NoneQualifiedRow2 = u"Network device not found",
            .FailedRow1 = u"Failed to initialize network device.",
            .FailedRow2 = u"Please check your network connection and setting.",
        },
};

// How the application's signed fetch logs, shows and retries: both files in one series of
// attempts, the prompt at once after a failure.
constexpr SIGNED_FETCH_POLICY kFetch = {
    .Caller = kCaller,
    .StatusRow = 1,
    .Order = SIGNED_FETCH_ORDER::Together,
    .Log = {.Announce = u"Download %s and execute\n"},
    .Signature = {},  // fetched with the file
    .File = {.Progress = u"In Progress.", .AttemptLog = u"DEBUG: %s(): Download %s and boot to the file\n"},
    .DumpsSignature = FALSE,
    .Verify =
        {
            .Failed = u"DEBUG: %s(): ERROR: Signature check of %s failed [%d]\n",
            .Verified = u"DEBUG: %s(): Signature of %s verified\n",
            .SecureBootNote = u"DEBUG: %s(): Secure Boot enforced, the firmware checks %s too\n",
        },
};

// One call: what it was asked for, its signed fetch, and the image.
struct Sequence {
  const CHAR16 *Argument;
  UINT32 *ErrorCode;
  SIGNED_FETCH Fetch;
  EFI_HANDLE Image;
};

// Downloaded code runs only with a detached signature from the publisher's key, Secure Boot or
// not: the firmware's db trusts far more signers than the publisher, so its own image check under
// Secure Boot comes on top of ours and never replaces it.
EFI_STATUS NameSignature(Sequence &S) {
  if (!ApplicationSignatureRequired()) {
    return EFI_SUCCESS;
  }
  S.Fetch.SignatureName = ApplicationSignatureName(S.Fetch.FileName);
  if (S.Fetch.SignatureName == nullptr) {
    DEBUG_LOG(u"DEBUG: RunEFISequence2(): ERROR: No signature name for %s\n", S.Fetch.FileName);
    *S.ErrorCode = ERROR_CODE_GENERIC;
    return EFI_BAD_BUFFER_SIZE;
  }
  return EFI_SUCCESS;
}

// The records an earlier action left; TRUE when everything needed is complete in memory.
BOOLEAN LookUp(Sequence &S) {
  SIGNED_FETCH &F = S.Fetch;
  F.File = FindDownloadFileData(kCaller, F.FileName);
  F.Signature = F.SignatureName != nullptr ? FindDownloadFileData(kCaller, F.SignatureName) : nullptr;
  return F.File != nullptr && F.File->Completed == 1 &&
         (F.SignatureName == nullptr || (F.Signature != nullptr && F.Signature->Completed == 1));
}

// Unless an earlier action configured an interface: TRUE in *Configured once one has an address;
// otherwise the result is what the sequence ends with.
EFI_STATUS BringUp(Sequence &S, BOOLEAN *Configured) {
  if (gNicConfigured) {
    DEBUG_LOG(u"DEBUG: RunEFISequence2(): NIC has already been configured\n");
    *Configured = TRUE;
    return EFI_SUCCESS;
  }
  return BringUpNetwork(&kBringUp, S.ErrorCode, Configured);
}

// LoadImage from the file buffer, named by a memory-mapped device path, and the argument as the
// image's load options.
EFI_STATUS Load(Sequence &S) {
  MEMORY_IMAGE_DEVICE_PATH ImagePath;
  ZeroMem(&ImagePath, sizeof(ImagePath));
  ImagePath.Image.Header.Type = HARDWARE_DEVICE_PATH;
  ImagePath.Image.Header.SubType = HW_MEMMAP_DP;
  ImagePath.Image.Header.Length[0] = sizeof(MEMMAP_DEVICE_PATH);
  ImagePath.Image.MemoryType = EfiReservedMemoryType;
  ImagePath.Image.StartingAddress = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(S.Fetch.File->FileBuffer);
  ImagePath.Image.EndingAddress = ImagePath.Image.StartingAddress + S.Fetch.File->Downloaded;
  ImagePath.End.Type = END_DEVICE_PATH_TYPE;
  ImagePath.End.SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  ImagePath.End.Length[0] = END_DEVICE_PATH_LENGTH;

  EFI_STATUS Status = gBS->LoadImage(FALSE, gImageHandle, &ImagePath.Image.Header, S.Fetch.File->FileBuffer,
                                     S.Fetch.File->Downloaded, &S.Image);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: RunEFISequence2(): ERROR: LoadImage Failed. Check the File Type. Status = %d\n",
              (UINT32)Status);
    // A refused image (Secure Boot) may still have been given a handle.
    if (S.Image != nullptr) {
      gBS->UnloadImage(S.Image);
    }
    *S.ErrorCode = ERROR_CODE_GENERIC;
    return Status;
  }

  if (S.Argument != nullptr) {
    DEBUG_LOG(u"DEBUG: RunEFISequence2(): StartImage Arg = %s\n", S.Argument);
    EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
    if (!EFI_ERROR(gBS->OpenProtocol(S.Image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded),
                                     gImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL)) &&
        Loaded != nullptr) {
      Loaded->LoadOptionsSize = static_cast<UINT32>(StrSize(S.Argument));
      Loaded->LoadOptions = const_cast<CHAR16 *>(S.Argument);
    }
  }
  return EFI_SUCCESS;
}

// StartImage in the text mode the machine started in. An application that ends normally or
// because the user left it (EFI_NOT_FOUND) counts as run.
EFI_STATUS Start(Sequence &S) {
  DEBUG_LOG(u"DEBUG: RunEFISequence2(): StartImage() Start\n");
  RestoreStartupTextMode();
  EFI_STATUS Status = gBS->StartImage(S.Image, nullptr, nullptr);
  // The application may return with the watchdog it armed still running; the waits that follow
  // (the restart prompt) are the user's, so it goes off as it is after the boot manager's start.
  gBS->SetWatchdogTimer(0, 0, 0, nullptr);
  if (!EFI_ERROR(Status) || Status == EFI_NOT_FOUND) {
    DEBUG_LOG(u"DEBUG: RunEFISequence2(): We are here after user canceled or app terminated\n");
    return EFI_SUCCESS;
  }
  Print(u"DEBUG: RunEFISequence2(): INFO: StartImage ends. Check the status = %d\n", (UINT32)Status);
  *S.ErrorCode = ERROR_CODE_UNKNOWN;
  return Status;
}

}  // namespace

// Bring-up, the signed fetch, load, start; an application complete in memory goes straight to
// its checks.
EFI_STATUS RunEFISequence2(const CHAR16 *DownloadUrl, const CHAR16 *Filename, const CHAR8 *Host,
                           const CHAR16 *StartImageArg, UINT32 *ErrorCode, UINT32 *HttpStatus) {
  Sequence S = {};
  S.Argument = StartImageArg;
  S.ErrorCode = ErrorCode;
  S.Fetch.Url = DownloadUrl;
  S.Fetch.Host = Host;
  S.Fetch.FileName = Filename;
  S.Fetch.Kind = DOWNLOAD_KIND_EFI_APPLICATION;
  S.Fetch.ErrorCode = ErrorCode;
  S.Fetch.HttpStatus = HttpStatus;
  // The manifest serves this call only: it never stays in memory.
  auto DropRelease = ScopeExit([&] { DropReleaseManifest(&S.Fetch.Release); });
  DEBUG_LOG(u"DEBUG: RunEFISequence2(): Start\n");
  DialogShowText(1, u"In Progress.");

  EFI_STATUS Status = NameSignature(S);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (!LookUp(S)) {
    BOOLEAN Configured = FALSE;
    Status = BringUp(S, &Configured);
    if (!Configured) {
      return Status;
    }
    if (DownloadSignedFile(&kFetch, &S.Fetch, &Status) != SIGNED_FETCH_RESULT::Fetched) {
      return Status;
    }
  }

  // An application that ran stays in memory for the next time it is chosen; one that could not
  // be checked, loaded or started is dropped, file and signature, and fetched afresh.
  auto Release = ScopeExit([&] {
    ReleaseDownloadFileData(S.Fetch.File);
    ReleaseDownloadFileData(S.Fetch.Signature);
  });
  DEBUG_LOG(u"DEBUG: RunEFISequence2(): LoadImage() start\n");
  Status = VerifySignedFile(&kFetch, &S.Fetch);
  if (!EFI_ERROR(Status)) {
    Status = Load(S);
  }
  if (!EFI_ERROR(Status)) {
    Status = Start(S);
  }
  if (!EFI_ERROR(Status)) {
    Release.Dismiss();
  }
  return Status;
}
