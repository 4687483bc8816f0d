// Platform identification from the SMBIOS type 0 BIOS Version string.
#pragma once

#include "Uefi.h"

extern BOOLEAN OvxZQMachineMode;         // second series: its own tool, no menu
extern BOOLEAN OvxVDIMachineMode;        // family "000": VDI entry
extern BOOLEAN OvxFwUpdateMode;          // family "Z7M": firmware refresh entry
extern BOOLEAN OvxDeployWiFiMachineMode; // family "Z7M": wireless-deployable recovery image

EFI_STATUS Smbios_CheckVendorAndBiosStrings(VOID);
