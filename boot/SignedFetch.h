// The records of the files a boot sequence fetches with their detached signatures.
#pragma once

#include "Uefi.h"
#include "net/DownloadRecords.h"

// A new record of Name at Url on Host, logged for Caller; a signature's file can only be
// RSIG_FILE_SIZE bytes, so a server's answer of another size is refused before it is kept.
// NULL without memory.
DOWNLOAD_FILE_DATA *CreateFetchRecord(const CHAR16 *Caller, const CHAR16 *Name, const CHAR16 *Url, const CHAR8 *Host,
                                      UINT32 Kind);
// The record an earlier action left for Name (complete, else partial), or a new one.
DOWNLOAD_FILE_DATA *FindOrCreateFetchRecord(const CHAR16 *Caller, const CHAR16 *Name, const CHAR16 *Url,
                                            const CHAR8 *Host, UINT32 Kind);
