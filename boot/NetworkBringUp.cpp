// The DHCP bring-up both boot sequences share: discovery, the first interface that gets an
// address, and the retry prompt when none does.
#include "boot/NetworkBringUp.h"

#include "Library/UefiBootServicesTableLib.h"
#include "app/DebugLog.h"
#include "app/Globals.h"
#include "boot/DialogLines.h"
#include "net/Dhcp.h"
#include "ui/Console.h"
#include "ui/Dialog.h"

namespace {

constexpr UINTN kFailureWaitUs = 1500000;

enum class Walk { Configured, NoneCameUp };

const CHAR16 *Label(const IFCONFIG_INTERFACE2 *Interface) {
  return Interface->IsWireless == 1 ? u"Wireless" : u"Ethernet";
}

const CHAR16 *NameOf(const IFCONFIG_INTERFACE2 *Interface) {
  return Interface->IfInfo != nullptr ? Interface->IfInfo->Name : u"";
}

// N2: tries every qualifying interface in list order until one obtains an address.
Walk TryInterfaces(const NETWORK_BRING_UP *Profile, CHAR16 *Line, UINT32 *ErrorCode, EFI_STATUS *LastStatus) {
  *ErrorCode = 0;
  if (PrivateIfConfig == nullptr) {
    return Walk::NoneCameUp;
  }
  LIST_ENTRY *Head = &PrivateIfConfig->Link;
  for (LIST_ENTRY *Link = Head->ForwardLink; Link != Head; Link = Link->ForwardLink) {
    IFCONFIG_PRIVATE_DATA2 *Node = reinterpret_cast<IFCONFIG_PRIVATE_DATA2 *>(Link);
    IFCONFIG_INTERFACE2 *Interface = Node->Interface;
    if (Interface == nullptr) {
      continue;
    }
    const CHAR16 *Name = NameOf(Interface);
    if (!Profile->Qualifies(Interface)) {
      DEBUG_LOG(Profile->SkippedLog, Name);
      continue;
    }
    DEBUG_LOG(Profile->FoundLog, Name);
    EFI_STATUS Status = IfConfigSetDhcpPolicy(Interface);
    *LastStatus = Status;
    // The DHCP step reads the interface information anew into a buffer of its own (the
    // routes it gains make it larger): the name lives there now.
    Name = NameOf(Interface);
    if (!EFI_ERROR(Status)) {
      FormatDialogLine(Line, u"%ls [%ls] connection success\n", Label(Interface), Name);
      DrawDialogSmallThreeRows(Line, 2);
      if (Profile->SuccessLogHandle) {
        DEBUG_LOG(Profile->SuccessLog, Name, (UINT32)(UINTN)Interface->NicHandle);
      } else {
        DEBUG_LOG(Profile->SuccessLog, Name);
      }
      Node->Configured = 1;
      return Walk::Configured;
    }
    if (Status == EFI_TIMEOUT) {
      FormatDialogLine(Line, u"%ls [%ls]: Getting IP address from DHCP timedout [%d]", Label(Interface), Name,
                       (UINT32)Status);
      *ErrorCode = 2;
      DEBUG_LOG(Profile->TimeoutLog, Name, (UINT32)Status);
    } else if (Status == EFI_NO_MEDIA) {
      FormatDialogLine(Line, u"%ls [%ls]: No network connection [%d]", Label(Interface), Name, (UINT32)Status);
      *ErrorCode = 4;
      DEBUG_LOG(Profile->NoMediaLog, Name, (UINT32)Status);
    } else {
      FormatDialogLine(Line, u"%ls [%ls]: Something went wrong when getting IP from DHCP [%d]", Label(Interface),
                       Name, (UINT32)Status);
      *ErrorCode = 10;
      DEBUG_LOG(Profile->ErrorLog, Name, (UINT32)Status);
    }
    DrawDialogSmallThreeRows(Line, 2);
  }
  return Walk::NoneCameUp;
}

}  // namespace

EFI_STATUS BringUpNetwork(const NETWORK_BRING_UP *Profile, CHAR16 *Line, UINT32 *ErrorCode, BOOLEAN *Configured) {
  *Configured = FALSE;
  BOOLEAN Discover = TRUE;
  for (;;) {
    // Status of the last DHCP attempt, or of the discovery when no interface qualified.
    EFI_STATUS Status = EFI_SUCCESS;
    if (Discover) {
      ShowDialogLine(Line, u"Initializing Network...", 1);
      Status = GetNetworkInterface();
      if (EFI_ERROR(Status)) {
        ShowDialogLine(Line, u"Network device not found. Please check your PC setting", 2);
        *ErrorCode = 0;
        return Status;
      }
    }
    if (TryInterfaces(Profile, Line, ErrorCode, &Status) == Walk::Configured) {
      *Configured = TRUE;
      return EFI_SUCCESS;
    }

    BOOLEAN NoneQualified = (*ErrorCode == 0);
    if (NoneQualified) {
      ShowDialogLine(Line, Profile->NoneTriedRow2, 2);
    }
    gBS->Stall(kFailureWaitUs);
    ShowDialogLine(Line, Profile->FailedRow1, 1);
    ShowDialogLine(Line, Profile->FailedRow2, 2);
    ShowDialogLine(Line, u"Press [R] to retry, [Esc] to go back menu.", 3);
    if (!PressRetryOrEscapeKey()) {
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
