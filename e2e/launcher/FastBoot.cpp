// What a fast-booting firmware leaves unconnected, taken away again after the launcher connected
// everything: the USB devices (a stick then has no file system), and every NIC but the boot NIC
// (no network stack above their packet interface then: no IPv4, no HTTP). It only disconnects.
#include "Launcher.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/SimpleNetwork.h"

namespace {

// TRUE when a messaging node of Path has one of SubTypes.
template <UINTN N>
BOOLEAN HasMessagingNode(const EFI_DEVICE_PATH_PROTOCOL *Path, const UINT8 (&SubTypes)[N]) {
  for (; !IsEndNode(Path) && DevicePathNodeLength(Path) >= sizeof(EFI_DEVICE_PATH_PROTOCOL); Path = NextNode(Path)) {
    for (UINT8 SubType : SubTypes) {
      if (Path->Type == MESSAGING_DEVICE_PATH && Path->SubType == SubType) {
        return TRUE;
      }
    }
  }
  return FALSE;
}

constexpr UINT8 kUsbNodes[] = {MSG_USB_DP, MSG_USB_CLASS_DP, MSG_USB_WWID_DP};
constexpr UINT8 kMacNode[] = {MSG_MAC_ADDR_DP};

// TRUE when Prefix's nodes begin Path.
BOOLEAN StartsWith(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_DEVICE_PATH_PROTOCOL *Prefix) {
  UINTN PrefixSize = DevicePathSize(Prefix);
  if (PrefixSize == 0 || DevicePathSize(Path) < PrefixSize) {
    return FALSE;
  }
  const UINT8 *A = reinterpret_cast<const UINT8 *>(Path);
  const UINT8 *B = reinterpret_cast<const UINT8 *>(Prefix);
  for (UINTN I = 0; I < PrefixSize; I++) {
    if (A[I] != B[I]) {
      return FALSE;
    }
  }
  return TRUE;
}

UINTN DisconnectUsbDevices(void) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles))) {
    return 0;
  }
  UINTN Disconnected = 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    // A handle an earlier disconnection destroyed has no device path any more.
    const EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathOf(Handles[Index]);
    if (Path != nullptr && HasMessagingNode(Path, kUsbNodes) &&
        !EFI_ERROR(gBS->DisconnectController(Handles[Index], nullptr, nullptr))) {
      Disconnected++;
    }
  }
  LauncherFree(Handles);
  return Disconnected;
}

// The NIC the product came over: the one whose path begins the product's device path (HTTP
// boot). A product from a volume came over none: the first NIC stands for the boot NIC.
BOOLEAN IsBootNic(const EFI_DEVICE_PATH_PROTOCOL *Nic, const EFI_DEVICE_PATH_PROTOCOL *Product, BOOLEAN First) {
  if (Product != nullptr && HasMessagingNode(Product, kMacNode)) {
    return StartsWith(Product, Nic);
  }
  return First;
}

// The handle's path ends in its MAC node: the NIC itself, not a service child above it.
BOOLEAN IsNicItself(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const EFI_DEVICE_PATH_PROTOCOL *Last = nullptr;
  for (; !IsEndNode(Path) && DevicePathNodeLength(Path) >= sizeof(EFI_DEVICE_PATH_PROTOCOL); Path = NextNode(Path)) {
    Last = Path;
  }
  return Last != nullptr && Last->Type == MESSAGING_DEVICE_PATH && Last->SubType == MSG_MAC_ADDR_DP;
}

UINTN DisconnectOtherNics(EFI_HANDLE Product) {
  const EFI_DEVICE_PATH_PROTOCOL *ProductPath = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  if (!EFI_ERROR(gBS->HandleProtocol(Product, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded))) &&
      Loaded->DeviceHandle != nullptr) {
    ProductPath = DevicePathOf(Loaded->DeviceHandle);
  }
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleNetworkProtocolGuid, nullptr, &Count, &Handles))) {
    return 0;
  }
  // The NICs in the firmware's order, each once (service children above a NIC carry the protocol too).
  EFI_HANDLE *Nics = static_cast<EFI_HANDLE *>(LauncherAllocate(Count * sizeof(EFI_HANDLE)));
  UINTN NicCount = 0;
  for (UINTN Index = 0; Nics != nullptr && Index < Count; Index++) {
    const EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathOf(Handles[Index]);
    if (Path != nullptr && IsNicItself(Path)) {
      Nics[NicCount++] = Handles[Index];
    }
  }
  LauncherFree(Handles);
  UINTN Disconnected = 0;
  for (UINTN Index = 0; Index < NicCount; Index++) {
    const EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathOf(Nics[Index]);
    if (IsBootNic(Path, ProductPath, Index == 0 ? TRUE : FALSE)) {
      SayDevicePath(u"LAUNCHER: fast boot: boot NIC ", Path);
      continue;
    }
    // The NIC's own handle: what runs above its packet interface (the network stack) goes.
    // (Its PCI function cannot be disconnected on this firmware: EFI_NOT_FOUND.)
    EFI_STATUS Status = gBS->DisconnectController(Nics[Index], nullptr, nullptr);
    SayDevicePath(EFI_ERROR(Status) ? u"LAUNCHER: fast boot: ERROR: still connected: "
                                    : u"LAUNCHER: fast boot: disconnected ",
                  Path);
    if (!EFI_ERROR(Status)) {
      Disconnected++;
    }
  }
  LauncherFree(Nics);
  return Disconnected;
}

}  // namespace

void LeaveUnconnected(const LAUNCHER_OPTIONS *Options, EFI_HANDLE Product) {
  if (Options->UnconnectedUsb) {
    Say(u"LAUNCHER: fast boot: USB devices disconnected (%d)\n", static_cast<UINT64>(DisconnectUsbDevices()));
  }
  if (Options->UnconnectedNics) {
    Say(u"LAUNCHER: fast boot: NICs but the boot NIC disconnected (%d)\n",
        static_cast<UINT64>(DisconnectOtherNics(Product)));
  }
}
