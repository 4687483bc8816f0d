// The signed fetch both boot sequences share: records, downloads with their retries, verification.
#include "boot/SignedFetch.h"

#include "Library/PrintLib.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiRuntimeServicesTableLib.h"
#include "app/DebugLog.h"
#include "boot/ApplicationSignature.h"
#include "boot/DialogLines.h"
#include "boot/ProgressDialog.h"
#include "boot/SignatureCheck.h"
#include "net/FileDownloader.h"
#include "net/NetworkInterface.h"
#include "ui/Dialog.h"
#include "ErrorCodes.h"

namespace {

constexpr UINTN kRetryWaitUs = 2000000;

// The signature's bytes in the log, under a title that names the caller.
VOID DumpSignature(const SIGNED_FETCH_POLICY &P, const DOWNLOAD_FILE_DATA *Signature) {
  if (!P.DumpsSignature || !gDebugLogging) {
    return;
  }
  CHAR16 Title[96];
  UnicodeSPrint(Title, sizeof(Title), u"DEBUG: %s(): SUCCESS. RSIG File Contents:\n", P.Caller);
  DebugLogHexDump(Title, Signature->FileBuffer, Signature->ContentLength);
}

// Downloads whichever of First and Second (either may be NULL) is not complete, in that order;
// the record that failed in *Failed.
EFI_STATUS Attempt(const SIGNED_FETCH_POLICY &P, const FETCH_ATTEMPTS &A, SIGNED_FETCH &F, BOOLEAN Afresh,
                   DOWNLOAD_FILE_DATA *First, DOWNLOAD_FILE_DATA *Second, DOWNLOAD_FILE_DATA **Failed) {
  DOWNLOAD_FILE_DATA *const Records[] = {First, Second};
  for (DOWNLOAD_FILE_DATA *Record : Records) {
    if (Record == nullptr || Record->Completed == 1) {
      continue;
    }
    BOOLEAN Resume = A.Resumes && !Afresh && Record->Downloaded != 0;
    EFI_STATUS Status = FileDownloader(Record, Resume, F.ErrorCode, F.HttpStatus, &gDialogProgress);
    if (EFI_ERROR(Status)) {
      *Failed = Record;
      return Status;
    }
    if (Record == F.Signature) {
      DumpSignature(P, Record);
    }
  }
  return EFI_SUCCESS;
}

// One series of attempts at First and Second, as A says; the prompt's R starts a new one.
SIGNED_FETCH_RESULT DownloadWithRetries(const SIGNED_FETCH_POLICY &P, const FETCH_ATTEMPTS &A, SIGNED_FETCH &F,
                                        DOWNLOAD_FILE_DATA *First, DOWNLOAD_FILE_DATA *Second, EFI_STATUS *Status) {
  UINT32 Retries = A.AutomaticRetries;
  BOOLEAN Afresh = FALSE;
  for (;;) {
    DialogShowText(1, A.Progress);
    if (A.AttemptLog != nullptr) {
      DEBUG_LOG(A.AttemptLog, P.Caller, F.FileName);
    }
    DOWNLOAD_FILE_DATA *Failed = nullptr;
    *Status = Attempt(P, A, F, Afresh, First, Second, &Failed);
    if (!EFI_ERROR(*Status)) {
      return SIGNED_FETCH_RESULT::Fetched;
    }
    if (A.LogsFailure) {
      DEBUG_LOG(u"DEBUG: %s(): ERROR: HTTP Download Failed for %s\n", P.Caller, Failed->Filename);
    }
    EFI_TIME Now;
    if (A.LogsFailureTime && gDebugLogging && !EFI_ERROR(gRT->GetTime(&Now, nullptr))) {
      DebugLogPrint(u"DEBUG: Download Failed at %t\n", &Now);
    }

    if (Retries != 0 && *F.ErrorCode == ERROR_CODE_RANGE_REFUSED) {
      DEBUG_LOG(u"DEBUG: %s(): NETWORK_HTTP_RANGE_ERROR auto-retry %d remaining\n", P.Caller, Retries);
      Retries--;
      Afresh = TRUE;  // the server wants the whole file: at once, from byte 0
      continue;
    }
    if (Retries != 0 && *F.ErrorCode != ERROR_CODE_USER_CANCELLED) {
      DEBUG_LOG(u"DEBUG: %s(): EFI_ERROR auto-retry %d remaining\n", P.Caller, Retries);
      Retries--;
      Afresh = FALSE;
      gBS->Stall(kRetryWaitUs);
      continue;
    }

    if (!AskRetryAfterFailedDownload(*F.HttpStatus, P.StatusRow)) {
      return SIGNED_FETCH_RESULT::Abandoned;
    }
    if (A.RetryRedrawsFrame) {
      DrawDialogSmallFrame();
    }
    if (A.RetryReconnects &&
        (*F.ErrorCode == ERROR_CODE_NETWORK_DRIVER || *F.ErrorCode == ERROR_CODE_REQUEST_TIMEOUT)) {
      PrivateIfConfigResetAll();
      return SIGNED_FETCH_RESULT::BackToNetwork;
    }
    Retries = A.AutomaticRetries;
    Afresh = FALSE;
  }
}

// With the release manifest on: the folder's manifest, once per sequence and before any file of
// it; after a failed download R tries again and Esc ends the sequence.
EFI_STATUS FetchRelease(const SIGNED_FETCH_POLICY &P, SIGNED_FETCH &F) {
  if (!ReleaseManifestRequired() || F.Release.Accepted) {
    return EFI_SUCCESS;
  }
  for (;;) {
    DialogShowText(1, u"In Progress.");
    EFI_STATUS Status = DownloadReleaseManifest(&F.Release, P.Caller, F.Url, F.Host, F.ErrorCode, F.HttpStatus);
    if (!EFI_ERROR(Status)) {
      break;
    }
    if (Status == EFI_OUT_OF_RESOURCES || !AskRetryAfterFailedDownload(*F.HttpStatus, P.StatusRow)) {
      return Status;
    }
  }
  if (EFI_ERROR(AcceptReleaseManifest(&F.Release))) {
    *F.ErrorCode = ERROR_CODE_GENERIC;
    return EFI_SECURITY_VIOLATION;
  }
  return EFI_SUCCESS;
}

// With the manifest accepted: Record is the file its release lists as Name; Digest NULL or its SHA-256.
EFI_STATUS MatchRelease(SIGNED_FETCH &F, const CHAR16 *Name, const DOWNLOAD_FILE_DATA *Record, UINTN Size,
                        const UINT8 *Digest) {
  if (!F.Release.Accepted) {
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = MatchReleaseFile(&F.Release, Name, Record->FileBuffer, Size, Digest);
  if (EFI_ERROR(Status)) {
    *F.ErrorCode = ERROR_CODE_GENERIC;
  }
  return Status;
}

SIGNED_FETCH_RESULT Abandon(EFI_STATUS Failure, EFI_STATUS *Status) {
  *Status = Failure;
  return SIGNED_FETCH_RESULT::Abandoned;
}

// The signature (checked against its release: a signature the release does not list is refused
// before the file is asked for), then the file. A file that changed on the server while it was
// fetched sends the step back for its signature.
SIGNED_FETCH_RESULT FetchSignatureFirst(const SIGNED_FETCH_POLICY &P, SIGNED_FETCH &F, EFI_STATUS *Status) {
  for (;;) {
    if (P.Log.Start != nullptr) {
      DEBUG_LOG(P.Log.Start);
    }
    *Status = FetchRelease(P, F);
    if (EFI_ERROR(*Status)) {
      return SIGNED_FETCH_RESULT::Abandoned;
    }
    F.Signature = FindOrCreateFetchRecord(P.Caller, F.SignatureName, F.Url, F.Host, DOWNLOAD_KIND_SIGNATURE);
    if (F.Signature == nullptr) {
      return Abandon(EFI_OUT_OF_RESOURCES, Status);
    }
    if (F.Signature->Completed != 1) {
      SIGNED_FETCH_RESULT Result = DownloadWithRetries(P, P.Signature, F, nullptr, F.Signature, Status);
      if (Result != SIGNED_FETCH_RESULT::Fetched) {
        return Result;
      }
    }
    *Status = MatchRelease(F, F.SignatureName, F.Signature, F.Signature->ContentLength, nullptr);
    if (EFI_ERROR(*Status)) {
      return SIGNED_FETCH_RESULT::Abandoned;
    }

    DEBUG_LOG(P.Log.Announce, F.FileName);
    F.File = FindOrCreateFetchRecord(P.Caller, F.FileName, F.Url, F.Host, F.Kind);
    if (F.File == nullptr) {
      return Abandon(EFI_OUT_OF_RESOURCES, Status);
    }
    if (F.File->Completed == 1) {
      return SIGNED_FETCH_RESULT::Fetched;
    }
    SIGNED_FETCH_RESULT Result = DownloadWithRetries(P, P.File, F, nullptr, F.File, Status);
    if (Result != SIGNED_FETCH_RESULT::Fetched || F.File->Replaced != 1) {
      return Result;
    }
    // The signature fetched before belongs to the old file. Fetch it again (the file, complete,
    // is not fetched again).
    DEBUG_LOG(u"DEBUG: %s(): %s has changed, fetching %s again\n", P.Caller, F.FileName, F.SignatureName);
    F.File->Replaced = 0;
    ReleaseDownloadFileData(F.Signature);
    F.Signature = nullptr;
  }
}

// The records the sequence did not find, then one series of attempts at both, the signature
// before the file: an answer that is no signature (a portal's page) ends the attempt before the
// file is asked for.
SIGNED_FETCH_RESULT FetchTogether(const SIGNED_FETCH_POLICY &P, SIGNED_FETCH &F, EFI_STATUS *Status) {
  if (P.Log.Start != nullptr) {
    DEBUG_LOG(P.Log.Start);
  }
  *Status = FetchRelease(P, F);
  if (EFI_ERROR(*Status)) {
    return SIGNED_FETCH_RESULT::Abandoned;
  }
  DEBUG_LOG(P.Log.Announce, F.FileName);
  if (F.File == nullptr) {
    F.File = CreateFetchRecord(P.Caller, F.FileName, F.Url, F.Host, F.Kind);
    if (F.File == nullptr) {
      return Abandon(EFI_OUT_OF_RESOURCES, Status);
    }
  }
  if (F.SignatureName != nullptr && F.Signature == nullptr) {
    F.Signature = CreateFetchRecord(P.Caller, F.SignatureName, F.Url, F.Host, DOWNLOAD_KIND_SIGNATURE);
    if (F.Signature == nullptr) {
      return Abandon(EFI_OUT_OF_RESOURCES, Status);
    }
  }
  return DownloadWithRetries(P, P.File, F, F.Signature, F.File, Status);
}

}  // namespace

DOWNLOAD_FILE_DATA *CreateFetchRecord(const CHAR16 *Caller, const CHAR16 *Name, const CHAR16 *Url, const CHAR8 *Host,
                                      UINT32 Kind) {
  DOWNLOAD_FILE_DATA *Record = CreateDownloadFileData(Caller, Name, Url, Host, Kind);
  if (Record != nullptr && Kind == DOWNLOAD_KIND_SIGNATURE) {
    Record->ExpectedLength = RSIG_FILE_SIZE;
  }
  return Record;
}

DOWNLOAD_FILE_DATA *FindOrCreateFetchRecord(const CHAR16 *Caller, const CHAR16 *Name, const CHAR16 *Url,
                                            const CHAR8 *Host, UINT32 Kind) {
  DOWNLOAD_FILE_DATA *Record = FindDownloadFileData(Caller, Name);
  return Record != nullptr ? Record : CreateFetchRecord(Caller, Name, Url, Host, Kind);
}

SIGNED_FETCH_RESULT DownloadSignedFile(const SIGNED_FETCH_POLICY *Policy, SIGNED_FETCH *Fetch, EFI_STATUS *Status) {
  return Policy->Order == SIGNED_FETCH_ORDER::SignatureFirst ? FetchSignatureFirst(*Policy, *Fetch, Status)
                                                              : FetchTogether(*Policy, *Fetch, Status);
}

EFI_STATUS VerifySignedFile(const SIGNED_FETCH_POLICY *Policy, SIGNED_FETCH *Fetch) {
  const SIGNED_FETCH_POLICY &P = *Policy;
  SIGNED_FETCH &F = *Fetch;
  if (P.Verify.Banner != nullptr) {
    DialogShowText(1, P.Verify.Banner);
  }
  if (F.File->FileBuffer == nullptr) {
    DEBUG_LOG(u"DEBUG: %s(): ERROR: NULL FileBuffer\n", P.Caller);
    *F.ErrorCode = ERROR_CODE_GENERIC;
    // Nothing was started: the caller must show an error, not carry on as after a run.
    return EFI_LOAD_ERROR;
  }
  if (F.SignatureName != nullptr) {
    EFI_STATUS Status = F.Signature->FileBuffer == nullptr
                            ? EFI_SECURITY_VIOLATION
                            : VerifySignatureKeepDigest(F.File->FileBuffer, F.File->Downloaded,
                                                        F.Signature->FileBuffer, F.Signature->ContentLength, F.Digest);
    F.HaveDigest = F.Signature->FileBuffer != nullptr;
    if (EFI_ERROR(Status)) {
      DEBUG_LOG(P.Verify.Failed, P.Caller, F.FileName, (UINT32)Status);
      *F.ErrorCode = ERROR_CODE_GENERIC;
      return Status;
    }
    if (P.Verify.Verified != nullptr) {
      DEBUG_LOG(P.Verify.Verified, P.Caller, F.FileName);
    }
    if (P.Verify.SecureBootNote != nullptr && SecureBootEnforced()) {
      DEBUG_LOG(P.Verify.SecureBootNote, P.Caller, F.FileName);
    }
  }
  EFI_STATUS Status = MatchRelease(F, F.FileName, F.File, F.File->Downloaded, F.HaveDigest ? F.Digest : nullptr);
  if (!EFI_ERROR(Status) && P.Order == SIGNED_FETCH_ORDER::Together && F.SignatureName != nullptr) {
    Status = MatchRelease(F, F.SignatureName, F.Signature, F.Signature->ContentLength, nullptr);
  }
  return Status;
}
