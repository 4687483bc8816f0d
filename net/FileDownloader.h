// The HTTP(S) file downloader: one GET with a byte range into a download record, with progress and F6.
#pragma once

#include "Uefi.h"
#include "net/DownloadRecords.h"
#include "net/NetworkProgress.h"

// Set by the token events' notification functions; cleared before each call they complete.
extern UINT8 RequestDone;
extern UINT8 ResponseDone;

// Fetches Record's file (Resume TRUE: only the bytes from Downloaded on, appended at WritePointer)
// over the interface marked Configured. EFI_SUCCESS when the whole file is in FileBuffer
// (Completed 1); otherwise *ErrorCode tells the category. *HttpStatus receives the
// EFI_HTTP_STATUS_CODE of the response. Progress receives what the user is shown meanwhile.
EFI_STATUS FileDownloader(DOWNLOAD_FILE_DATA *Record, BOOLEAN Resume, UINT32 *ErrorCode, UINT32 *HttpStatus,
                          const NETWORK_PROGRESS *Progress);

VOID EFIAPI RequestNotify(EFI_EVENT Event, VOID *Context);
VOID EFIAPI ResponseNotify(EFI_EVENT Event, VOID *Context);
