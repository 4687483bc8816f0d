// Shows on the serial console what the screen is when the product resets the machine (its text
// mode and the display's mode) and what the product's actions left behind (RAM disks, loaded
// images), then resets as the firmware would. It only looks.
#include "Launcher.h"
#include "Protocol/DevicePath.h"
#include "Protocol/GraphicsOutput.h"
#include "Protocol/LoadedImage.h"

namespace {

EFI_RESET_SYSTEM mFirmwareReset;
UINTN mImagesAtStart;

UINTN HandlesWith(EFI_GUID *Protocol, EFI_HANDLE **Handles) {
  UINTN Count = 0;
  *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, Protocol, nullptr, &Count, Handles))) {
    return 0;
  }
  return Count;
}

UINTN LoadedImages(void) {
  EFI_HANDLE *Handles;
  UINTN Count = HandlesWith(&gEfiLoadedImageProtocolGuid, &Handles);
  LauncherFree(Handles);
  return Count;
}

// Handles of a registered RAM disk itself: a path that ends in a RAM disk node (its partitions
// have more nodes after it).
UINTN RamDisks(void) {
  EFI_HANDLE *Handles;
  UINTN Count = HandlesWith(&gEfiDevicePathProtocolGuid, &Handles);
  UINTN Disks = 0;
  for (UINTN I = 0; I < Count; I++) {
    const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePathOf(Handles[I]);
    if (Node == nullptr) {
      continue;
    }
    for (; !IsEndNode(Node); Node = NextNode(Node)) {
      if (Node->Type == MEDIA_DEVICE_PATH && Node->SubType == MEDIA_RAM_DISK_DP && IsEndNode(NextNode(Node))) {
        Disks++;
      }
    }
  }
  LauncherFree(Handles);
  return Disks;
}

void EFIAPI ObservedReset(EFI_RESET_TYPE Type, EFI_STATUS Status, UINTN DataSize, VOID *Data) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = gST->ConOut;
  UINTN Columns = 0;
  UINTN Rows = 0;
  const INT32 Mode = ConOut->Mode->Mode;
  if (Mode < 0 || EFI_ERROR(ConOut->QueryMode(ConOut, static_cast<UINTN>(Mode), &Columns, &Rows))) {
    Columns = Rows = 0;
  }
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiGraphicsOutputProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Gop))) ||
      Gop == nullptr || Gop->Mode == nullptr || Gop->Mode->Info == nullptr) {
    Say(u"LAUNCHER: reset sees text mode %d (%dx%d), no graphics output\n", static_cast<UINT64>(Mode),
        static_cast<UINT64>(Columns), static_cast<UINT64>(Rows));
  } else {
    Say(u"LAUNCHER: reset sees text mode %d (%dx%d), graphics mode %d (%dx%d)\n", static_cast<UINT64>(Mode),
        static_cast<UINT64>(Columns), static_cast<UINT64>(Rows), static_cast<UINT64>(Gop->Mode->Mode),
        static_cast<UINT64>(Gop->Mode->Info->HorizontalResolution),
        static_cast<UINT64>(Gop->Mode->Info->VerticalResolution));
  }
  Say(u"LAUNCHER: reset sees %d RAM disk(s), %d loaded image(s) (%d when the product started)\n",
      static_cast<UINT64>(RamDisks()), static_cast<UINT64>(LoadedImages()), static_cast<UINT64>(mImagesAtStart));
  mFirmwareReset(Type, Status, DataSize, Data);
}

}  // namespace

void InstallResetObserver(void) {
  if (mFirmwareReset != nullptr) {
    return;
  }
  mImagesAtStart = LoadedImages();
  mFirmwareReset = gRT->ResetSystem;
  gRT->ResetSystem = ObservedReset;
  UINT32 Crc = 0;
  gRT->Hdr.CRC32 = 0;
  gBS->CalculateCrc32(gRT, gRT->Hdr.HeaderSize, &Crc);
  gRT->Hdr.CRC32 = Crc;
}
