// Start-up probes of the application core: boot device, log volume, service flag.
#pragma once

#include "Uefi.h"

BOOLEAN IsWirelessSelected(VOID);
VOID Initialize(VOID);
BOOLEAN QueryServiceEntryEnabled(VOID);
