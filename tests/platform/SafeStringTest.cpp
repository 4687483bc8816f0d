// The safe string forms: every error they report, what they leave in the
// destination, and number parsing.
#include <algorithm>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "Library/BaseLib.h"

namespace {

// Pins down the status and the remaining destination text of the bounded string functions, then
// covers lengths, comparison, search, number parsing and width conversion. Copy and append cases
// sit in tables where the length column also picks the function to call. Buffers in those tests
// are filled with this character first, so untouched units can be told from written ones. The two
// families fail differently: a copy that does not fit empties the destination, while an append
// that does not fit keeps the earlier text.
constexpr CHAR16 kFill = u'#';

struct CopyCase {
  const char *Name;
  bool NullDest;
  // Capacity in characters with the terminator included, so "abcd" needs 5. It may not exceed the
  // 16 units of the test's buffer.
  UINTN DestMax;
  const CHAR16 *Source;
  UINTN Length;  // MAX_UINTN: StrCpyS, else StrnCpyS
  EFI_STATUS Status;
  const CHAR16 *Result;  // nullptr: destination untouched
};

// The room needed is the smaller of Length and the source length, plus one. Three characters of
// "abcdef" fit in 4 but not in 3, and a Length of 7 with "ab" still copies only two. A null source
// empties a usable destination, while a null destination or zero size leaves nothing that may be
// written.
const CopyCase kCopies[] = {
    {"fits", false, 5, u"abcd", MAX_UINTN, EFI_SUCCESS, u"abcd"},
    {"no room for terminator", false, 4, u"abcd", MAX_UINTN, EFI_BUFFER_TOO_SMALL, u""},
    {"null destination", true, 5, u"abcd", MAX_UINTN, EFI_INVALID_PARAMETER, nullptr},
    {"zero size", false, 0, u"abcd", MAX_UINTN, EFI_INVALID_PARAMETER, nullptr},
    {"null source", false, 5, nullptr, MAX_UINTN, EFI_INVALID_PARAMETER, u""},
    {"empty source", false, 1, u"", MAX_UINTN, EFI_SUCCESS, u""},
    {"n shorter than source", false, 4, u"abcdef", 3, EFI_SUCCESS, u"abc"},
    {"n still too long", false, 3, u"abcdef", 3, EFI_BUFFER_TOO_SMALL, u""},
    {"n longer than source", false, 10, u"ab", 7, EFI_SUCCESS, u"ab"},
    {"n zero", false, 2, u"ab", 0, EFI_SUCCESS, u""},
};

TEST(SafeString, CopyContract) {
  for (const CopyCase &Case : kCopies) {
    CHAR16 Buffer[16];
    std::fill(std::begin(Buffer), std::end(Buffer), kFill);
    CHAR16 *Dest = Case.NullDest ? nullptr : Buffer;
    EFI_STATUS Status = Case.Length == MAX_UINTN ? StrCpyS(Dest, Case.DestMax, Case.Source)
                                                 : StrnCpyS(Dest, Case.DestMax, Case.Source, Case.Length);
    EXPECT_EQ(Status, Case.Status) << Case.Name;
    if (Case.Result == nullptr) {
      EXPECT_EQ(Buffer[0], kFill) << Case.Name << ": destination must stay untouched";
    } else {
      EXPECT_EQ(std::u16string(Buffer), Case.Result) << Case.Name;
    }
    // For the zero-size row this starts at index 0 and so covers the whole buffer.
    for (UINTN I = Case.DestMax; I < 16; I++) {
      ASSERT_EQ(Buffer[I], kFill) << Case.Name << ": write past DestMax at " << I;
    }
  }
}

TEST(SafeString, OverlappingCopyIsRefused) {
  CHAR16 Buffer[16] = u"abcdef";
  // An ascending copy here would overwrite the source's terminator at index 6 before reading it,
  // and so would miss its end. The range is therefore refused before anything is written, and the
  // text survives, unlike after a copy that is too small.
  EXPECT_EQ(StrCpyS(Buffer + 2, 10, Buffer), EFI_ACCESS_DENIED);
  EXPECT_EQ(StrCpyS(Buffer, 10, Buffer + 2), EFI_ACCESS_DENIED);
  EXPECT_EQ(std::u16string(Buffer), u"abcdef");
  // The source is the tail of the destination's own text, so appending would also overwrite its
  // terminator before reading it.
  EXPECT_EQ(StrCatS(Buffer, 16, Buffer + 3), EFI_ACCESS_DENIED);
  EXPECT_EQ(std::u16string(Buffer), u"abcdef");
}

struct CatCase {
  const char *Name;
  const CHAR16 *Start;
  // Capacity of the whole buffer, not the room left after Start: "ab" plus "cd" needs 5.
  UINTN DestMax;
  const CHAR16 *Source;
  UINTN Length;  // MAX_UINTN: StrCatS, else StrnCatS
  EFI_STATUS Status;
  const CHAR16 *Result;
};

// Each failing row must leave Start as it was. In the last row three characters and the terminator
// already fill the 4 units, and appending nothing still succeeds.
const CatCase kCats[] = {
    {"fits", u"ab", 5, u"cd", MAX_UINTN, EFI_SUCCESS, u"abcd"},
    {"too small keeps start", u"ab", 4, u"cd", MAX_UINTN, EFI_BUFFER_TOO_SMALL, u"ab"},
    {"null source", u"ab", 5, nullptr, MAX_UINTN, EFI_INVALID_PARAMETER, u"ab"},
    {"zero size", u"ab", 0, u"cd", MAX_UINTN, EFI_INVALID_PARAMETER, u"ab"},
    {"n limits", u"ab", 5, u"cdef", 2, EFI_SUCCESS, u"abcd"},
    {"n limits too small", u"ab", 4, u"cdef", 2, EFI_BUFFER_TOO_SMALL, u"ab"},
    {"empty onto full", u"abc", 4, u"", MAX_UINTN, EFI_SUCCESS, u"abc"},
};

TEST(SafeString, CatContract) {
  for (const CatCase &Case : kCats) {
    CHAR16 Buffer[16];
    std::fill(std::begin(Buffer), std::end(Buffer), kFill);
    std::u16string Start(Case.Start);
    std::copy(Start.begin(), Start.end(), Buffer);
    // The copy above leaves the terminator out, so it is set by hand. Without it the append would
    // find filler instead of the end of the text.
    Buffer[Start.size()] = 0;
    EFI_STATUS Status = Case.Length == MAX_UINTN ? StrCatS(Buffer, Case.DestMax, Case.Source)
                                                 : StrnCatS(Buffer, Case.DestMax, Case.Source, Case.Length);
    EXPECT_EQ(Status, Case.Status) << Case.Name;
    EXPECT_EQ(std::u16string(Buffer), Case.Result) << Case.Name;
  }
}

TEST(SafeString, CatOntoUnterminatedDestinationIsRefused) {
  CHAR16 Buffer[4] = {u'a', u'b', u'c', u'd'};
  // No terminator lies within the 4 units, so there is no place to append at. The search has to
  // stop at DestMax, and this case has its own status, apart from a lack of room.
  EXPECT_EQ(StrCatS(Buffer, 4, u"x"), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(Buffer[3], u'd');
}

TEST(SafeString, BoundedLengths) {
  EXPECT_EQ(StrnLenS(nullptr, 5), 0u);
  EXPECT_EQ(StrnLenS(u"abc", 0), 0u);
  EXPECT_EQ(StrnLenS(u"abc", 2), 2u);
  EXPECT_EQ(StrnLenS(u"abc", 3), 3u);
  EXPECT_EQ(StrnLenS(u"abc", 80), 3u);
  // Sizes are in bytes with the terminator: (3 + 1) * 2 = 8.
  EXPECT_EQ(StrnSizeS(u"abc", 80), 8u);
  EXPECT_EQ(StrnSizeS(u"abc", 2), 6u);  // no terminator within MaxSize: MaxSize + 1 units
  EXPECT_EQ(StrnSizeS(nullptr, 80), 0u);
  EXPECT_EQ(StrLen(u"hello"), 5u);
  EXPECT_EQ(StrSize(u"hello"), 12u);
  EXPECT_EQ(StrSize(u""), 2u);
  EXPECT_EQ(AsciiStrLen("hello"), 5u);
  EXPECT_EQ(AsciiStrSize("hello"), 6u);
  EXPECT_EQ(AsciiStrnLenS("hello", 3), 3u);
}

TEST(SafeString, CompareAndSearch) {
  EXPECT_EQ(StrCmp(u"abc", u"abc"), 0);
  EXPECT_LT(StrCmp(u"abc", u"abd"), 0);
  EXPECT_GT(StrCmp(u"abcd", u"abc"), 0);
  EXPECT_EQ(StrnCmp(u"abcX", u"abcY", 3), 0);
  EXPECT_NE(StrnCmp(u"abcX", u"abcY", 4), 0);
  EXPECT_EQ(AsciiStriCmp("Content-Length", "content-LENGTH"), 0);
  EXPECT_NE(AsciiStriCmp("Content-Length", "Content-Type"), 0);
  // The letters match without regard to case, then the terminator of the shorter text meets "D",
  // so a prefix sorts first.
  EXPECT_LT(AsciiStriCmp("abc", "ABCD"), 0);
  EXPECT_GT(AsciiStrCmp("\xe9", "a"), 0) << "bytes compare unsigned";
  // The first seven characters, "HTTP/1.", are equal. The texts differ at the eighth, which the
  // limit leaves out.
  EXPECT_EQ(AsciiStrnCmp("HTTP/1.1 200", "HTTP/1.0", 7), 0);

  const CHAR16 *Path = u"PciRoot(0x0)/Uri(http://x/vdilaunch.efi)";
  EXPECT_EQ(StrStr(Path, u"Uri("), Path + 13);
  EXPECT_EQ(StrStr(Path, u"Wi-Fi("), nullptr);
  EXPECT_EQ(StrStr(Path, u""), Path);
  const CHAR16 *Repeats = u"aaab";
  // At offset 0 two letters match and the third fails. Jumping past the matched letters would miss
  // the match at offset 1.
  EXPECT_EQ(StrStr(Repeats, u"aab"), Repeats + 1) << "a failed partial match must restart one later";
  const CHAR8 *Ascii = "aaab";
  EXPECT_EQ(AsciiStrStr(Ascii, "aab"), Ascii + 1);
}

struct ParseCase {
  const CHAR8 *Text;
  EFI_STATUS Status;
  UINTN Value;
  // Distance from Text to the returned end pointer. For the row with three blanks and "42abc" it
  // is 3 + 2 = 5.
  UINTN EndOffset;
};

// Text without digits is a success with value 0 and the end pointer at the start, so only that
// pointer tells "abc" from "0". On overflow the value is MAX_UINTN and the end pointer rests on
// the digit that did not fit: the first 19 digits of 18446744073709551616 fit, so the offset is
// 19.
const ParseCase kDecimals[] = {
    {"123", EFI_SUCCESS, 123, 3},
    {"  \t42abc", EFI_SUCCESS, 42, 5},
    {"007", EFI_SUCCESS, 7, 3},
    {"abc", EFI_SUCCESS, 0, 0},
    {"-5", EFI_SUCCESS, 0, 0},
    {"", EFI_SUCCESS, 0, 0},
    {"18446744073709551615", EFI_SUCCESS, MAX_UINTN, 20},
    {"18446744073709551616", EFI_UNSUPPORTED, MAX_UINTN, 19},
    {"99999999999999999999999", EFI_UNSUPPORTED, MAX_UINTN, 19},
};

TEST(SafeString, AsciiDecimalParsing) {
  for (const ParseCase &Case : kDecimals) {
    // A start value that no row expects proves that the function stores a result even when it
    // finds no digits or overflows.
    UINTN Value = 12345;
    CHAR8 *End = nullptr;
    EXPECT_EQ(AsciiStrDecimalToUintnS(Case.Text, &End, &Value), Case.Status) << Case.Text;
    EXPECT_EQ(Value, Case.Value) << Case.Text;
    EXPECT_EQ(static_cast<UINTN>(End - Case.Text), Case.EndOffset) << Case.Text;
  }
  UINTN Value = 0;
  EXPECT_EQ(AsciiStrDecimalToUintnS(nullptr, nullptr, &Value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AsciiStrDecimalToUintnS("5", nullptr, nullptr), EFI_INVALID_PARAMETER);
  // The end pointer is optional, while the text and the result are required.
  EXPECT_EQ(AsciiStrDecimalToUintnS("5", nullptr, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, 5u);
}

TEST(SafeString, UnicodeNumberParsing) {
  UINTN Value = 0;
  CHAR16 *End = nullptr;
  const CHAR16 *Text = u" 8080/path";
  EXPECT_EQ(StrDecimalToUintnS(Text, &End, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, 8080u);
  EXPECT_EQ(End, Text + 5);
  EXPECT_EQ(StrHexToUintnS(u"0x1F", nullptr, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, 0x1Fu);
  // Sixteen hex digits fill 64 bits exactly. The 17-digit value below is the smallest that
  // overflows.
  EXPECT_EQ(StrHexToUintnS(u"ffffffffffffffff", nullptr, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, MAX_UINTN);
  EXPECT_EQ(StrHexToUintnS(u"10000000000000000", nullptr, &Value), EFI_UNSUPPORTED);
  // A prefix with no hex digit after it reads as 0 and still succeeds.
  EXPECT_EQ(StrHexToUintnS(u"0xg", &End, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, 0u);
}

TEST(SafeString, WidthConversions) {
  CHAR16 Wide[8];
  EXPECT_EQ(AsciiStrToUnicodeStrS("h\xe9llo", Wide, 8), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Wide), u"h\u00e9llo") << "8-bit characters widen without sign extension";
  // Eight characters need nine units. The refused conversion leaves an empty string, not the part
  // that would fit.
  EXPECT_EQ(AsciiStrToUnicodeStrS("12345678", Wide, 8), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Wide[0], 0);
  EXPECT_EQ(AsciiStrToUnicodeStrS(nullptr, Wide, 8), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AsciiStrToUnicodeStrS("a", Wide, 0), EFI_INVALID_PARAMETER);

  CHAR8 Narrow[8];
  EXPECT_EQ(UnicodeStrToAsciiStrS(u"host", Narrow, 8), EFI_SUCCESS);
  EXPECT_EQ(std::string(Narrow), "host");
  // U+012F has the low byte 0x2F, a slash, so cutting it to 8 bits would put a path separator into
  // the text.
  EXPECT_EQ(UnicodeStrToAsciiStrS(u"a\u012fb", Narrow, 8), EFI_SUCCESS);
  EXPECT_EQ(std::string(Narrow), "a?b") << "a character without an 8-bit form must not become another byte";
  EXPECT_EQ(UnicodeStrToAsciiStrS(u"12345678", Narrow, 8), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Narrow[0], 0);
}

TEST(SafeString, AsciiCopyAndCat) {
  CHAR8 Buffer[8];
  EXPECT_EQ(AsciiStrCpyS(Buffer, sizeof(Buffer), "bytes="), EFI_SUCCESS);
  // Six characters, one more and the terminator fill the 8 bytes exactly, so the next append must
  // fail and keep "bytes=1".
  EXPECT_EQ(AsciiStrCatS(Buffer, sizeof(Buffer), "1"), EFI_SUCCESS);
  EXPECT_EQ(std::string(Buffer), "bytes=1");
  EXPECT_EQ(AsciiStrCatS(Buffer, sizeof(Buffer), "2"), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(std::string(Buffer), "bytes=1");
  EXPECT_EQ(AsciiStrnCpyS(Buffer, sizeof(Buffer), "keepalive", 4), EFI_SUCCESS);
  EXPECT_EQ(std::string(Buffer), "keep");
  EXPECT_EQ(AsciiStrCpyS(Buffer, sizeof(Buffer), "too long!"), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Buffer[0], 0);
}

}  // namespace
