// The log switch: logging stays on only when a USB volume holds \OrvaneLog.
#include "app/StartupProbes.h"

#include "app/ControllerConnect.h"
#include "app/DebugLog.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DevicePathLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/SimpleFileSystem.h"

namespace {

// Decides whether the diagnostic log stays on for the rest of the run. Initialize copies the
// image's load options into a bounded buffer, then walks the file system handles and asks
// HoldsLogFolder about each until one qualifies. The answer replaces gDebugLogging, the flag that
// DEBUG_LOG and DebugLogPrint test before they do any work. When the flag is already FALSE, the
// search is skipped.
constexpr UINTN kMaxOptionCharacters = 199;

// TRUE when the volume on Handle is a USB stick whose root holds \OrvaneLog;
// whatever it opened is closed again either way.
BOOLEAN HoldsLogFolder(EFI_HANDLE Handle) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiSimpleFileSystemProtocolGuid,
                                    reinterpret_cast<VOID **>(&FileSystem))) ||
      FileSystem == nullptr) {
    return FALSE;
  }
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = DevicePathFromHandle(Handle);
  // A volume that is not on USB is turned away before it is opened, so a log folder on an internal
  // disk does not count.
  if (DevicePath == nullptr || !IsUsbDevicePath(DevicePath)) {
    return FALSE;
  }
  EFI_FILE_PROTOCOL *Root = nullptr;
  if (EFI_ERROR(FileSystem->OpenVolume(FileSystem, &Root)) || Root == nullptr) {
    return FALSE;
  }
  EFI_FILE_PROTOCOL *Folder = nullptr;
  EFI_STATUS Status = Root->Open(Root, &Folder, const_cast<CHAR16 *>(u"\\OrvaneLog"), EFI_FILE_MODE_READ, 0);
  if (!EFI_ERROR(Status) && Folder != nullptr) {
    Folder->Close(Folder);
  }
  // Root is closed on both outcomes; Status still holds the result of opening the folder, which
  // the return below needs.
  Root->Close(Root);
  return (!EFI_ERROR(Status) && Folder != nullptr) ? TRUE : FALSE;
}

BOOLEAN AnyVolumeHoldsLogFolder(VOID) {
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  BOOLEAN Found = FALSE;
  if (!EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &HandleCount,
                                         &Handles)) &&
      Handles != nullptr) {
    for (UINTN Index = 0; Index < HandleCount && !Found; Index++) {
      Found = HoldsLogFolder(Handles[Index]);
    }
    FreePool(Handles);
  }
  return Found;
}

}  // namespace

VOID Initialize(VOID) {
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(gImageHandle, &gEfiLoadedImageProtocolGuid,
                                          reinterpret_cast<VOID **>(&LoadedImage));
  if (EFI_ERROR(Status) || LoadedImage == nullptr) {
    DEBUG_LOG(u"DEBUG: Initialize(): ERROR: LoadedImage Protocol Not found\n");
    return;
  }

  // Nothing reads the copy: the load options change no behaviour, and logging depends on the
  // stick alone. Taking it is still part of the start-up check: a start without the loaded-image
  // protocol or without memory for the copy is unusual, and then logging stays on with the reason
  // instead of depending on the stick.
  CHAR16 *Options = static_cast<CHAR16 *>(AllocateZeroPool((kMaxOptionCharacters + 1) * sizeof(CHAR16)));
  if (Options == nullptr) {
    DEBUG_LOG(u"DEBUG: Initialize(): ERROR: No CommandLine Args\n");
    return;
  }
  if (LoadedImage->LoadOptions != nullptr) {
    UINTN Characters = LoadedImage->LoadOptionsSize / sizeof(CHAR16);
    if (Characters > kMaxOptionCharacters) {
      Characters = kMaxOptionCharacters;
    }
    CopyMem(Options, LoadedImage->LoadOptions, Characters * sizeof(CHAR16));
  }

  if (gDebugLogging) {
    // A stick the firmware left unconnected shows once the USB controllers are connected (the
    // log's first entry has usually done so already).
    BOOLEAN Found = AnyVolumeHoldsLogFolder();
    if (!Found && ConnectControllersOnce(ConnectTarget::UsbStorage)) {
      Found = AnyVolumeHoldsLogFolder();
    }
    gDebugLogging = Found;
    DEBUG_LOG(u"DEBUG: Initialize(): Debug logging is enabled\n");
  }
  FreePool(Options);
}
