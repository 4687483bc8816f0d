// Starts the product as if the firmware had fetched it over Wi-Fi: QEMU has no wireless NIC, so
// the image is read from a volume into memory and loaded from that buffer with a device path
// that holds a Wi-Fi(SSID) node. The firmware records that path as the product's loaded-image
// device path, which is all the product looks at to tell how it was started.
#include "Launcher.h"
#include "Protocol/DevicePath.h"
#include "Protocol/SimpleFileSystem.h"

namespace {

EFI_DEVICE_PATH_PROTOCOL *MakeWifiNode(const CHAR8 *Ssid) {
  WIFI_DEVICE_PATH *Node = static_cast<WIFI_DEVICE_PATH *>(LauncherAllocate(sizeof(WIFI_DEVICE_PATH)));
  if (Node == nullptr) {
    return nullptr;
  }
  Node->Header.Type = MESSAGING_DEVICE_PATH;
  Node->Header.SubType = MSG_WIFI_DP;
  Node->Header.Length[0] = sizeof(WIFI_DEVICE_PATH);
  Node->Header.Length[1] = 0;
  UINTN Length = AsciiLength(Ssid);
  CopyBytes(Node->SSId, Ssid, Length < sizeof(Node->SSId) ? Length : sizeof(Node->SSId));
  return &Node->Header;
}

// The whole file in pool memory.
EFI_STATUS ReadWholeFile(EFI_HANDLE Volume, const CHAR16 *Name, VOID **Buffer, UINTN *Size) {
  VOID *Fs = nullptr;
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(Volume, &gEfiSimpleFileSystemProtocolGuid, &Fs);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  auto *FileSystem = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(Fs);
  Status = FileSystem->OpenVolume(FileSystem, &Root);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = Root->Open(Root, &File, const_cast<CHAR16 *>(Name), EFI_FILE_MODE_READ, 0);
  Root->Close(Root);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT8 InfoBuffer[SIZE_OF_EFI_FILE_INFO + 256];
  UINTN InfoSize = sizeof(InfoBuffer);
  Status = File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, InfoBuffer);
  if (!EFI_ERROR(Status)) {
    UINT64 FileSize = reinterpret_cast<EFI_FILE_INFO *>(InfoBuffer)->FileSize;
    *Buffer = FileSize != 0 ? LauncherAllocate(static_cast<UINTN>(FileSize)) : nullptr;
    *Size = static_cast<UINTN>(FileSize);
    Status = *Buffer == nullptr ? EFI_OUT_OF_RESOURCES : File->Read(File, Size, *Buffer);
    if (!EFI_ERROR(Status) && *Size != FileSize) {
      Status = EFI_END_OF_FILE;
    }
    if (EFI_ERROR(Status)) {
      LauncherFree(*Buffer);
      *Buffer = nullptr;
    }
  }
  File->Close(File);
  return Status;
}

}  // namespace

EFI_STATUS LoadThroughWifiPath(const CHAR8 *Ssid, EFI_HANDLE Volume, const CHAR16 *Name, EFI_HANDLE *Image) {
  VOID *Buffer = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = ReadWholeFile(Volume, Name, &Buffer, &Size);
  if (EFI_ERROR(Status)) {
    Say(u"LAUNCHER: ERROR: cannot read %s for the Wi-Fi path [%x]\n", Name, Status);
    return Status;
  }
  EFI_DEVICE_PATH_PROTOCOL *Wifi = MakeWifiNode(Ssid);
  EFI_DEVICE_PATH_PROTOCOL *File = MakeFilePathNode(Name);
  EFI_DEVICE_PATH_PROTOCOL *Device = DevicePathOf(Volume);
  EFI_DEVICE_PATH_PROTOCOL *Through = Wifi != nullptr ? AppendNode(Device, Wifi) : nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Path = Through != nullptr && File != nullptr ? AppendNode(Through, File) : nullptr;
  LauncherFree(Wifi);
  LauncherFree(File);
  LauncherFree(Through);
  if (Path == nullptr) {
    LauncherFree(Buffer);
    return EFI_OUT_OF_RESOURCES;
  }
  SayDevicePath(u"LAUNCHER: loading product from memory as ", Path);
  Status = gBS->LoadImage(FALSE, gImageHandle, Path, Buffer, Size, Image);
  // LoadImage keeps copies of both the image and the path.
  LauncherFree(Path);
  LauncherFree(Buffer);
  return Status;
}
