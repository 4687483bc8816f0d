// Whether the application was started from a wireless interface: the text of
// the loaded image's device path names a "Wi-Fi" node.
#include "app/StartupProbes.h"

#include "app/DebugLog.h"
#include "Library/BaseLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Protocol/DevicePathToText.h"
#include "Protocol/LoadedImage.h"

namespace {
const CHAR16 kWifiDevPath[] = u"Wi-Fi";
}

// Every failed lookup or conversion falls through to the single return with FALSE, so a caller
// cannot tell "not wireless" from "could not find out"; only the debug log shows the difference.
BOOLEAN IsWirelessSelected(VOID) {
  BOOLEAN Selected = FALSE;
  EFI_DEVICE_PATH_PROTOCOL *ImagePath = nullptr;
  // GET_PROTOCOL only borrows the interface: no matching CloseProtocol is needed, and ImagePath is
  // not freed here.
  EFI_STATUS Status = gBS->OpenProtocol(gImageHandle, &gEfiLoadedImageDevicePathProtocolGuid,
                                        reinterpret_cast<VOID **>(&ImagePath), gImageHandle, nullptr,
                                        EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *ToText = nullptr;
  // The status alone is not enough: for an image loaded without a device path, UEFI installs this
  // protocol with a null interface.
  if (EFI_ERROR(Status) || ImagePath == nullptr) {
    DEBUG_LOG(u"DEBUG: IsWirelessSelected(): ERROR: LoadedImageDevicePathProtocol Not Found. Status = %d\n", Status);
  } else if (EFI_ERROR(gBS->LocateProtocol(&gEfiDevicePathToTextProtocolGuid, nullptr,
                                           reinterpret_cast<VOID **>(&ToText))) ||
             ToText == nullptr) {
    DEBUG_LOG(u"DEBUG: IsWirelessSelected(): ERROR: DevicePathtoTextProtocol Not Found.\n");
  } else {
    // DisplayOnly and AllowShortcuts are both FALSE, so the search sees the full, parseable form
    // of each node. The text comes from pool and is ours to free; null means the conversion
    // failed.
    CHAR16 *Text = ToText->ConvertDevicePathToText(ImagePath, FALSE, FALSE);
    if (Text != nullptr) {
      // StrStr is case-sensitive and matches anywhere in the text, for example in "/Wi-Fi(name)/".
      if (StrStr(Text, kWifiDevPath) != nullptr) {
        DEBUG_LOG(u"DEBUG: IsWirelessSelected(): SUCCESS with %ls\n", Text);
        Selected = TRUE;
      } else {
        DEBUG_LOG(u"DEBUG: IsWirelessSelected(): WIFI_DEV_PATH not found in %ls\n", Text);
      }
      DEBUG_LOG(u"%ls\n", Text);
      FreePool(Text);
    }
  }
  DEBUG_LOG(u"DEBUG: IsWirelessSelected(): End [%d]\n", Selected ? 1 : 0);
  return Selected;
}
