// Choice of the best supported language for a list of wanted ones (RFC 4646
// prefix rule, letter case significant).
#include "Library/UefiLib.h"
#include "Library/BaseLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/BaseMemoryLib.h"

namespace {

CHAR8 *CopyOf(const CHAR8 *Text, UINTN Length) {
  CHAR8 *Copy = static_cast<CHAR8 *>(AllocatePool(Length + 1));
  if (Copy != nullptr) {
    CopyMem(Copy, Text, Length);
    Copy[Length] = 0;
  }
  return Copy;
}

UINTN EntryLength(const CHAR8 *Entry) {
  UINTN Length = 0;
  while (Entry[Length] != 0 && Entry[Length] != ';') {
    Length++;
  }
  return Length;
}

// The first supported entry of which the first Length characters of Language
// are a prefix, or NULL.
const CHAR8 *FindPrefixed(const CHAR8 *Supported, const CHAR8 *Language, UINTN Length, UINTN *Found) {
  const CHAR8 *Entry = Supported;
  while (*Entry != 0) {
    UINTN Size = EntryLength(Entry);
    if (Size >= Length && AsciiStrnCmp(Entry, Language, Length) == 0) {
      *Found = Size;
      return Entry;
    }
    Entry += Size;
    if (*Entry == ';') {
      Entry++;
    }
  }
  return nullptr;
}

}  // namespace

CHAR8 *GetBestLanguage(const CHAR8 *SupportedLanguages, const CHAR8 *const *Languages) {
  if (SupportedLanguages == nullptr) {
    return nullptr;
  }
  if (Languages != nullptr) {
    for (; *Languages != nullptr; Languages++) {
      const CHAR8 *Language = *Languages;
      UINTN Length = AsciiStrLen(Language);
      while (Length > 0) {
        UINTN Found = 0;
        const CHAR8 *Entry = FindPrefixed(SupportedLanguages, Language, Length, &Found);
        if (Entry != nullptr) {
          return CopyOf(Entry, Found);
        }
        // Drop the last subtag: "fr-CA" becomes "fr", "fr" becomes nothing.
        do {
          Length--;
        } while (Length > 0 && Language[Length] != '-');
      }
    }
  }
  UINTN First = EntryLength(SupportedLanguages);
  return First == 0 ? nullptr : CopyOf(SupportedLanguages, First);
}
