// The formatter's conventions, one table row per convention, and its handling
// of small buffers.
#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/KitFakes.h"
#include "Library/PrintLib.h"

namespace {

using kit_fakes::Show;

// Runs the wide and 8-bit formatters and compares both the text and the returned count with what
// is expected. Conventions sit in a table whose rows call a checking helper, and a parameterized
// test runs one row at a time. The buffer tests call the formatter directly with short sizes and
// look for changed filler beyond the end. A small variadic function passes its arguments on, to
// cover the va_list entry point.
template <typename... Args>
std::u16string Fmt(const CHAR16 *Format, Args... Values) {
  CHAR16 Buffer[512];
  UINTN Count = UnicodeSPrint(Buffer, sizeof(Buffer), Format, Values...);
  std::u16string Text(Buffer);
  EXPECT_EQ(Count, Text.size()) << "count must match the characters written for " << Show(Format);
  return Text;
}

// The 8-bit twin of Fmt. The returned count leaves out the terminator, so it has to equal the
// length of the string built from the buffer.
template <typename... Args>
std::string AsciiFmt(const CHAR8 *Format, Args... Values) {
  CHAR8 Buffer[512];
  UINTN Count = AsciiSPrint(Buffer, sizeof(Buffer), Format, Values...);
  std::string Text(Buffer);
  EXPECT_EQ(Count, Text.size()) << "count must match the characters written for " << Format;
  return Text;
}

struct FormatCase {
  const char *Name;
  std::u16string Expected;
  // Each row has its own number and types of variadic arguments, which a plain field could not
  // hold. A lambda without captures makes the call, and std::function gives all rows one type.
  std::function<std::u16string()> Run;
};

// Month, day, hour and minute have one digit each, so the "t" row proves the zero padding in 03/07
// and 09:05. The 59 seconds must not appear in the text.
const EFI_TIME kTime = {2026, 3, 7, 9, 5, 59, 0, 0, 0, 0, 0};

// Width is a minimum and never cuts: "%3s" keeps all of "abcdef". With zero padding the sign
// counts towards the width, so -5 under "%04d" is -005. EFI_TIMEOUT has its error flag in the top
// bit of 64, and "%d" reads the low 32 bits, giving 18. The row with 0x100000005 shows that the
// unused high half does not spill into the next argument. In "\n\r\n" the first two characters
// pair up and the last stands alone, giving two line ends. An unknown conversion consumes no
// argument, so the 5 is still there for "%d".
const FormatCase kCases[] = {
    // Strings: %s and %ls take UCS-2, %a takes 8-bit, NULL has its own text.
    {"s", u"[abc]", [] { return Fmt(u"[%s]", u"abc"); }},
    {"ls", u"[abc]", [] { return Fmt(u"[%ls]", u"abc"); }},
    {"s null", u"<null string>", [] { return Fmt(u"%s", static_cast<const CHAR16 *>(nullptr)); }},
    {"a", u"[abc]", [] { return Fmt(u"[%a]", "abc"); }},
    {"a null", u"<null string>", [] { return Fmt(u"%a", static_cast<const CHAR8 *>(nullptr)); }},
    {"a high byte", u"\u00e9", [] { return Fmt(u"%a", "\xe9"); }},
    {"c", u"[Z]", [] { return Fmt(u"[%c]", u'Z'); }},
    {"c wide", u"\u2591", [] { return Fmt(u"%c", static_cast<CHAR16>(0x2591)); }},
    {"s width", u"[   ab]", [] { return Fmt(u"[%5s]", u"ab"); }},
    {"s left", u"[ab   ]", [] { return Fmt(u"[%-5s]", u"ab"); }},
    {"s width too small", u"[abcdef]", [] { return Fmt(u"[%3s]", u"abcdef"); }},
    // 32-bit integers unless "l" is given.
    {"d", u"42", [] { return Fmt(u"%d", 42); }},
    {"d negative", u"-42", [] { return Fmt(u"%d", -42); }},
    {"d int min", u"-2147483648", [] { return Fmt(u"%d", static_cast<INT32>(0x80000000u)); }},
    {"d status low bits", u"18", [] { return Fmt(u"%d", EFI_TIMEOUT); }},
    {"u", u"4294967295", [] { return Fmt(u"%u", 0xFFFFFFFFu); }},
    {"x", u"beef", [] { return Fmt(u"%x", 0xBEEFu); }},
    {"X", u"BEEF", [] { return Fmt(u"%X", 0xBEEFu); }},
    {"x is 32 bits", u"5 7", [] { return Fmt(u"%x %d", 0x100000005ULL, 7); }},
    {"02x", u"05", [] { return Fmt(u"%02x", 5u); }},
    {"02x wider value", u"1ab", [] { return Fmt(u"%02x", 0x1ABu); }},
    {"2d", u"[ 7]", [] { return Fmt(u"[%2d]", 7); }},
    {"2d wider value", u"[123]", [] { return Fmt(u"[%2d]", 123); }},
    {"04d negative", u"-005", [] { return Fmt(u"%04d", -5); }},
    {"-4d", u"[7   ]", [] { return Fmt(u"[%-4d]", 7); }},
    {"2d percent", u" 9%", [] { return Fmt(u"%2d%%", 9); }},
    // 64-bit with "l".
    {"ld", u"-9223372036854775808", [] { return Fmt(u"%ld", static_cast<INT64>(0x8000000000000000ULL)); }},
    {"lu", u"18446744073709551615", [] { return Fmt(u"%lu", MAX_UINT64); }},
    {"lx", u"123456789abcdef0", [] { return Fmt(u"%lx", 0x123456789ABCDEF0ULL); }},
    {"16lx", u"[             abc]", [] { return Fmt(u"[%16lx]", 0xABCULL); }},
    {"016lx", u"0000000000000abc", [] { return Fmt(u"%016lx", 0xABCULL); }},
    {"ld then d", u"4294967296 3", [] { return Fmt(u"%ld %d", 0x100000000LL, 3); }},
    {"p", u"00000000DEADBEEF", [] { return Fmt(u"%p", reinterpret_cast<void *>(0xDEADBEEFULL)); }},
    // Time: month/day/year, two blanks, hour:minute.
    {"t", u"03/07/2026  09:05", [] { return Fmt(u"%t", &kTime); }},
    {"t null", u"<null time>", [] { return Fmt(u"%t", static_cast<const EFI_TIME *>(nullptr)); }},
    {"percent", u"100%", [] { return Fmt(u"100%%"); }},
    // Line ends of the format become CR LF; argument text is left alone.
    {"lf", u"a\r\nb", [] { return Fmt(u"a\nb"); }},
    {"crlf", u"a\r\nb", [] { return Fmt(u"a\r\nb"); }},
    {"lfcr", u"a\r\nb", [] { return Fmt(u"a\n\rb"); }},
    {"cr alone", u"a\rb", [] { return Fmt(u"a\rb"); }},
    {"two lf", u"\r\n\r\n", [] { return Fmt(u"\n\n"); }},
    {"cr cr lf", u"\r\r\n", [] { return Fmt(u"\r\r\n"); }},
    {"lf cr lf", u"\r\n\r\n", [] { return Fmt(u"\n\r\n"); }},
    {"argument lf kept", u"x\ny\r\n", [] { return Fmt(u"%s\n", u"x\ny"); }},
    // Unknown or cut conversions are shown as written.
    {"unknown", u"[%q]", [] { return Fmt(u"[%q]"); }},
    {"trailing percent", u"50%", [] { return Fmt(u"50%"); }},
    {"unknown keeps args", u"%w 5", [] { return Fmt(u"%w %d", 5); }},
};

// GoogleTest finds this overload through the type's namespace and prints the row name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const FormatCase &Case, std::ostream *Out) { *Out << Case.Name; }

class FormatTable : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTable, ProducesExpectedText) {
  const FormatCase &Case = GetParam();
  std::u16string Actual = Case.Run();
  EXPECT_EQ(Actual, Case.Expected) << Case.Name << ": got \"" << Show(Actual) << "\", want \""
                                    << Show(Case.Expected) << "\"";
}

INSTANTIATE_TEST_SUITE_P(Conventions, FormatTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FormatCase> &Info) {
                           // Test names may hold only letters, digits and underscores, so "-4d"
                           // becomes "_4d" and "s null" becomes "s_null". Row names must stay
                           // distinct after this mapping, because GoogleTest rejects duplicates.
                           std::string Name;
                           for (const char *P = Info.param.Name; *P != 0; P++) {
                             // The cast matters because isalnum is undefined for negative values
                             // other than EOF, which a signed char can hold.
                             Name += std::isalnum(static_cast<unsigned char>(*P)) ? *P : '_';
                           }
                           return Name;
                         });

// A canary after the buffer shows any write past BufferSize.
struct CutCase {
  // Counted in bytes, not characters. It must stay below the 64 bytes of the test's buffer, or no
  // filler is left to check.
  UINTN BufferBytes;
  const CHAR16 *Format;
  std::u16string Expected;
};

const CutCase kCuts[] = {
    {10, u"abcdefgh", u"abcd"},       // 5 units: 4 characters and the terminator
    {11, u"abcdefgh", u"abcd"},       // an odd byte is not a character
    {2, u"abcdefgh", u""},            // room for the terminator only
    {8, u"ab\ncd", u"ab\r"},          // a CR LF pair may be split by the cut
    {8, u"%d", u"-12"},               // a number is cut too
    {18, u"exactly8", u"exactly8"},   // fits with its terminator
};

TEST(FormatCut, CutsToBufferAndTerminates) {
  for (const CutCase &Case : kCuts) {
    CHAR16 Buffer[32];
    for (CHAR16 &C : Buffer) {
      C = u'#';
    }
    // Only a row that begins with a percent sign gets the number. A new row with its conversion
    // later in the text would be called without an argument.
    UINTN Count = Case.Format[0] == u'%' ? UnicodeSPrint(Buffer, Case.BufferBytes, Case.Format, -123456)
                                         : UnicodeSPrint(Buffer, Case.BufferBytes, Case.Format);
    std::u16string Text(Buffer);
    EXPECT_EQ(Text, Case.Expected) << "size " << Case.BufferBytes << ": " << Show(Text);
    // The count is what was stored after the cut, not the full length that snprintf would report:
    // -123456 in 8 bytes returns 3.
    EXPECT_EQ(Count, Case.Expected.size());
    // The division rounds down, so for 11 bytes the check starts at unit 5, and the half unit
    // covered by the odd byte must be untouched too.
    for (UINTN I = Case.BufferBytes / sizeof(CHAR16); I < 32; I++) {
      ASSERT_EQ(Buffer[I], u'#') << "write past the buffer at unit " << I << " for size " << Case.BufferBytes;
    }
  }
}

TEST(FormatCut, ZeroOrTinyBufferWritesNothing) {
  CHAR16 Buffer[4] = {u'#', u'#', u'#', u'#'};
  EXPECT_EQ(UnicodeSPrint(Buffer, 0, u"abc"), 0u);
  // One byte cannot hold a CHAR16 terminator, so the buffer is left as it was, not even
  // terminated. A caller may not read it as a string after such a call.
  EXPECT_EQ(UnicodeSPrint(Buffer, 1, u"abc"), 0u);
  EXPECT_EQ(Buffer[0], u'#');
  EXPECT_EQ(UnicodeSPrint(nullptr, 100, u"abc"), 0u);

  CHAR8 Ascii[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(AsciiSPrint(Ascii, 0, "abc"), 0u);
  EXPECT_EQ(Ascii[0], '#');
  // In the 8-bit form one byte is enough for the terminator, so here the buffer does become an
  // empty string, unlike the wide case above.
  EXPECT_EQ(AsciiSPrint(Ascii, 1, "abc"), 0u);
  EXPECT_EQ(Ascii[0], '\0');
}

TEST(FormatCut, LongArgumentStopsAtBuffer) {
  std::u16string Long(1000, u'x');
  CHAR16 Buffer[64];
  Buffer[63] = u'#';
  // 63 units hold 62 characters and the terminator. The string alone uses them up, so the number
  // that follows must be dropped, and unit 63 just past the given size keeps its filler.
  UINTN Count = UnicodeSPrint(Buffer, 63 * sizeof(CHAR16), u"%s%d", Long.c_str(), 5);
  EXPECT_EQ(Count, 62u);
  EXPECT_EQ(std::u16string(Buffer), Long.substr(0, 62));
  EXPECT_EQ(Buffer[63], u'#');
}

// The va_list form must format the same as the variadic one (DebugLog and the
// dialog lines pass their arguments on).
UINTN Forward(CHAR16 *Buffer, UINTN Size, const CHAR16 *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  // After this call Args may not be read again, since the callee has advanced it. A second pass
  // would need va_copy beforehand.
  UINTN Count = UnicodeVSPrint(Buffer, Size, Format, Args);
  va_end(Args);
  return Count;
}

TEST(FormatVaList, ForwardedArgumentsFormatAlike) {
  CHAR16 Buffer[128];
  // Pointers, an int and a 64-bit value are mixed on purpose: reading one with the wrong size
  // could shift those after it.
  UINTN Count = Forward(Buffer, sizeof(Buffer), u"DEBUG: %s(): [%d] %a %lx\n", u"Func", -3, "host", 0x1FFFFFFFFULL);
  EXPECT_EQ(std::u16string(Buffer), u"DEBUG: Func(): [-3] host 1ffffffff\r\n");
  // 34 visible characters plus CR and LF, so the added CR is counted.
  EXPECT_EQ(Count, 36u);
}

TEST(AsciiFormat, SameConventionsInEightBits) {
  EXPECT_EQ(AsciiFmt("%a=%d\n", "Range", 5), "Range=5\r\n");
  EXPECT_EQ(AsciiFmt("bytes=%ld-", 5000000000LL), "bytes=5000000000-");
  // The conversions keep their argument types in an 8-bit format: "%s" still takes a wide string
  // and "%a" an 8-bit one.
  EXPECT_EQ(AsciiFmt("[%s]", u"wide"), "[wide]");
  EXPECT_EQ(AsciiFmt("%s", static_cast<const CHAR16 *>(nullptr)), "<null string>");
  // A character above 0xFF has no 8-bit form and becomes a question mark rather than its low byte
  // 0x91.
  EXPECT_EQ(AsciiFmt("%c", static_cast<CHAR16>(0x2591)), "?");
  EXPECT_EQ(AsciiFmt("%02x:%02X", 0xAu, 0xBu), "0a:0B");
}

}  // namespace
