// Entry of the test launcher: prepares the firmware as the scenario asks, then starts the product.
#include "Launcher.h"
#include "Protocol/LoadedImage.h"
#include "TestProgram.h"

namespace {

void Finish(const CHAR16 *Why, EFI_STATUS Status) {
  Say(u"LAUNCHER: %s [%x]\n", Why, Status);
  // Shut down rather than fall back into the boot manager, so that QEMU exits at once.
  gRT->ResetSystem(EfiResetShutdown, Status, 0, nullptr);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  testprogram::TakeFirmware(ImageHandle, SystemTable);

  VOID *Loaded = nullptr;
  const CHAR16 *Text = nullptr;
  UINTN Bytes = 0;
  if (!EFI_ERROR(gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, &Loaded))) {
    Text = static_cast<const CHAR16 *>(static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Loaded)->LoadOptions);
    Bytes = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Loaded)->LoadOptionsSize;
  }
  LAUNCHER_OPTIONS Options;
  EFI_STATUS Status = ParseLauncherOptions(Text, Bytes, &Options);
  if (EFI_ERROR(Status)) {
    Finish(u"ERROR: options rejected", Status);
    return Status;
  }
  Say(u"LAUNCHER: start\n");

  const UINTN Connected = testprogram::ConnectAllControllers(Options.ConnectPasses);
  Say(u"LAUNCHER: connected controllers of %d handles\n", static_cast<UINT64>(Connected));

  Status = PublishSmbios(&Options);
  if (!EFI_ERROR(Status)) {
    Status = InstallLastBootSource(&Options);
  }
  if (!EFI_ERROR(Status)) {
    Status = ProvisionTlsCa(&Options);
  }
  if (!EFI_ERROR(Status)) {
    Status = InstallConsoleProxy(&Options);
  }
  if (EFI_ERROR(Status)) {
    Finish(u"ERROR: preparation failed", Status);
    return Status;
  }

  EFI_HANDLE Product = nullptr;
  Status = LoadProduct(&Options, &Product);
  if (EFI_ERROR(Status)) {
    RemoveConsoleProxy();
    Finish(u"ERROR: product not loaded", Status);
    return Status;
  }
  Status = SetProductLoadOptions(&Options, Product);
  if (EFI_ERROR(Status)) {
    RemoveConsoleProxy();
    Finish(u"ERROR: load options not set", Status);
    return Status;
  }
  LeaveUnconnected(&Options, Product);
  if (Options.WatchdogSeconds != 0) {
    Say(u"LAUNCHER: watchdog armed for %d s\n", static_cast<UINT64>(Options.WatchdogSeconds));
  }
  InstallResetObserver();
  if (Options.Ticks) {
    StampFirstScreenClear();
    Say(u"LAUNCHER: ticks at the start %d, frequency %d\n", testprogram::Counter(), testprogram::CounterFrequency());
  }
  Say(u"LAUNCHER: starting product\n");
  // As a boot manager does just before it starts a boot option: whatever runs longer must say so.
  gBS->SetWatchdogTimer(Options.WatchdogSeconds, 0, 0, nullptr);
  Status = gBS->StartImage(Product, nullptr, nullptr);
  gBS->SetWatchdogTimer(0, 0, 0, nullptr);
  RemoveConsoleProxy();
  Finish(u"product returned", Status);
  return Status;
}
