// The release manifest's line format: read once, strictly, line by line; nothing is copied.
#include "boot/ReleaseManifestFormat.h"

#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"

namespace {

// Checks a manifest text in one forward pass and later answers lookups from the same bytes.
// ParseReleaseManifest takes lines from a Reader in a fixed order, header, serial, expiry, then at
// least one file line, and stops at the first fault. FindReleaseFile walks the file lines again
// with the same Reader and ParseFileLine, so it needs a manifest that parsed successfully and a
// text that is still in memory, unchanged. The expiry is checked here only for being a real date;
// it is not compared with a clock.
constexpr char kHeader[] = "orvane-release 1";
constexpr char kSerial[] = "serial ";
constexpr char kExpires[] = "expires ";
constexpr char kFile[] = "file ";
constexpr UINTN kDigestDigits = 2 * SHA256_DIGEST_SIZE;

// One line of the text: its bytes without the LF.
struct Line {
  const UINT8 *Text;
  UINTN Length;
};

// A cursor over the text that hands out whole LF-terminated lines.
struct Reader {
  const UINT8 *Text;
  UINTN Size;
  UINTN At;
  UINTN Number;  // of the last line handed out, from 1

  // On failure neither the cursor nor *Out changes, so Number still counts the lines handed out.
  // FALSE means either the end of the text or a line without LF; ParseReleaseManifest tells them
  // apart by testing At against Size first.
  BOOLEAN Next(Line *Out) {
    if (At >= Size) {
      return FALSE;
    }
    UINTN End = At;
    while (End < Size && Text[End] != '\n') {
      End++;
    }
    if (End == Size) {
      return FALSE;  // the last line lacks its LF
    }
    Out->Text = Text + At;
    Out->Length = End - At;
    // Steps over the LF: with "ab\ncd\n" the first call gives Length 2 and leaves At at 3, the
    // start of "cd".
    At = End + 1;
    Number++;
    return TRUE;
  }
};

BOOLEAN StartsWith(const Line &L, const char *Prefix, UINTN PrefixLength) {
  // The length test comes first so that the comparison stays inside the line.
  return L.Length >= PrefixLength && CompareMem(L.Text, Prefix, PrefixLength) == 0;
}

// Decimal digits without a leading zero (but "0"), at most MaxDigits of them, up to Max.
BOOLEAN ParseDecimal(const UINT8 *Text, UINTN Length, UINTN MaxDigits, UINT64 Max, UINT64 *Value) {
  // The digit cap also keeps V from wrapping: the callers allow at most 18 digits, below 10^18,
  // and a UINT64 holds more than 10^19.
  if (Length == 0 || Length > MaxDigits || (Text[0] == '0' && Length > 1)) {
    return FALSE;
  }
  UINT64 V = 0;
  for (UINTN I = 0; I < Length; I++) {
    if (Text[I] < '0' || Text[I] > '9') {
      return FALSE;
    }
    V = V * 10 + static_cast<UINT64>(Text[I] - '0');
  }
  if (V > Max) {
    return FALSE;
  }
  *Value = V;
  return TRUE;
}

// Leading zeros are accepted here, unlike in ParseDecimal, because dates are padded ("08"). There
// is no overflow check: the callers pass 2 or 4 digits.
BOOLEAN Digits(const UINT8 *Text, UINTN Length, UINT32 *Value) {
  UINT32 V = 0;
  for (UINTN I = 0; I < Length; I++) {
    if (Text[I] < '0' || Text[I] > '9') {
      return FALSE;
    }
    V = V * 10 + static_cast<UINT32>(Text[I] - '0');
  }
  *Value = V;
  return TRUE;
}

// Month must be 1 to 12, since it indexes the table; ParseDate tests that before it calls. 2000 is
// a leap year, 2100 is not.
UINT32 DaysInMonth(UINT32 Year, UINT32 Month) {
  constexpr UINT8 kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  BOOLEAN Leap = (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
  return kDays[Month - 1] + (Month == 2 && Leap ? 1 : 0);
}

// "YYYY-MM-DD", a real date from the year 2000 on.
BOOLEAN ParseDate(const UINT8 *Text, UINTN Length, RELEASE_MANIFEST *Manifest) {
  UINT32 Year = 0, Month = 0, Day = 0;
  // The length is tested first, so the fixed offsets below it stay inside the line.
  if (Length != 10 || Text[4] != '-' || Text[7] != '-' || !Digits(Text, 4, &Year) || !Digits(Text + 5, 2, &Month) ||
      !Digits(Text + 8, 2, &Day)) {
    return FALSE;
  }
  if (Year < 2000 || Month < 1 || Month > 12 || Day < 1 || Day > DaysInMonth(Year, Month)) {
    return FALSE;
  }
  Manifest->ExpiresYear = static_cast<UINT16>(Year);
  Manifest->ExpiresMonth = static_cast<UINT8>(Month);
  Manifest->ExpiresDay = static_cast<UINT8>(Day);
  return TRUE;
}

INT32 HexValue(UINT8 C) {
  if (C >= '0' && C <= '9') {
    return C - '0';
  }
  if (C >= 'a' && C <= 'f') {
    return C - 'a' + 10;
  }
  return -1;  // lower case only: one spelling per digest
}

// Text must hold 64 readable characters. With a NULL Digest the digits are only checked; otherwise
// each pair makes a byte, "a3" giving 10 * 16 + 3 = 163.
BOOLEAN ParseDigest(const UINT8 *Text, UINT8 *Digest) {
  for (UINTN I = 0; I < SHA256_DIGEST_SIZE; I++) {
    INT32 High = HexValue(Text[2 * I]);
    INT32 Low = HexValue(Text[2 * I + 1]);
    if (High < 0 || Low < 0) {
      return FALSE;
    }
    if (Digest != nullptr) {
      Digest[I] = static_cast<UINT8>(High * 16 + Low);
    }
  }
  return TRUE;
}

BOOLEAN PathCharacter(UINT8 C) {
  return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '.' || C == '_' ||
         C == '-' || C == '+';
}

// A relative path: components of path characters joined by single '/', none "." or "..".
BOOLEAN ValidPath(const UINT8 *Path, UINTN Length) {
  if (Length == 0 || Length > RELEASE_MANIFEST_MAX_PATH) {
    return FALSE;
  }
  UINTN Start = 0;
  // Runs one step past the end so that the last component is checked like those that end at a '/'.
  // In "a//b" the second '/' is at I = 2 with Start = 2, an empty component; a leading or trailing
  // '/' is refused the same way.
  for (UINTN I = 0; I <= Length; I++) {
    if (I < Length && Path[I] != '/') {
      if (!PathCharacter(Path[I])) {
        return FALSE;
      }
      continue;
    }
    UINTN Component = I - Start;
    if (Component == 0 || (Component == 1 && Path[Start] == '.') ||
        (Component == 2 && Path[Start] == '.' && Path[Start + 1] == '.')) {
      return FALSE;
    }
    Start = I + 1;
  }
  return TRUE;
}

// "file SIZE DIGEST PATH": the parts of one file line, checked.
struct FileLine {
  UINT64 Size;
  const UINT8 *Digest;
  const UINT8 *Path;
  UINTN PathLength;
};

BOOLEAN ParseFileLine(const Line &L, FileLine *Out) {
  constexpr UINTN kPrefix = sizeof(kFile) - 1;
  if (!StartsWith(L, kFile, kPrefix)) {
    return FALSE;
  }
  const UINT8 *P = L.Text + kPrefix;
  const UINT8 *End = L.Text + L.Length;
  const UINT8 *Space = P;
  while (Space < End && *Space != ' ') {
    Space++;
  }
  if (Space == End || !ParseDecimal(P, static_cast<UINTN>(Space - P), 15, RELEASE_MANIFEST_MAX_FILE_SIZE, &Out->Size)) {
    return FALSE;
  }
  P = Space + 1;
  // At least 66 bytes must remain: 64 digits, a space and one byte of path. This precedes the
  // reads at fixed offsets.
  if (static_cast<UINTN>(End - P) < kDigestDigits + 2 || P[kDigestDigits] != ' ' || !ParseDigest(P, nullptr)) {
    return FALSE;
  }
  Out->Digest = P;
  Out->Path = P + kDigestDigits + 1;
  Out->PathLength = static_cast<UINTN>(End - Out->Path);
  return ValidPath(Out->Path, Out->PathLength);
}

// Byte order of two paths; a path sorts before every longer path it begins.
INTN ComparePaths(const UINT8 *A, UINTN ALength, const UINT8 *B, UINTN BLength) {
  UINTN Common = ALength < BLength ? ALength : BLength;
  INTN Order = Common == 0 ? 0 : CompareMem(A, B, Common);
  if (Order != 0) {
    return Order;
  }
  return ALength == BLength ? 0 : ALength < BLength ? -1 : 1;
}

}  // namespace

EFI_STATUS ParseReleaseManifest(const UINT8 *Text, UINTN Size, RELEASE_MANIFEST *Manifest) {
  // Clearing first leaves BadLine at 0 when the size is refused. After a later fault the fields
  // read so far stay filled, so only the status says whether the manifest may be used.
  ZeroMem(Manifest, sizeof(*Manifest));
  if (Text == nullptr || Size == 0 || Size > RELEASE_MANIFEST_MAX_SIZE) {
    return EFI_COMPROMISED_DATA;
  }
  Reader R = {.Text = Text, .Size = Size, .At = 0, .Number = 0};
  Line L = {};
  // A fault on the line after the last complete one (a missing LF, a missing line) is named too.
  auto Fault = [&]() {
    Manifest->BadLine = R.Number + 1;
    return EFI_COMPROMISED_DATA;
  };
  constexpr UINTN kHeaderLength = sizeof(kHeader) - 1;
  if (!R.Next(&L) || L.Length != kHeaderLength || CompareMem(L.Text, kHeader, kHeaderLength) != 0) {
    Manifest->BadLine = 1;
    return EFI_COMPROMISED_DATA;
  }
  constexpr UINTN kSerialLength = sizeof(kSerial) - 1;
  if (!R.Next(&L)) {
    return Fault();
  }
  // StartsWith must pass before the prefix length is subtracted, or the unsigned length could
  // wrap.
  if (!StartsWith(L, kSerial, kSerialLength) ||
      !ParseDecimal(L.Text + kSerialLength, L.Length - kSerialLength, 18, RELEASE_MANIFEST_MAX_SERIAL,
                    &Manifest->Serial)) {
    Manifest->BadLine = R.Number;
    return EFI_COMPROMISED_DATA;
  }
  constexpr UINTN kExpiresLength = sizeof(kExpires) - 1;
  if (!R.Next(&L)) {
    return Fault();
  }
  if (!StartsWith(L, kExpires, kExpiresLength) ||
      !ParseDate(L.Text + kExpiresLength, L.Length - kExpiresLength, Manifest)) {
    Manifest->BadLine = R.Number;
    return EFI_COMPROMISED_DATA;
  }

  // The cursor now stands just past the expiry line, so Files starts at the first file line.
  Manifest->Files = Text + R.At;
  Manifest->FilesSize = Size - R.At;
  const UINT8 *Previous = nullptr;
  UINTN PreviousLength = 0;
  while (R.At < Size) {
    FileLine F = {};
    if (!R.Next(&L)) {
      return Fault();
    }
    // Equality counts as a fault too, so a path can't be listed twice with different digests. The
    // strict order is also what lets FindReleaseFile stop early.
    if (!ParseFileLine(L, &F) ||
        (Previous != nullptr && ComparePaths(Previous, PreviousLength, F.Path, F.PathLength) >= 0)) {
      Manifest->BadLine = R.Number;
      return EFI_COMPROMISED_DATA;
    }
    // Points into Text, not into L, so it stays valid when L takes the next line.
    Previous = F.Path;
    PreviousLength = F.PathLength;
    Manifest->FileCount++;
  }
  if (Manifest->FileCount == 0) {
    return Fault();
  }
  return EFI_SUCCESS;
}

EFI_STATUS FindReleaseFile(const RELEASE_MANIFEST *Manifest, const CHAR8 *Path, UINTN PathLength,
                           RELEASE_FILE *File) {
  Reader R = {.Text = Manifest->Files, .Size = Manifest->FilesSize, .At = 0, .Number = 0};
  Line L = {};
  const UINT8 *Wanted = reinterpret_cast<const UINT8 *>(Path);
  while (R.Next(&L)) {
    FileLine F = {};
    if (!ParseFileLine(L, &F)) {
      return EFI_NOT_FOUND;  // not a parsed manifest
    }
    INTN Order = ComparePaths(F.Path, F.PathLength, Wanted, PathLength);
    if (Order == 0) {
      File->Size = F.Size;
      // The result needs no test: ParseFileLine has already checked these digits.
      ParseDigest(F.Digest, File->Sha256);
      return EFI_SUCCESS;
    }
    if (Order > 0) {
      break;  // the lines are in ascending order
    }
  }
  return EFI_NOT_FOUND;
}
