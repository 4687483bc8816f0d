// The list of IPv4-capable network interfaces and their wired or wireless kind.
#pragma once

#include "Uefi.h"
#include "Library/BaseLib.h"
#include "Protocol/Ip4Config2.h"

typedef struct {
  EFI_HANDLE NicHandle;                   // carries the IPv4 service binding and config2 protocols
  UINT8 IsWireless;                       // 1: the handle also carries the wireless MAC connection II protocol
  EFI_IP4_CONFIG2_PROTOCOL *Ip4Config2;
  EFI_IP4_CONFIG2_INTERFACE_INFO *IfInfo; // owned; DHCP refreshes it and may replace it
  EFI_IP4_CONFIG2_POLICY Policy;          // as read at discovery
  UINTN IfInfoSize;                       // bytes of the IfInfo buffer
  UINT32 DnsCount;
  EFI_IPv4_ADDRESS DnsServers[1];         // DnsCount entries; the record is allocated with room for all
} IFCONFIG_INTERFACE2;

typedef struct {
  LIST_ENTRY Link;                 // first: a pointer to the link is a pointer to the node
  UINT8 Configured;                // 1 on the interface whose DHCP attempt succeeded
  IFCONFIG_INTERFACE2 *Interface;  // owned; NULL in the head
} IFCONFIG_PRIVATE_DATA2;
static_assert(offsetof(IFCONFIG_PRIVATE_DATA2, Link) == 0, "the link heads the node");

// Head of the interface list; NULL before the first discovery.
extern IFCONFIG_PRIVATE_DATA2 *PrivateIfConfig;

// "Wireless" or "Ethernet": how the dialogs name the interface's kind.
const CHAR16 *InterfaceKindLabel(const IFCONFIG_INTERFACE2 *Interface);
// TRUE when the interface information holds an address other than 0.0.0.0.
BOOLEAN HasStationAddress(const EFI_IP4_CONFIG2_INTERFACE_INFO *IfInfo);
// Logs the interface's address (the log's "PrintStationAddress" line).
VOID LogStationAddress(const EFI_IP4_CONFIG2_INTERFACE_INFO *IfInfo);

// Replaces the interface list by a fresh one in the firmware's handle order. On a failure the
// list keeps the interfaces completed before it and the failing call's status is returned.
EFI_STATUS GetNetworkInterface(VOID);

// Puts every listed interface back to the static policy; the list itself is unchanged.
VOID PrivateIfConfigResetAll(VOID);
