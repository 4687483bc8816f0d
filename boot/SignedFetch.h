// The step both boot sequences share: a file and its detached signature, found among the records an
// earlier action left or downloaded, with the release manifest where the build requires one, then
// verified. What differs between the sequences (their name in the log, their texts, the order of
// the downloads and how a failed one is tried again) is a constexpr policy per sequence.
#pragma once

#include "Uefi.h"
#include "Library/BaseCryptLib.h"
#include "boot/ReleaseManifest.h"
#include "net/DownloadRecords.h"

// A new record of Name at Url on Host, logged for Caller; a signature's file can only be
// RSIG_FILE_SIZE bytes, so a server's answer of another size is refused before it is kept.
// NULL without memory.
DOWNLOAD_FILE_DATA *CreateFetchRecord(const CHAR16 *Caller, const CHAR16 *Name, const CHAR16 *Url, const CHAR8 *Host,
                                      UINT32 Kind);
// The record an earlier action left for Name (complete, else partial), or a new one.
DOWNLOAD_FILE_DATA *FindOrCreateFetchRecord(const CHAR16 *Caller, const CHAR16 *Name, const CHAR16 *Url,
                                            const CHAR8 *Host, UINT32 Kind);

enum class SIGNED_FETCH_ORDER {
  // The signature alone (refused there when its release does not list it), then the file, each
  // with its own series of attempts; the records are looked up on every pass.
  SignatureFirst,
  // One series of attempts for both, each attempt the signature before the file; the records the
  // sequence did not find are made afresh.
  Together,
};

// One series of download attempts: the first try, the automatic retries, then the R / Esc prompt
// and after R a new series. What a table leaves out is off.
struct FETCH_ATTEMPTS {
  const CHAR16 *Progress = nullptr;    // dialog row 1 before every attempt
  const CHAR16 *AttemptLog = nullptr;  // logged before every attempt (the caller, the file's name), or NULL
  UINT32 AutomaticRetries = 0;         // before the prompt; a refused range is asked again from byte 0
  BOOLEAN Resumes = FALSE;             // a retry continues where the bytes kept stop
  BOOLEAN LogsFailure = FALSE;         // "ERROR: HTTP Download Failed for <name>"
  BOOLEAN LogsFailureTime = FALSE;     // and "Download Failed at <time>"
  BOOLEAN RetryRedrawsFrame = FALSE;   // after R the dialog's frame is drawn again
  BOOLEAN RetryReconnects = FALSE;     // after R a failed network driver or a timeout goes back to bring-up
};

struct SIGNED_FETCH_POLICY {
  const CHAR16 *Caller;  // the sequence's name in the log
  UINTN StatusRow;       // the dialog row of a failed download's HTTP status
  SIGNED_FETCH_ORDER Order;
  struct {
    const CHAR16 *Start = nullptr;  // logged as the step starts (before the manifest), or NULL
    const CHAR16 *Announce;         // logged with the file's name before its record is found or made
  } Log;
  FETCH_ATTEMPTS Signature;  // the signature's own series (SignatureFirst)
  FETCH_ATTEMPTS File;       // the file's series; Together: of both
  BOOLEAN DumpsSignature;    // the signature's bytes are logged once downloaded
  struct {
    const CHAR16 *Banner = nullptr;          // dialog row 1 before the check, or NULL
    const CHAR16 *Failed;                    // logged with the caller, the file's name and the status
    const CHAR16 *Verified = nullptr;        // logged with the caller and the file's name, or NULL
    const CHAR16 *SecureBootNote = nullptr;  // the same, when the firmware enforces Secure Boot, or NULL
  } Verify;
};

// One signed fetch: what is asked for, the records, the release manifest and the file's digest.
typedef struct {
  const CHAR16 *Url;  // the folder, ending with "/"
  const CHAR8 *Host;
  const CHAR16 *FileName;
  UINT32 Kind;                  // the file's DOWNLOAD_KIND_
  const CHAR16 *SignatureName;  // NULL where the build lets the file go unsigned
  UINT32 *ErrorCode;
  UINT32 *HttpStatus;

  DOWNLOAD_FILE_DATA *File;       // the records, owned by the sequence once set
  DOWNLOAD_FILE_DATA *Signature;
  RELEASE_CHECK Release;          // dropped by the sequence
  BOOLEAN HaveDigest;             // the signature check's SHA-256 of the file, for the manifest
  UINT8 Digest[SHA256_DIGEST_SIZE];
} SIGNED_FETCH;

enum class SIGNED_FETCH_RESULT { Fetched, Abandoned, BackToNetwork };

// The manifest (where required), then whatever of the file and its signature is not complete, as
// Policy orders it. Abandoned with the status in *Status; BackToNetwork when the network must be
// brought up again before another try.
SIGNED_FETCH_RESULT DownloadSignedFile(const SIGNED_FETCH_POLICY *Policy, SIGNED_FETCH *Fetch, EFI_STATUS *Status);

// The file is there, verifies against the publisher's signature (where one is needed) and, with
// the manifest accepted, is the file its release lists.
EFI_STATUS VerifySignedFile(const SIGNED_FETCH_POLICY *Policy, SIGNED_FETCH *Fetch);
