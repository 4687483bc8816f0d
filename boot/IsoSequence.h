// Download, verify and boot a recovery ISO from a RAM disk.
#pragma once

#include "Uefi.h"

EFI_STATUS RunISOBootSequence2(const CHAR16 *SignatureFileName, const CHAR16 *ImageFileName,
                               UINT32 *ErrorCode, UINT32 *HttpStatus);
