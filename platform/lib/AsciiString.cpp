// 8-bit string primitives: length, compare (also ignoring letter case), search,
// the safe copy forms and decimal parsing.
#include "StringCore.h"

namespace {

// Gives 8-bit strings their public functions, most of them plain calls into the StringCore
// routines. Where a caller gives no length limit, MAX_UINTN is passed as the limit, so bounded and
// unbounded forms share one routine. The compare that ignores letter case has its own loop and
// folds both sides through ToUpper, which changes a to z and leaves other codes alone.
CHAR8 ToUpper(CHAR8 C) { return (C >= 'a' && C <= 'z') ? static_cast<CHAR8>(C - 'a' + 'A') : C; }

}  // namespace

UINTN AsciiStrLen(const CHAR8 *String) { return StringCore::Length(String); }

// The terminator is counted, so "abc" gives 4 and an empty string 1; 0 is left to mean a null
// pointer.
UINTN AsciiStrSize(const CHAR8 *String) { return String == nullptr ? 0 : StringCore::Length(String) + 1; }

UINTN AsciiStrnLenS(const CHAR8 *String, UINTN MaxSize) { return StringCore::BoundedLength(String, MaxSize); }

INTN AsciiStrCmp(const CHAR8 *FirstString, const CHAR8 *SecondString) {
  return StringCore::Compare(FirstString, SecondString, MAX_UINTN);
}

INTN AsciiStriCmp(const CHAR8 *FirstString, const CHAR8 *SecondString) {
  // Null goes to the shared compare, so both compares treat it alike and the loop below never
  // reads through it.
  if (FirstString == nullptr || SecondString == nullptr) {
    return StringCore::Compare(FirstString, SecondString, MAX_UINTN);
  }
  // Testing one string for its end is enough: if the second ends first, its 0 differs from the
  // other character and stops the loop.
  while (*FirstString != 0 && ToUpper(*FirstString) == ToUpper(*SecondString)) {
    FirstString++;
    SecondString++;
  }
  // The folded codes are subtracted, so "abC" against "ABd" gives 'C' - 'D', which is -1.
  return static_cast<INTN>(StringCore::Code(ToUpper(*FirstString))) -
         static_cast<INTN>(StringCore::Code(ToUpper(*SecondString)));
}

INTN AsciiStrnCmp(const CHAR8 *FirstString, const CHAR8 *SecondString, UINTN Length) {
  return StringCore::Compare(FirstString, SecondString, Length);
}

CHAR8 *AsciiStrStr(const CHAR8 *String, const CHAR8 *SearchString) { return StringCore::Find(String, SearchString); }

RETURN_STATUS AsciiStrCpyS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source) {
  return StringCore::CopyN(Destination, DestMax, Source, MAX_UINTN);
}

RETURN_STATUS AsciiStrnCpyS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source, UINTN Length) {
  return StringCore::CopyN(Destination, DestMax, Source, Length);
}

RETURN_STATUS AsciiStrCatS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source) {
  return StringCore::CatN(Destination, DestMax, Source, MAX_UINTN);
}

RETURN_STATUS AsciiStrDecimalToUintnS(const CHAR8 *String, CHAR8 **EndPointer, UINTN *Data) {
  return StringCore::ToUintn(String, EndPointer, Data, 10);
}

RETURN_STATUS AsciiStrToUnicodeStrS(const CHAR8 *Source, CHAR16 *Destination, UINTN DestMax) {
  return StringCore::Convert(Source, Destination, DestMax);
}
