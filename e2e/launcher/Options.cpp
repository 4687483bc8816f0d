// Reads the scenario settings from the launcher's load options (QEMU's -append text).
#include "Launcher.h"

namespace {

// The array's size includes the terminating zero, so copying sizeof bytes of it into ProductPath
// also terminates the path there.
constexpr const CHAR16 kDefaultProductPath[] = u"\\EFI\\Orvane\\OrvaneServices.efi";

// A zero character is not a blank: the parser tests for it separately, because it ends the whole
// text.
BOOLEAN IsBlank(CHAR16 C) { return C == u' ' || C == u'\t' || C == u'\r' || C == u'\n'; }

// Text is a slice without a terminator, so its length has to be passed in. The match is exact and
// case-sensitive: both sides must end together, so "usb" does not match the word "usb+nics", nor
// the other way round.
BOOLEAN Equals(const CHAR16 *Text, UINTN Length, const char *Word) {
  UINTN I = 0;
  for (; I < Length && Word[I] != 0; I++) {
    if (Text[I] != static_cast<CHAR16>(Word[I])) {
      return FALSE;
    }
  }
  return I == Length && Word[I] == 0;
}

// Copies a value that must be plain ASCII into a terminated buffer.
EFI_STATUS CopyAscii(const CHAR16 *Value, UINTN Length, CHAR8 *Out) {
  // An empty SMBIOS string would end the string set early.
  if (Length == 0 || Length >= LAUNCHER_TEXT_MAX) {
    // The limit leaves room for the terminator: at most 127 characters fit. A caller with a
    // smaller buffer has to check the length itself first, as the wifi option does.
    return EFI_BAD_BUFFER_SIZE;
  }
  for (UINTN I = 0; I < Length; I++) {
    if (Value[I] < 0x20 || Value[I] > 0x7E) {
      return EFI_INVALID_PARAMETER;
    }
    Out[I] = static_cast<CHAR8>(Value[I]);
  }
  Out[Length] = 0;
  return EFI_SUCCESS;
}

// Unlike CopyAscii it takes the characters as they are, since the destination is CHAR16 too. Empty
// values are rejected, so product= cannot blank out the default path.
EFI_STATUS CopyWide(const CHAR16 *Value, UINTN Length, CHAR16 *Out) {
  if (Length == 0 || Length >= LAUNCHER_TEXT_MAX) {
    return EFI_BAD_BUFFER_SIZE;
  }
  CopyBytes(Out, Value, Length * sizeof(CHAR16));
  Out[Length] = 0;
  return EFI_SUCCESS;
}

// Returns the digit's value, or -1 for anything else. The result is signed so that callers can
// test for that before combining two digits.
INT32 HexDigit(CHAR16 C) {
  if (C >= u'0' && C <= u'9') return C - u'0';
  if (C >= u'a' && C <= u'f') return C - u'a' + 10;
  if (C >= u'A' && C <= u'F') return C - u'A' + 10;
  return -1;
}

// A decimal number of at most Max.
EFI_STATUS ParseNumber(const CHAR16 *Value, UINTN Length, UINT32 Max, UINT32 *Out) {
  // Nine digits give at most 999999999, which fits a UINT32, so the sum below cannot wrap around
  // and slip under Max. Leading zeros count towards the nine.
  if (Length == 0 || Length > 9) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Number = 0;
  for (UINTN I = 0; I < Length; I++) {
    if (Value[I] < u'0' || Value[I] > u'9') {
      return EFI_INVALID_PARAMETER;
    }
    Number = Number * 10 + (Value[I] - u'0');
  }
  if (Number > Max) {
    return EFI_INVALID_PARAMETER;
  }
  *Out = Number;
  return EFI_SUCCESS;
}

// Hex digit pairs, one byte each, at most Capacity bytes.
EFI_STATUS ParseHexBytes(const CHAR16 *Value, UINTN Length, UINT8 *Out, UINTN Capacity, UINT32 *Count) {
  // The capacity is checked before anything is written. "30820a" has six digits and gives the
  // three bytes 30 82 0A; an odd digit count is refused rather than padded.
  if (Length == 0 || Length % 2 != 0 || Length / 2 > Capacity) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN I = 0; I < Length / 2; I++) {
    INT32 High = HexDigit(Value[2 * I]);
    INT32 Low = HexDigit(Value[2 * I + 1]);
    if (High < 0 || Low < 0) {
      return EFI_INVALID_PARAMETER;
    }
    Out[I] = static_cast<UINT8>(High * 16 + Low);
  }
  *Count = static_cast<UINT32>(Length / 2);
  return EFI_SUCCESS;
}

// "COLSxROWS" with decimal numbers.
EFI_STATUS ParseGeometry(const CHAR16 *Value, UINTN Length, UINT32 *Columns, UINT32 *Rows) {
  // Which selects the number being read: 0 for the columns, 1 for the rows. For "100x31" the
  // digits build 100, the x moves on to the second number, and the rest builds 31.
  UINT32 Numbers[2] = {0, 0};
  UINTN Which = 0;
  UINTN Digits = 0;
  for (UINTN I = 0; I < Length; I++) {
    // The x counts once, and after at least one digit, so "x31" and "80x25x1" fail in the last
    // branch. Resetting Digits gives the rows their own limit of four digits.
    if (Value[I] == u'x' && Which == 0 && Digits != 0) {
      Which = 1;
      Digits = 0;
    } else if (Value[I] >= u'0' && Value[I] <= u'9' && Digits < 4) {
      Numbers[Which] = Numbers[Which] * 10 + (Value[I] - u'0');
      Digits++;
    } else {
      return EFI_INVALID_PARAMETER;
    }
  }
  // Catches what the loop cannot see: no x at all, nothing after the x, or a zero dimension. The
  // outputs are written after this check, so a bad value leaves the caller's sizes alone.
  if (Which != 1 || Digits == 0 || Numbers[0] == 0 || Numbers[1] == 0) {
    return EFI_INVALID_PARAMETER;
  }
  *Columns = Numbers[0];
  *Rows = Numbers[1];
  return EFI_SUCCESS;
}

// Applies one key and value to Options. EFI_NOT_FOUND is returned for an unknown key alone, and
// the caller relies on that to word its message; bad values give other errors. A failing option
// may already have changed some fields, so Options is not to be used after an error.
EFI_STATUS ApplyOption(const CHAR16 *Key, UINTN KeyLength, const CHAR16 *Value, UINTN Length,
                       LAUNCHER_OPTIONS *Options) {
  if (Equals(Key, KeyLength, "smbios")) {
    if (Equals(Value, Length, "2x")) {
      Options->Smbios = SmbiosPublish::EntryPoint2x;
    } else if (Equals(Value, Length, "3only")) {
      Options->Smbios = SmbiosPublish::Only3x;
    } else if (Equals(Value, Length, "none")) {
      Options->Smbios = SmbiosPublish::Nothing;
    } else {
      return EFI_INVALID_PARAMETER;
    }
    return EFI_SUCCESS;
  }
  if (Equals(Key, KeyLength, "bios")) {
    Options->HasBios = TRUE;
    // The word none is reserved here: it selects the absent string and cannot be given as the text
    // itself. Bios then stays unwritten.
    Options->BiosAbsent = Equals(Value, Length, "none");
    return Options->BiosAbsent ? EFI_SUCCESS : CopyAscii(Value, Length, Options->Bios);
  }
  if (Equals(Key, KeyLength, "vendor")) {
    Options->HasVendor = TRUE;
    Options->VendorAbsent = Equals(Value, Length, "none");
    return Options->VendorAbsent ? EFI_SUCCESS : CopyAscii(Value, Length, Options->Vendor);
  }
  if (Equals(Key, KeyLength, "lbs")) {
    // "fail" still counts as installed, so both flags are set and no bytes are read. Other values
    // must be four hex digits, stored in text order: "0102" gives Lbs[0] = 0x01 and Lbs[1] = 0x02.
    Options->LbsInstalled = !Equals(Value, Length, "none");
    Options->LbsFails = Equals(Value, Length, "fail");
    if (!Options->LbsInstalled || Options->LbsFails) {
      return EFI_SUCCESS;
    }
    if (Length != 4) {
      return EFI_INVALID_PARAMETER;
    }
    for (UINTN I = 0; I < 2; I++) {
      INT32 High = HexDigit(Value[2 * I]);
      INT32 Low = HexDigit(Value[2 * I + 1]);
      if (High < 0 || Low < 0) {
        return EFI_INVALID_PARAMETER;
      }
      Options->Lbs[I] = static_cast<UINT8>(High * 16 + Low);
    }
    return EFI_SUCCESS;
  }
  if (Equals(Key, KeyLength, "mode5")) {
    if (Equals(Value, Length, "none")) {
      Options->ConsoleProxy = FALSE;
      return EFI_SUCCESS;
    }
    // Any value but none turns the proxy on; "proxy" keeps the sizes already in Options, 100x31
    // unless an earlier mode5 changed them.
    Options->ConsoleProxy = TRUE;
    if (Equals(Value, Length, "proxy")) {
      return EFI_SUCCESS;  // the default size
    }
    return ParseGeometry(Value, Length, &Options->Mode5Columns, &Options->Mode5Rows);
  }
  if (Equals(Key, KeyLength, "wide")) {
    if (Equals(Value, Length, "on")) {
      Options->WideMode = TRUE;
    } else if (Equals(Value, Length, "off")) {
      Options->WideMode = FALSE;
    } else {
      return EFI_INVALID_PARAMETER;
    }
    return EFI_SUCCESS;
  }
  if (Equals(Key, KeyLength, "connect")) {
    if (Length != 1 || Value[0] < u'0' || Value[0] > u'3') {
      return EFI_INVALID_PARAMETER;
    }
    Options->ConnectPasses = Value[0] - u'0';
    return EFI_SUCCESS;
  }
  if (Equals(Key, KeyLength, "unconnected")) {
    // none, usb, nics or usb+nics
    Options->UnconnectedUsb = Equals(Value, Length, "usb") || Equals(Value, Length, "usb+nics");
    // Both flags are assigned from this value, so a later unconnected= replaces an earlier one
    // instead of adding to it. If neither is set, the value must be none to be accepted.
    Options->UnconnectedNics = Equals(Value, Length, "nics") || Equals(Value, Length, "usb+nics");
    return (Options->UnconnectedUsb || Options->UnconnectedNics || Equals(Value, Length, "none"))
               ? EFI_SUCCESS
               : EFI_INVALID_PARAMETER;
  }
  if (Equals(Key, KeyLength, "ticks")) {
    Options->Ticks = Equals(Value, Length, "on");
    return (Options->Ticks || Equals(Value, Length, "off")) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  }
  if (Equals(Key, KeyLength, "boot")) {
    if (Equals(Value, Length, "initrd")) {
      Options->Source = ProductSource::LoaderFs;
    } else if (Equals(Value, Length, "disk")) {
      Options->Source = ProductSource::Disk;
    } else if (Equals(Value, Length, "http")) {
      Options->Source = ProductSource::HttpBoot;
    } else {
      return EFI_INVALID_PARAMETER;
    }
    return EFI_SUCCESS;
  }
  if (Equals(Key, KeyLength, "product")) {
    return CopyWide(Value, Length, Options->ProductPath);
  }
  if (Equals(Key, KeyLength, "url")) {
    return CopyWide(Value, Length, Options->Url);
  }
  if (Equals(Key, KeyLength, "wifi")) {
    // WifiSsid holds 33 characters, far fewer than the limit CopyAscii enforces, so this check is
    // what keeps the copy and its terminator inside the field.
    if (Length > 32) {
      return EFI_BAD_BUFFER_SIZE;  // the node's SSID field
    }
    return CopyAscii(Value, Length, Options->WifiSsid);
  }
  if (Equals(Key, KeyLength, "watchdog")) {
    if (Equals(Value, Length, "off")) {
      Options->WatchdogSeconds = 0;
      return EFI_SUCCESS;
    }
    // At most 86400 seconds, one day. A plain 0 is accepted too and means the same as off.
    return ParseNumber(Value, Length, 86400, &Options->WatchdogSeconds);
  }
  if (Equals(Key, KeyLength, "opts")) {
    if (Equals(Value, Length, "none")) {
      Options->SetLoadOptions = FALSE;
      return EFI_SUCCESS;
    }
    Options->SetLoadOptions = TRUE;
    EFI_STATUS Status = ParseHexBytes(Value, Length, Options->LoadOptionsPattern, LAUNCHER_TEXT_MAX,
                                      &Options->LoadOptionsPatternBytes);
    // Without a size the pattern is used once. A size from an earlier optsize= is kept, and a
    // later one overwrites this, so the two options work in either order: opts=AABB gives 2 bytes,
    // and with optsize=5 the total is 5.
    if (!EFI_ERROR(Status) && Options->LoadOptionsBytes == 0) {
      Options->LoadOptionsBytes = Options->LoadOptionsPatternBytes;
    }
    return Status;
  }
  if (Equals(Key, KeyLength, "optsize")) {
    return ParseNumber(Value, Length, LAUNCHER_OPTIONS_MAX, &Options->LoadOptionsBytes);
  }
  if (Equals(Key, KeyLength, "ca")) {
    // A DER certificate starts with a SEQUENCE.
    if (Options->TlsCa != nullptr || Length < 2 || HexDigit(Value[0]) != 3 || HexDigit(Value[1]) != 0) {
      return EFI_INVALID_PARAMETER;
    }
    Options->TlsCa = static_cast<UINT8 *>(LauncherAllocate(LAUNCHER_CA_MAX));
    if (Options->TlsCa == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    return ParseHexBytes(Value, Length, Options->TlsCa, LAUNCHER_CA_MAX, &Options->TlsCaBytes);
  }
  if (Equals(Key, KeyLength, "initrd")) {
    return EFI_SUCCESS;  // the firmware appends "initrd=initrd" when QEMU got -initrd
  }
  return EFI_NOT_FOUND;
}

}  // namespace

// Sets the defaults, then walks the text once, cutting it into key=value slices that ApplyOption
// interprets. Nothing is copied while cutting: Key and Value point into Text, which may lack a
// terminator, so each read is preceded by a check against Count. Null or empty text succeeds with
// the defaults; the first bad option stops the parsing with its error.
EFI_STATUS ParseLauncherOptions(const CHAR16 *Text, UINTN Bytes, LAUNCHER_OPTIONS *Options) {
  *Options = LAUNCHER_OPTIONS{};
  // Fields not set here stay zero from the line above, and some options depend on it: ca= expects
  // a null TlsCa, and opts= takes a zero LoadOptionsBytes to mean that no size was given.
  Options->Smbios = SmbiosPublish::EntryPoint2x;
  Options->ConsoleProxy = TRUE;
  Options->Mode5Columns = 100;
  Options->Mode5Rows = 31;
  Options->WideMode = TRUE;
  Options->ConnectPasses = 2;
  Options->Source = ProductSource::LoaderFs;
  Options->WatchdogSeconds = 5 * 60;
  CopyBytes(Options->ProductPath, kDefaultProductPath, sizeof(kDefaultProductPath));

  // Bytes is a size in bytes; an odd last byte is dropped by the division.
  UINTN Count = Text != nullptr ? Bytes / sizeof(CHAR16) : 0;
  UINTN I = 0;
  while (I < Count && Text[I] != 0) {
    while (I < Count && IsBlank(Text[I])) {
      I++;
    }
    // Trailing blanks end up here and are no error.
    if (I >= Count || Text[I] == 0) {
      break;
    }
    const CHAR16 *Key = &Text[I];
    UINTN KeyLength = 0;
    while (I < Count && Text[I] != 0 && Text[I] != u'=' && !IsBlank(Text[I])) {
      I++;
      KeyLength++;
    }
    // The equals sign must follow the key directly: "ticks on" stops at the blank and reports
    // character 5, counted from 0.
    if (I >= Count || Text[I] != u'=') {
      Say(u"LAUNCHER: ERROR: option without value at character %d\n", static_cast<UINT64>(I));
      return EFI_INVALID_PARAMETER;
    }
    I++;
    const CHAR16 *Value = &Text[I];
    UINTN Length = 0;
    if (I < Count && Text[I] == u'"') {
      // A quoted value may hold blanks: vendor="Orvane Computer".
      I++;
      Value = &Text[I];
      // There is no escape character, so the next quote ends the value. The quotes are not part of
      // the slice passed on.
      while (I < Count && Text[I] != 0 && Text[I] != u'"') {
        I++;
        Length++;
      }
      if (I >= Count || Text[I] != u'"') {
        Say(u"LAUNCHER: ERROR: unterminated quote\n");
        return EFI_INVALID_PARAMETER;
      }
      I++;
    } else {
      while (I < Count && Text[I] != 0 && !IsBlank(Text[I])) {
        I++;
        Length++;
      }
    }
    EFI_STATUS Status = ApplyOption(Key, KeyLength, Value, Length, Options);
    if (EFI_ERROR(Status)) {
      // The position is where the key starts, not where the value went wrong.
      Say(u"LAUNCHER: ERROR: bad option at character %d (%s)\n", static_cast<UINT64>(Key - Text),
          Status == EFI_NOT_FOUND ? u"unknown key" : u"bad value");
      return Status;
    }
  }
  return EFI_SUCCESS;
}
