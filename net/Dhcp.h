// DHCP configuration and media detection of one interface.
#pragma once

#include "Uefi.h"
#include "net/NetworkInterface.h"
#include "net/NetworkProgress.h"

// TRUE once an interface obtained an address; an error dialog clears it.
extern BOOLEAN gNicConfigured;

// Checks the link, switches the interface to DHCP and polls once a second (14 tries) for an
// address, telling Progress the countdown before each read. EFI_SUCCESS (address assigned),
// EFI_NO_MEDIA (no link), EFI_TIMEOUT (no address after 14 reads) or the failing step's error.
EFI_STATUS IfConfigSetDhcpPolicy(IFCONFIG_INTERFACE2 *Interface, const NETWORK_PROGRESS *Progress);
