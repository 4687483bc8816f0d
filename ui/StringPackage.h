// The menu's two-language HII string package: registration, removal, fetch.
#pragma once

#include "Uefi.h"

// The package list's own GUID.
extern const EFI_GUID gMenuStringPackageListGuid;

// Registers the package list; returns its HII handle, or NULL.
VOID *RegisterStringPackage(VOID);
VOID RemoveStringPackage(VOID *HiiHandle);

// A new pool copy of menu string Id from the list in gStringPackageHandle, in
// the language "PlatformLang" chooses; NULL when it cannot be fetched.
CHAR16 *GetMenuString(UINT16 Id);
// Display columns of menu string Id; 0 when it cannot be fetched.
UINTN GetMenuStringWidth(UINT16 Id);
// Display columns of a string: NARROW_CHAR and WIDE_CHAR switch the width of
// the characters that follow between one and two columns.
UINTN GetStringDisplayWidth(const CHAR16 *String);
