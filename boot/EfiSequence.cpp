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
#include "boot/DialogLines.h"
#include "boot/NetworkBringUp.h"
#include "boot/ProgressDialog.h"
#include "boot/ReleaseManifest.h"
#include "boot/SignatureCheck.h"
#include "boot/SignedFetch.h"
#include "net/Dhcp.h"
#include "net/DownloadRecords.h"
#include "net/FileDownloader.h"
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

// One call: what it was asked for, the records of the file and its signature, and the image.
struct Sequence {
  const CHAR16 *DownloadUrl;
  const CHAR16 *Filename;
  const CHAR8 *Host;
  const CHAR16 *Argument;
  UINT32 *ErrorCode;
  UINT32 *HttpStatus;

  BOOLEAN NeedSignature;
  const CHAR16 *SignatureName;  // "<Filename>.RSIG" where a signature is needed
  DOWNLOAD_FILE_DATA *Application;
  DOWNLOAD_FILE_DATA *Signature;
  BOOLEAN NeedRelease;          // the build's release manifest, for files downloaded by this call
  RELEASE_CHECK Release;
  BOOLEAN HaveDigest;           // the signature check's SHA-256 of the application, for the manifest
  UINT8 Digest[SHA256_DIGEST_SIZE];
  EFI_HANDLE Image;
};

// Downloaded code runs only with a detached signature from the publisher's key, Secure Boot or
// not: the firmware's db trusts far more signers than the publisher, so its own image check under
// Secure Boot comes on top of ours and never replaces it.
EFI_STATUS NameSignature(Sequence &S) {
  S.NeedSignature = ApplicationSignatureRequired();
  if (!S.NeedSignature) {
    return EFI_SUCCESS;
  }
  S.SignatureName = ApplicationSignatureName(S.Filename);
  if (S.SignatureName == nullptr) {
    DEBUG_LOG(u"DEBUG: RunEFISequence2(): ERROR: No signature name for %s\n", S.Filename);
    *S.ErrorCode = ERROR_CODE_GENERIC;
    return EFI_BAD_BUFFER_SIZE;
  }
  return EFI_SUCCESS;
}

// The records an earlier action left; TRUE when everything needed is complete in memory.
BOOLEAN LookUp(Sequence &S) {
  S.Application = FindDownloadFileData(kCaller, S.Filename);
  S.Signature = S.NeedSignature ? FindDownloadFileData(kCaller, S.SignatureName) : nullptr;
  return S.Application != nullptr && S.Application->Completed == 1 &&
         (!S.NeedSignature || (S.Signature != nullptr && S.Signature->Completed == 1));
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

// With the release manifest on: the folder's manifest, downloaded (after a failure R tries again,
// Esc ends the sequence) and accepted before any file of the action is fetched.
EFI_STATUS FetchRelease(Sequence &S) {
  if (!S.NeedRelease) {
    return EFI_SUCCESS;
  }
  for (;;) {
    DialogShowText(1, u"In Progress.");
    EFI_STATUS Status = DownloadReleaseManifest(&S.Release, kCaller, S.DownloadUrl, S.Host, S.ErrorCode, S.HttpStatus);
    if (!EFI_ERROR(Status)) {
      break;
    }
    if (Status == EFI_OUT_OF_RESOURCES || !AskRetryAfterFailedDownload(*S.HttpStatus, 1)) {
      return Status;
    }
  }
  if (EFI_ERROR(AcceptReleaseManifest(&S.Release))) {
    *S.ErrorCode = ERROR_CODE_GENERIC;
    return EFI_SECURITY_VIOLATION;
  }
  return EFI_SUCCESS;
}

// The records the lookup did not find, then whatever is not complete, the signature before the
// file: an answer that is no signature (a portal's page) ends the attempt before the file is
// asked for. After a failure R tries again and Esc ends the sequence.
EFI_STATUS Download(Sequence &S) {
  DEBUG_LOG(u"Download %s and execute\n", S.Filename);
  if (S.Application == nullptr) {
    S.Application = CreateFetchRecord(kCaller, S.Filename, S.DownloadUrl, S.Host, DOWNLOAD_KIND_EFI_APPLICATION);
    if (S.Application == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  if (S.NeedSignature && S.Signature == nullptr) {
    S.Signature = CreateFetchRecord(kCaller, S.SignatureName, S.DownloadUrl, S.Host, DOWNLOAD_KIND_SIGNATURE);
    if (S.Signature == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  for (;;) {
    DialogShowText(1, u"In Progress.");
    DEBUG_LOG(u"DEBUG: RunEFISequence2(): Download %s and boot to the file\n", S.Filename);
    EFI_STATUS Status = EFI_SUCCESS;
    if (S.NeedSignature && S.Signature->Completed != 1) {
      Status = FileDownloader(S.Signature, FALSE, S.ErrorCode, S.HttpStatus, &gDialogProgress);
    }
    if (!EFI_ERROR(Status) && S.Application->Completed != 1) {
      Status = FileDownloader(S.Application, FALSE, S.ErrorCode, S.HttpStatus, &gDialogProgress);
    }
    if (!EFI_ERROR(Status) || !AskRetryAfterFailedDownload(*S.HttpStatus, 1)) {
      return Status;
    }
  }
}

// The file is there and, where the build requires it, the publisher's signature verifies.
EFI_STATUS CheckSignature(Sequence &S) {
  if (S.Application->FileBuffer == nullptr) {
    DEBUG_LOG(u"DEBUG: RunEFISequence2(): ERROR: NULL FileBuffer\n");
    *S.ErrorCode = ERROR_CODE_GENERIC;
    // Nothing was started: the caller must show an error, not carry on as after a run.
    return EFI_LOAD_ERROR;
  }
  if (!S.NeedSignature) {
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = S.Signature->FileBuffer == nullptr
                          ? EFI_SECURITY_VIOLATION
                          : VerifySignatureKeepDigest(S.Application->FileBuffer, S.Application->Downloaded,
                                                      S.Signature->FileBuffer, S.Signature->ContentLength, S.Digest);
  S.HaveDigest = S.Signature->FileBuffer != nullptr;
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: RunEFISequence2(): ERROR: Signature check of %s failed [%d]\n", S.Filename, (UINT32)Status);
    *S.ErrorCode = ERROR_CODE_GENERIC;
    return Status;
  }
  DEBUG_LOG(u"DEBUG: RunEFISequence2(): Signature of %s verified\n", S.Filename);
  if (SecureBootEnforced()) {
    DEBUG_LOG(u"DEBUG: RunEFISequence2(): Secure Boot enforced, the firmware checks %s too\n", S.Filename);
  }
  return EFI_SUCCESS;
}

// With the release manifest on, a downloaded application and its signature are the files its
// release lists, by name, size and SHA-256.
EFI_STATUS CheckRelease(Sequence &S) {
  if (!S.NeedRelease) {
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = MatchReleaseFile(&S.Release, S.Filename, S.Application->FileBuffer, S.Application->Downloaded,
                                       S.HaveDigest ? S.Digest : nullptr);
  if (!EFI_ERROR(Status) && S.NeedSignature) {
    Status = MatchReleaseFile(&S.Release, S.SignatureName, S.Signature->FileBuffer, S.Signature->ContentLength,
                              nullptr);
  }
  if (EFI_ERROR(Status)) {
    *S.ErrorCode = ERROR_CODE_GENERIC;
  }
  return Status;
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
  ImagePath.Image.StartingAddress = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(S.Application->FileBuffer);
  ImagePath.Image.EndingAddress = ImagePath.Image.StartingAddress + S.Application->Downloaded;
  ImagePath.End.Type = END_DEVICE_PATH_TYPE;
  ImagePath.End.SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  ImagePath.End.Length[0] = END_DEVICE_PATH_LENGTH;

  EFI_STATUS Status = gBS->LoadImage(FALSE, gImageHandle, &ImagePath.Image.Header, S.Application->FileBuffer,
                                     S.Application->Downloaded, &S.Image);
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

EFI_STATUS RunEFISequence2(const CHAR16 *DownloadUrl, const CHAR16 *Filename, const CHAR8 *Host,
                           const CHAR16 *StartImageArg, UINT32 *ErrorCode, UINT32 *HttpStatus) {
  Sequence S = {};
  S.DownloadUrl = DownloadUrl;
  S.Filename = Filename;
  S.Host = Host;
  S.Argument = StartImageArg;
  S.ErrorCode = ErrorCode;
  S.HttpStatus = HttpStatus;
  // The manifest serves this call only: it never stays in memory.
  auto DropRelease = ScopeExit([&] { DropReleaseManifest(&S.Release); });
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
    S.NeedRelease = ReleaseManifestRequired();
    Status = FetchRelease(S);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Status = Download(S);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }

  // An application that ran stays in memory for the next time it is chosen; one that could not
  // be checked, loaded or started is dropped, file and signature, and fetched afresh.
  auto Release = ScopeExit([&] {
    ReleaseDownloadFileData(S.Application);
    ReleaseDownloadFileData(S.Signature);
  });
  DEBUG_LOG(u"DEBUG: RunEFISequence2(): LoadImage() start\n");
  Status = CheckSignature(S);
  if (!EFI_ERROR(Status)) {
    Status = CheckRelease(S);
  }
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
