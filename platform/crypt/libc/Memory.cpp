// malloc and friends on boot-services pool memory, for libcrypto.
#include <stdlib.h>
#include <string.h>

#include "Library/UefiBootServicesTableLib.h"

namespace {

// realloc must know how much to copy, and the pool services do not say: each
// block starts with its size. 16 bytes keep the caller's data as aligned as
// the pool's own blocks.
struct BLOCK_HEADER {
  size_t Size;
  size_t Reserved;
};
static_assert(sizeof(BLOCK_HEADER) == 16, "header keeps 16-byte alignment");

BLOCK_HEADER *HeaderOf(void *Buffer) { return static_cast<BLOCK_HEADER *>(Buffer) - 1; }

}  // namespace

extern "C" {

void *malloc(size_t Size) {
  if (gBS == nullptr || Size > MAX_UINTN - sizeof(BLOCK_HEADER)) {
    return nullptr;
  }
  VOID *Block = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size + sizeof(BLOCK_HEADER), &Block))) {
    return nullptr;
  }
  BLOCK_HEADER *Header = static_cast<BLOCK_HEADER *>(Block);
  Header->Size = Size;
  Header->Reserved = 0;
  return Header + 1;
}

void *calloc(size_t Count, size_t Size) {
  if (Size != 0 && Count > MAX_UINTN / Size) {
    return nullptr;
  }
  void *Buffer = malloc(Count * Size);
  if (Buffer != nullptr) {
    memset(Buffer, 0, Count * Size);
  }
  return Buffer;
}

void free(void *Buffer) {
  if (Buffer == nullptr || gBS == nullptr) {
    return;
  }
  gBS->FreePool(HeaderOf(Buffer));
}

void *realloc(void *Buffer, size_t Size) {
  if (Buffer == nullptr) {
    return malloc(Size);
  }
  if (Size == 0) {
    free(Buffer);
    return nullptr;
  }
  size_t OldSize = HeaderOf(Buffer)->Size;
  void *Resized = malloc(Size);
  if (Resized == nullptr) {
    return nullptr;  // the old block stays valid, as C requires
  }
  memcpy(Resized, Buffer, OldSize < Size ? OldSize : Size);
  free(Buffer);
  return Resized;
}

}  // extern "C"
