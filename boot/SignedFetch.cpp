// The records of the files a boot sequence fetches with their detached signatures.
#include "boot/SignedFetch.h"

#include "boot/SignatureCheck.h"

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
