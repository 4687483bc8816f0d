// Byte copy, fill and compare, and the GUID helpers built on them.
#include "Library/BaseMemoryLib.h"

namespace {

// Eight bytes at a time once the destination is aligned: downloads move every byte of a file
// through here, chunk by chunk. The word is read and written through the builtin copy, so the
// source may have any alignment and no type rules are bent; it becomes one load and one store.
constexpr UINTN kWord = sizeof(UINT64);

VOID CopyForward(UINT8 *D, const UINT8 *S, UINTN Length) {
  UINTN I = 0;
  if (Length >= 4 * kWord) {
    for (; (reinterpret_cast<UINTN>(D + I) & (kWord - 1)) != 0; I++) {
      D[I] = S[I];
    }
    for (; I + kWord <= Length; I += kWord) {
      UINT64 Word;
      __builtin_memcpy(&Word, S + I, kWord);
      __builtin_memcpy(D + I, &Word, kWord);
    }
  }
  for (; I < Length; I++) {
    D[I] = S[I];
  }
}

VOID CopyBackward(UINT8 *D, const UINT8 *S, UINTN Length) {
  UINTN I = Length;
  if (Length >= 4 * kWord) {
    for (; (reinterpret_cast<UINTN>(D + I) & (kWord - 1)) != 0; I--) {
      D[I - 1] = S[I - 1];
    }
    for (; I >= kWord; I -= kWord) {
      UINT64 Word;
      __builtin_memcpy(&Word, S + I - kWord, kWord);
      __builtin_memcpy(D + I - kWord, &Word, kWord);
    }
  }
  for (; I > 0; I--) {
    D[I - 1] = S[I - 1];
  }
}

}  // namespace

VOID *CopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  UINT8 *D = static_cast<UINT8 *>(Destination);
  const UINT8 *S = static_cast<const UINT8 *>(Source);
  if (Length == 0 || D == S) {
    return Destination;
  }
  // Overlapping areas are allowed: copy backwards when the destination starts
  // inside the source so that no byte is overwritten before it is read. A word
  // is read whole before it is written, so words keep this true: forwards the
  // write ends before the next unread source byte, backwards it starts after it.
  if (D < S || D >= S + Length) {
    CopyForward(D, S, Length);
  } else {
    CopyBackward(D, S, Length);
  }
  return Destination;
}

// A file buffer of a whole download is cleared here: words once the destination is aligned, as
// for the copy.
VOID *SetMem(VOID *Buffer, UINTN Length, UINT8 Value) {
  UINT8 *B = static_cast<UINT8 *>(Buffer);
  UINTN I = 0;
  if (Length >= 4 * kWord) {
    for (; (reinterpret_cast<UINTN>(B + I) & (kWord - 1)) != 0; I++) {
      B[I] = Value;
    }
    const UINT64 Word = Value * 0x0101010101010101ULL;
    for (; I + kWord <= Length; I += kWord) {
      __builtin_memcpy(B + I, &Word, kWord);
    }
  }
  for (; I < Length; I++) {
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
