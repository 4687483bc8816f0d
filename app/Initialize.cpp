// The log switch: logging stays on only when a USB volume holds \OrvaneLog.
#include "app/StartupProbes.h"

#include "app/DebugLog.h"
#include "Library/DevicePathLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Protocol/SimpleFileSystem.h"

namespace {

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
  Root->Close(Root);
  return (!EFI_ERROR(Status) && Folder != nullptr) ? TRUE : FALSE;
}

}  // namespace

VOID Initialize(VOID) {
  if (!gDebugLogging) {
    return;
  }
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
  gDebugLogging = Found;
  DEBUG_LOG(u"DEBUG: Initialize(): Debug logging is enabled\n");
}
