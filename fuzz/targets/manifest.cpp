// Fuzz target: the release manifest's text as the server sends it, read by the product's format
// check (boot/ReleaseManifestFormat) and searched by its file lookup.
//
// Input: a path length byte and that many bytes (a path to look up), then the manifest text, the
// rest of the input. The text lies in a block of exactly its size, so a read past it is an
// AddressSanitizer report. The outcome is compared with a reference reading of the same text (the
// format as docs/deploying.md gives it, written apart from the product's): accepted or not, the line
// at fault, serial, expiry and every file line; each listed path must be found with its size and
// digest, and the looked-up path found exactly when it is listed.
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "boot/ReleaseManifestFormat.h"

namespace {

constexpr const char *kTarget = "manifest";

struct Listed {
  uint64_t Size;
  std::string Digest;  // 32 bytes
};

struct Reading {
  bool Ok = false;
  size_t BadLine = 0;
  uint64_t Serial = 0;
  int Year = 0, Month = 0, Day = 0;
  std::map<std::string, Listed> Files;
};

std::optional<uint64_t> Number(const std::string &T, size_t MaxDigits) {
  if (T.empty() || T.size() > MaxDigits || (T[0] == '0' && T.size() > 1)) return std::nullopt;
  uint64_t V = 0;
  for (char C : T) {
    if (C < '0' || C > '9') return std::nullopt;
    V = V * 10 + static_cast<uint64_t>(C - '0');
  }
  return V;
}

bool RealDate(const std::string &T, Reading &R) {
  if (T.size() != 10 || T[4] != '-' || T[7] != '-') return false;
  for (size_t I : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (T[I] < '0' || T[I] > '9') return false;
  }
  int Y = std::stoi(T.substr(0, 4)), M = std::stoi(T.substr(5, 2)), D = std::stoi(T.substr(8, 2));
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (Y < 2000 || M < 1 || M > 12) return false;
  bool Leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
  int Last = kDays[M - 1] + (M == 2 && Leap ? 1 : 0);
  if (D < 1 || D > Last) return false;
  R.Year = Y;
  R.Month = M;
  R.Day = D;
  return true;
}

bool GoodPath(const std::string &P) {
  if (P.empty() || P.size() > 255) return false;
  size_t Start = 0;
  while (true) {
    size_t Slash = P.find('/', Start);
    std::string Part = P.substr(Start, Slash == std::string::npos ? std::string::npos : Slash - Start);
    if (Part.empty() || Part == "." || Part == "..") return false;
    for (char C : Part) {
      bool Ok = (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '.' ||
                C == '_' || C == '-' || C == '+';
      if (!Ok) return false;
    }
    if (Slash == std::string::npos) return true;
    Start = Slash + 1;
  }
}

std::optional<std::string> Digest(const std::string &Hex) {
  if (Hex.size() != 64) return std::nullopt;
  std::string Out;
  for (size_t I = 0; I < 64; I += 2) {
    auto V = [](char C) { return C >= '0' && C <= '9' ? C - '0' : C >= 'a' && C <= 'f' ? C - 'a' + 10 : -1; };
    int H = V(Hex[I]), L = V(Hex[I + 1]);
    if (H < 0 || L < 0) return std::nullopt;
    Out += static_cast<char>(H * 16 + L);
  }
  return Out;
}

Reading Reference(const std::string &Text) {
  Reading R;
  if (Text.empty() || Text.size() > 256 * 1024) return R;
  std::vector<std::string> Lines;
  size_t At = 0;
  while (At < Text.size()) {
    size_t End = Text.find('\n', At);
    if (End == std::string::npos) break;  // a last line without LF: a fault on that line
    Lines.push_back(Text.substr(At, End - At));
    At = End + 1;
  }
  const bool Unterminated = At < Text.size();
  auto Fault = [&](size_t Line) {
    R.BadLine = Line;
    return R;
  };
  if (Lines.empty() || Lines[0] != "orvane-release 1") return Fault(1);
  if (Lines.size() < 2) return Fault(2);
  if (Lines[1].rfind("serial ", 0) != 0) return Fault(2);
  auto Serial = Number(Lines[1].substr(7), 18);
  if (!Serial) return Fault(2);
  R.Serial = *Serial;
  if (Lines.size() < 3) return Fault(3);
  if (Lines[2].rfind("expires ", 0) != 0 || !RealDate(Lines[2].substr(8), R)) return Fault(3);
  std::string Previous;
  for (size_t I = 3; I < Lines.size(); I++) {
    const std::string &L = Lines[I];
    if (L.rfind("file ", 0) != 0) return Fault(I + 1);
    size_t Space = L.find(' ', 5);
    if (Space == std::string::npos) return Fault(I + 1);
    auto Size = Number(L.substr(5, Space - 5), 15);
    if (!Size || L.size() < Space + 1 + 64 + 2 || L[Space + 1 + 64] != ' ') return Fault(I + 1);
    auto D = Digest(L.substr(Space + 1, 64));
    std::string Path = L.substr(Space + 1 + 64 + 1);
    if (!D || !GoodPath(Path)) return Fault(I + 1);
    if (!R.Files.empty() && !(Previous < Path)) return Fault(I + 1);  // std::string orders by bytes
    R.Files[Path] = {*Size, *D};
    Previous = Path;
  }
  if (Unterminated || R.Files.empty()) return Fault(Lines.size() + 1);
  R.Ok = true;
  return R;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzzsupport::Reader In(Data, Size);
  const std::string Wanted = In.Text();
  const std::vector<uint8_t> Bytes = In.Rest();
  // A block of the text's exact size (at least one byte, so that an empty text has an address).
  uint8_t *Text = static_cast<uint8_t *>(std::malloc(Bytes.empty() ? 1 : Bytes.size()));
  if (!Bytes.empty()) std::memcpy(Text, Bytes.data(), Bytes.size());

  RELEASE_MANIFEST M;
  const EFI_STATUS Status = ParseReleaseManifest(Text, Bytes.size(), &M);
  const Reading R = Reference(std::string(Bytes.begin(), Bytes.end()));
  if (std::getenv("ORVANE_FUZZ_VERBOSE") != nullptr) {
    std::fprintf(stderr, "manifest: %zu bytes, status %llu, reference %s line %zu, %zu files\n", Bytes.size(),
                 static_cast<unsigned long long>(Status), R.Ok ? "accepts" : "refuses", R.BadLine, R.Files.size());
  }
  if ((Status == EFI_SUCCESS) != R.Ok) {
    fuzzsupport::Broken(kTarget, R.Ok ? "a well-formed manifest was refused" : "a malformed manifest was accepted");
  }
  if (!R.Ok) {
    if (Status != EFI_COMPROMISED_DATA) fuzzsupport::Broken(kTarget, "a refusal with another status");
    if (M.BadLine != R.BadLine) {
      fuzzsupport::Broken(kTarget, "the faulty line is " + std::to_string(R.BadLine) + ", not " +
                                       std::to_string(M.BadLine));
    }
  } else {
    if (M.Serial != R.Serial || M.ExpiresYear != R.Year || M.ExpiresMonth != R.Month || M.ExpiresDay != R.Day ||
        M.FileCount != R.Files.size()) {
      fuzzsupport::Broken(kTarget, "serial, expiry or file count differs from the text");
    }
    for (const auto &[Path, L] : R.Files) {
      RELEASE_FILE F;
      if (FindReleaseFile(&M, Path.data(), Path.size(), &F) != EFI_SUCCESS || F.Size != L.Size ||
          std::memcmp(F.Sha256, L.Digest.data(), 32) != 0) {
        fuzzsupport::Broken(kTarget, "listed file " + Path + " not found as listed");
      }
    }
    RELEASE_FILE F;
    const bool Found = FindReleaseFile(&M, Wanted.data(), Wanted.size(), &F) == EFI_SUCCESS;
    if (Found != (R.Files.count(Wanted) != 0)) {
      fuzzsupport::Broken(kTarget, Found ? "an unlisted path was found" : "a listed path was not found");
    }
  }
  std::free(Text);
  return 0;
}
