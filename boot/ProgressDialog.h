// The three-row dialog's view of what the network layer reports: the download's start line, its
// bar and percentage in row 2, the heartbeat while the first answer is awaited, the completion
// line, and the DHCP countdown.
#pragma once

#include "Uefi.h"
#include "net/NetworkProgress.h"

extern const NETWORK_PROGRESS gDialogProgress;
