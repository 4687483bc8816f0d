// The demo recovery ISO's boot loader: announces that it runs from the RAM disk, then returns.
#include "DemoConsole.h"

#ifndef DEMO_IMAGE_NAME
// Must stay a u"" literal: the banner joins it to its neighbours by literal concatenation, which a
// pointer or a number would break.
#define DEMO_IMAGE_NAME u"recovery"
#endif
#ifndef DEMO_TIMEOUT_SECONDS
// Whole seconds, used for both the prompt and the wait, so the two agree.
#define DEMO_TIMEOUT_SECONDS 5
#endif

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  demo::Out(SystemTable, u"\r\n[Orvane demo] BOOTAA64.efi of the " DEMO_IMAGE_NAME
                         u" demo ISO is running from the RAM disk\r\n");
  demo::Out(SystemTable, u"[Orvane demo] console: ");
  demo::OutConsoleModes(SystemTable);
  demo::Out(SystemTable, u"\r\n");
  demo::Out(SystemTable, u"[Orvane demo] a real image would start its operating system here\r\n");
  demo::Out(SystemTable, u"[Orvane demo] press any key to return to the menu (or wait ");
  demo::OutNumber(SystemTable, DEMO_TIMEOUT_SECONDS);
  demo::Out(SystemTable, u" s)\r\n");
  // A key and a time-out both lead to the same return, so the result is dropped. A key that ends
  // the wait is also read here, so it does not stay queued for the menu.
  demo::WaitKeyOrTimeout(SystemTable, DEMO_TIMEOUT_SECONDS);
  demo::Out(SystemTable, u"[Orvane demo] boot loader returns\r\n");
  return EFI_SUCCESS;
}
