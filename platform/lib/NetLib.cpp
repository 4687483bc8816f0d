// Network helpers: the simple-network handle behind a service handle, and the link (media) state.
#include "Library/NetLib.h"

#include "Library/DevicePathLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Protocol/AdapterInformation.h"

// Finds the simple network protocol that serves a handle and reports whether its link is up. Both
// media queries start with NetLibGetSnpHandle, which tries the handle itself and then its device
// path. NetLibDetectMediaWaitTimeout prefers the adapter information protocol and falls back to
// NetLibDetectMedia. Its return value tells whether the query worked, while MediaState carries the
// answer.
EFI_HANDLE NetLibGetSnpHandle(EFI_HANDLE ServiceHandle, EFI_SIMPLE_NETWORK_PROTOCOL **Snp) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Protocol = nullptr;
  if (Snp != nullptr) {
    *Snp = nullptr;
  }
  EFI_STATUS Status = gBS->HandleProtocol(ServiceHandle, &gEfiSimpleNetworkProtocolGuid,
                                          reinterpret_cast<VOID **>(&Protocol));
  if (!EFI_ERROR(Status) && Protocol != nullptr) {
    if (Snp != nullptr) {
      *Snp = Protocol;
    }
    return ServiceHandle;
  }

  EFI_DEVICE_PATH_PROTOCOL *DevicePath = DevicePathFromHandle(ServiceHandle);
  if (DevicePath == nullptr) {
    return nullptr;
  }
  EFI_HANDLE SnpHandle = nullptr;
  // This finds the handle with the protocol whose path is the longest match for the start of this
  // one, typically a parent device. It moves the local DevicePath pointer to the unmatched rest
  // and leaves the path itself alone.
  Status = gBS->LocateDevicePath(&gEfiSimpleNetworkProtocolGuid, &DevicePath, &SnpHandle);
  if (EFI_ERROR(Status) || SnpHandle == nullptr) {
    return nullptr;
  }
  Status = gBS->HandleProtocol(SnpHandle, &gEfiSimpleNetworkProtocolGuid, reinterpret_cast<VOID **>(&Protocol));
  if (EFI_ERROR(Status) || Protocol == nullptr) {
    return nullptr;
  }
  if (Snp != nullptr) {
    *Snp = Protocol;
  }
  return SnpHandle;
}

EFI_STATUS NetLibDetectMedia(EFI_HANDLE ServiceHandle, BOOLEAN *MediaPresent) {
  if (MediaPresent == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  if (NetLibGetSnpHandle(ServiceHandle, &Snp) == nullptr || Snp == nullptr || Snp->Mode == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Without this flag the MediaPresent field carries no information, so it must not be read as "no
  // cable".
  if (!Snp->Mode->MediaPresentSupported) {
    return EFI_UNSUPPORTED;
  }
  UINT32 InterruptStatus = 0;
  // GetStatus has the driver refresh Mode->MediaPresent, so it must run before that field is read.
  // The null argument leaves the transmit buffer status unread.
  EFI_STATUS Status = Snp->GetStatus(Snp, &InterruptStatus, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *MediaPresent = Snp->Mode->MediaPresent ? TRUE : FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS NetLibDetectMediaWaitTimeout(EFI_HANDLE ServiceHandle, UINT64 Timeout, EFI_STATUS *MediaState) {
  // Only the single query is needed by this product; a timeout other than 0 is treated the same.
  (void)Timeout;
  if (MediaState == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *MediaState = EFI_SUCCESS;

  EFI_HANDLE SnpHandle = NetLibGetSnpHandle(ServiceHandle, nullptr);
  if (SnpHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  EFI_ADAPTER_INFORMATION_PROTOCOL *Aip = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(SnpHandle, &gEfiAdapterInformationProtocolGuid,
                                          reinterpret_cast<VOID **>(&Aip));
  if (!EFI_ERROR(Status) && Aip != nullptr) {
    VOID *Block = nullptr;
    UINTN BlockSize = 0;
    Status = Aip->GetInformation(Aip, &gEfiAdapterInfoMediaStateGuid, &Block, &BlockSize);
    if (!EFI_ERROR(Status)) {
      // A missing or short block leaves this at success. Of the states reported, just EFI_NO_MEDIA
      // and EFI_NOT_READY are passed on; any other counts as success.
      EFI_STATUS State = EFI_SUCCESS;
      if (Block != nullptr && BlockSize >= sizeof(EFI_ADAPTER_INFO_MEDIA_STATE)) {
        State = static_cast<EFI_ADAPTER_INFO_MEDIA_STATE *>(Block)->MediaState;
      }
      // GetInformation allocated the block and the caller owns it, so it is freed once the state
      // has been copied out.
      if (Block != nullptr) {
        FreePool(Block);
      }
      *MediaState = State == EFI_NO_MEDIA ? EFI_NO_MEDIA : State == EFI_NOT_READY ? EFI_NOT_READY : EFI_SUCCESS;
      return EFI_SUCCESS;
    }
    // On other errors MediaState still holds EFI_SUCCESS, so callers must check the return value
    // first.
    if (Status != EFI_UNSUPPORTED) {
      return Status;
    }
    // The adapter does not know its media state: ask the simple network protocol instead.
  }

  BOOLEAN MediaPresent = TRUE;
  Status = NetLibDetectMedia(ServiceHandle, &MediaPresent);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *MediaState = MediaPresent ? EFI_SUCCESS : EFI_NO_MEDIA;
  return EFI_SUCCESS;
}
