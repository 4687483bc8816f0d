// The download list: lookup by file name, creation at the tail, release.
#include "net/DownloadRecords.h"

#include "Library/BaseMemoryLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/DebugLogLib.h"

// Keeps download records in a circular list around a head record that stands for no file. The head
// must be created before the first record is added, while a lookup without it just finds nothing.
// New records join at the tail, so list order is creation order, and each stays listed until it is
// released.
DOWNLOAD_FILE_DATA *DownloadList = nullptr;

EFI_STATUS CreateDownloadList(VOID) {
  DOWNLOAD_FILE_DATA *Head = static_cast<DOWNLOAD_FILE_DATA *>(AllocateZeroPool(sizeof(DOWNLOAD_FILE_DATA)));
  if (Head == nullptr) {
    DEBUG_LOG(u"DEBUG: UefiMain(): ERROR: DOWNLOAD_FILE_DATA could not allocate pool resources\n");
    return EFI_OUT_OF_RESOURCES;
  }
  Head->Filename = u"ListHead";
  Head->Completed = 0;
  InitializeListHead(&Head->Link);
  DownloadList = Head;
  return EFI_SUCCESS;
}

// A completed record wins at once; otherwise the walk goes on and the last match is returned. With
// two incomplete records for one name, the newer one is returned.
DOWNLOAD_FILE_DATA *FindDownloadFileData(const CHAR16 *Caller, const CHAR16 *FileName) {
  if (DownloadList == nullptr || FileName == nullptr) {
    return nullptr;
  }
  DOWNLOAD_FILE_DATA *Partial = nullptr;
  for (LIST_ENTRY *Link = DownloadList->Link.ForwardLink; Link != &DownloadList->Link; Link = Link->ForwardLink) {
    DOWNLOAD_FILE_DATA *Record = reinterpret_cast<DOWNLOAD_FILE_DATA *>(Link);
    if (Record->Filename == nullptr || StrCmp(Record->Filename, FileName) != 0) {
      continue;
    }
    DEBUG_LOG(u"DEBUG: %s(): Found DOWNLOAD_FILE_DATA already exists [%ls]\n", Caller, FileName);
    if (Record->Completed == 1) {
      DEBUG_LOG(u"DEBUG: %s(): Download for [%ls] already completed \n", Caller, FileName);
      return Record;
    }
    Partial = Record;
  }
  return Partial;
}

DOWNLOAD_FILE_DATA *CreateDownloadFileData(const CHAR16 *Caller, const CHAR16 *FileName,
                                           const CHAR16 *DownloadUrl, const CHAR8 *Host, UINT32 Kind) {
  DEBUG_LOG(u"DEBUG: %s(): Create DOWNLOAD_FILE_DATA for [%ls]\n", Caller, FileName);
  DOWNLOAD_FILE_DATA *Record = static_cast<DOWNLOAD_FILE_DATA *>(AllocateZeroPool(sizeof(DOWNLOAD_FILE_DATA)));
  if (Record == nullptr) {
    DEBUG_LOG(u"DEBUG: %s(): ERROR: Could not allocate pool resources\n", Caller);
    return nullptr;
  }
  // Reads the head without a check, so CreateDownloadList must have succeeded.
  InsertTailList(&DownloadList->Link, &Record->Link);
  // Only the pointers are stored, so the strings must outlive the record.
  Record->Filename = FileName;
  Record->DownloadUrl = DownloadUrl;
  Record->Host = Host;
  Record->Kind = Kind;
  return Record;
}

VOID ReleaseDownloadFileData(DOWNLOAD_FILE_DATA *Record) {
  if (Record == nullptr) {
    return;
  }
  if (Record->FileBuffer != nullptr) {
    FreePool(Record->FileBuffer);
    Record->FileBuffer = nullptr;
    Record->WritePointer = nullptr;
  }
  // Unlinking reads the record's own link to join its neighbours, so it must precede the free.
  RemoveEntryList(&Record->Link);
  FreePool(Record);
}
