// HII package lists and string packages as they lie in memory, and the
// string-block types and width markers they carry.
#pragma once

#include "Uefi/UefiBaseType.h"

typedef VOID *EFI_HII_HANDLE;
typedef UINT16 EFI_STRING_ID;
typedef CHAR16 *EFI_STRING;

#pragma pack(push, 1)

typedef struct {
  EFI_GUID PackageListGuid;
  UINT32 PackageLength;  // header and every package, end package included
} EFI_HII_PACKAGE_LIST_HEADER;
static_assert(sizeof(EFI_HII_PACKAGE_LIST_HEADER) == 20, "package list header layout");

// Length (24 bits, header included) and Type (8 bits) in one little-endian
// 32-bit word; read and write it through the helpers below rather than through
// bit fields, whose order the language leaves to the compiler.
typedef struct {
  UINT8 Bytes[4];
} EFI_HII_PACKAGE_HEADER;
static_assert(sizeof(EFI_HII_PACKAGE_HEADER) == 4, "package header layout");

typedef struct {
  EFI_HII_PACKAGE_HEADER Header;
  UINT32 HdrSize;
  UINT32 StringInfoOffset;
  CHAR16 LanguageWindow[16];
  EFI_STRING_ID LanguageName;
  CHAR8 Language[1];  // NUL-terminated ASCII tag; HdrSize covers all of it
} EFI_HII_STRING_PACKAGE_HDR;
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, HdrSize) == 4, "string package header layout");
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageWindow) == 12, "string package header layout");
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName) == 44, "string package header layout");
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, Language) == 46, "string package header layout");

typedef struct {
  UINT8 BlockType;
} EFI_HII_STRING_BLOCK;

#pragma pack(pop)

inline UINT32 HiiPackageLength(const EFI_HII_PACKAGE_HEADER *Header) {
  return (UINT32)Header->Bytes[0] | ((UINT32)Header->Bytes[1] << 8) | ((UINT32)Header->Bytes[2] << 16);
}
inline UINT8 HiiPackageType(const EFI_HII_PACKAGE_HEADER *Header) { return Header->Bytes[3]; }
inline VOID HiiSetPackageHeader(EFI_HII_PACKAGE_HEADER *Header, UINT32 Length, UINT8 Type) {
  Header->Bytes[0] = (UINT8)Length;
  Header->Bytes[1] = (UINT8)(Length >> 8);
  Header->Bytes[2] = (UINT8)(Length >> 16);
  Header->Bytes[3] = Type;
}

// Package types.
#define EFI_HII_PACKAGE_TYPE_ALL 0x00
#define EFI_HII_PACKAGE_TYPE_GUID 0x01
#define EFI_HII_PACKAGE_FORMS 0x02
#define EFI_HII_PACKAGE_STRINGS 0x04
#define EFI_HII_PACKAGE_FONTS 0x05
#define EFI_HII_PACKAGE_IMAGES 0x06
#define EFI_HII_PACKAGE_SIMPLE_FONTS 0x07
#define EFI_HII_PACKAGE_DEVICE_PATH 0x08
#define EFI_HII_PACKAGE_KEYBOARD_LAYOUT 0x09
#define EFI_HII_PACKAGE_ANIMATIONS 0x0A
#define EFI_HII_PACKAGE_END 0xDF
#define EFI_HII_PACKAGE_TYPE_SYSTEM_BEGIN 0xE0
#define EFI_HII_PACKAGE_TYPE_SYSTEM_END 0xFF

// String block types.
#define EFI_HII_SIBT_END 0x00
#define EFI_HII_SIBT_STRING_SCSU 0x10
#define EFI_HII_SIBT_STRING_SCSU_FONT 0x11
#define EFI_HII_SIBT_STRINGS_SCSU 0x12
#define EFI_HII_SIBT_STRINGS_SCSU_FONT 0x13
#define EFI_HII_SIBT_STRING_UCS2 0x14
#define EFI_HII_SIBT_STRING_UCS2_FONT 0x15
#define EFI_HII_SIBT_STRINGS_UCS2 0x16
#define EFI_HII_SIBT_STRINGS_UCS2_FONT 0x17
#define EFI_HII_SIBT_DUPLICATE 0x20
#define EFI_HII_SIBT_SKIP2 0x21
#define EFI_HII_SIBT_SKIP1 0x22
#define EFI_HII_SIBT_EXT1 0x30
#define EFI_HII_SIBT_EXT2 0x31
#define EFI_HII_SIBT_EXT4 0x32
#define EFI_HII_SIBT_FONT 0x40

// In-string markers: the characters that follow are narrow (one column) or
// wide (two columns).
#define NARROW_CHAR 0xFFF0
#define WIDE_CHAR 0xFFF1

// The font description a string may carry.
typedef UINT32 EFI_HII_FONT_STYLE;
#pragma pack(push, 1)
typedef struct {
  EFI_HII_FONT_STYLE FontStyle;
  UINT16 FontSize;
  CHAR16 FontName[1];
} EFI_FONT_INFO;
#pragma pack(pop)
static_assert(offsetof(EFI_FONT_INFO, FontName) == 6, "font info layout");
