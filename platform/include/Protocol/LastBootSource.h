// The platform firmware's last-boot-source protocol. Its GUID is a build
// setting; its one member fills two result bytes and takes no This pointer.
#pragma once

#include "Uefi/UefiBaseType.h"
#include "ProductConfig.h"

typedef EFI_STATUS(EFIAPI *LAST_BOOT_SOURCE_GET)(UINT8 *Result);

typedef struct {
  LAST_BOOT_SOURCE_GET GetLastBootSource;
} LAST_BOOT_SOURCE_PROTOCOL;
static_assert(sizeof(LAST_BOOT_SOURCE_PROTOCOL) == 8, "one member");

inline EFI_GUID gLastBootSourceProtocolGuid = LAST_BOOT_SOURCE_PROTOCOL_GUID;
