// The list of IPv4-capable network interfaces and their wired or wireless kind.
#include "net/NetworkInterface.h"

#include "Library/DebugLogLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/ScopeGuard.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Protocol/Ip4.h"
#include "Protocol/WirelessMacConnectionII.h"

// Keeps a linked list of the firmware's network interfaces behind one global head node that
// carries no interface itself. GetNetworkInterface frees the old list, sets up an empty head and
// has IfConfigGetInterfaceInfo2 walk the handles with the IPv4 service binding; AddInterface then
// reads each handle's settings and appends a finished node. PrivateIfConfigResetAll works on the
// list left by the last discovery. A rebuild frees the nodes and their records, so pointers taken
// from the list do not outlive the next GetNetworkInterface call.
IFCONFIG_PRIVATE_DATA2 *PrivateIfConfig = nullptr;

namespace {

// Empties the list but leaves Head allocated for the caller to free. Each node is unlinked before
// it is released because the loop reads the links again, and the inner buffers go first since
// their pointers are stored in the outer ones. The DNS addresses are part of the Interface
// allocation and need no release of their own.
VOID PrivateIfConfigCleanup(IFCONFIG_PRIVATE_DATA2 *Head) {
  DEBUG_LOG(u"DEBUG: PrivateIfConfigCleanup()\n");
  while (!IsListEmpty(&Head->Link)) {
    IFCONFIG_PRIVATE_DATA2 *Node = reinterpret_cast<IFCONFIG_PRIVATE_DATA2 *>(GetFirstNode(&Head->Link));
    RemoveEntryList(&Node->Link);
    if (Node->Interface != nullptr) {
      if (Node->Interface->IfInfo != nullptr) {
        FreePool(Node->Interface->IfInfo);
      }
      FreePool(Node->Interface);
    }
    FreePool(Node);
  }
}

// Lists one interface; the first failure is returned and ends the discovery.
EFI_STATUS AddInterface(EFI_HANDLE Handle) {
  EFI_IP4_CONFIG2_PROTOCOL *Ip4Config2 = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(Handle, &gEfiIp4Config2ProtocolGuid, reinterpret_cast<VOID **>(&Ip4Config2));
  if (EFI_ERROR(Status) || Ip4Config2 == nullptr) {
    if (!EFI_ERROR(Status)) {
      Status = EFI_NOT_FOUND;
    }
    DEBUG_LOG(u"DEBUG: IfConfigGetInterfaceInfo2(): ERROR: HandleProtocol() failed with status [%d]\n", Status);
    return Status;
  }

  UINTN IfInfoSize = 0;
  Status = Ip4Config2->GetData(Ip4Config2, Ip4Config2DataTypeInterfaceInfo, &IfInfoSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    DEBUG_LOG(u"DEBUG: IfConfigGetInterfaceInfo2(): ERROR: GetData() EFI_IP4_CONFIG2_INTERFACE_INFO with status [%d]\n",
              Status);
    return Status;
  }

  EFI_IP4_CONFIG2_INTERFACE_INFO *IfInfo = static_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(AllocateZeroPool(IfInfoSize));
  if (IfInfo == nullptr) {
    DEBUG_LOG(u"DEBUG: IfConfigGetInterfaceInfo2(): ERROR: AllocateZeroPool() with status [%d]\n",
              EFI_OUT_OF_RESOURCES);
    return EFI_OUT_OF_RESOURCES;
  }
  IFCONFIG_INTERFACE2 *Interface = nullptr;
  IFCONFIG_PRIVATE_DATA2 *Node = nullptr;
  // Until the node is in the list, what was allocated here is ours to release.
  auto Release = ScopeExit([&] {
    if (Interface != nullptr) {
      FreePool(Interface);
    }
    FreePool(IfInfo);
  });

  Status = Ip4Config2->GetData(Ip4Config2, Ip4Config2DataTypeInterfaceInfo, &IfInfoSize, IfInfo);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: IfConfigGetInterfaceInfo2(): ERROR: GetData() EFI_IP4_CONFIG2_INTERFACE_INFO failed [%d]\n",
              Status);
    return Status;
  }

  DEBUG_LOG(u"DEBUG: IfConfigGetInterfaceInfo2(): INFO: IfInfo->Name [%ls]\n", IfInfo->Name);
  DEBUG_LOG(u"DEBUG: IfConfigGetInterfaceInfo2(): INFO: IfInfo->IfType [%d]\n", IfInfo->IfType);
  if (HasStationAddress(IfInfo)) {
    LogStationAddress(IfInfo);
  } else {
    DEBUG_LOG(u"DEBUG: IfConfigGetInterfaceInfo2(): No IP assigned\n");
  }

  UINTN DnsSize = 0;
  Status = Ip4Config2->GetData(Ip4Config2, Ip4Config2DataTypeDnsServer, &DnsSize, nullptr);
  if (Status == EFI_NOT_FOUND) {
    DnsSize = 0;  // no DNS server configured
  } else if (Status != EFI_BUFFER_TOO_SMALL) {
    return Status;
  }

  Interface = static_cast<IFCONFIG_INTERFACE2 *>(AllocateZeroPool(sizeof(IFCONFIG_INTERFACE2) + DnsSize));
  if (Interface == nullptr) {
    DEBUG_LOG(u"IfConfigGetInterfaceInfo2(): ERROR: AllocateZeroPool() with status EFI_OUT_OF_RESOURCES\n");
    return EFI_OUT_OF_RESOURCES;
  }

  VOID *Wireless = nullptr;
  if (!EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiWiFi2ProtocolGuid, &Wireless))) {
    DEBUG_LOG(u"DEBUG: IfConfigGetInterfaceInfo2(): This is wifi\n");
    Interface->IsWireless = 1;
  } else {
    DEBUG_LOG(u"DEBUG: IfConfigGetInterfaceInfo2(): This is ethernet\n");
    Interface->IsWireless = 0;
  }

  Interface->NicHandle = Handle;
  Interface->IfInfo = IfInfo;
  Interface->Ip4Config2 = Ip4Config2;
  Interface->DnsCount = static_cast<UINT32>(DnsSize / sizeof(EFI_IPv4_ADDRESS));
  Interface->IfInfoSize = IfInfoSize;

  if (DnsSize != 0) {
    Status = Ip4Config2->GetData(Ip4Config2, Ip4Config2DataTypeDnsServer, &DnsSize, Interface->DnsServers);
    if (EFI_ERROR(Status)) {
      DEBUG_LOG(u"DEBUG: IfConfigGetInterfaceInfo2(): ERROR: GetData() Ip4Config2DataTypeDnsServer failed [%d]\n",
                Status);
      return Status;
    }
    DEBUG_LOG(u"DEBUG: IfConfigGetInterfaceInfo2(): # of DNS server[%d]\n", Interface->DnsCount);
    for (UINT32 Index = 0; Index < Interface->DnsCount; Index++) {
      const EFI_IPv4_ADDRESS &Dns = Interface->DnsServers[Index];
      DEBUG_LOG(u"DEBUG: IfConfigGetInterfaceInfo2(): DNS server[%d] addr %d.%d.%d.%d\n", Index, Dns.Addr[0],
                Dns.Addr[1], Dns.Addr[2], Dns.Addr[3]);
    }
  } else {
    DEBUG_LOG(u"DEBUG: IfConfigGetInterfaceInfo2(): GetData() Ip4Config2DataTypeDnsServer returned zero DNS\n");
  }

  UINTN PolicySize = sizeof(EFI_IP4_CONFIG2_POLICY);
  Status = Ip4Config2->GetData(Ip4Config2, Ip4Config2DataTypePolicy, &PolicySize, &Interface->Policy);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG:  IfConfigGetInterfaceInfo2(): ERROR: GetData() Ip4Config2DataTypePolicy failed [%d]\n", Status);
    return Status;
  }
  DEBUG_LOG(u"DEBUG:  IfConfigGetInterfaceInfo2(): SUCCESS: GetData() Ip4Config2DataTypePolicy [%d]\n",
            Interface->Policy);

  Node = static_cast<IFCONFIG_PRIVATE_DATA2 *>(AllocateZeroPool(sizeof(IFCONFIG_PRIVATE_DATA2)));
  if (Node == nullptr) {
    DEBUG_LOG(u"DEBUG:  IfConfigGetInterfaceInfo2(): ERROR: IFCONFIG_PRIVATE_DATA2 could not allocate pool resources\n");
    return EFI_OUT_OF_RESOURCES;
  }
  Node->Configured = 0;
  Node->Interface = Interface;
  InsertTailList(&PrivateIfConfig->Link, &Node->Link);
  Release.Dismiss();
  return EFI_SUCCESS;
}

EFI_STATUS IfConfigGetInterfaceInfo2(VOID) {
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiIp4ServiceBindingProtocolGuid, nullptr, &HandleCount,
                                              &Handles);
  if (EFI_ERROR(Status) || HandleCount == 0) {
    // Success with zero handles is reported as EFI_NOT_FOUND, so an empty discovery never looks
    // like a good one.
    if (!EFI_ERROR(Status)) {
      Status = EFI_NOT_FOUND;
    }
    DEBUG_LOG(u"DEBUG: IfConfigGetInterfaceInfo2(): ERROR: LocateHandleBuffer() failed with status [%d]\n", Status);
    if (Handles != nullptr) {
      FreePool(Handles);
    }
    return Status;
  }
  if (Handles == nullptr) {
    DEBUG_LOG(u"DEBUG: IfConfigGetInterfaceInfo2(): LocateHandleBuffer() ERROR: EFI_IP4_SERVICE_BINDING_PROTOCOL "
              u"returned HandleBuffer as NULL\n");
    return EFI_NOT_FOUND;
  }
  // Frees the handle array on the early return as well as at the end. The nodes keep copies of the
  // handle values, not pointers into this array.
  auto FreeHandles = ScopeExit([&] { FreePool(Handles); });
  DEBUG_LOG(u"DEBUG: IfConfigGetInterfaceInfo2(): SUCCESS: LocateHandleBuffer() HandleNum[%d]\n", HandleCount);

  for (UINTN Index = 0; Index < HandleCount; Index++) {
    DEBUG_LOG(u"DEBUG: IfConfigGetInterfaceInfo2(): HandleIndex [%d]\n", Index);
    Status = AddInterface(Handles[Index]);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace

const CHAR16 *InterfaceKindLabel(const IFCONFIG_INTERFACE2 *Interface) {
  return Interface->IsWireless == 1 ? u"Wireless" : u"Ethernet";
}

BOOLEAN HasStationAddress(const EFI_IP4_CONFIG2_INTERFACE_INFO *IfInfo) {
  const UINT8 *Address = IfInfo->StationAddress.Addr;
  return Address[0] != 0 || Address[1] != 0 || Address[2] != 0 || Address[3] != 0;
}

VOID LogStationAddress(const EFI_IP4_CONFIG2_INTERFACE_INFO *IfInfo) {
  const UINT8 *Address = IfInfo->StationAddress.Addr;
  DEBUG_LOG(u"DEBUG:  PrintStationAddress(): SUCCESS: %d.%d.%d.%d\n", Address[0], Address[1], Address[2], Address[3]);
}

EFI_STATUS GetNetworkInterface(VOID) {
  DEBUG_LOG(u"DEBUG: GetNetworkInterface() start\n");
  if (PrivateIfConfig != nullptr) {
    DEBUG_LOG(u"DEBUG: GetNetworkInterface(): Old PrivateIfConfig not NULL\n");
    if (!IsListEmpty(&PrivateIfConfig->Link)) {
      PrivateIfConfigCleanup(PrivateIfConfig);
    }
    FreePool(PrivateIfConfig);
    PrivateIfConfig = nullptr;
  }

  DEBUG_LOG(u"DEBUG: GetNetworkInterface(): PrivateIfConfig init\n");
  PrivateIfConfig = static_cast<IFCONFIG_PRIVATE_DATA2 *>(AllocateZeroPool(sizeof(IFCONFIG_PRIVATE_DATA2)));
  if (PrivateIfConfig == nullptr) {
    DEBUG_LOG(u"DEBUG: GetNetworkInterface(): ERROR: Could not allocate pool resources\n");
    return EFI_OUT_OF_RESOURCES;
  }
  PrivateIfConfig->Configured = 0;
  PrivateIfConfig->Interface = nullptr;
  // The head has to link to itself before discovery starts, because AddInterface appends to it and
  // an empty list is recognised by this self-link.
  InitializeListHead(&PrivateIfConfig->Link);

  // The head stays in place even if this fails, so the next rebuild and PrivateIfConfigResetAll
  // still find a well-formed, possibly empty list.
  EFI_STATUS Status = IfConfigGetInterfaceInfo2();
  DEBUG_LOG(u"DEBUG: GetNetworkInterface(): IfConfig() status [%d]\n", Status);
  return Status;
}

VOID PrivateIfConfigResetAll(VOID) {
  DEBUG_LOG(u"DEBUG: PrivateIfConfigResetAll()\n");
  if (PrivateIfConfig == nullptr) {
    return;
  }
  for (LIST_ENTRY *Link = GetFirstNode(&PrivateIfConfig->Link); !IsNull(&PrivateIfConfig->Link, Link);
       Link = GetNextNode(&PrivateIfConfig->Link, Link)) {
    IFCONFIG_PRIVATE_DATA2 *Node = reinterpret_cast<IFCONFIG_PRIVATE_DATA2 *>(Link);
    if (Node->Interface == nullptr || Node->Interface->Ip4Config2 == nullptr) {
      continue;
    }
    // The change goes to the driver only; Interface->Policy keeps the value read at discovery. A
    // failure is logged and the remaining interfaces are still handled.
    EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyStatic;
    EFI_STATUS Status = Node->Interface->Ip4Config2->SetData(Node->Interface->Ip4Config2, Ip4Config2DataTypePolicy,
                                                             sizeof(Policy), &Policy);
    if (EFI_ERROR(Status)) {
      DEBUG_LOG(u"DEBUG: PrivateIfConfigResetAll(): ERROR: SetData() EFI_IP4_CONFIG2_POLICY failed [%d]\n", Status);
    }
  }
}
