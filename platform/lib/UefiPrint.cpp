// Print: a formatted message of at most PRINT_MAX_CHARACTERS on ConOut.
#include "Library/UefiLib.h"
#include "Library/PrintLib.h"
#include "Library/UefiBootServicesTableLib.h"

UINTN Print(const CHAR16 *Format, ...) {
  if (gST == nullptr || gST->ConOut == nullptr || Format == nullptr) {
    return 0;
  }
  // 642 bytes: small enough for the stack of a freestanding image.
  CHAR16 Buffer[PRINT_MAX_CHARACTERS + 1];
  va_list Args;
  va_start(Args, Format);
  UINTN Count = UnicodeVSPrint(Buffer, sizeof(Buffer), Format, Args);
  va_end(Args);
  EFI_STATUS Status = gST->ConOut->OutputString(gST->ConOut, Buffer);
  return EFI_ERROR(Status) ? 0 : Count;
}
