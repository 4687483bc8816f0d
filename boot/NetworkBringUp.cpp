// The DHCP bring-up both boot sequences share: discovery, the first interface that gets an
// address, and the retry prompt when none does.
#include "boot/NetworkBringUp.h"

#include "Library/MemoryAllocationLib.h"
#include "Library/ScopeGuard.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Protocol/Ip4.h"
#include "app/ControllerConnect.h"
#include "app/DebugLog.h"
#include "app/Globals.h"
#include "boot/DialogLines.h"
#include "boot/ProgressDialog.h"
#include "net/Dhcp.h"
#include "net/NetworkInterface.h"
#include "ui/Console.h"
#include "ui/Dialog.h"
#include "ErrorCodes.h"

namespace {

constexpr UINTN kFailureWaitUs = 1500000;

enum class Walk { Configured, NoneCameUp };

const CHAR16 *NameOf(const IFCONFIG_INTERFACE2 *Interface) {
  return Interface->IfInfo != nullptr ? Interface->IfInfo->Name : u"";
}

// The NIC handles of the interfaces there are now (IPv4 service bindings), in pool memory.
struct INTERFACE_HANDLES {
  UINTN Count;
  EFI_HANDLE *Handles;
};

INTERFACE_HANDLES CurrentInterfaces(VOID) {
  INTERFACE_HANDLES Found = {0, nullptr};
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiIp4ServiceBindingProtocolGuid, nullptr, &Found.Count,
                                        &Found.Handles))) {
    Found = {0, nullptr};
  }
  return Found;
}

BOOLEAN Holds(const INTERFACE_HANDLES &Set, EFI_HANDLE Handle) {
  for (UINTN Index = 0; Index < Set.Count; Index++) {
    if (Set.Handles[Index] == Handle) {
      return TRUE;
    }
  }
  return FALSE;
}

// Tries every qualifying interface in list order until one obtains an address, passing over those
// in Tried (NULL: none); *ErrorCode is left at ERROR_CODE_GENERIC when none qualified.
Walk TryInterfaces(const NETWORK_BRING_UP *Profile, UINT32 *ErrorCode, EFI_STATUS *LastStatus,
                   const INTERFACE_HANDLES *Tried) {
  const BRING_UP_LOG &Log = Profile->Log;
  *ErrorCode = ERROR_CODE_GENERIC;
  if (PrivateIfConfig == nullptr) {
    return Walk::NoneCameUp;
  }
  LIST_ENTRY *Head = &PrivateIfConfig->Link;
  for (LIST_ENTRY *Link = Head->ForwardLink; Link != Head; Link = Link->ForwardLink) {
    IFCONFIG_PRIVATE_DATA2 *Node = reinterpret_cast<IFCONFIG_PRIVATE_DATA2 *>(Link);
    IFCONFIG_INTERFACE2 *Interface = Node->Interface;
    if (Interface == nullptr || (Tried != nullptr && Holds(*Tried, Interface->NicHandle))) {
      continue;
    }
    const CHAR16 *Name = NameOf(Interface);
    if (!Profile->Qualifies(Interface)) {
      DEBUG_LOG(u"DEBUG: %s(): %s [%ls], skipping\n", Log.Caller, Log.NotQualified, Name);
      continue;
    }
    DEBUG_LOG(u"DEBUG: %s(): Found %s [%ls]\n", Log.Caller, Log.Qualified, Name);
    EFI_STATUS Status = IfConfigSetDhcpPolicy(Interface, &gDialogProgress);
    *LastStatus = Status;
    // The DHCP step may replace the interface information by a larger buffer (the routes it
    // gains make it grow): the name is read again from the one the interface holds after it.
    Name = NameOf(Interface);
    const CHAR16 *Kind = InterfaceKindLabel(Interface);
    if (!EFI_ERROR(Status)) {
      DialogShow(2, u"%ls [%ls] connection success\n", Kind, Name);
      if (Log.SuccessShowsHandle) {
        DEBUG_LOG(u"DEBUG: %s(): [%ls] SUCCESS Initialize. Handle[%x]\n", Log.Caller, Name,
                  (UINT32)(UINTN)Interface->NicHandle);
      } else {
        DEBUG_LOG(u"DEBUG: %s(): [%ls] SUCCESS Initialize\n", Log.Caller, Name);
      }
      Node->Configured = 1;
      return Walk::Configured;
    }
    // The failure line is formatted before the log entry and drawn after it, so an overflowing
    // line's own entry follows the one that names the failure.
    CHAR16 Line[DIALOG_LINE_LENGTH] = {};
    if (Status == EFI_TIMEOUT) {
      FormatDialogLine(Line, u"%ls [%ls]: Getting IP address from DHCP timedout [%d]", Kind, Name, (UINT32)Status);
      *ErrorCode = ERROR_CODE_NO_NETWORK;
      DEBUG_LOG(u"DEBUG: %s(): ERROR: [%ls] DHCP timout [%d]\n", Log.Caller, Name, (UINT32)Status);
    } else if (Status == EFI_NO_MEDIA) {
      FormatDialogLine(Line, u"%ls [%ls]: No network connection [%d]", Kind, Name, (UINT32)Status);
      *ErrorCode = ERROR_CODE_NETWORK_TIMEOUT;
      DEBUG_LOG(u"DEBUG: %s(): ERROR: [%ls] Media check no connection [%d]\n", Log.Caller, Name, (UINT32)Status);
    } else {
      FormatDialogLine(Line, u"%ls [%ls]: Something went wrong when getting IP from DHCP [%d]", Kind, Name,
                       (UINT32)Status);
      *ErrorCode = ERROR_CODE_UNKNOWN;
      DEBUG_LOG(u"DEBUG: %s(): ERROR: [%ls] DHCP error [%d]\n", Log.Caller, Name, (UINT32)Status);
    }
    DrawDialogSmallThreeRows(Line, 2);
  }
  return Walk::NoneCameUp;
}

// When no interface came up, the firmware may have connected only the boot NIC: the network
// controllers are connected (once a run) and, when that brought interfaces, discovery runs again
// and the interfaces are tried, those a walk before (Walked) tried excepted. *DiscoveryStatus,
// *Status and *ErrorCode change only when it did.
Walk TryUnconnectedInterfaces(const NETWORK_BRING_UP *Profile, BOOLEAN Walked, UINT32 *ErrorCode,
                              EFI_STATUS *Status, EFI_STATUS *DiscoveryStatus) {
  INTERFACE_HANDLES Before = CurrentInterfaces();
  auto Release = ScopeExit([&] {
    if (Before.Handles != nullptr) {
      FreePool(Before.Handles);
    }
  });
  if (!ConnectControllersOnce(ConnectTarget::Network)) {
    return Walk::NoneCameUp;
  }
  INTERFACE_HANDLES After = CurrentInterfaces();
  UINTN Added = 0;
  for (UINTN Index = 0; Index < After.Count; Index++) {
    Added += Holds(Before, After.Handles[Index]) ? 0 : 1;
  }
  if (After.Handles != nullptr) {
    FreePool(After.Handles);
  }
  if (Added == 0) {
    return Walk::NoneCameUp;
  }
  DEBUG_LOG(u"DEBUG: %s(): Network controllers connected: %d new interface(s)\n", Profile->Log.Caller,
            (UINT32)Added);
  EFI_STATUS Discovery = GetNetworkInterface();
  if (EFI_ERROR(Discovery)) {
    *DiscoveryStatus = Discovery;
    return Walk::NoneCameUp;
  }
  *DiscoveryStatus = EFI_SUCCESS;
  UINT32 NewErrorCode = ERROR_CODE_GENERIC;
  EFI_STATUS NewStatus = *Status;
  Walk Result = TryInterfaces(Profile, &NewErrorCode, &NewStatus, Walked ? &Before : nullptr);
  // New interfaces of which none qualified leave what the first walk found.
  if (Result == Walk::Configured || NewErrorCode != ERROR_CODE_GENERIC) {
    *ErrorCode = NewErrorCode;
    *Status = NewStatus;
  }
  return Result;
}

}  // namespace

EFI_STATUS BringUpNetwork(const NETWORK_BRING_UP *Profile, UINT32 *ErrorCode, BOOLEAN *Configured) {
  *Configured = FALSE;
  BOOLEAN Discover = TRUE;
  for (;;) {
    // Status of the last DHCP attempt, or of the discovery when no interface qualified.
    EFI_STATUS Status = EFI_SUCCESS;
    EFI_STATUS Discovery = EFI_SUCCESS;
    if (Discover) {
      DialogShowText(1, u"Initializing Network...");
      Discovery = GetNetworkInterface();
    }
    Walk Result = Walk::NoneCameUp;
    if (!EFI_ERROR(Discovery)) {
      Result = TryInterfaces(Profile, ErrorCode, &Status, nullptr);
    } else {
      *ErrorCode = ERROR_CODE_GENERIC;
    }
    if (Result == Walk::NoneCameUp) {
      Result = TryUnconnectedInterfaces(Profile, !EFI_ERROR(Discovery), ErrorCode, &Status, &Discovery);
    }
    if (EFI_ERROR(Discovery)) {
      DialogShowText(2, u"Network device not found. Please check your PC setting");
      *ErrorCode = ERROR_CODE_GENERIC;
      return Discovery;
    }
    if (Result == Walk::Configured) {
      *Configured = TRUE;
      return EFI_SUCCESS;
    }

    BOOLEAN NoneQualified = (*ErrorCode == ERROR_CODE_GENERIC);
    if (NoneQualified) {
      DialogShowText(2, Profile->Texts.NoneQualifiedRow2);
    }
    gBS->Stall(kFailureWaitUs);
    DialogShowText(1, Profile->Texts.FailedRow1);
    DialogShowText(2, Profile->Texts.FailedRow2);
    if (!AskRetry()) {
      // Nothing ran: with no interface to try the discovery's success must not reach
      // the caller as one, or no error would be shown.
      return NoneQualified ? EFI_NOT_FOUND : Status;
    }
    if (Profile->RetryAllowsWired) {
      gWirelessSelected = FALSE;
    }
    DrawDialogSmallFrame();
    if (NoneQualified) {
      Discover = TRUE;
    } else {
      PrivateIfConfigResetAll();
      Discover = FALSE;
    }
  }
}
