// Configuration-table GUIDs of the SMBIOS entry points.
#pragma once

#include "Uefi/UefiBaseType.h"

// Gives the GUIDs and byte-exact layouts needed to find and read the firmware's SMBIOS data. A
// reader matches a GUID in the configuration table, treats the table pointer as the matching entry
// point structure, and follows its TableAddress to a run of structures that each begin with
// SMBIOS_STRUCTURE.
#define SMBIOS_TABLE_GUID \
  {0xeb9d2d31, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}}
#define SMBIOS3_TABLE_GUID \
  {0xf2fd1544, 0x9794, 0x4a2c, {0x99, 0x2e, 0xe5, 0xbb, 0xcf, 0x20, 0xe3, 0x94}}
inline EFI_GUID gEfiSmbiosTableGuid = SMBIOS_TABLE_GUID;
inline EFI_GUID gEfiSmbios3TableGuid = SMBIOS3_TABLE_GUID;

#pragma pack(push, 1)
// The 32-bit (2.x) entry point structure.
typedef struct {
  // The anchor fills the array with no terminator, so compare it by length.
  UINT8 AnchorString[4];
  UINT8 EntryPointStructureChecksum;
  UINT8 EntryPointLength;
  UINT8 MajorVersion;
  UINT8 MinorVersion;
  UINT16 MaxStructureSize;
  UINT8 EntryPointRevision;
  UINT8 FormattedArea[5];
  UINT8 IntermediateAnchorString[5];
  UINT8 IntermediateChecksum;
  UINT16 TableLength;
  UINT32 TableAddress;
  UINT16 NumberOfSmbiosStructures;
  UINT8 SmbiosBcdRevision;
} SMBIOS_TABLE_ENTRY_POINT;
// The fields add up to 31 bytes; without packing, alignment would pad the size to 32.
static_assert(sizeof(SMBIOS_TABLE_ENTRY_POINT) == 0x1F, "SMBIOS 2.x entry point");
static_assert(offsetof(SMBIOS_TABLE_ENTRY_POINT, TableLength) == 0x16, "SMBIOS 2.x entry point");
static_assert(offsetof(SMBIOS_TABLE_ENTRY_POINT, TableAddress) == 0x18, "SMBIOS 2.x entry point");
static_assert(offsetof(SMBIOS_TABLE_ENTRY_POINT, NumberOfSmbiosStructures) == 0x1C, "SMBIOS 2.x entry point");

// The 64-bit (3.0) entry point structure.
typedef struct {
  UINT8 AnchorString[5];
  UINT8 EntryPointStructureChecksum;
  UINT8 EntryPointLength;
  UINT8 MajorVersion;
  UINT8 MinorVersion;
  UINT8 DocRev;
  UINT8 EntryPointRevision;
  UINT8 Reserved;
  // An upper bound on the table size, not its exact length; this layout has no structure count.
  UINT32 TableMaximumSize;
  UINT64 TableAddress;
} SMBIOS_TABLE_3_0_ENTRY_POINT;
static_assert(sizeof(SMBIOS_TABLE_3_0_ENTRY_POINT) == 0x18, "SMBIOS 3.0 entry point");

typedef struct {
  UINT8 Type;
  // Covers the header and formatted fields, but not the strings that follow them.
  UINT8 Length;
  UINT16 Handle;
} SMBIOS_STRUCTURE;
static_assert(sizeof(SMBIOS_STRUCTURE) == 4, "SMBIOS structure header");
#pragma pack(pop)
