// UCS-2 string primitives: length, compare, search, the safe copy forms and
// number parsing.
#include "StringCore.h"

// Fixes the character type to CHAR16 and hands the work to the StringCore templates, which set the
// length limits and status codes. The forms without a length pass MAX_UINTN, which turns the
// bounded body into one that does not clip.
UINTN StrLen(const CHAR16 *String) { return StringCore::Length(String); }

UINTN StrSize(const CHAR16 *String) {
  // Counts bytes with the terminator: "abc" gives (3 + 1) * 2 = 8, an empty string 2.
  return String == nullptr ? 0 : (StringCore::Length(String) + 1) * sizeof(CHAR16);
}

UINTN StrnLenS(const CHAR16 *String, UINTN MaxSize) { return StringCore::BoundedLength(String, MaxSize); }

UINTN StrnSizeS(const CHAR16 *String, UINTN MaxSize) {
  if (String == nullptr || MaxSize == 0) {
    return 0;
  }
  return (StringCore::BoundedLength(String, MaxSize) + 1) * sizeof(CHAR16);
}

// With DestMax 4, "abc" fits; "abcd" leaves an empty destination and RETURN_BUFFER_TOO_SMALL.
RETURN_STATUS StrCpyS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source) {
  return StringCore::CopyN(Destination, DestMax, Source, MAX_UINTN);
}

// Clips instead of failing: Length 2 and DestMax 3 turn "abcdef" into "ab".
RETURN_STATUS StrnCpyS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source, UINTN Length) {
  return StringCore::CopyN(Destination, DestMax, Source, Length);
}

RETURN_STATUS StrCatS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source) {
  return StringCore::CatN(Destination, DestMax, Source, MAX_UINTN);
}

RETURN_STATUS StrnCatS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source, UINTN Length) {
  return StringCore::CatN(Destination, DestMax, Source, Length);
}

INTN StrCmp(const CHAR16 *FirstString, const CHAR16 *SecondString) {
  return StringCore::Compare(FirstString, SecondString, MAX_UINTN);
}

INTN StrnCmp(const CHAR16 *FirstString, const CHAR16 *SecondString, UINTN Length) {
  return StringCore::Compare(FirstString, SecondString, Length);
}

CHAR16 *StrStr(const CHAR16 *String, const CHAR16 *SearchString) { return StringCore::Find(String, SearchString); }

// "12ab" gives 12, with EndPointer at the "a".
RETURN_STATUS StrDecimalToUintnS(const CHAR16 *String, CHAR16 **EndPointer, UINTN *Data) {
  return StringCore::ToUintn(String, EndPointer, Data, 10);
}

// "0x" is skipped only before a hex digit, so "0xZ" gives 0 and stops at the "x".
RETURN_STATUS StrHexToUintnS(const CHAR16 *String, CHAR16 **EndPointer, UINTN *Data) {
  return StringCore::ToUintn(String, EndPointer, Data, 16);
}

RETURN_STATUS UnicodeStrToAsciiStrS(const CHAR16 *Source, CHAR8 *Destination, UINTN DestMax) {
  return StringCore::Convert(Source, Destination, DestMax);
}
