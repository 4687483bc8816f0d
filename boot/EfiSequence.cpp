// Download an EFI application (or take it from memory), check it may run, load and start it.
#include "boot/EfiSequence.h"

#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiLib.h"
#include "Protocol/DevicePath.h"
#include "Protocol/LoadedImage.h"
#include "app/DebugLog.h"
#include "app/Globals.h"
#include "boot/ApplicationSignature.h"
#include "boot/DialogLines.h"
#include "boot/NetworkBringUp.h"
#include "boot/SignatureCheck.h"
#include "net/Dhcp.h"
#include "net/DownloadRecords.h"
#include "net/FileDownloader.h"
#include "net/HttpStatusStrings.h"
#include "ui/Console.h"
#include "ui/Dialog.h"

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
    AnyInterface,
    u"DEBUG: RunEFISequence2(): Not an WiFi [%ls], skipping\n",
    u"DEBUG: RunEFISequence2(): Found network device [%ls]\n",
    u"DEBUG: RunEFISequence2(): [%ls] SUCCESS Initialize\n",
    FALSE,
    u"DEBUG: RunEFISequence2(): ERROR: [%ls] DHCP timout [%d]\n",
    u"DEBUG: RunEFISequence2(): ERROR: [%ls] Media check no connection [%d]\n",
    u"DEBUG: RunEFISequence2(): ERROR: [%ls] DHCP error [%d]\n",
    u"Network device not found",
    u"Failed to initialize network device.",
    u"Please check your network connection and setting.",
    TRUE,
};

VOID ReleaseRecords(DOWNLOAD_FILE_DATA *Application, DOWNLOAD_FILE_DATA *Signature) {
  ReleaseDownloadFileData(Application);
  ReleaseDownloadFileData(Signature);
}

}  // namespace

EFI_STATUS RunEFISequence2(const CHAR16 *DownloadUrl, const CHAR16 *Filename, const CHAR8 *Host,
                           const CHAR16 *StartImageArg, UINT32 *ErrorCode, UINT32 *HttpStatus) {
  CHAR16 Line[DIALOG_LINE_LENGTH];
  ZeroMem(Line, sizeof(Line));
  DEBUG_LOG(u"DEBUG: RunEFISequence2(): Start\n");
  ShowDialogLine(Line, u"In Progress.", 1);

  // Downloaded code runs only with a detached signature from the publisher's key, Secure Boot
  // or not: the firmware's db trusts far more signers than the publisher, so its own image check
  // under Secure Boot comes on top of ours and never replaces it.
  const BOOLEAN NeedSignature = ApplicationSignatureRequired();
  const CHAR16 *SignatureName = nullptr;
  if (NeedSignature) {
    SignatureName = ApplicationSignatureName(Filename);
    if (SignatureName == nullptr) {
      DEBUG_LOG(u"DEBUG: RunEFISequence2(): ERROR: No signature name for %s\n", Filename);
      *ErrorCode = 0;
      return EFI_BAD_BUFFER_SIZE;
    }
  }

  DOWNLOAD_FILE_DATA *Application = FindDownloadFileData(kCaller, Filename);
  DOWNLOAD_FILE_DATA *Signature = NeedSignature ? FindDownloadFileData(kCaller, SignatureName) : nullptr;
  const BOOLEAN InMemory = Application != nullptr && Application->Completed == 1 &&
                           (!NeedSignature || (Signature != nullptr && Signature->Completed == 1));

  EFI_STATUS Status = EFI_SUCCESS;
  if (!InMemory) {
    if (gNicConfigured) {
      DEBUG_LOG(u"DEBUG: RunEFISequence2(): NIC has already been configured\n");
    } else {
      BOOLEAN Configured = FALSE;
      Status = BringUpNetwork(&kBringUp, Line, ErrorCode, &Configured);
      if (!Configured) {
        return Status;
      }
    }

    DEBUG_LOG(u"Download %s and execute\n", Filename);
    if (Application == nullptr) {
      Application = CreateDownloadFileData(kCaller, Filename, DownloadUrl, Host, DOWNLOAD_KIND_EFI_APPLICATION);
      if (Application == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
    }
    if (NeedSignature && Signature == nullptr) {
      Signature = CreateDownloadFileData(kCaller, SignatureName, DownloadUrl, Host, DOWNLOAD_KIND_SIGNATURE);
      if (Signature == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
    }

    for (;;) {
      ShowDialogLine(Line, u"In Progress.", 1);
      DEBUG_LOG(u"DEBUG: RunEFISequence2(): Download %s and boot to the file\n", Filename);
      Status = EFI_SUCCESS;
      if (Application->Completed != 1) {
        Status = FileDownloader(Application, FALSE, ErrorCode, HttpStatus);
      }
      if (!EFI_ERROR(Status) && NeedSignature && Signature->Completed != 1) {
        Status = FileDownloader(Signature, FALSE, ErrorCode, HttpStatus);
      }
      if (!EFI_ERROR(Status)) {
        break;
      }
      FormatDialogLine(Line, u"%ls", HttpStatusText(*HttpStatus));
      DrawDialogSmallThreeRows(Line, 1);
      ShowDownloadFailure(Line);
      if (!PressRetryOrEscapeKey()) {
        return Status;
      }
    }
  }

  DEBUG_LOG(u"DEBUG: RunEFISequence2(): LoadImage() start\n");
  if (Application->FileBuffer == nullptr) {
    DEBUG_LOG(u"DEBUG: RunEFISequence2(): ERROR: NULL FileBuffer\n");
    *ErrorCode = 0;
    ReleaseRecords(Application, Signature);
    // Nothing was started: the caller must show an error, not carry on as after a run.
    return EFI_LOAD_ERROR;
  }

  if (NeedSignature) {
    Status = Signature->FileBuffer == nullptr
                 ? EFI_SECURITY_VIOLATION
                 : VerifySignature(Application->FileBuffer, Application->Downloaded, Signature->FileBuffer,
                                   Signature->ContentLength);
    if (EFI_ERROR(Status)) {
      DEBUG_LOG(u"DEBUG: RunEFISequence2(): ERROR: Signature check of %s failed [%d]\n", Filename, (UINT32)Status);
      *ErrorCode = 0;
      ReleaseRecords(Application, Signature);
      return Status;
    }
    DEBUG_LOG(u"DEBUG: RunEFISequence2(): Signature of %s verified\n", Filename);
    if (SecureBootEnforced()) {
      DEBUG_LOG(u"DEBUG: RunEFISequence2(): Secure Boot enforced, the firmware checks %s too\n", Filename);
    }
  }

  MEMORY_IMAGE_DEVICE_PATH ImagePath;
  ZeroMem(&ImagePath, sizeof(ImagePath));
  ImagePath.Image.Header.Type = HARDWARE_DEVICE_PATH;
  ImagePath.Image.Header.SubType = HW_MEMMAP_DP;
  ImagePath.Image.Header.Length[0] = sizeof(MEMMAP_DEVICE_PATH);
  ImagePath.Image.MemoryType = EfiReservedMemoryType;
  ImagePath.Image.StartingAddress = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Application->FileBuffer);
  ImagePath.Image.EndingAddress = ImagePath.Image.StartingAddress + Application->Downloaded;
  ImagePath.End.Type = END_DEVICE_PATH_TYPE;
  ImagePath.End.SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  ImagePath.End.Length[0] = END_DEVICE_PATH_LENGTH;

  EFI_HANDLE Image = nullptr;
  Status = gBS->LoadImage(FALSE, gImageHandle, &ImagePath.Image.Header, Application->FileBuffer,
                          Application->Downloaded, &Image);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: RunEFISequence2(): ERROR: LoadImage Failed. Check the File Type. Status = %d\n",
              (UINT32)Status);
    // A refused image (Secure Boot) may still have been given a handle.
    if (Image != nullptr) {
      gBS->UnloadImage(Image);
    }
    *ErrorCode = 0;
    ReleaseRecords(Application, Signature);
    return Status;
  }

  if (StartImageArg != nullptr) {
    DEBUG_LOG(u"DEBUG: RunEFISequence2(): StartImage Arg = %s\n", StartImageArg);
    EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
    if (!EFI_ERROR(gBS->OpenProtocol(Image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded),
                                     gImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL)) &&
        Loaded != nullptr) {
      Loaded->LoadOptionsSize = static_cast<UINT32>(StrSize(StartImageArg));
      Loaded->LoadOptions = const_cast<CHAR16 *>(StartImageArg);
    }
  }

  DEBUG_LOG(u"DEBUG: RunEFISequence2(): StartImage() Start\n");
  RestoreStartupTextMode();
  Status = gBS->StartImage(Image, nullptr, nullptr);
  // The application may return with the watchdog it armed still running; the waits that follow
  // (the restart prompt) are the user's, so it goes off as it is after the boot manager's start.
  gBS->SetWatchdogTimer(0, 0, 0, nullptr);
  if (!EFI_ERROR(Status) || Status == EFI_NOT_FOUND) {
    DEBUG_LOG(u"DEBUG: RunEFISequence2(): We are here after user canceled or app terminated\n");
    return EFI_SUCCESS;
  }
  Print(u"DEBUG: RunEFISequence2(): INFO: StartImage ends. Check the status = %d\n", (UINT32)Status);
  *ErrorCode = 10;
  ReleaseRecords(Application, Signature);
  return Status;
}
