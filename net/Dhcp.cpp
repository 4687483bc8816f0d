// DHCP configuration and media detection of one interface.
#include "net/Dhcp.h"

#include "Library/DebugLogLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/NetLib.h"
#include "Library/UefiBootServicesTableLib.h"

BOOLEAN gNicConfigured = FALSE;

namespace {

constexpr UINT64 kPollPeriod = 10000000;  // 100 ns units: one second
constexpr INT32 kTries = 14;
// Buffer replacements in one attempt. The information block grows when DHCP adds its routes
// (once, on this firmware); one that keeps asking for more would otherwise hold the product in
// a loop that no key ends, so past this many the interface counts as failed.
constexpr UINT32 kMaxReplacements = 4;

EFI_STATUS WaitOnePeriod(EFI_EVENT Timer) {
  EFI_STATUS Status = gBS->SetTimer(Timer, TimerRelative, kPollPeriod);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN Index = 0;
  return gBS->WaitForEvent(1, &Timer, &Index);
}

EFI_STATUS DetectMedia(IFCONFIG_INTERFACE2 *Interface) {
  EFI_STATUS MediaState = EFI_SUCCESS;
  EFI_STATUS Status = NetLibDetectMediaWaitTimeout(Interface->NicHandle, 0, &MediaState);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: IfConfigSetDhcpPolicy(): ERROR: NetLibDetectMediaWaitTimeout() API failed [%d] Media [%d]\n",
              Status, 0);
    return Status;
  }
  if (MediaState == EFI_NO_MEDIA) {
    DEBUG_LOG(u"DEBUG: IfConfigSetDhcpPolicy(): ERROR: NetLibDetectMediaWaitTimeout() failed [%d] Media [%d]\n", 0,
              EFI_NO_MEDIA);
    return EFI_NO_MEDIA;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ObtainAddress(IFCONFIG_INTERFACE2 *Interface, EFI_EVENT Timer, const NETWORK_PROGRESS *Progress) {
  const CHAR16 *Kind = InterfaceKindLabel(Interface);
  // The name is kept aside: a replaced information buffer is empty until the next read fills it,
  // and the countdown line is drawn before that read.
  CHAR16 Name[EFI_IP4_CONFIG2_INTERFACE_INFO_NAME_SIZE] = {};
  if (Interface->IfInfo != nullptr) {
    CopyMem(Name, Interface->IfInfo->Name, sizeof(Name) - sizeof(CHAR16));
  }

  EFI_STATUS Status = WaitOnePeriod(Timer);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyDhcp;
  Status = Interface->Ip4Config2->SetData(Interface->Ip4Config2, Ip4Config2DataTypePolicy, sizeof(Policy), &Policy);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: IfConfigSetDhcpPolicy(): ERROR: SetData() EFI_IP4_CONFIG2_POLICY failed\n");
    return Status;
  }
  DEBUG_LOG(u"DEBUG: IfConfigSetDhcpPolicy(): SUCCESS SetData() EFI_IP4_CONFIG2_POLICY\n");

  INT32 Remaining = kTries;
  UINT32 Replacements = 0;
  while (Remaining > 0) {
    if (Progress != nullptr && Progress->AwaitingAddress != nullptr) {
      Progress->AwaitingAddress(Progress->Context, Kind, Name, Remaining);
    }

    if (Interface->IfInfo == nullptr) {
      // An earlier attempt ran out of memory replacing the buffer: a size without a buffer is
      // refused by the firmware, a size query is not.
      Interface->IfInfoSize = 0;
    }
    Status = Interface->Ip4Config2->GetData(Interface->Ip4Config2, Ip4Config2DataTypeInterfaceInfo,
                                            &Interface->IfInfoSize, Interface->IfInfo);
    if (Status == EFI_BUFFER_TOO_SMALL && Replacements < kMaxReplacements) {
      // A larger information block (more routes) does not use up a try.
      Replacements++;
      DEBUG_LOG(u"DEBUG: IfConfigSetDhcpPolicy(): ERROR: GetData() failed w/ EFI_BUFFER_TOO_SMALL\n");
      if (Interface->IfInfo != nullptr) {
        FreePool(Interface->IfInfo);
      }
      Interface->IfInfo = static_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(AllocateZeroPool(Interface->IfInfoSize));
      if (Interface->IfInfo == nullptr) {
        DEBUG_LOG(u"DEBUG: IfConfigSetDhcpPolicy(): ERROR: AllocateZeroPool #2 for GetData() failed\n");
        return EFI_OUT_OF_RESOURCES;
      }
      // The callers name the interface from this buffer; until a read fills it, it must not
      // read as an interface without a name.
      if (Interface->IfInfoSize >= sizeof(Name)) {
        CopyMem(Interface->IfInfo->Name, Name, sizeof(Name));
      }
      continue;
    }
    if (EFI_ERROR(Status)) {
      DEBUG_LOG(u"DEBUG: IfConfigSetDhcpPolicy(): ERROR: GetData() Ip4Config2DataTypeInterfaceInfo failed [%d]\n",
                Status);
      return Status;
    }
    if (Interface->IfInfo == nullptr) {
      DEBUG_LOG(u"DEBUG: IfConfigSetDhcpPolicy(): ERROR: GetData() IfInfo is NULL\n");
      return EFI_OUT_OF_RESOURCES;
    }
    CopyMem(Name, Interface->IfInfo->Name, sizeof(Name) - sizeof(CHAR16));
    if (HasStationAddress(Interface->IfInfo)) {
      gNicConfigured = TRUE;
      LogStationAddress(Interface->IfInfo);
      return EFI_SUCCESS;
    }

    Status = WaitOnePeriod(Timer);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Remaining--;
    DEBUG_LOG(u"DEBUG: IfConfigSetDhcpPolicy(): GetData() Ip4Config2DataTypeInterfaceInfo w/ no IP assigned, go to "
              u"next try #[%d]\n",
              Remaining);
  }
  return EFI_TIMEOUT;
}

EFI_STATUS SetDhcpPolicy(IFCONFIG_INTERFACE2 *Interface, const NETWORK_PROGRESS *Progress) {
  if (Interface == nullptr || Interface->Ip4Config2 == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = DetectMedia(Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  gNicConfigured = FALSE;

  EFI_EVENT Timer = nullptr;
  Status = gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Timer);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: IfConfigSetDhcpPolicy(): ERROR: Could not create Timer event\n");
    return Status;
  }
  Status = ObtainAddress(Interface, Timer, Progress);
  gBS->CloseEvent(Timer);
  return Status;
}

}  // namespace

EFI_STATUS IfConfigSetDhcpPolicy(IFCONFIG_INTERFACE2 *Interface, const NETWORK_PROGRESS *Progress) {
  EFI_STATUS Status = SetDhcpPolicy(Interface, Progress);
  DEBUG_LOG(u"DEBUG: IfConfigSetDhcpPolicy(): End [%d]\n", Status);
  return Status;
}
