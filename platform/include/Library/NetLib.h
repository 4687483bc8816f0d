// Network helpers: the simple-network handle behind a service handle, and the link (media) state.
#pragma once

#include "Uefi.h"
#include "Protocol/SimpleNetwork.h"

// The handle carrying EFI_SIMPLE_NETWORK_PROTOCOL that serves ServiceHandle: the handle itself,
// else the one found along the handle's device path. NULL when there is none. Snp is optional.
EFI_HANDLE NetLibGetSnpHandle(EFI_HANDLE ServiceHandle, EFI_SIMPLE_NETWORK_PROTOCOL **Snp);

// Asks the simple network protocol whether a cable (or an association) is present. The caller
// sets *MediaPresent to TRUE beforehand. EFI_INVALID_PARAMETER without a simple network handle,
// EFI_UNSUPPORTED for an adapter that cannot detect media, or the GetStatus error.
EFI_STATUS NetLibDetectMedia(EFI_HANDLE ServiceHandle, BOOLEAN *MediaPresent);

// One query of the link state (Timeout is in 100 ns units; 0 asks once without waiting):
// the adapter information protocol's media state where the adapter offers it, otherwise
// NetLibDetectMedia. On success *MediaState is EFI_SUCCESS (link), EFI_NO_MEDIA or EFI_NOT_READY.
EFI_STATUS NetLibDetectMediaWaitTimeout(EFI_HANDLE ServiceHandle, UINT64 Timeout, EFI_STATUS *MediaState);
