// The run-long list of downloaded files and its records.
#pragma once

#include "Uefi.h"
#include "Library/BaseLib.h"

#define DOWNLOAD_KIND_ISO_IMAGE 0
#define DOWNLOAD_KIND_EFI_APPLICATION 1
#define DOWNLOAD_KIND_SIGNATURE 2
#define DOWNLOAD_KIND_RELEASE_MANIFEST 3

// Room for a validator and its terminator; a longer one is not kept (the resumption then goes
// without If-Range, as with a server that gives none).
#define DOWNLOAD_VALIDATOR_LENGTH 128

typedef struct {
  LIST_ENTRY Link;            // first: a pointer to the link is a pointer to the record
  const CHAR16 *Filename;     // borrowed; the lookup key
  const CHAR16 *DownloadUrl;  // borrowed; ends with "/"
  const CHAR8 *Host;          // borrowed; the Host header value
  UINTN ContentLength;
  UINTN Downloaded;
  UINT8 Completed;
  UINT8 *FileBuffer;          // owned; ContentLength bytes
  UINT8 *WritePointer;        // FileBuffer + Downloaded while incomplete
  UINT32 Kind;
  // Set by the caller when only one length is a valid file (a signature: its size); 0 for any.
  // An answer that announces another length is refused before anything is allocated for it.
  UINTN ExpectedLength;
  // What identifies the version of the file the stored bytes belong to: the first answer's
  // strong ETag, or else its Last-Modified, as sent ("" when it gave neither). A resumption asks
  // with If-Range, so a file changed since is sent whole instead of being continued.
  CHAR8 Validator[DOWNLOAD_VALIDATOR_LENGTH];
  // Set when a resumption was answered with the whole file because it had changed; the caller
  // clears it once it has fetched what belongs to the new file (its signature).
  UINT8 Replaced;
} DOWNLOAD_FILE_DATA;
static_assert(offsetof(DOWNLOAD_FILE_DATA, Link) == 0, "the link heads the record");

extern DOWNLOAD_FILE_DATA *DownloadList;

// Start-up: the head record. EFI_OUT_OF_RESOURCES when it cannot be allocated.
EFI_STATUS CreateDownloadList(VOID);
// Caller is the calling sequence's name as it appears in the log messages.
DOWNLOAD_FILE_DATA *FindDownloadFileData(const CHAR16 *Caller, const CHAR16 *FileName);
DOWNLOAD_FILE_DATA *CreateDownloadFileData(const CHAR16 *Caller, const CHAR16 *FileName,
                                           const CHAR16 *DownloadUrl, const CHAR8 *Host, UINT32 Kind);
VOID ReleaseDownloadFileData(DOWNLOAD_FILE_DATA *Record);
