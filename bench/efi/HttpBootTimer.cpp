// Test-only EFI program: times the firmware's own HTTP boot download of one file, the peer of the
// product's downloader in the QEMU download benchmark (bench/qemu_download.py).
//
// It asks the IPv4 HTTP boot handle's EFI_LOAD_FILE_PROTOCOL for the file, as the firmware's boot
// manager does for a URI boot option and LoadImage does for a Uri() device path: a first call
// without a buffer (address configuration, name lookup, the size of the file), then the call that
// downloads it into pages of that size. Only the second call is timed, by the generic timer
// (CNTVCT_EL0, which QEMU runs in real time), so the figure is the transfer alone, as the
// product's FileDownloader figure is. The file is then hashed with the crypt layer so that the
// host can check what arrived. Lines on the console: "httpboot-timer: ..."; then a shutdown.
//
// Load options (QEMU -append), blank-separated: url=URL (the file; its name must end in .efi, .iso
// or .img, the kinds the firmware's HTTP boot accepts); bringup=product first runs the product's
// own network bring-up (interface discovery, DHCP policy and wait), so that the firmware's
// download runs in the network configuration the product's downloads run in; images=on first
// lists every loaded image ("httpboot-timer: image BASE SIZE NAME", NAME from the image's debug
// directory), so that an instruction profile of the run can be told by module.
#include "Library/BaseCryptLib.h"
#include "Library/BaseLib.h"
#include "Library/DevicePathLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiLib.h"
#include "Library/UefiRuntimeServicesTableLib.h"
#include "Protocol/DevicePath.h"
#include "Protocol/LoadFile.h"
#include "Protocol/LoadedImage.h"
#include "TestBringUp.h"
#include "TestProgram.h"
#include "Uefi.h"
#include "boot/NetworkBringUp.h"
#include "net/NetworkInterface.h"
#include "ui/Dialog.h"

namespace {

constexpr UINTN kUrlMax = 200;

using testprogram::Counter;
using testprogram::MillisecondsSince;

// The product's bring-up, as its boot sequences run it; TRUE when an interface got an address.
BOOLEAN ProductBringUp() {
  CreateDialogSmall();
  DrawDialogSmallFrame();
  UINT32 ErrorCode = 10;
  BOOLEAN Configured = FALSE;
  const UINT64 Start = Counter();
  EFI_STATUS Status = BringUpNetwork(&testprogram::kBringUp, &ErrorCode, &Configured);
  Print(u"\r\nhttpboot-timer: bringup status=0x%lx configured=%u ms=%lu\r\n", static_cast<UINT64>(Status),
        static_cast<UINT32>(Configured), MillisecondsSince(Start));
  return Configured;
}

// Whether the load options hold the blank-separated token Want.
BOOLEAN HasOption(const CHAR16 *Want) {
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(gImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Image))) ||
      Image->LoadOptions == nullptr) {
    return FALSE;
  }
  const CHAR16 *Options = static_cast<const CHAR16 *>(Image->LoadOptions);
  const UINTN Length = Image->LoadOptionsSize / sizeof(CHAR16);
  const UINTN WantLength = StrLen(Want);
  for (UINTN At = 0; At + WantLength <= Length; At++) {
    if (At != 0 && Options[At - 1] != u' ') {
      continue;
    }
    UINTN I = 0;
    while (I < WantLength && Options[At + I] == Want[I]) {
      I++;
    }
    if (I == WantLength && (At + I == Length || Options[At + I] == 0 || Options[At + I] == u' ')) {
      return TRUE;
    }
  }
  return FALSE;
}

// url= from the load options, as CHAR16 into Url (kUrlMax with the terminator).
BOOLEAN ParseUrl(CHAR16 *Url) {
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(gImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Image))) ||
      Image->LoadOptions == nullptr) {
    return FALSE;
  }
  const CHAR16 *Options = static_cast<const CHAR16 *>(Image->LoadOptions);
  const UINTN Length = Image->LoadOptionsSize / sizeof(CHAR16);
  for (UINTN At = 0; At + 4 <= Length; At++) {
    if ((At == 0 || Options[At - 1] == u' ') && Options[At] == u'u' && Options[At + 1] == u'r' &&
        Options[At + 2] == u'l' && Options[At + 3] == u'=') {
      UINTN Out = 0;
      for (UINTN In = At + 4; In < Length && Options[In] != 0 && Options[In] != u' ' && Out + 1 < kUrlMax; In++) {
        Url[Out++] = Options[In];
      }
      Url[Out] = 0;
      return Out != 0;
    }
  }
  return FALSE;
}

// The IPv4 HTTP boot handle's path ends in IPv4(...) followed by an empty Uri() node.
BOOLEAN IsHttpBootIpv4(EFI_HANDLE Handle) {
  const EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathFromHandle(Handle);
  const EFI_DEVICE_PATH_PROTOCOL *Previous = nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *Last = nullptr;
  for (; Path != nullptr && !IsDevicePathEnd(Path) && DevicePathNodeLength(Path) >= sizeof(EFI_DEVICE_PATH_PROTOCOL);
       Path = NextDevicePathNode(Path)) {
    Previous = Last;
    Last = Path;
  }
  return Last != nullptr && Previous != nullptr && DevicePathType(Last) == MESSAGING_DEVICE_PATH &&
         DevicePathSubType(Last) == MSG_URI_DP && DevicePathNodeLength(Last) == sizeof(EFI_DEVICE_PATH_PROTOCOL) &&
         DevicePathType(Previous) == MESSAGING_DEVICE_PATH && DevicePathSubType(Previous) == MSG_IPv4_DP;
}

// A Uri node with the URL's bytes (no terminator) and the end node: the file path LoadFile takes.
EFI_DEVICE_PATH_PROTOCOL *UriPath(const CHAR16 *Url) {
  const UINTN Count = StrLen(Url);
  const UINTN NodeLength = sizeof(EFI_DEVICE_PATH_PROTOCOL) + Count;
  UINT8 *Bytes = static_cast<UINT8 *>(AllocateZeroPool(NodeLength + sizeof(EFI_DEVICE_PATH_PROTOCOL)));
  if (Bytes == nullptr) {
    return nullptr;
  }
  auto *Node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Bytes);
  Node->Type = MESSAGING_DEVICE_PATH;
  Node->SubType = MSG_URI_DP;
  SetDevicePathNodeLength(Node, NodeLength);
  for (UINTN I = 0; I < Count; I++) {
    Bytes[sizeof(EFI_DEVICE_PATH_PROTOCOL) + I] = static_cast<UINT8>(Url[I]);
  }
  SetDevicePathEndNode(Bytes + NodeLength);
  return Node;
}

VOID DigestText(const UINT8 *Data, UINTN Size, CHAR16 *Text) {
  static const CHAR16 Digits[] = u"0123456789abcdef";
  UINT8 Digest[SHA256_DIGEST_SIZE];
  VOID *Context = AllocateZeroPool(Sha256GetContextSize());
  if (Context == nullptr || !Sha256Init(Context) || !Sha256Update(Context, Data, Size) || !Sha256Final(Context, Digest)) {
    Text[0] = 0;
  } else {
    for (UINTN I = 0; I < SHA256_DIGEST_SIZE; I++) {
      Text[2 * I] = Digits[Digest[I] >> 4];
      Text[2 * I + 1] = Digits[Digest[I] & 15];
    }
    Text[2 * SHA256_DIGEST_SIZE] = 0;
  }
  if (Context != nullptr) {
    FreePool(Context);
  }
}

// The file name of an image's debug information (the CodeView entry of its debug directory),
// or an empty text: firmware drivers keep it even in release builds.
VOID DebugName(const UINT8 *Base, UINT64 Size, CHAR16 *Name, UINTN Max) {
  Name[0] = 0;
  auto U16 = [&](UINT64 At) -> UINT32 { return At + 2 <= Size ? Base[At] | (Base[At + 1] << 8) : 0; };
  auto U32 = [&](UINT64 At) -> UINT32 { return At + 4 <= Size ? U16(At) | (U16(At + 2) << 16) : 0; };
  if (Size < 0x40 || U16(0) != 0x5A4D) {
    return;
  }
  const UINT64 Pe = U32(0x3C);
  if (U32(Pe) != 0x4550) {
    return;
  }
  const UINT64 Optional = Pe + 24;
  const UINT64 Directories = Optional + (U16(Optional) == 0x20B ? 112 : 96);
  const UINT64 DebugRva = U32(Directories + 6 * 8);
  const UINT64 DebugSize = U32(Directories + 6 * 8 + 4);
  for (UINT64 Entry = DebugRva; DebugRva != 0 && Entry + 28 <= DebugRva + DebugSize; Entry += 28) {
    if (U32(Entry + 12) != 2) {
      continue;
    }
    const UINT64 Data = U32(Entry + 20);
    const UINT32 Kind = U32(Data);
    const UINT64 Path = Kind == 0x53445352 ? Data + 24 : Kind == 0x3031424E ? Data + 16 : 0;
    UINT64 Start = Path;
    for (UINT64 At = Path; Path != 0 && At < Size && Base[At] != 0; At++) {
      if (Base[At] == '/' || Base[At] == '\\') {
        Start = At + 1;  // the file name alone
      }
    }
    UINTN Out = 0;
    for (UINT64 At = Start; Path != 0 && At < Size && Base[At] != 0 && Out + 1 < Max; At++) {
      Name[Out++] = Base[At];
    }
    Name[Out] = 0;
    return;
  }
}

VOID ListImages() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiLoadedImageProtocolGuid, nullptr, &Count, &Handles))) {
    return;
  }
  for (UINTN I = 0; I < Count; I++) {
    EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[I], &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Image))) ||
        Image->ImageBase == nullptr) {
      continue;
    }
    CHAR16 Name[80];
    DebugName(static_cast<const UINT8 *>(Image->ImageBase), Image->ImageSize, Name, 80);
    Print(u"\r\nhttpboot-timer: image %lx %lx %s\r\n", reinterpret_cast<UINT64>(Image->ImageBase), Image->ImageSize,
          Name[0] != 0 ? Name : (Handles[I] == gImageHandle ? u"HttpBootTimer" : u"?"));
  }
  FreePool(Handles);
}

VOID Run() {
  CHAR16 Url[kUrlMax] = {};
  if (!ParseUrl(Url)) {
    Print(u"\r\nhttpboot-timer: ERROR: usage: url=URL\r\n");
    return;
  }
  testprogram::ConnectAllControllers(2);  // the network stack: buses, then the devices on them
  if (HasOption(u"bringup=product") && !ProductBringUp()) {
    return;
  }
  if (HasOption(u"images=on")) {
    ListImages();
  }
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiLoadFileProtocolGuid, nullptr, &Count, &Handles);
  EFI_LOAD_FILE_PROTOCOL *LoadFile = nullptr;
  for (UINTN I = 0; !EFI_ERROR(Status) && I < Count && LoadFile == nullptr; I++) {
    if (IsHttpBootIpv4(Handles[I])) {
      gBS->HandleProtocol(Handles[I], &gEfiLoadFileProtocolGuid, reinterpret_cast<VOID **>(&LoadFile));
    }
  }
  if (Handles != nullptr) {
    FreePool(Handles);
  }
  EFI_DEVICE_PATH_PROTOCOL *File = UriPath(Url);
  if (LoadFile == nullptr || File == nullptr) {
    Print(u"\r\nhttpboot-timer: ERROR: no IPv4 HTTP boot handle\r\n");
    return;
  }

  UINT64 Start = Counter();
  UINTN Size = 0;
  Status = LoadFile->LoadFile(LoadFile, File, TRUE, &Size, nullptr);
  Print(u"\r\nhttpboot-timer: prepared status=0x%lx size=%lu ms=%lu\r\n", static_cast<UINT64>(Status),
        static_cast<UINT64>(Size), MillisecondsSince(Start));
  if (Status != EFI_BUFFER_TOO_SMALL || Size == 0) {
    return;
  }
  EFI_PHYSICAL_ADDRESS Pages = 0;
  const UINTN PageCount = EFI_SIZE_TO_PAGES(Size);
  if (EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, PageCount, &Pages))) {
    Print(u"\r\nhttpboot-timer: ERROR: no memory for %lu bytes\r\n", static_cast<UINT64>(Size));
    return;
  }
  UINT8 *Buffer = reinterpret_cast<UINT8 *>(static_cast<UINTN>(Pages));
  Start = Counter();
  Status = LoadFile->LoadFile(LoadFile, File, TRUE, &Size, Buffer);
  const UINT64 Elapsed = MillisecondsSince(Start);
  Print(u"\r\nhttpboot-timer: result status=0x%lx bytes=%lu ms=%lu\r\n", static_cast<UINT64>(Status),
        static_cast<UINT64>(Size), Elapsed);
  CHAR16 Digest[2 * SHA256_DIGEST_SIZE + 1] = {};
  if (!EFI_ERROR(Status)) {
    DigestText(Buffer, Size, Digest);
  }
  Print(u"\r\nhttpboot-timer: sha256 %s\r\n", Digest[0] != 0 ? Digest : u"none");
  gBS->FreePages(Pages, PageCount);
  FreePool(File);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI HttpBootTimerMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  testprogram::TakeFirmware(ImageHandle, SystemTable);
  Run();
  Print(u"\r\nhttpboot-timer: end\r\n");
  gRT->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
