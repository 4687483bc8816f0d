// The signed release manifest of a download folder: fetched before an action's files, verified with
// the publisher's key, current (expiry, serial), and then the judge of every file the action fetched.
#pragma once

#include "Uefi.h"
#include "boot/ReleaseManifestFormat.h"
#include "net/DownloadRecords.h"

// The build setting ORVANE_RELEASE_MANIFEST. A variable rather than a constant so that one host
// build can run the sequences both ways; nothing in the product changes it.
extern BOOLEAN gRequireReleaseManifest;

// One action's manifest: its two records (NULL until made) and, once accepted, what it says.
// The records borrow nothing of the action's but its folder URL and Host.
typedef struct {
  DOWNLOAD_FILE_DATA *Manifest;
  DOWNLOAD_FILE_DATA *Signature;
  RELEASE_MANIFEST Parsed;
  BOOLEAN Accepted;
} RELEASE_CHECK;

// TRUE when the build requires a manifest at all.
BOOLEAN ReleaseManifestRequired(VOID);

// Downloads whatever of FolderUrl's manifest and its signature is not complete yet. The
// downloader's status and codes: a missing or unreadable manifest is a failed download.
EFI_STATUS DownloadReleaseManifest(RELEASE_CHECK *Check, const CHAR16 *Caller, const CHAR16 *FolderUrl,
                                   const CHAR8 *Host, UINT32 *ErrorCode, UINT32 *HttpStatus);

// Verifies the downloaded manifest with the publisher's key, checks its format, expiry and serial,
// and keeps its serial when it is the highest yet. EFI_SECURITY_VIOLATION when any of that fails.
EFI_STATUS AcceptReleaseManifest(RELEASE_CHECK *Check);

// EFI_SUCCESS when the accepted manifest lists FileName (relative to the folder) with Size bytes and
// that SHA-256; Digest is the file's digest where the caller has it already, else NULL.
// EFI_SECURITY_VIOLATION otherwise (logged).
EFI_STATUS MatchReleaseFile(const RELEASE_CHECK *Check, const CHAR16 *FileName, const UINT8 *Data, UINTN Size,
                            const UINT8 *Digest);

// Releases both records and forgets the manifest.
VOID DropReleaseManifest(RELEASE_CHECK *Check);
