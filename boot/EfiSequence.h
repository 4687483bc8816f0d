// Download an EFI application and start it from memory.
#pragma once

#include "Uefi.h"

EFI_STATUS RunEFISequence2(const CHAR16 *BaseUrl, const CHAR16 *FileName, const CHAR8 *Host,
                           const CHAR16 *Arguments, UINT32 *ErrorCode, UINT32 *HttpStatus);
