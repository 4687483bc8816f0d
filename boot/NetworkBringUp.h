// Bringing up one network interface with DHCP before a boot sequence downloads anything.
#pragma once

#include "Uefi.h"
#include "net/NetworkInterface.h"

// What differs between the sequences: which interfaces qualify, the log lines, the texts shown
// when none came up, and whether a retry widens the choice to wired interfaces.
typedef struct {
  BOOLEAN (*Qualifies)(const IFCONFIG_INTERFACE2 *Interface);
  const CHAR16 *SkippedLog;     // "%ls": interface name
  const CHAR16 *FoundLog;       // "%ls"
  const CHAR16 *SuccessLog;     // "%ls" and, with SuccessLogHandle, "%x" the NIC handle
  BOOLEAN SuccessLogHandle;
  const CHAR16 *TimeoutLog;     // "%ls", "%d" status
  const CHAR16 *NoMediaLog;
  const CHAR16 *ErrorLog;
  const CHAR16 *NoneTriedRow2;  // row 2 when no interface qualified
  const CHAR16 *FailedRow1;     // after the wait, before the R / Esc prompt
  const CHAR16 *FailedRow2;
  BOOLEAN RetryAllowsWired;     // R clears gWirelessSelected
} NETWORK_BRING_UP;

// Runs the bring-up with its R / Esc loop. TRUE in *Configured when an interface obtained an
// address (it is marked Configured); otherwise the result is what the sequence ends with.
// Line is the caller's 80-cell dialog line buffer.
EFI_STATUS BringUpNetwork(const NETWORK_BRING_UP *Profile, CHAR16 *Line, UINT32 *ErrorCode, BOOLEAN *Configured);
