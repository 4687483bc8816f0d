// Configuration-table GUIDs the entry point looks up: DXE services and HOB list.
#pragma once

#include "Uefi/UefiBaseType.h"

#define DXE_SERVICES_TABLE_GUID \
  {0x05ad34ba, 0x6f02, 0x4214, {0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9}}
#define HOB_LIST_GUID \
  {0x7739f24c, 0x93d7, 0x11d4, {0x9a, 0x3a, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}}
inline EFI_GUID gEfiDxeServicesTableGuid = DXE_SERVICES_TABLE_GUID;
inline EFI_GUID gEfiHobListGuid = HOB_LIST_GUID;
