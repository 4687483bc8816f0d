// Reading the SMBIOS structure table published through the 2.x entry point.
// Every read stays inside the table the entry point describes.
#pragma once

#include "Uefi.h"

typedef struct {
  UINT64 TableAddress;     // 32-bit Structure Table Address of the entry point
  UINT16 StructureCount;   // Number of SMBIOS Structures
  UINT32 ProcessorIndex;   // processor structure under examination
  const UINT8 *Table0;     // first type 0 structure, or NULL
  UINT16 TableLength;      // Structure Table Length: the walk never passes it
} SMBIOS_CONTEXT;

BOOLEAN Smbios_Initialize(SMBIOS_CONTEXT *Context);
EFI_STATUS ScanSmbios(SMBIOS_CONTEXT *Context);
// The Index-th structure (0-based) of Type; EFI_INVALID_PARAMETER when there is
// none, EFI_VOLUME_CORRUPTED when the table is malformed before one is found.
EFI_STATUS GetSmBiosTable(const SMBIOS_CONTEXT *Context, UINT8 Type, UINTN Index, const UINT8 **Structure);
// Size of the string set after the formatted area, both final NULs included;
// 0 when the set runs past Limit.
UINTN GetSmBiosStringSetSize(const UINT8 *Structure, const UINT8 *Limit);
// A new CHAR16 copy of string Number of Structure: EFI_LOAD_ERROR for number 0,
// EFI_NOT_FOUND when the set has fewer strings.
EFI_STATUS GetString(const SMBIOS_CONTEXT *Context, const UINT8 *Structure, UINT8 Number, CHAR16 **String);
EFI_STATUS ConvertStrToUpperCaseAscii16(CHAR16 *String);
