// The message formatter: one engine for UCS-2 and 8-bit formats and buffers.
// Every "\n", "\r\n" or "\n\r" of a format becomes CR LF; argument text is
// copied unchanged; output is cut to the buffer and always terminated.
#include "Library/PrintLib.h"
#include "StringCore.h"

namespace {

using StringCore::Code;

// Turns a format string and its arguments into terminated text in a caller's buffer. The public
// functions set up an argument list and call Format, which reads the format once from left to
// right, gathers the options of each conversion in a FieldFormat and passes the value to an Emit
// function. All output goes through a Sink, which drops what does not fit, so the emitters need no
// bounds checks. Finish must come last, as it writes the terminator. The count returned is of
// characters stored, without the terminator, not the length the uncut text would have had.
template <typename OutT>
class Sink {
 public:
  Sink(OutT *Buffer, UINTN Capacity) : Buffer_(Buffer), Capacity_(Capacity) {}

  bool Full() const { return Count_ >= Capacity_; }

  void Put(UINTN C) {
    if (Count_ < Capacity_) {
      Buffer_[Count_++] = Narrow(C);
    }
  }

  void Repeat(UINTN C, UINTN Times) {
    // Stopping when full keeps a huge width cheap: padding of 100000 into a small buffer ends
    // after the free cells.
    for (UINTN I = 0; I < Times && !Full(); I++) {
      Put(C);
    }
  }

  template <typename SrcT>
  void PutText(const SrcT *Text, UINTN Length) {
    for (UINTN I = 0; I < Length && !Full(); I++) {
      Put(Code(Text[I]));
    }
  }

  UINTN Finish() {
    // Capacity_ leaves out one cell for the terminator, so this index is valid even when the sink
    // is full.
    Buffer_[Count_] = 0;
    return Count_;
  }

 private:
  static OutT Narrow(UINTN C) {
    // An 8-bit buffer cannot hold a wider character; show that one was there.
    if (sizeof(OutT) == 1 && C > 0xFF) {
      C = '?';
    }
    return static_cast<OutT>(C);
  }

  OutT *Buffer_;
  UINTN Capacity_;
  UINTN Count_ = 0;
};

// HasPrecision is kept apart from the value because a precision of 0 has a meaning: "%.0s" prints
// nothing, while "%s" prints the whole text.
struct FieldFormat {
  bool LeftJustify = false;
  bool ZeroPad = false;
  bool Plus = false;
  bool Space = false;
  bool HasPrecision = false;
  bool Long = false;
  UINTN Width = 0;
  UINTN Precision = 0;
};

template <typename OutT, typename SrcT>
void EmitText(Sink<OutT> &Out, const FieldFormat &Field, const SrcT *Text) {
  static constexpr CHAR8 kNullString[] = "<null string>";
  if (Text == nullptr) {
    Out.PutText(kNullString, sizeof(kNullString) - 1);
    return;
  }
  // Precision limits the text before padding is worked out: "%-6.3s" with "abcdef" gives "abc" and
  // three blanks.
  UINTN Length = StringCore::BoundedLength(Text, Field.HasPrecision ? Field.Precision : MAX_UINTN);
  UINTN Pad = Field.Width > Length ? Field.Width - Length : 0;
  if (!Field.LeftJustify) {
    Out.Repeat(' ', Pad);
  }
  Out.PutText(Text, Length);
  if (Field.LeftJustify) {
    Out.Repeat(' ', Pad);
  }
}

template <typename OutT>
void EmitNumber(Sink<OutT> &Out, const FieldFormat &Field, UINT64 Magnitude, bool Negative, UINT32 Radix,
                bool UpperCase) {
  // The longest case is 2^64 - 1 in decimal, 20 digits; the callers use radix 10 or 16.
  CHAR8 Digits[24];
  UINTN Count = 0;
  const CHAR8 *Alphabet = UpperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  // Digits come out lowest first and are printed backwards below. Testing at the end makes 0 yield
  // one digit.
  do {
    Digits[Count++] = Alphabet[Magnitude % Radix];
    Magnitude /= Radix;
  } while (Magnitude != 0);

  // Precision is a minimum number of digits and never shortens a number. It stays at least Count
  // even after the cap, so Precision - Count below cannot wrap.
  UINTN Precision = Field.HasPrecision && Field.Precision > Count ? Field.Precision : Count;
  if (Precision > 64) {
    Precision = 64;
  }
  CHAR8 Sign = 0;
  if (Negative) {
    Sign = '-';
  } else if (Field.Plus) {
    Sign = '+';
  } else if (Field.Space) {
    Sign = ' ';
  }
  UINTN Body = Precision + (Sign != 0 ? 1 : 0);
  UINTN Pad = Field.Width > Body ? Field.Width - Body : 0;
  // Left justification or an explicit precision switches zero padding off: "%05.3d" with 7 gives
  // two blanks and "007".
  bool Zeros = Field.ZeroPad && !Field.LeftJustify && !Field.HasPrecision;

  if (!Field.LeftJustify && !Zeros) {
    Out.Repeat(' ', Pad);
  }
  // The sign follows blanks but precedes zeros: "%06d" with -42 has a body of 3 and a pad of 3,
  // giving "-00042".
  if (Sign != 0) {
    Out.Put(Code(Sign));
  }
  if (Zeros) {
    Out.Repeat('0', Pad);
  }
  Out.Repeat('0', Precision - Count);
  while (Count > 0) {
    Out.Put(Code(Digits[--Count]));
  }
  if (Field.LeftJustify) {
    Out.Repeat(' ', Pad);
  }
}

template <typename OutT>
void EmitZeroPadded(Sink<OutT> &Out, UINT64 Value, UINTN Width) {
  FieldFormat Field;
  Field.ZeroPad = true;
  Field.Width = Width;
  EmitNumber(Out, Field, Value, false, 10, false);
}

// "%t": month/day/year, two blanks, hour:minute.
template <typename OutT>
void EmitTime(Sink<OutT> &Out, const EFI_TIME *Time) {
  static constexpr CHAR8 kNullTime[] = "<null time>";
  if (Time == nullptr) {
    Out.PutText(kNullTime, sizeof(kNullTime) - 1);
    return;
  }
  EmitZeroPadded(Out, Time->Month, 2);
  Out.Put('/');
  EmitZeroPadded(Out, Time->Day, 2);
  Out.Put('/');
  EmitZeroPadded(Out, Time->Year, 4);
  Out.Put(' ');
  Out.Put(' ');
  EmitZeroPadded(Out, Time->Hour, 2);
  Out.Put(':');
  EmitZeroPadded(Out, Time->Minute, 2);
}

template <typename OutT>
void EmitHex(Sink<OutT> &Out, UINT64 Value, UINTN Width, bool UpperCase) {
  FieldFormat Field;
  Field.ZeroPad = true;
  Field.Width = Width;
  EmitNumber(Out, Field, Value, false, 16, UpperCase);
}

// "%g": the registry form, 8-4-4-4-12 lower-case digits.
template <typename OutT>
void EmitGuid(Sink<OutT> &Out, const EFI_GUID *Guid) {
  static constexpr CHAR8 kNullGuid[] = "<null guid>";
  if (Guid == nullptr) {
    Out.PutText(kNullGuid, sizeof(kNullGuid) - 1);
    return;
  }
  EmitHex(Out, Guid->Data1, 8, false);
  Out.Put('-');
  EmitHex(Out, Guid->Data2, 4, false);
  Out.Put('-');
  EmitHex(Out, Guid->Data3, 4, false);
  Out.Put('-');
  for (UINTN I = 0; I < 8; I++) {
    // The dash after the second byte splits the eight bytes into the groups of 4 and 12 digits.
    if (I == 2) {
      Out.Put('-');
    }
    EmitHex(Out, Guid->Data4[I], 2, false);
  }
}

template <typename FmtT>
UINTN ParseCount(const FmtT *&Cursor) {
  UINTN Value = 0;
  while (Code(*Cursor) >= '0' && Code(*Cursor) <= '9') {
    // Further digits are skipped but no longer added, so the value stays below 1000000 and cannot
    // overflow, while the cursor still passes the whole number.
    if (Value < 100000) {
      Value = Value * 10 + (Code(*Cursor) - '0');
    }
    Cursor++;
  }
  return Value;
}

template <typename OutT, typename FmtT>
UINTN Format(OutT *Buffer, UINTN BufferSize, const FmtT *FormatString, va_list &Args) {
  if (Buffer == nullptr || BufferSize < sizeof(OutT)) {
    return 0;
  }
  // BufferSize is in bytes: 20 bytes of CHAR16 are 10 cells, which leaves 9 for text and one for
  // the terminator.
  Sink<OutT> Out(Buffer, BufferSize / sizeof(OutT) - 1);
  if (FormatString == nullptr) {
    return Out.Finish();
  }

  const FmtT *Cursor = FormatString;
  while (*Cursor != 0 && !Out.Full()) {
    UINTN C = Code(*Cursor);
    if (C == '\n' || C == '\r') {
      UINTN Next = Code(Cursor[1]);
      // A pair is taken as one line break; otherwise "\r\n" would come out as CR CR LF. A lone
      // '\r' is written unchanged.
      if ((C == '\n' && Next == '\r') || (C == '\r' && Next == '\n')) {
        Cursor++;
        C = '\n';
      }
      if (C == '\n') {
        Out.Put('\r');
      }
      Out.Put(C);
      Cursor++;
      continue;
    }
    if (C != '%') {
      Out.Put(C);
      Cursor++;
      continue;
    }

    const FmtT *FieldStart = Cursor++;
    FieldFormat Field;
    // Flags may come in any order and repeat. A '0' here is a flag, not part of the width, so
    // "%08x" means zero padding with width 8; a comma is accepted and has no effect.
    for (bool Flags = true; Flags;) {
      switch (Code(*Cursor)) {
        case '-': Field.LeftJustify = true; Cursor++; break;
        case '0': Field.ZeroPad = true; Cursor++; break;
        case '+': Field.Plus = true; Cursor++; break;
        case ' ': Field.Space = true; Cursor++; break;
        case ',': Cursor++; break;
        default: Flags = false; break;
      }
    }
    if (Code(*Cursor) == '*') {
      INT32 Width = va_arg(Args, INT32);
      if (Width < 0) {
        Field.LeftJustify = true;
        Width = -Width;
      }
      Field.Width = static_cast<UINTN>(Width) > 100000 ? 100000 : static_cast<UINTN>(Width);
      Cursor++;
    } else {
      Field.Width = ParseCount(Cursor);
    }
    if (Code(*Cursor) == '.') {
      Cursor++;
      Field.HasPrecision = true;
      if (Code(*Cursor) == '*') {
        INT32 Precision = va_arg(Args, INT32);
        Field.Precision = Precision < 0 ? 0 : static_cast<UINTN>(Precision);
        Cursor++;
      } else {
        Field.Precision = ParseCount(Cursor);
      }
    }
    // One 'l' or several select a 64-bit integer. Without it 32 bits are taken, so the format must
    // match the argument passed.
    while (Code(*Cursor) == 'l' || Code(*Cursor) == 'L') {
      Field.Long = true;
      Cursor++;
    }

    UINTN Conversion = Code(*Cursor);
    // This test comes before the cursor moves on, so the terminator is never stepped over.
    if (Conversion == 0) {
      // A format that ends inside a conversion: show what was there.
      Out.PutText(FieldStart, static_cast<UINTN>(Cursor - FieldStart));
      break;
    }
    Cursor++;
    switch (Conversion) {
      case 'd':
      case 'i': {
        INT64 Value = Field.Long ? va_arg(Args, INT64) : static_cast<INT64>(va_arg(Args, INT32));
        bool Negative = Value < 0;
        // Adding 1 before negating avoids overflow for the lowest INT64: -(-2^63 + 1) is 2^63 - 1,
        // and the unsigned + 1 gives 2^63.
        UINT64 Magnitude = Negative ? static_cast<UINT64>(-(Value + 1)) + 1 : static_cast<UINT64>(Value);
        EmitNumber(Out, Field, Magnitude, Negative, 10, false);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        UINT64 Value = Field.Long ? va_arg(Args, UINT64) : static_cast<UINT64>(va_arg(Args, UINT32));
        EmitNumber(Out, Field, Value, false, Conversion == 'u' ? 10 : 16, Conversion == 'X');
        break;
      }
      case 'p': {
        const VOID *Pointer = va_arg(Args, const VOID *);
        // Pointers get full width, 16 digits on a 64-bit platform, without "0x"; width and flags
        // from the format are not used.
        EmitHex(Out, reinterpret_cast<UINTN>(Pointer), 2 * sizeof(VOID *), true);
        break;
      }
      case 'r': {
        EFI_STATUS Status = va_arg(Args, EFI_STATUS);
        Out.Put('0');
        Out.Put('x');
        // Statuses print as numbers, not names; the minimum width of 1 makes EFI_SUCCESS "0x0".
        EmitHex(Out, Status, 1, true);
        break;
      }
      case 'c': {
        // The character becomes a one-character string, so width and justification work as for
        // text; a zero character gives empty text.
        const CHAR16 Character[2] = {static_cast<CHAR16>(va_arg(Args, UINT32) & 0xFFFF), 0};
        EmitText(Out, Field, Character);
        break;
      }
      case 's':
      case 'S':
        // Both forms take CHAR16 text even when the format itself is 8-bit; CHAR8 text needs "%a".
        EmitText(Out, Field, va_arg(Args, const CHAR16 *));
        break;
      case 'a':
        EmitText(Out, Field, va_arg(Args, const CHAR8 *));
        break;
      case 't':
        EmitTime(Out, va_arg(Args, const EFI_TIME *));
        break;
      case 'g':
        EmitGuid(Out, va_arg(Args, const EFI_GUID *));
        break;
      case '%':
        Out.Put('%');
        break;
      default:
        // Unknown conversions are shown as written; no argument is taken.
        Out.PutText(FieldStart, static_cast<UINTN>(Cursor - FieldStart));
        break;
    }
  }
  return Out.Finish();
}

}  // namespace

UINTN UnicodeVSPrint(CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR16 *FormatString, va_list Marker) {
  va_list Args;
  // Format advances the list it is given, so it works on a copy and the caller's Marker stays
  // where it was.
  va_copy(Args, Marker);
  UINTN Count = Format(StartOfBuffer, BufferSize, FormatString, Args);
  va_end(Args);
  return Count;
}

UINTN UnicodeSPrint(CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR16 *FormatString, ...) {
  va_list Args;
  va_start(Args, FormatString);
  UINTN Count = Format(StartOfBuffer, BufferSize, FormatString, Args);
  va_end(Args);
  return Count;
}

UINTN AsciiVSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, va_list Marker) {
  va_list Args;
  va_copy(Args, Marker);
  UINTN Count = Format(StartOfBuffer, BufferSize, FormatString, Args);
  va_end(Args);
  return Count;
}

UINTN AsciiSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, ...) {
  va_list Args;
  va_start(Args, FormatString);
  // With one byte per character, a BufferSize of 10 leaves room for nine characters and the
  // terminator.
  UINTN Count = Format(StartOfBuffer, BufferSize, FormatString, Args);
  va_end(Args);
  return Count;
}
