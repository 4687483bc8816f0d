// Stand-in for a remote service tool: shows its name and load options, then returns.
#include "DemoConsole.h"

#ifndef DEMO_TOOL_NAME
#error "DEMO_TOOL_NAME names the tool this image stands in for"
#endif
#ifndef DEMO_TIMEOUT_SECONDS
#define DEMO_TIMEOUT_SECONDS 5
#endif

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  demo::Out(SystemTable, u"\r\n[Orvane demo] " DEMO_TOOL_NAME u" started\r\n");
  demo::Out(SystemTable, u"[Orvane demo] console: ");
  demo::OutConsoleModes(SystemTable);
  demo::Out(SystemTable, u"\r\n");
  demo::Out(SystemTable, u"[Orvane demo] load options: ");
  demo::OutLoadOptions(ImageHandle, SystemTable);
  demo::Out(SystemTable, u"\r\n[Orvane demo] press any key to return (or wait ");
  demo::OutNumber(SystemTable, DEMO_TIMEOUT_SECONDS);
  demo::Out(SystemTable, u" s)\r\n");
  BOOLEAN Key = demo::WaitKeyOrTimeout(SystemTable, DEMO_TIMEOUT_SECONDS);
#ifdef DEMO_WATCHDOG_ON_RETURN
  // A tool that guards its own work with the watchdog and returns without stopping it.
  SystemTable->BootServices->SetWatchdogTimer(DEMO_WATCHDOG_ON_RETURN, 0, 0, nullptr);
  demo::Out(SystemTable, u"[Orvane demo] watchdog left armed for ");
  demo::OutNumber(SystemTable, DEMO_WATCHDOG_ON_RETURN);
  demo::Out(SystemTable, u" s\r\n");
#endif
  demo::Out(SystemTable, Key ? u"[Orvane demo] " DEMO_TOOL_NAME u" returns (key)\r\n"
                             : u"[Orvane demo] " DEMO_TOOL_NAME u" returns (time-out)\r\n");
  return EFI_SUCCESS;
}
