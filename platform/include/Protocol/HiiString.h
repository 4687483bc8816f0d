// EFI_HII_STRING_PROTOCOL: strings of registered package lists by id and language.
#pragma once

#include "Uefi/UefiBaseType.h"
#include "Uefi/HiiPackages.h"

// Declares the firmware table that reads and edits strings inside package lists already registered
// with the HII database. A string is picked by list handle, string id and language together. A
// caller can fetch the list's languages first, choose one, and then ask for the text in it.
#define EFI_HII_STRING_PROTOCOL_GUID \
  {0x0fd96974, 0x23aa, 0x4cdc, {0xb9, 0xcb, 0x98, 0xd1, 0x77, 0x50, 0x32, 0x2a}}
inline EFI_GUID gEfiHiiStringProtocolGuid = EFI_HII_STRING_PROTOCOL_GUID;

typedef struct _EFI_HII_STRING_PROTOCOL EFI_HII_STRING_PROTOCOL;

// StringId is an output here, while SetString takes an existing id. The const in "const
// EFI_STRING" protects the pointer, not the characters, so a const CHAR16 pointer does not convert
// without a cast.
typedef EFI_STATUS(EFIAPI *EFI_HII_NEW_STRING)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                               EFI_STRING_ID *StringId, const CHAR8 *Language,
                                               const CHAR16 *LanguageName, const EFI_STRING String,
                                               const EFI_FONT_INFO *StringFontInfo);
// StringSize is in bytes, terminator included; too small a buffer gives
// EFI_BUFFER_TOO_SMALL with the size needed.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_STRING)(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *Language,
                                               EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId,
                                               EFI_STRING String, UINTN *StringSize,
                                               EFI_FONT_INFO **StringFontInfo);
typedef EFI_STATUS(EFIAPI *EFI_HII_SET_STRING)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                               EFI_STRING_ID StringId, const CHAR8 *Language,
                                               const EFI_STRING String, const EFI_FONT_INFO *StringFontInfo);
// Languages is a ";"-separated, NUL-terminated list; LanguagesSize in bytes.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_LANGUAGES)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                                  CHAR8 *Languages, UINTN *LanguagesSize);
// Lists the secondary languages tied to one primary language, with the size again in bytes.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_2ND_LANGUAGES)(const EFI_HII_STRING_PROTOCOL *This,
                                                      EFI_HII_HANDLE PackageList, const CHAR8 *PrimaryLanguage,
                                                      CHAR8 *SecondaryLanguages, UINTN *SecondaryLanguagesSize);

struct _EFI_HII_STRING_PROTOCOL {
  EFI_HII_NEW_STRING NewString;
  EFI_HII_GET_STRING GetString;
  EFI_HII_SET_STRING SetString;
  EFI_HII_GET_LANGUAGES GetLanguages;
  EFI_HII_GET_2ND_LANGUAGES GetSecondaryLanguages;
};
// Five 8-byte pointers give 40, and GetLanguages, the fourth, starts at 3 * 8 = 24.
static_assert(sizeof(EFI_HII_STRING_PROTOCOL) == 40, "HII string layout");
static_assert(offsetof(EFI_HII_STRING_PROTOCOL, GetLanguages) == 24, "HII string layout");
