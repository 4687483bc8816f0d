// Byte copy, fill and compare, and the GUID helpers built on them.
#include "Library/BaseMemoryLib.h"

VOID *CopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  UINT8 *D = static_cast<UINT8 *>(Destination);
  const UINT8 *S = static_cast<const UINT8 *>(Source);
  if (Length == 0 || D == S) {
    return Destination;
  }
  // Overlapping areas are allowed: copy backwards when the destination starts
  // inside the source so that no byte is overwritten before it is read.
  if (D < S || D >= S + Length) {
    for (UINTN I = 0; I < Length; I++) {
      D[I] = S[I];
    }
  } else {
    for (UINTN I = Length; I > 0; I--) {
      D[I - 1] = S[I - 1];
    }
  }
  return Destination;
}

VOID *SetMem(VOID *Buffer, UINTN Length, UINT8 Value) {
  UINT8 *B = static_cast<UINT8 *>(Buffer);
  for (UINTN I = 0; I < Length; I++) {
    B[I] = Value;
  }
  return Buffer;
}

VOID *ZeroMem(VOID *Buffer, UINTN Length) { return SetMem(Buffer, Length, 0); }

INTN CompareMem(const VOID *Destination, const VOID *Source, UINTN Length) {
  const UINT8 *D = static_cast<const UINT8 *>(Destination);
  const UINT8 *S = static_cast<const UINT8 *>(Source);
  for (UINTN I = 0; I < Length; I++) {
    if (D[I] != S[I]) {
      return static_cast<INTN>(D[I]) - static_cast<INTN>(S[I]);
    }
  }
  return 0;
}

BOOLEAN CompareGuid(const EFI_GUID *Guid1, const EFI_GUID *Guid2) {
  return CompareMem(Guid1, Guid2, sizeof(EFI_GUID)) == 0 ? TRUE : FALSE;
}

EFI_GUID *CopyGuid(EFI_GUID *Destination, const EFI_GUID *Source) {
  CopyMem(Destination, Source, sizeof(EFI_GUID));
  return Destination;
}
