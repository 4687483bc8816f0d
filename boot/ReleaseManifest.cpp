// The release manifest of an action's folder: download, acceptance, and the match of each file.
#include "boot/ReleaseManifest.h"

#include "Library/BaseCryptLib.h"
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/MemoryAllocationLib.h"
#include "ProductConfig.h"
#include "app/DebugLog.h"
#include "boot/ProgressDialog.h"
#include "boot/ReleaseFreshness.h"
#include "boot/SignatureCheck.h"
#include "net/FileDownloader.h"

BOOLEAN gRequireReleaseManifest = RELEASE_MANIFEST_REQUIRED != 0;

namespace {

// The folder-relative path of a file as the manifest spells it; FALSE when it cannot be one.
BOOLEAN AsciiPath(const CHAR16 *FileName, CHAR8 *Path, UINTN *Length) {
  UINTN N = 0;
  for (; FileName[N] != 0; N++) {
    if (N == RELEASE_MANIFEST_MAX_PATH || FileName[N] < 0x21 || FileName[N] > 0x7E) {
      return FALSE;
    }
    Path[N] = static_cast<CHAR8>(FileName[N]);
  }
  Path[N] = 0;
  *Length = N;
  return N != 0;
}

BOOLEAN Sha256Of(const UINT8 *Data, UINTN Size, UINT8 *Digest) {
  VOID *Context = AllocateZeroPool(Sha256GetContextSize());
  if (Context == nullptr) {
    return FALSE;
  }
  BOOLEAN Ok = Sha256Init(Context) && Sha256Update(Context, Data, Size) && Sha256Final(Context, Digest);
  FreePool(Context);
  return Ok;
}

BOOLEAN Complete(const DOWNLOAD_FILE_DATA *Record) {
  return Record != nullptr && Record->Completed == 1 && (Record->FileBuffer != nullptr || Record->ContentLength == 0);
}

}  // namespace

BOOLEAN ReleaseManifestRequired(VOID) { return gRequireReleaseManifest; }

EFI_STATUS DownloadReleaseManifest(RELEASE_CHECK *Check, const CHAR16 *Caller, const CHAR16 *FolderUrl,
                                   const CHAR8 *Host, UINT32 *ErrorCode, UINT32 *HttpStatus) {
  if (Check->Manifest == nullptr) {
    Check->Manifest = CreateDownloadFileData(Caller, RELEASE_MANIFEST_NAME, FolderUrl, Host,
                                             DOWNLOAD_KIND_RELEASE_MANIFEST);
  }
  if (Check->Signature == nullptr) {
    Check->Signature = CreateDownloadFileData(Caller, RELEASE_MANIFEST_SIGNATURE_NAME, FolderUrl, Host,
                                              DOWNLOAD_KIND_SIGNATURE);
    if (Check->Signature != nullptr) {
      Check->Signature->ExpectedLength = RSIG_FILE_SIZE;
    }
  }
  if (Check->Manifest == nullptr || Check->Signature == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  DEBUG_LOG(u"DEBUG: %s(): Release manifest of %s\n", Caller, FolderUrl);
  EFI_STATUS Status = EFI_SUCCESS;
  if (Check->Manifest->Completed != 1) {
    Status = FileDownloader(Check->Manifest, FALSE, ErrorCode, HttpStatus, &gDialogProgress);
  }
  if (!EFI_ERROR(Status) && Check->Signature->Completed != 1) {
    Status = FileDownloader(Check->Signature, FALSE, ErrorCode, HttpStatus, &gDialogProgress);
  }
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: %s(): ERROR: HTTP Download Failed for the release manifest\n", Caller);
  }
  return Status;
}

EFI_STATUS AcceptReleaseManifest(RELEASE_CHECK *Check) {
  Check->Accepted = FALSE;
  if (!Complete(Check->Manifest) || !Complete(Check->Signature)) {
    DEBUG_LOG(u"DEBUG: CheckReleaseManifest(): ERROR: No release manifest\n");
    return EFI_SECURITY_VIOLATION;
  }
  EFI_STATUS Status = VerifySignature(Check->Manifest->FileBuffer, Check->Manifest->ContentLength,
                                      Check->Signature->FileBuffer, Check->Signature->ContentLength);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: CheckReleaseManifest(): ERROR: Signature check of orvane-release failed [%d]\n",
              (UINT32)Status);
    return EFI_SECURITY_VIOLATION;
  }
  RELEASE_MANIFEST *M = &Check->Parsed;
  if (EFI_ERROR(ParseReleaseManifest(Check->Manifest->FileBuffer, Check->Manifest->ContentLength, M))) {
    DEBUG_LOG(u"DEBUG: CheckReleaseManifest(): ERROR: orvane-release malformed at line %d\n", (UINT32)M->BadLine);
    return EFI_SECURITY_VIOLATION;
  }
  UINT64 Highest = 0;
  if (EFI_ERROR(CheckReleaseExpiry(M->Serial, M->ExpiresYear, M->ExpiresMonth, M->ExpiresDay)) ||
      EFI_ERROR(CheckReleaseSerial(M->Serial, &Highest))) {
    return EFI_SECURITY_VIOLATION;
  }
  if (M->Serial > Highest) {
    StoreReleaseSerial(M->Serial);
  }
  Check->Accepted = TRUE;
  DEBUG_LOG(u"DEBUG: CheckReleaseManifest(): Release %lu accepted, expires %04d-%02d-%02d\n", M->Serial,
            (UINT32)M->ExpiresYear, (UINT32)M->ExpiresMonth, (UINT32)M->ExpiresDay);
  return EFI_SUCCESS;
}

EFI_STATUS MatchReleaseFile(const RELEASE_CHECK *Check, const CHAR16 *FileName, const UINT8 *Data, UINTN Size,
                            const UINT8 *Digest) {
  if (!Check->Accepted) {
    DEBUG_LOG(u"DEBUG: CheckReleaseManifest(): ERROR: No accepted release for %s\n", FileName);
    return EFI_SECURITY_VIOLATION;
  }
  const UINT64 Serial = Check->Parsed.Serial;
  CHAR8 Path[RELEASE_MANIFEST_MAX_PATH + 1];
  UINTN PathLength = 0;
  RELEASE_FILE Listed = {};
  if (!AsciiPath(FileName, Path, &PathLength) ||
      EFI_ERROR(FindReleaseFile(&Check->Parsed, Path, PathLength, &Listed))) {
    DEBUG_LOG(u"DEBUG: CheckReleaseManifest(): ERROR: %s is not in release %lu\n", FileName, Serial);
    return EFI_SECURITY_VIOLATION;
  }
  if (Listed.Size != Size) {
    DEBUG_LOG(u"DEBUG: CheckReleaseManifest(): ERROR: %s has %lu bytes, release %lu lists %lu\n", FileName,
              (UINT64)Size, Serial, Listed.Size);
    return EFI_SECURITY_VIOLATION;
  }
  UINT8 Computed[SHA256_DIGEST_SIZE];
  if (Digest == nullptr) {
    if (!Sha256Of(Data, Size, Computed)) {
      DEBUG_LOG(u"DEBUG: CheckReleaseManifest(): ERROR: No SHA-256 of %s\n", FileName);
      return EFI_SECURITY_VIOLATION;
    }
    Digest = Computed;
  }
  if (CompareMem(Digest, Listed.Sha256, SHA256_DIGEST_SIZE) != 0) {
    DEBUG_LOG(u"DEBUG: CheckReleaseManifest(): ERROR: The SHA-256 of %s is not the one release %lu lists\n", FileName,
              Serial);
    return EFI_SECURITY_VIOLATION;
  }
  DEBUG_LOG(u"DEBUG: CheckReleaseManifest(): %s matches release %lu\n", FileName, Serial);
  return EFI_SUCCESS;
}

VOID DropReleaseManifest(RELEASE_CHECK *Check) {
  if (Check->Manifest != nullptr) {
    ReleaseDownloadFileData(Check->Manifest);
  }
  if (Check->Signature != nullptr) {
    ReleaseDownloadFileData(Check->Signature);
  }
  ZeroMem(Check, sizeof(*Check));
}
