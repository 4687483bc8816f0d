// Console printing and configuration-table lookup on top of the boot services.
#pragma once

#include "Uefi.h"

#define PRINT_MAX_CHARACTERS 320

// Formats at most 320 characters to ConOut; returns the count, 0 when
// OutputString fails.
UINTN Print(const CHAR16 *Format, ...);

EFI_STATUS EfiGetSystemConfigurationTable(EFI_GUID *TableGuid, VOID **Table);

// RFC 4646 choice: the first of the wanted languages (NULL-ended list of
// CHAR8 strings) that is a prefix of a supported one, cutting each wanted
// language back at its last "-" until it matches; otherwise the first
// supported language. Supported is a ";"-separated list. Returns a new pool
// copy, or NULL.
CHAR8 *GetBestLanguage(const CHAR8 *SupportedLanguages, const CHAR8 *const *Languages);
