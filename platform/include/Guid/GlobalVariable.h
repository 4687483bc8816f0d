// The EFI global variable vendor GUID ("PlatformLang", "SecureBoot", ...).
#pragma once

#include "Uefi/UefiBaseType.h"

#define EFI_GLOBAL_VARIABLE \
  {0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}}
inline EFI_GUID gEfiGlobalVariableGuid = EFI_GLOBAL_VARIABLE;
