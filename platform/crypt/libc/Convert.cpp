// Text to integer conversions (strtol family, atoi).
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>

namespace {

// The magnitude as strtoull reads it; Negative tells the sign. Overflow
// saturates at ULLONG_MAX with ERANGE.
unsigned long long ParseMagnitude(const char *String, char **End, int Base, bool *Negative) {
  const char *P = String;
  while (isspace(static_cast<unsigned char>(*P))) {
    P++;
  }
  *Negative = false;
  if (*P == '+' || *P == '-') {
    *Negative = *P == '-';
    P++;
  }
  // The prefix counts only when a hex digit follows. For "0xg" with base 0 the next branch picks
  // base 8, the value is 0 and End points to the x.
  if ((Base == 0 || Base == 16) && P[0] == '0' && (P[1] == 'x' || P[1] == 'X') && isxdigit(static_cast<unsigned char>(P[2]))) {
    P += 2;
    Base = 16;
  } else if (Base == 0) {
    Base = P[0] == '0' ? 8 : 10;
  }
  // Tested after the prefix step, which has already replaced base 0 by 8, 10 or 16.
  if (Base < 2 || Base > 36) {
    errno = EINVAL;
    if (End != nullptr) {
      *End = const_cast<char *>(String);
    }
    return 0;
  }
  unsigned long long Value = 0;
  bool Any = false;
  bool Overflow = false;
  for (;; P++) {
    int C = static_cast<unsigned char>(*P);
    // 99 lies above the largest base, so any character that is neither digit nor letter ends the
    // number.
    int Digit = isdigit(C) ? C - '0' : (isalpha(C) ? tolower(C) - 'a' + 10 : 99);
    if (Digit >= Base) {
      break;
    }
    Any = true;
    // Rearranged so that the test itself cannot overflow. In base 10, 1844674407370955161 may
    // still take the digit 5, which gives ULLONG_MAX, but not 6.
    if (Value > (ULLONG_MAX - static_cast<unsigned long long>(Digit)) / static_cast<unsigned long long>(Base)) {
      // The loop goes on after an overflow so that End lands behind the last digit.
      Overflow = true;
    } else {
      Value = Value * static_cast<unsigned long long>(Base) + static_cast<unsigned long long>(Digit);
    }
  }
  // Without any digit End goes back to the very start, before skipped spaces and sign.
  if (End != nullptr) {
    *End = const_cast<char *>(Any ? P : String);
  }
  if (Overflow) {
    errno = ERANGE;
    return ULLONG_MAX;
  }
  return Value;
}

// Signed result clamped to [Min, Max].
long long ParseSigned(const char *String, char **End, int Base, long long Min, long long Max) {
  bool Negative = false;
  unsigned long long Magnitude = ParseMagnitude(String, End, Base, &Negative);
  if (Negative) {
    // The negative side reaches one further than Max: for int, 2147483648 is exactly Min and
    // 2147483649 is out of range.
    if (Magnitude > static_cast<unsigned long long>(Max) + 1) {
      errno = ERANGE;
      return Min;
    }
    // Min is returned directly because its magnitude may not fit in a long long before the
    // negation.
    return Magnitude == static_cast<unsigned long long>(Max) + 1 ? Min : -static_cast<long long>(Magnitude);
  }
  if (Magnitude > static_cast<unsigned long long>(Max)) {
    errno = ERANGE;
    return Max;
  }
  return static_cast<long long>(Magnitude);
}

unsigned long long ParseUnsigned(const char *String, char **End, int Base, unsigned long long Max) {
  bool Negative = false;
  unsigned long long Magnitude = ParseMagnitude(String, End, Base, &Negative);
  if (Magnitude > Max) {
    errno = ERANGE;
    return Max;
  }
  // A minus sign wraps around as in C: "-1" yields Max without ERANGE. The mask works because the
  // callers pass a Max with all bits set.
  return Negative ? (0 - Magnitude) & Max : Magnitude;
}

}  // namespace

extern "C" {

long strtol(const char *String, char **End, int Base) {
  return static_cast<long>(ParseSigned(String, End, Base, LONG_MIN, LONG_MAX));
}

unsigned long strtoul(const char *String, char **End, int Base) {
  return static_cast<unsigned long>(ParseUnsigned(String, End, Base, ULONG_MAX));
}

long long strtoll(const char *String, char **End, int Base) {
  return ParseSigned(String, End, Base, LLONG_MIN, LLONG_MAX);
}

unsigned long long strtoull(const char *String, char **End, int Base) {
  return ParseUnsigned(String, End, Base, ULLONG_MAX);
}

// Out-of-range text is clamped: "3000000000" gives 2147483647.
int atoi(const char *String) { return static_cast<int>(ParseSigned(String, nullptr, 10, INT_MIN, INT_MAX)); }

int abs(int Value) { return Value < 0 ? -Value : Value; }
long labs(long Value) { return Value < 0 ? -Value : Value; }

}  // extern "C"
