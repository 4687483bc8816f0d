// Conversions between the firmware's UCS-2 strings and UTF-8.
#include "sim/Strings.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace sim {

// Converts text between the firmware's 16-bit strings and UTF-8, and compares names and GUIDs.
// ToUtf8 joins surrogate pairs into code points and passes them to AppendUtf8; ToUtf16 goes the
// other way and splits them again. What cannot be decoded as a character becomes U+FFFD in place
// of an error. Utf16Length bounds unterminated buffers by MaxChars and takes null as empty.
size_t Utf16Length(const char16_t *Text, size_t MaxChars) {
  size_t N = 0;
  if (Text == nullptr) return 0;
  while (N < MaxChars && Text[N] != 0) ++N;
  return N;
}

// Picks the shortest form for the code point: U+20AC takes three bytes, E2 82 AC.
static void AppendUtf8(std::string &Out, uint32_t Cp) {
  if (Cp < 0x80) {
    Out += static_cast<char>(Cp);
  } else if (Cp < 0x800) {
    Out += static_cast<char>(0xC0 | (Cp >> 6));
    Out += static_cast<char>(0x80 | (Cp & 0x3F));
  } else if (Cp < 0x10000) {
    Out += static_cast<char>(0xE0 | (Cp >> 12));
    Out += static_cast<char>(0x80 | ((Cp >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (Cp & 0x3F));
  } else {
    Out += static_cast<char>(0xF0 | (Cp >> 18));
    Out += static_cast<char>(0x80 | ((Cp >> 12) & 0x3F));
    Out += static_cast<char>(0x80 | ((Cp >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (Cp & 0x3F));
  }
}

std::string ToUtf8(const char16_t *Text, size_t Length) {
  std::string Out;
  for (size_t I = 0; I < Length; ++I) {
    uint32_t C = Text[I];
    if (C >= 0xD800 && C < 0xDC00 && I + 1 < Length && Text[I + 1] >= 0xDC00 && Text[I + 1] < 0xE000) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      C = 0x10000 + ((C - 0xD800) << 10) + (Text[I + 1] - 0xDC00);
      ++I;
    } else if (C >= 0xD800 && C < 0xE000) {
      C = 0xFFFD;
    }
    AppendUtf8(Out, C);
  }
  return Out;
}

std::string ToUtf8(const char16_t *Text) { return Text == nullptr ? std::string() : ToUtf8(Text, Utf16Length(Text)); }
std::string ToUtf8(const std::u16string &Text) { return ToUtf8(Text.data(), Text.size()); }

std::u16string ToUtf16(const std::string &Text) {
  std::u16string Out;
  const auto *S = reinterpret_cast<const unsigned char *>(Text.data());
  size_t N = Text.size();
  for (size_t I = 0; I < N;) {
    uint32_t C = S[I];
    int More = 0;
    if (C < 0x80) {
      More = 0;
    } else if ((C & 0xE0) == 0xC0) {
      C &= 0x1F; More = 1;
    } else if ((C & 0xF0) == 0xE0) {
      C &= 0x0F; More = 2;
    } else if ((C & 0xF8) == 0xF0) {
      C &= 0x07; More = 3;
    } else {
      // Bytes 0x80 to 0xBF and 0xF8 upwards cannot start a character; decoding resumes at the next
      // byte.
      Out += u'\uFFFD'; ++I; continue;
    }
    ++I;
    // The lead byte keeps its payload bits and each further byte adds six; I < N stops at the end
    // of the text.
    for (int K = 0; K < More && I < N; ++K, ++I) C = (C << 6) | (S[I] & 0x3F);
    if (C >= 0x10000) {
      C -= 0x10000;
      Out += static_cast<char16_t>(0xD800 + (C >> 10));
      Out += static_cast<char16_t>(0xDC00 + (C & 0x3FF));
    } else {
      Out += static_cast<char16_t>(C);
    }
  }
  return Out;
}

// Only ASCII letters are folded, so accented letters must match exactly.
static char16_t Upper(char16_t C) { return (C >= u'a' && C <= u'z') ? static_cast<char16_t>(C - 32) : C; }

bool EqualsIgnoreCase(const std::u16string &A, const std::u16string &B) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I) {
    if (Upper(A[I]) != Upper(B[I])) return false;
  }
  return true;
}

std::string GuidToString(const EFI_GUID &G) {
  char Buf[48];
  std::snprintf(Buf, sizeof Buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3,
                G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Buf;
}

// A byte comparison is enough because EFI_GUID has no padding.
bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof A) == 0; }

}  // namespace sim
