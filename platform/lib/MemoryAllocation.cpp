// Pool memory from the boot services; every allocation is EfiBootServicesData.
#include "Library/MemoryAllocationLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/UefiBootServicesTableLib.h"

// Hands out and takes back boot services pool memory, with null as the sign of failure. The
// zeroing and copying forms allocate through AllocatePool and so share its check of gBS.
VOID *AllocatePool(UINTN AllocationSize) {
  if (gBS == nullptr) {
    return nullptr;
  }
  VOID *Buffer = nullptr;
  EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, AllocationSize, &Buffer);
  if (EFI_ERROR(Status)) {
    return nullptr;
  }
  return Buffer;
}

VOID *AllocateZeroPool(UINTN AllocationSize) {
  VOID *Buffer = AllocatePool(AllocationSize);
  if (Buffer != nullptr) {
    ZeroMem(Buffer, AllocationSize);
  }
  return Buffer;
}

VOID *AllocateCopyPool(UINTN AllocationSize, const VOID *Buffer) {
  // A null source is accepted only with size 0, where CopyMem returns before reading.
  if (Buffer == nullptr && AllocationSize != 0) {
    return nullptr;
  }
  VOID *Copy = AllocatePool(AllocationSize);
  if (Copy != nullptr) {
    CopyMem(Copy, Buffer, AllocationSize);
  }
  return Copy;
}

VOID FreePool(VOID *Buffer) {
  // Ignoring null lets cleanup code free pointers that were never filled.
  if (Buffer == nullptr || gBS == nullptr) {
    return;
  }
  gBS->FreePool(Buffer);
}
