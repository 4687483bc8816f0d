// Conversions between the firmware's UCS-2 strings and the UTF-8 text tests compare against.
#pragma once

#include <string>

#include "Uefi.h"

namespace sim {

// UCS-2 (or UTF-16) to UTF-8; surrogate pairs are joined, lone surrogates become U+FFFD.
std::string ToUtf8(const char16_t *Text);
std::string ToUtf8(const std::u16string &Text);
std::string ToUtf8(const char16_t *Text, size_t Length);

// UTF-8 to UTF-16 (characters beyond the BMP become surrogate pairs).
std::u16string ToUtf16(const std::string &Text);

// Length of a NUL-terminated CHAR16 string, bounded by MaxChars.
size_t Utf16Length(const char16_t *Text, size_t MaxChars = static_cast<size_t>(-1));

// Case-insensitive comparison the way FAT compares names (ASCII letters only).
bool EqualsIgnoreCase(const std::u16string &A, const std::u16string &B);

std::string GuidToString(const EFI_GUID &Guid);
bool SameGuid(const EFI_GUID &A, const EFI_GUID &B);

}  // namespace sim
