// Shows on the serial console what the screen is when the product resets the machine (its text
// mode and the display's mode), then resets as the firmware would. It only looks.
#include "Launcher.h"
#include "Protocol/GraphicsOutput.h"

namespace {

EFI_RESET_SYSTEM mFirmwareReset;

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
  mFirmwareReset(Type, Status, DataSize, Data);
}

}  // namespace

void InstallResetObserver(void) {
  if (mFirmwareReset != nullptr) {
    return;
  }
  mFirmwareReset = gRT->ResetSystem;
  gRT->ResetSystem = ObservedReset;
  UINT32 Crc = 0;
  gRT->Hdr.CRC32 = 0;
  gBS->CalculateCrc32(gRT, gRT->Hdr.HeaderSize, &Crc);
  gRT->Hdr.CRC32 = Crc;
}
