// Checks of the crypt library's C runtime (platform/crypt/libc) on the firmware, where libcrypto uses it.
#include "LibcChecks.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

namespace {

// Exercises number parsing, sorting, heap and string calls and sleep against fixed expected
// results. RunLibcChecks builds one TALLY on its stack and hands it to each group in turn, and the
// groups pass their verdicts to Check. The counters belong to the caller and are only incremented
// here, so totals from earlier work are kept. A failed check does not stop the run.
struct TALLY {
  UINT64 *Run;
  UINT64 *Passed;
  LIBC_FAILURE_REPORT Report;
};

// Run rises on either outcome, so the growth of Run minus that of Passed equals the number of
// Report calls. Report is called without a null test, so the caller must supply one.
void Check(TALLY *T, bool Ok, const CHAR8 *What) {
  (*T->Run)++;
  if (Ok) {
    (*T->Passed)++;
  } else {
    T->Report(What);
  }
}

void CheckConversions(TALLY *T) {
  struct SIGNED_CASE {
    const char *Text;
    // Base 0 lets the prefix choose: "0x1F" is read as hex 31, "0755" as octal 7*64 + 5*8 + 5 =
    // 493.
    int Base;
    long Value;
    // Characters up to where End must point, skipped blanks and sign included: "  -17xyz" gives 2
    // + 1 + 2 = 5. Without digits it is 0, so End must equal Text.
    UINTN Consumed;
    bool Range;
    const CHAR8 *What;
  };
  // The limit rows hold only where long has 32 bits; a wider long would parse 2147483648 without
  // saturating.
  const SIGNED_CASE Signed[] = {
      {"42", 10, 42, 2, false, "strtol decimal"},
      {"  -17xyz", 10, -17, 5, false, "strtol sign, spaces, trailing text"},
      {"0x1F", 0, 31, 4, false, "strtol base 0 hex"},
      {"0755", 0, 493, 4, false, "strtol base 0 octal"},
      {"ff", 16, 255, 2, false, "strtol base 16 without prefix"},
      {"2147483647", 10, LONG_MAX, 10, false, "strtol largest long"},
      {"-2147483648", 10, LONG_MIN, 11, false, "strtol smallest long"},
      {"2147483648", 10, LONG_MAX, 10, true, "strtol overflow saturates"},
      {"-99999999999", 10, LONG_MIN, 12, true, "strtol underflow saturates"},
      {"xyz", 10, 0, 0, false, "strtol no digits"},
      {"0x", 16, 0, 1, false, "strtol bare 0x reads the 0"},
  };
  for (const SIGNED_CASE &C : Signed) {
    char *End = nullptr;
    // A successful strtol leaves errno alone, so an ERANGE from an earlier row would otherwise
    // leak into this one.
    errno = 0;
    long Value = strtol(C.Text, &End, C.Base);
    Check(T, Value == C.Value && End == C.Text + C.Consumed && (errno == ERANGE) == C.Range, C.What);
  }
  char *End = nullptr;
  errno = 0;
  Check(T, strtoul("4294967295", &End, 10) == ULONG_MAX && errno == 0, "strtoul largest");
  errno = 0;
  // Value and limit are the same as for the largest input; only errno tells the overflow apart.
  Check(T, strtoul("4294967296", &End, 10) == ULONG_MAX && errno == ERANGE, "strtoul overflow");
  errno = 0;
  Check(T, strtoull("18446744073709551615", &End, 10) == ULLONG_MAX && errno == 0, "strtoull largest");
  errno = 0;
  Check(T, strtoull("18446744073709551616", &End, 10) == ULLONG_MAX && errno == ERANGE, "strtoull overflow");
  Check(T, atoi("-42") == -42 && atoi("  7 apples") == 7, "atoi");
}

int CompareInts(const void *A, const void *B) {
  int L = *static_cast<const int *>(A);
  int R = *static_cast<const int *>(B);
  return L < R ? -1 : (L > R ? 1 : 0);
}

struct WIDE {
  unsigned int Key;
  unsigned char Tag[9];  // an element size that is not a multiple of 4
};

int CompareWide(const void *A, const void *B) {
  unsigned int L = static_cast<const WIDE *>(A)->Key;
  unsigned int R = static_cast<const WIDE *>(B)->Key;
  // Keys span the full 32 bits, so returning a difference could wrap and give the wrong sign.
  return L < R ? -1 : (L > R ? 1 : 0);
}

void CheckSort(TALLY *T) {
  const size_t Count = 1000;
  int *Values = static_cast<int *>(malloc(Count * sizeof(int)));
  WIDE *Wide = static_cast<WIDE *>(malloc(Count * sizeof(WIDE)));
  if (Values == nullptr || Wide == nullptr) {
    Check(T, false, "qsort buffers");
    // Either allocation may have succeeded; free ignores the null one.
    free(Values);
    free(Wide);
    return;
  }
  // A fixed seed makes each run sort the same data.
  unsigned int State = 12345;
  long long Sum = 0;
  for (size_t I = 0; I < Count; I++) {
    State = State * 1103515245u + 12345u;
    // The shift leaves 24 bits, so the cast cannot go negative and the result lies in -250..249;
    // 1000 elements over 500 values must repeat.
    Values[I] = static_cast<int>(State >> 8) % 500 - 250;  // duplicates and negatives
    Sum += Values[I];
    Wide[I].Key = State;
    // Tag repeats the key's low byte, so an element whose bytes were only partly moved can be
    // recognised after the sort.
    memset(Wide[I].Tag, static_cast<int>(State & 0xFF), sizeof(Wide[I].Tag));
  }
  qsort(Values, Count, sizeof(int), CompareInts);
  qsort(Wide, Count, sizeof(WIDE), CompareWide);
  bool Ordered = true;
  bool Intact = true;
  long long After = 0;
  for (size_t I = 0; I < Count; I++) {
    After += Values[I];
    if (I > 0 && (Values[I - 1] > Values[I] || Wide[I - 1].Key > Wide[I].Key)) {
      Ordered = false;
    }
    for (unsigned char Byte : Wide[I].Tag) {
      Intact = Intact && Byte == static_cast<unsigned char>(Wide[I].Key & 0xFF);
    }
  }
  Check(T, Ordered, "qsort orders");
  Check(T, Sum == After && Intact, "qsort keeps every element whole");
  // One element, then none with a null base: these calls only have to return.
  qsort(Values, 1, sizeof(int), CompareInts);
  qsort(nullptr, 0, sizeof(int), CompareInts);
  free(Values);
  free(Wide);
}

void CheckMemory(TALLY *T) {
  unsigned char *Block = static_cast<unsigned char *>(malloc(100));
  bool Ok = Block != nullptr;
  for (int I = 0; Ok && I < 100; I++) {
    Block[I] = static_cast<unsigned char>(I);
  }
  unsigned char *Grown = Ok ? static_cast<unsigned char *>(realloc(Block, 100000)) : nullptr;
  Ok = Grown != nullptr;
  for (int I = 0; Ok && I < 100; I++) {
    Ok = Grown[I] == static_cast<unsigned char>(I);
  }
  Check(T, Ok, "realloc grows and keeps the contents");
  unsigned char *Shrunk = Ok ? static_cast<unsigned char *>(realloc(Grown, 10)) : nullptr;
  Ok = Shrunk != nullptr;
  for (int I = 0; Ok && I < 10; I++) {
    Ok = Shrunk[I] == static_cast<unsigned char>(I);
  }
  Check(T, Ok, "realloc shrinks and keeps the prefix");
  // A failed realloc leaves the old block allocated, so Grown is still owned unless Shrunk
  // replaced it.
  free(Shrunk != nullptr ? Shrunk : Grown);

  void *Fresh = realloc(nullptr, 32);
  Check(T, Fresh != nullptr, "realloc of NULL allocates");
  free(Fresh);
  unsigned char *Zeroed = static_cast<unsigned char *>(calloc(64, 16));
  Ok = Zeroed != nullptr;
  for (int I = 0; Ok && I < 64 * 16; I++) {
    Ok = Zeroed[I] == 0;
  }
  Check(T, Ok, "calloc zero-fills");
  free(Zeroed);
  // With a 64-bit size_t the product 2^66 wraps to 0, so an unchecked multiplication would ask for
  // an empty block.
  Check(T, calloc(static_cast<size_t>(1) << 33, static_cast<size_t>(1) << 33) == nullptr, "calloc size overflow");
  // The request is 5 short of 2^64, so adding a 16-byte header, for example, would wrap to 11.
  Check(T, malloc(~static_cast<size_t>(0) - 4) == nullptr, "malloc size overflow with the header");
  free(nullptr);
}

void CheckStrings(TALLY *T) {
  Check(T, strcmp("abc", "abd") < 0 && strcmp("abd", "abc") > 0 && strcmp("abc", "abc") == 0 && strcmp("ab", "abc") < 0,
        "strcmp");
  // As a signed char, 0xff would be -1 and sort below 'a'.
  Check(T, strcmp("\xff", "a") > 0, "strcmp compares unsigned");
  Check(T, strncmp("abcX", "abcY", 3) == 0 && strncmp("abcX", "abcY", 4) < 0, "strncmp");
  // Unfolded, 'a' (97) is greater than 'B' (66), so the last comparison needs case folding for
  // order as well as equality.
  Check(T, strcasecmp("RSA", "rsa") == 0 && strncasecmp("SHA256", "sha2xx", 4) == 0 && strcasecmp("a", "B") < 0,
        "strcasecmp");
  const char *Text = "key=value=x";
  // Searching for the terminator must find it at index 11, the string's length.
  Check(T, strchr(Text, '=') == Text + 3 && strrchr(Text, '=') == Text + 9 && strchr(Text, '\0') == Text + 11 &&
               strchr(Text, '#') == nullptr,
        "strchr strrchr");
  Check(T, strstr(Text, "value") == Text + 4 && strstr(Text, "") == Text && strstr(Text, "vax") == nullptr,
        "strstr");
  Check(T, strspn("  \tx", " \t") == 3 && strcspn("abc:d", ":;") == 3 && strpbrk("abc:d", ";:") != nullptr &&
               strpbrk("abc", ":") == nullptr,
        "strspn strcspn strpbrk");
  char Buffer[8];
  // The filler makes missing padding visible, since stack bytes might happen to be zero.
  memset(Buffer, 'Z', sizeof(Buffer));
  strncpy(Buffer, "ab", sizeof(Buffer));
  Check(T, Buffer[0] == 'a' && Buffer[1] == 'b' && Buffer[2] == 0 && Buffer[7] == 0, "strncpy pads with zeros");
  char *Copy = strdup(Text);
  Check(T, Copy != nullptr && strcmp(Copy, Text) == 0 && Copy != Text, "strdup");
  free(Copy);
  Check(T, strlen("") == 0 && strlen(Text) == 11 && memchr(Text, 'v', 11) == Text + 4, "strlen memchr");
  Check(T, isspace('\v') && isspace(' ') && !isspace('x') && isdigit('7') && !isdigit('a') && tolower('Q') == 'q' &&
               tolower('1') == '1' && isxdigit('F') && !isxdigit('g'),
        "ctype");
}

// OpenSSL 3.5's OSSL_sleep waits with sleep(): it must return, having slept every second.
void CheckSleep(TALLY *T) {
  // The return value is the number of seconds left unslept, so 0 means the wait was not cut short.
  Check(T, sleep(0) == 0 && sleep(1) == 0, "sleep waits and returns 0");
}

}  // namespace

void RunLibcChecks(UINT64 *Run, UINT64 *Passed, LIBC_FAILURE_REPORT Report) {
  TALLY T = {Run, Passed, Report};
  CheckConversions(&T);
  CheckSort(&T);
  CheckMemory(&T);
  CheckStrings(&T);
  CheckSleep(&T);
}
