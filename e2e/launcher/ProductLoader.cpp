// Loads the product image: from QEMU's loader file system, from a FAT volume, or through the
// firmware's own HTTP boot (as the machines it is made for start it).
#include "Launcher.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/SimpleFileSystem.h"

namespace {

// Used only to list candidate handles; the protocol itself is called by LoadImage, not from here.
EFI_GUID gLoadFileGuid = {0x56ec3091, 0x954c, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// QEMU's loader file system names the -initrd file so.
constexpr const CHAR16 kLoaderFsProduct[] = u"initrd";

// Uri node: the URL's bytes without a terminator.
EFI_DEVICE_PATH_PROTOCOL *MakeUriNode(const CHAR16 *Url) {
  UINTN Count = WideLength(Url);
  // Header plus text: a 20-character URL makes a node of 4 + 20 = 24 bytes. The url option holds
  // at most 127 characters, so the length stays well within the 16-bit field.
  UINTN Length = sizeof(EFI_DEVICE_PATH_PROTOCOL) + Count;
  UINT8 *Node = static_cast<UINT8 *>(LauncherAllocate(Length));
  if (Node == nullptr) {
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL *Header = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Node);
  Header->Type = MESSAGING_DEVICE_PATH;
  Header->SubType = MSG_URI_DP;
  // The length is stored as two bytes, low byte first: 24 becomes 0x18, 0x00.
  Header->Length[0] = static_cast<UINT8>(Length & 0xFF);
  Header->Length[1] = static_cast<UINT8>(Length >> 8);
  for (UINTN I = 0; I < Count; I++) {
    // Keeps only the low byte of each character, so the URL has to be ASCII to arrive unchanged.
    Node[sizeof(EFI_DEVICE_PATH_PROTOCOL) + I] = static_cast<UINT8>(Url[I]);
  }
  return Header;
}

// Takes ownership of Path and frees it whether or not the load works. Callers pass AppendNode's
// result unchecked, so a null path is reported here as out of resources. With no source buffer
// given, the firmware reads the image through the path itself.
EFI_STATUS LoadFromPath(BOOLEAN BootPolicy, EFI_DEVICE_PATH_PROTOCOL *Path, EFI_HANDLE *Image) {
  if (Path == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  SayDevicePath(u"LAUNCHER: loading product from ", Path);
  EFI_STATUS Status = gBS->LoadImage(BootPolicy, gImageHandle, Path, nullptr, 0, Image);
  LauncherFree(Path);
  return Status;
}

EFI_STATUS LoadFromLoaderFs(const CHAR8 *Ssid, EFI_HANDLE *Image) {
  VOID *Loaded = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(gImageHandle, &gEfiLoadedImageProtocolGuid, &Loaded);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // A Wi-Fi name changes the route: the file is then read by LoadThroughWifiPath instead of by the
  // firmware. Either way the volume is the one the launcher itself was loaded from.
  if (Ssid[0] != 0) {
    return LoadThroughWifiPath(Ssid, static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Loaded)->DeviceHandle,
                               kLoaderFsProduct, Image);
  }
  EFI_DEVICE_PATH_PROTOCOL *Device = DevicePathOf(static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Loaded)->DeviceHandle);
  EFI_DEVICE_PATH_PROTOCOL *File = MakeFilePathNode(kLoaderFsProduct);
  if (Device == nullptr || File == nullptr) {
    // File may be null here when only the device path was found, so LauncherFree has to accept
    // null.
    LauncherFree(File);
    return EFI_NOT_FOUND;
  }
  EFI_DEVICE_PATH_PROTOCOL *Path = AppendNode(Device, File);
  LauncherFree(File);
  return LoadFromPath(FALSE, Path, Image);
}

// Tests for the file by opening it read-only, which cannot create it. Any failure, including a
// volume that does not open, counts as not found, so the search in LoadFromDisk moves on.
BOOLEAN VolumeHoldsFile(EFI_HANDLE Handle, const CHAR16 *Name) {
  VOID *Fs = nullptr;
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_FILE_PROTOCOL *File = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiSimpleFileSystemProtocolGuid, &Fs)) ||
      EFI_ERROR(static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(Fs)->OpenVolume(
          static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(Fs), &Root))) {
    return FALSE;
  }
  BOOLEAN Found = !EFI_ERROR(Root->Open(Root, &File, const_cast<CHAR16 *>(Name), EFI_FILE_MODE_READ, 0));
  if (Found) {
    File->Close(File);
  }
  Root->Close(Root);
  return Found;
}

EFI_STATUS LoadFromDisk(const CHAR8 *Ssid, const CHAR16 *Name, EFI_HANDLE *Image) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Replaces the success of the handle search, so that a loop without a match reports
  // EFI_NOT_FOUND.
  Status = EFI_NOT_FOUND;
  for (UINTN I = 0; I < Count; I++) {
    EFI_DEVICE_PATH_PROTOCOL *Device = DevicePathOf(Handles[I]);
    // A volume without a device path is skipped even if it holds the file, because the load path
    // is built from it.
    if (Device == nullptr || !VolumeHoldsFile(Handles[I], Name)) {
      continue;
    }
    if (Ssid[0] != 0) {
      Status = LoadThroughWifiPath(Ssid, Handles[I], Name, Image);
      break;
    }
    EFI_DEVICE_PATH_PROTOCOL *File = MakeFilePathNode(Name);
    if (File == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    EFI_DEVICE_PATH_PROTOCOL *Path = AppendNode(Device, File);
    LauncherFree(File);
    // The first volume holding the file decides: if its image fails to load, later volumes are not
    // tried.
    Status = LoadFromPath(FALSE, Path, Image);
    break;
  }
  gBS->FreePool(Handles);
  return Status;
}

// The IPv4 HTTP boot handle's path ends in IPv4(...) followed by an empty Uri() node.
BOOLEAN IsHttpBootIpv4Path(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  // Keeps the last two nodes while walking, so for a path ending in IPv4(...)/Uri() Previous is
  // the IPv4 node and Last the Uri node. Path must not be null; LoadThroughHttpBoot checks that.
  const EFI_DEVICE_PATH_PROTOCOL *Previous = nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *Last = nullptr;
  // The length test ends the walk at a malformed node; one of length 0 would otherwise never
  // advance.
  for (; !IsEndNode(Path) && DevicePathNodeLength(Path) >= sizeof(EFI_DEVICE_PATH_PROTOCOL); Path = NextNode(Path)) {
    Previous = Last;
    Last = Path;
  }
  // A Uri node no longer than its header carries no URL. Handles whose Uri node is already filled
  // in are passed over.
  return Last != nullptr && Previous != nullptr && Last->Type == MESSAGING_DEVICE_PATH &&
         Last->SubType == MSG_URI_DP && DevicePathNodeLength(Last) == sizeof(EFI_DEVICE_PATH_PROTOCOL) &&
         Previous->Type == MESSAGING_DEVICE_PATH && Previous->SubType == MSG_IPv4_DP;
}

// The firmware's HTTP boot takes the handle's path unchanged plus a Uri node with the URL, with
// BootPolicy TRUE (replacing the empty Uri() node lets the PXE handle win with EFI_NOT_FOUND).
EFI_STATUS LoadThroughHttpBoot(const CHAR16 *Url, EFI_HANDLE *Image) {
  if (Url[0] == 0) {
    Say(u"LAUNCHER: ERROR: boot=http needs url=\n");
    return EFI_INVALID_PARAMETER;
  }
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gLoadFileGuid, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) {
    Say(u"LAUNCHER: ERROR: no LoadFile handles [%x]\n", Status);
    return Status;
  }
  Status = EFI_NOT_FOUND;
  for (UINTN I = 0; I < Count; I++) {
    EFI_DEVICE_PATH_PROTOCOL *Device = DevicePathOf(Handles[I]);
    if (Device == nullptr || !IsHttpBootIpv4Path(Device)) {
      continue;
    }
    EFI_DEVICE_PATH_PROTOCOL *Uri = MakeUriNode(Url);
    if (Uri == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    // The result ends in IPv4(...)/Uri()/Uri(URL): the empty node stays and the new one follows
    // it. AppendNode builds a new path, so the single node can be freed right after.
    EFI_DEVICE_PATH_PROTOCOL *Path = AppendNode(Device, Uri);
    LauncherFree(Uri);
    Status = LoadFromPath(TRUE, Path, Image);
    break;
  }
  gBS->FreePool(Handles);
  if (Status == EFI_NOT_FOUND) {
    Say(u"LAUNCHER: no IPv4 HTTP boot handle (is a NIC attached?)\n");
  }
  return Status;
}

}  // namespace

EFI_STATUS LoadProduct(const LAUNCHER_OPTIONS *Options, EFI_HANDLE *Image) {
  switch (Options->Source) {
    case ProductSource::LoaderFs:
      return LoadFromLoaderFs(Options->WifiSsid, Image);
    case ProductSource::Disk:
      return LoadFromDisk(Options->WifiSsid, Options->ProductPath, Image);
    case ProductSource::HttpBoot:
      // Refused because the Wi-Fi path is built around a file on a volume, and HTTP boot has none.
      if (Options->WifiSsid[0] != 0) {
        Say(u"LAUNCHER: ERROR: wifi= needs boot=initrd or boot=disk\n");
        return EFI_UNSUPPORTED;
      }
      return LoadThroughHttpBoot(Options->Url, Image);
  }
  // Reached only if Source holds a value outside the enumeration.
  return EFI_INVALID_PARAMETER;
}

// Has to run between LoadProduct and StartImage: the loaded-image protocol it fills in exists only
// after the load, and the product may read it as soon as it starts.
EFI_STATUS SetProductLoadOptions(const LAUNCHER_OPTIONS *Options, EFI_HANDLE Image) {
  if (!Options->SetLoadOptions) {
    return EFI_SUCCESS;
  }
  VOID *Loaded = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, &Loaded);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const UINT32 Bytes = Options->LoadOptionsBytes;
  // With a size of 0 one byte is still allocated, so the product sees a non-null pointer with
  // length 0.
  UINT8 *Data = static_cast<UINT8 *>(LauncherAllocate(Bytes == 0 ? 1 : Bytes));
  if (Data == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  for (UINT32 I = 0; I < Bytes; I++) {
    // Repeats the pattern and cuts it at the end: 01 02 03 stretched to 5 bytes gives 01 02 03 01
    // 02. The pattern is never empty here, because a failed opts value stops the launcher earlier.
    Data[I] = Options->LoadOptionsPattern[I % Options->LoadOptionsPatternBytes];
  }
  // Kept for the whole run: the product may read its options at any time.
  static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Loaded)->LoadOptions = Data;
  static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Loaded)->LoadOptionsSize = Bytes;
  Say(u"LAUNCHER: product load options: %d bytes\n", static_cast<UINT64>(Bytes));
  return EFI_SUCCESS;
}
