// EFI_DEVICE_PATH_PROTOCOL and the node types this product reads or builds.
#pragma once

#include "Uefi/UefiBaseType.h"

// Describes a device path as a run of variable-length binary nodes laid end to end. Every node
// type starts with the same four-byte header; a reader checks Type and SubType, casts to the
// matching structure, then steps on by Length until the end node. The structures are byte-packed
// because they map directly onto firmware data, and size assertions pin most of them.
#define EFI_DEVICE_PATH_PROTOCOL_GUID \
  {0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}}
inline EFI_GUID gEfiDevicePathProtocolGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;

struct _EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  // Little-endian size of the whole node, header included, kept as bytes so the header needs no
  // alignment. A PCI node holds {6, 0}, giving 6 + (0 << 8) = 6 bytes to the next node. A walk
  // must refuse values below 4, or it could stop advancing.
  UINT8 Length[2];
};
typedef struct _EFI_DEVICE_PATH_PROTOCOL EFI_DEVICE_PATH_PROTOCOL;
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4, "device path node header");

// A subtype means something only together with its type: 0x01 is PCI under hardware, a hard drive
// under media and an instance end under 0x7f.
#define HARDWARE_DEVICE_PATH 0x01
#define HW_PCI_DP 0x01
#define HW_MEMMAP_DP 0x03
#define HW_VENDOR_DP 0x04
#define ACPI_DEVICE_PATH 0x02
#define MESSAGING_DEVICE_PATH 0x03
#define MSG_USB_DP 0x05
#define MSG_MAC_ADDR_DP 0x0b
#define MSG_IPv4_DP 0x0c
#define MSG_USB_CLASS_DP 0x0f
#define MSG_USB_WWID_DP 0x10
#define MSG_URI_DP 0x18
#define MSG_WIFI_DP 0x1c
#define MSG_DNS_DP 0x1f
#define MEDIA_DEVICE_PATH 0x04
#define MEDIA_HARDDRIVE_DP 0x01
#define MEDIA_CDROM_DP 0x02
#define MEDIA_VENDOR_DP 0x03
#define MEDIA_FILEPATH_DP 0x04
#define MEDIA_RAM_DISK_DP 0x09
#define END_DEVICE_PATH_TYPE 0x7f
#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xff
// Separates two instances within one path; more nodes follow it, unlike the 0xff end.
#define END_INSTANCE_DEVICE_PATH_SUBTYPE 0x01
#define END_DEVICE_PATH_LENGTH (sizeof(EFI_DEVICE_PATH_PROTOCOL))

#pragma pack(push, 1)
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 MemoryType;
  EFI_PHYSICAL_ADDRESS StartingAddress;
  EFI_PHYSICAL_ADDRESS EndingAddress;
} MEMMAP_DEVICE_PATH;
static_assert(sizeof(MEMMAP_DEVICE_PATH) == 24, "memory-mapped node");

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 ParentPortNumber;
  UINT8 InterfaceNumber;
} USB_DEVICE_PATH;
static_assert(sizeof(USB_DEVICE_PATH) == 6, "USB node");

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Function;
  UINT8 Device;
} PCI_DEVICE_PATH;
static_assert(sizeof(PCI_DEVICE_PATH) == 6, "PCI node");

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 HID;
  UINT32 UID;
} ACPI_HID_DEVICE_PATH;
static_assert(sizeof(ACPI_HID_DEVICE_PATH) == 12, "ACPI node");

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_MAC_ADDRESS MacAddress;
  // Sits at offset 36, since the address field takes 32 bytes even for a 6-byte Ethernet address.
  UINT8 IfType;
} MAC_ADDR_DEVICE_PATH;
static_assert(sizeof(MAC_ADDR_DEVICE_PATH) == 37, "MAC node");

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // A 32-byte name fills the array and leaves no terminator.
  UINT8 SSId[32];
} WIFI_DEVICE_PATH;
static_assert(sizeof(WIFI_DEVICE_PATH) == 36, "Wi-Fi node");

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // First element of a variable-length name, so size the node from Length, not sizeof: u"\\A" with
  // its terminator takes 6 bytes, making Length 10.
  CHAR16 PathName[1];
} FILEPATH_DEVICE_PATH;

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Packing puts this at offset 4; natural alignment would move it to 8 and break the 38-byte
  // layout.
  UINT64 StartingAddr;
  UINT64 EndingAddr;
  EFI_GUID TypeGuid;
  UINT16 Instance;
} MEDIA_RAM_DISK_DEVICE_PATH;
static_assert(sizeof(MEDIA_RAM_DISK_DEVICE_PATH) == 38, "RAM disk node");

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 BootEntry;
  UINT64 PartitionStart;
  UINT64 PartitionSize;
} CDROM_DEVICE_PATH;
static_assert(sizeof(CDROM_DEVICE_PATH) == 24, "CD-ROM node");

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
} VENDOR_DEVICE_PATH;
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20, "vendor node");
#pragma pack(pop)
