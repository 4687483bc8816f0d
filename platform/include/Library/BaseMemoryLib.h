// Memory copy, fill and compare; GUID helpers.
#pragma once

#include "Uefi/UefiBaseType.h"

VOID *CopyMem(VOID *Destination, const VOID *Source, UINTN Length);  // overlapping areas allowed
VOID *SetMem(VOID *Buffer, UINTN Length, UINT8 Value);
VOID *ZeroMem(VOID *Buffer, UINTN Length);
INTN CompareMem(const VOID *Destination, const VOID *Source, UINTN Length);
BOOLEAN CompareGuid(const EFI_GUID *Guid1, const EFI_GUID *Guid2);
EFI_GUID *CopyGuid(EFI_GUID *Destination, const EFI_GUID *Source);
