// EFI_IP4_CONFIG2_PROTOCOL: an interface's IPv4 policy, addresses, DNS servers and information.
#pragma once

#include "Uefi/UefiBaseType.h"

// Defines the interface for reading and changing the IPv4 settings of one network interface.
// SetData and GetData share a single untyped buffer argument, and the data type passed with it
// decides which structure or array the buffer holds. Changes can complete later than the call that
// makes them, so a caller can register an event for a data type and read the value again once it
// is signalled.
#define EFI_IP4_CONFIG2_PROTOCOL_GUID \
  {0x5b446ed1, 0xe30b, 0x4faa, {0x87, 0x1a, 0x36, 0x54, 0xec, 0xa3, 0x60, 0x80}}
inline EFI_GUID gEfiIp4Config2ProtocolGuid = EFI_IP4_CONFIG2_PROTOCOL_GUID;

// Interface information is read-only. Gateway and DNS data are arrays of EFI_IPv4_ADDRESS, so the
// count is the data size divided by 4: 8 bytes hold two servers.
typedef enum {
  Ip4Config2DataTypeInterfaceInfo,
  Ip4Config2DataTypePolicy,
  Ip4Config2DataTypeManualAddress,
  Ip4Config2DataTypeGateway,
  Ip4Config2DataTypeDnsServer,
  Ip4Config2DataTypeMaximum
} EFI_IP4_CONFIG2_DATA_TYPE;

// Manual addresses and gateways can be set only under the static policy; under DHCP they come from
// the server, so the policy has to be switched first.
typedef enum {
  Ip4Config2PolicyStatic,
  Ip4Config2PolicyDhcp,
  Ip4Config2PolicyMax
} EFI_IP4_CONFIG2_POLICY;
static_assert(sizeof(EFI_IP4_CONFIG2_POLICY) == 4, "policy is 32 bits");

#define EFI_IP4_CONFIG2_INTERFACE_INFO_NAME_SIZE 32

typedef struct {
  EFI_IPv4_ADDRESS SubnetAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  EFI_IPv4_ADDRESS GatewayAddress;
} EFI_IP4_ROUTE_TABLE;
static_assert(sizeof(EFI_IP4_ROUTE_TABLE) == 12, "route table entry");

typedef struct {
  CHAR16 Name[EFI_IP4_CONFIG2_INTERFACE_INFO_NAME_SIZE];
  UINT8 IfType;
  // The number of leading bytes of HwAddress in use, such as 6 for Ethernet; the array itself is
  // 32 bytes long.
  UINT32 HwAddressSize;
  EFI_MAC_ADDRESS HwAddress;
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  // Counts entries, not bytes: 3 means 36 bytes of table.
  UINT32 RouteTableSize;
  // Because this points into the buffer GetData filled, a copy of the structure alone still
  // depends on that buffer, and freeing it leaves the pointer dangling.
  EFI_IP4_ROUTE_TABLE *RouteTable;  // in the same buffer, after the structure
} EFI_IP4_CONFIG2_INTERFACE_INFO;
// The name takes 32 * 2 = 64 bytes. Three bytes of padding follow IfType, and four follow
// RouteTableSize to align the pointer at 120.
static_assert(offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, IfType) == 64, "interface info layout");
static_assert(offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, HwAddress) == 72, "interface info layout");
static_assert(offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, StationAddress) == 104, "interface info layout");
static_assert(offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, RouteTableSize) == 112, "interface info layout");
static_assert(offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, RouteTable) == 120, "interface info layout");
static_assert(sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO) == 128, "interface info layout");

typedef struct {
  EFI_IPv4_ADDRESS Address;
  EFI_IPv4_ADDRESS SubnetMask;
} EFI_IP4_CONFIG2_MANUAL_ADDRESS;

typedef struct _EFI_IP4_CONFIG2_PROTOCOL EFI_IP4_CONFIG2_PROTOCOL;

// EFI_NOT_READY means the change has started but is not finished, as with a manual address still
// being checked for conflicts.
typedef EFI_STATUS(EFIAPI *EFI_IP4_CONFIG2_SET_DATA)(EFI_IP4_CONFIG2_PROTOCOL *This,
                                                    EFI_IP4_CONFIG2_DATA_TYPE DataType, UINTN DataSize,
                                                    VOID *Data);
// DataSize in: the buffer's size; out: the size needed (EFI_BUFFER_TOO_SMALL) or written.
typedef EFI_STATUS(EFIAPI *EFI_IP4_CONFIG2_GET_DATA)(EFI_IP4_CONFIG2_PROTOCOL *This,
                                                    EFI_IP4_CONFIG2_DATA_TYPE DataType, UINTN *DataSize,
                                                    VOID *Data);
typedef EFI_STATUS(EFIAPI *EFI_IP4_CONFIG2_REGISTER_NOTIFY)(EFI_IP4_CONFIG2_PROTOCOL *This,
                                                           EFI_IP4_CONFIG2_DATA_TYPE DataType, EFI_EVENT Event);
// Takes the same data type and event as the registration; do this before closing the event.
typedef EFI_STATUS(EFIAPI *EFI_IP4_CONFIG2_UNREGISTER_NOTIFY)(EFI_IP4_CONFIG2_PROTOCOL *This,
                                                             EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                                             EFI_EVENT Event);

struct _EFI_IP4_CONFIG2_PROTOCOL {
  EFI_IP4_CONFIG2_SET_DATA SetData;
  EFI_IP4_CONFIG2_GET_DATA GetData;
  EFI_IP4_CONFIG2_REGISTER_NOTIFY RegisterDataNotify;
  EFI_IP4_CONFIG2_UNREGISTER_NOTIFY UnregisterDataNotify;
};
static_assert(offsetof(EFI_IP4_CONFIG2_PROTOCOL, GetData) == 8, "ip4 config2 layout");
static_assert(sizeof(EFI_IP4_CONFIG2_PROTOCOL) == 32, "ip4 config2 layout");
