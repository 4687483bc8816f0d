// Bringing up one network interface with DHCP before a boot sequence downloads anything.
#pragma once

#include "Uefi.h"
#include "net/NetworkInterface.h"

// What a sequence's bring-up log lines say of it; each line starts "DEBUG: <Caller>(): ".
typedef struct {
  const CHAR16 *Caller;         // the sequence's name
  const CHAR16 *NotQualified;   // "<NotQualified> [name], skipping": an interface that does not qualify
  const CHAR16 *Qualified;      // "Found <Qualified> [name]": one that is tried
  BOOLEAN SuccessShowsHandle;   // the success line names the NIC handle too
} BRING_UP_LOG;

// The dialog rows shown when no interface came up, before the R / Esc prompt.
typedef struct {
  const CHAR16 *NoneQualifiedRow2;  // row 2 when no interface qualified at all
  const CHAR16 *FailedRow1;         // after the wait
  const CHAR16 *FailedRow2;
} BRING_UP_TEXTS;

// What differs between the sequences: which interfaces qualify, whether R at the prompt widens
// the choice to wired interfaces (it clears gWirelessSelected), the log lines and the texts.
typedef struct {
  BOOLEAN (*Qualifies)(const IFCONFIG_INTERFACE2 *Interface);
  BOOLEAN RetryAllowsWired;
  BRING_UP_LOG Log;
  BRING_UP_TEXTS Texts;
} NETWORK_BRING_UP;

// Runs the bring-up with its R / Esc loop. TRUE in *Configured when an interface obtained an
// address (it is marked Configured); otherwise the result is what the sequence ends with.
EFI_STATUS BringUpNetwork(const NETWORK_BRING_UP *Profile, UINT32 *ErrorCode, BOOLEAN *Configured);
