// Boot-services pool memory (EfiBootServicesData).
#pragma once

#include "Uefi/UefiBaseType.h"

// Declares pool allocation helpers whose results may be NULL and are released with FreePool.
VOID *AllocatePool(UINTN AllocationSize);
VOID *AllocateZeroPool(UINTN AllocationSize);
VOID *AllocateCopyPool(UINTN AllocationSize, const VOID *Buffer);
VOID FreePool(VOID *Buffer);
