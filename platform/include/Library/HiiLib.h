// HII helpers: package-list registration, string fetch in the platform
// language, supported languages; and the two HII protocols the entry point
// locates at start-up.
#pragma once

#include "Uefi.h"
#include "Uefi/HiiPackages.h"
#include "Protocol/HiiDatabase.h"
#include "Protocol/HiiString.h"

// Located by the entry point; NULL when the firmware has none.
extern EFI_HII_DATABASE_PROTOCOL *gHiiDatabase;
extern EFI_HII_STRING_PROTOCOL *gHiiString;

// Builds one package list from the packages given (each a 32-bit total length,
// itself included, followed by the package bytes; the list ends with NULL),
// adds the end package and registers it with NewPackageList. Returns the HII
// handle, or NULL when the list cannot be built or the database refuses it.
EFI_HII_HANDLE HiiAddPackages(const EFI_GUID *PackageListGuid, EFI_HANDLE DeviceHandle, ...);

// Removes a list that HiiAddPackages registered.
VOID HiiRemovePackages(EFI_HII_HANDLE HiiHandle);

// A new pool copy of the string; with Language NULL, in the best language for
// "PlatformLang" among those of the list. NULL when the handle, the id or
// memory is missing.
EFI_STRING HiiGetString(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, const CHAR8 *Language);

// A new pool copy of the list's ";"-separated languages, or NULL.
CHAR8 *HiiGetSupportedLanguages(EFI_HII_HANDLE HiiHandle);
