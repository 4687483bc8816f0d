// Character-width independent bodies of the string primitives, shared by the
// UCS-2 and the 8-bit families so that both keep the same error contract.
#pragma once

#include "Library/BaseLib.h"

namespace StringCore {

// Longest string the safe forms accept, in characters; anything larger is taken
// for a corrupted size rather than a real buffer.
constexpr UINTN kMaxStringLength = 1000000;

// CHAR8 is a plain char, which may be signed: compare and widen through this.
template <typename CharT> struct UnsignedOf;
template <> struct UnsignedOf<CHAR8> { using Type = UINT8; };
template <> struct UnsignedOf<CHAR16> { using Type = CHAR16; };

template <typename CharT>
UINTN Code(CharT C) {
  return static_cast<UINTN>(static_cast<typename UnsignedOf<CharT>::Type>(C));
}

template <typename CharT>
UINTN Length(const CharT *String) {
  if (String == nullptr) {
    return 0;
  }
  UINTN Count = 0;
  while (String[Count] != 0) {
    Count++;
  }
  return Count;
}

template <typename CharT>
UINTN BoundedLength(const CharT *String, UINTN MaxSize) {
  if (String == nullptr || MaxSize == 0) {
    return 0;
  }
  UINTN Count = 0;
  while (Count < MaxSize && String[Count] != 0) {
    Count++;
  }
  return Count;
}

inline bool Overlaps(const void *First, UINTN FirstBytes, const void *Second, UINTN SecondBytes) {
  const UINT8 *A = static_cast<const UINT8 *>(First);
  const UINT8 *B = static_cast<const UINT8 *>(Second);
  return (A <= B && B < A + FirstBytes) || (B <= A && A < B + SecondBytes);
}

template <typename CharT>
INTN Compare(const CharT *First, const CharT *Second, UINTN Length) {
  if (First == nullptr || Second == nullptr) {
    return First == Second ? 0 : (First == nullptr ? -1 : 1);
  }
  for (UINTN I = 0; I < Length; I++) {
    if (First[I] != Second[I] || First[I] == 0) {
      return static_cast<INTN>(Code(First[I])) - static_cast<INTN>(Code(Second[I]));
    }
  }
  return 0;
}

template <typename CharT>
CharT *Find(const CharT *String, const CharT *SearchString) {
  if (String == nullptr || SearchString == nullptr) {
    return nullptr;
  }
  if (*SearchString == 0) {
    return const_cast<CharT *>(String);
  }
  for (; *String != 0; String++) {
    UINTN I = 0;
    while (SearchString[I] != 0 && String[I] == SearchString[I]) {
      I++;
    }
    if (SearchString[I] == 0) {
      return const_cast<CharT *>(String);
    }
  }
  return nullptr;
}

// Copies at most Length characters of Source. On every error a usable
// destination is left empty, so a caller that ignores the status still holds a
// terminated string.
template <typename CharT>
RETURN_STATUS CopyN(CharT *Destination, UINTN DestMax, const CharT *Source, UINTN Length) {
  if (Destination == nullptr || DestMax == 0) {
    return RETURN_INVALID_PARAMETER;
  }
  if (Source == nullptr || DestMax > kMaxStringLength) {
    Destination[0] = 0;
    return RETURN_INVALID_PARAMETER;
  }
  UINTN SourceLen = BoundedLength(Source, DestMax);
  if (Length < SourceLen) {
    SourceLen = Length;
  }
  if (DestMax <= SourceLen) {
    Destination[0] = 0;
    return RETURN_BUFFER_TOO_SMALL;
  }
  if (Overlaps(Destination, DestMax * sizeof(CharT), Source, (SourceLen + 1) * sizeof(CharT))) {
    // Clearing the destination could change the source; leave both alone.
    return RETURN_ACCESS_DENIED;
  }
  for (UINTN I = 0; I < SourceLen; I++) {
    Destination[I] = Source[I];
  }
  Destination[SourceLen] = 0;
  return RETURN_SUCCESS;
}

// Appends at most Length characters of Source. On error the destination keeps
// its earlier, terminated contents.
template <typename CharT>
RETURN_STATUS CatN(CharT *Destination, UINTN DestMax, const CharT *Source, UINTN Length) {
  if (Destination == nullptr || Source == nullptr || DestMax == 0 || DestMax > kMaxStringLength) {
    return RETURN_INVALID_PARAMETER;
  }
  UINTN DestLen = BoundedLength(Destination, DestMax);
  UINTN CopyLen = DestMax - DestLen;
  if (CopyLen == 0) {
    // The destination is not terminated inside DestMax.
    return EFI_BAD_BUFFER_SIZE;
  }
  UINTN SourceLen = BoundedLength(Source, Length < CopyLen ? Length : CopyLen);
  if (CopyLen <= SourceLen) {
    return RETURN_BUFFER_TOO_SMALL;
  }
  if (Overlaps(Destination, DestMax * sizeof(CharT), Source, (SourceLen + 1) * sizeof(CharT))) {
    return RETURN_ACCESS_DENIED;
  }
  for (UINTN I = 0; I < SourceLen; I++) {
    Destination[DestLen + I] = Source[I];
  }
  Destination[DestLen + SourceLen] = 0;
  return RETURN_SUCCESS;
}

template <typename CharT>
bool IsBlank(CharT C) {
  return C == ' ' || C == '\t';
}

template <typename CharT>
int HexValue(CharT C) {
  if (C >= '0' && C <= '9') {
    return static_cast<int>(C - '0');
  }
  if (C >= 'a' && C <= 'f') {
    return static_cast<int>(C - 'a') + 10;
  }
  if (C >= 'A' && C <= 'F') {
    return static_cast<int>(C - 'A') + 10;
  }
  return -1;
}

// Blanks, then digits of Radix (10 or 16; 16 also takes a "0x" prefix). With no
// digit the value is 0 and EndPointer is the start; on overflow the value is
// MAX_UINTN and EndPointer marks the digit that did not fit.
template <typename CharT>
RETURN_STATUS ToUintn(const CharT *String, CharT **EndPointer, UINTN *Data, UINTN Radix) {
  if (EndPointer != nullptr) {
    *EndPointer = const_cast<CharT *>(String);
  }
  if (String == nullptr || Data == nullptr) {
    return RETURN_INVALID_PARAMETER;
  }
  *Data = 0;
  const CharT *Cursor = String;
  while (IsBlank(*Cursor)) {
    Cursor++;
  }
  if (Radix == 16 && Cursor[0] == '0' && (Cursor[1] == 'x' || Cursor[1] == 'X') && HexValue(Cursor[2]) >= 0) {
    Cursor += 2;
  }
  const CharT *FirstDigit = Cursor;
  UINTN Value = 0;
  while (true) {
    int Digit = HexValue(*Cursor);
    if (Digit < 0 || static_cast<UINTN>(Digit) >= Radix) {
      break;
    }
    if (Value > (MAX_UINTN - static_cast<UINTN>(Digit)) / Radix) {
      *Data = MAX_UINTN;
      if (EndPointer != nullptr) {
        *EndPointer = const_cast<CharT *>(Cursor);
      }
      return RETURN_UNSUPPORTED;
    }
    Value = Value * Radix + static_cast<UINTN>(Digit);
    Cursor++;
  }
  if (Cursor == FirstDigit) {
    return RETURN_SUCCESS;
  }
  *Data = Value;
  if (EndPointer != nullptr) {
    *EndPointer = const_cast<CharT *>(Cursor);
  }
  return RETURN_SUCCESS;
}

// Converts between the two widths; a UCS-2 character without an 8-bit form
// becomes "?" rather than a different, possibly meaningful, byte.
template <typename ToT, typename FromT>
RETURN_STATUS Convert(const FromT *Source, ToT *Destination, UINTN DestMax) {
  if (Destination == nullptr || DestMax == 0) {
    return RETURN_INVALID_PARAMETER;
  }
  if (Source == nullptr || DestMax > kMaxStringLength) {
    Destination[0] = 0;
    return RETURN_INVALID_PARAMETER;
  }
  UINTN SourceLen = BoundedLength(Source, DestMax);
  if (DestMax <= SourceLen) {
    Destination[0] = 0;
    return RETURN_BUFFER_TOO_SMALL;
  }
  if (Overlaps(Destination, DestMax * sizeof(ToT), Source, (SourceLen + 1) * sizeof(FromT))) {
    return RETURN_ACCESS_DENIED;
  }
  for (UINTN I = 0; I < SourceLen; I++) {
    UINTN C = Code(Source[I]);
    if (sizeof(ToT) == 1 && C > 0xFF) {
      C = '?';
    }
    Destination[I] = static_cast<ToT>(C);
  }
  Destination[SourceLen] = 0;
  return RETURN_SUCCESS;
}

}  // namespace StringCore
