// The release manifest's text: a small strict line format, read without a general parser.
#pragma once

#include "Uefi.h"
#include "Library/BaseCryptLib.h"

// The manifest a folder of the server holds, and its detached signature beside it.
#define RELEASE_MANIFEST_NAME u"orvane-release"
#define RELEASE_MANIFEST_SIGNATURE_NAME u"orvane-release.RSIG"

// Bounds of the format (docs/deploying.md gives the format in full).
constexpr UINTN RELEASE_MANIFEST_MAX_SIZE = 256 * 1024;
constexpr UINTN RELEASE_MANIFEST_MAX_PATH = 255;
constexpr UINT64 RELEASE_MANIFEST_MAX_SERIAL = 999999999999999999ULL;  // 18 digits
constexpr UINT64 RELEASE_MANIFEST_MAX_FILE_SIZE = 999999999999999ULL;  // 15 digits

// A manifest that passed the format check. Files points into the caller's text: every file
// line, in strictly ascending path order, each ending in LF.
typedef struct {
  UINT64 Serial;
  UINT16 ExpiresYear;
  UINT8 ExpiresMonth;
  UINT8 ExpiresDay;
  const UINT8 *Files;
  UINTN FilesSize;
  UINTN FileCount;
  UINTN BadLine;  // when the check fails: the number (from 1) of the first line at fault
} RELEASE_MANIFEST;

// One file line.
typedef struct {
  UINT64 Size;
  UINT8 Sha256[SHA256_DIGEST_SIZE];
} RELEASE_FILE;

// Checks the whole Size bytes at Text against the format. EFI_SUCCESS fills *Manifest;
// EFI_COMPROMISED_DATA names the first faulty line in Manifest->BadLine (0: the size).
EFI_STATUS ParseReleaseManifest(const UINT8 *Text, UINTN Size, RELEASE_MANIFEST *Manifest);

// The line of Path (ASCII, PathLength bytes, relative to the manifest's folder) in a parsed
// manifest: EFI_SUCCESS with *File filled, or EFI_NOT_FOUND.
EFI_STATUS FindReleaseFile(const RELEASE_MANIFEST *Manifest, const CHAR8 *Path, UINTN PathLength,
                           RELEASE_FILE *File);
