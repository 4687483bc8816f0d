// Values the application core records at start-up and other rooms read.
#pragma once

#include "Uefi.h"

extern BOOLEAN gWirelessSelected;    // the boot device path names a Wi-Fi node
extern INT32 gStartupTextMode;       // ConOut mode at start-up, restored before a reset or a start
extern BOOLEAN gServiceEntryEnabled; // the last-boot-source query offers the service entry
extern VOID *gStringPackageHandle;   // HII handle while the menu is on screen
