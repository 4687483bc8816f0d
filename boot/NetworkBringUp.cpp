// The DHCP bring-up both boot sequences share: discovery, the first interface that gets an
// address, and the retry prompt when none does.
#include "boot/NetworkBringUp.h"

#include "Library/UefiBootServicesTableLib.h"
#include "app/DebugLog.h"
#include "app/Globals.h"
#include "boot/DialogLines.h"
#include "net/Dhcp.h"
#include "net/NetworkInterface.h"
#include "ui/Console.h"
#include "ui/Dialog.h"
#include "ui/ErrorCodes.h"

namespace {

constexpr UINTN kFailureWaitUs = 1500000;

enum class Walk { Configured, NoneCameUp };

const CHAR16 *NameOf(const IFCONFIG_INTERFACE2 *Interface) {
  return Interface->IfInfo != nullptr ? Interface->IfInfo->Name : u"";
}

// Tries every qualifying interface in list order until one obtains an address; *ErrorCode is left
// at ERROR_CODE_GENERIC when none qualified.
Walk TryInterfaces(const NETWORK_BRING_UP *Profile, CHAR16 *Line, UINT32 *ErrorCode, EFI_STATUS *LastStatus) {
  const BRING_UP_LOG &Log = Profile->Log;
  *ErrorCode = ERROR_CODE_GENERIC;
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
      DEBUG_LOG(u"DEBUG: %s(): %s [%ls], skipping\n", Log.Caller, Log.NotQualified, Name);
      continue;
    }
    DEBUG_LOG(u"DEBUG: %s(): Found %s [%ls]\n", Log.Caller, Log.Qualified, Name);
    EFI_STATUS Status = IfConfigSetDhcpPolicy(Interface);
    *LastStatus = Status;
    // The DHCP step may replace the interface information by a larger buffer (the routes it
    // gains make it grow): the name is read again from the one the interface holds after it.
    Name = NameOf(Interface);
    const CHAR16 *Kind = InterfaceKindLabel(Interface);
    if (!EFI_ERROR(Status)) {
      FormatDialogLine(Line, u"%ls [%ls] connection success\n", Kind, Name);
      DrawDialogSmallThreeRows(Line, 2);
      if (Log.SuccessShowsHandle) {
        DEBUG_LOG(u"DEBUG: %s(): [%ls] SUCCESS Initialize. Handle[%x]\n", Log.Caller, Name,
                  (UINT32)(UINTN)Interface->NicHandle);
      } else {
        DEBUG_LOG(u"DEBUG: %s(): [%ls] SUCCESS Initialize\n", Log.Caller, Name);
      }
      Node->Configured = 1;
      return Walk::Configured;
    }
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
        *ErrorCode = ERROR_CODE_GENERIC;
        return Status;
      }
    }
    if (TryInterfaces(Profile, Line, ErrorCode, &Status) == Walk::Configured) {
      *Configured = TRUE;
      return EFI_SUCCESS;
    }

    BOOLEAN NoneQualified = (*ErrorCode == ERROR_CODE_GENERIC);
    if (NoneQualified) {
      ShowDialogLine(Line, Profile->Texts.NoneQualifiedRow2, 2);
    }
    gBS->Stall(kFailureWaitUs);
    ShowDialogLine(Line, Profile->Texts.FailedRow1, 1);
    ShowDialogLine(Line, Profile->Texts.FailedRow2, 2);
    if (!AskRetry(Line)) {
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
