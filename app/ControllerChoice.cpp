// Which controllers can lead to what a fast-booting firmware left unconnected: a USB host
// controller or a handle on a USB path for a log stick, a network or wireless controller or a NIC
// for the network. ControllerConnect.cpp connects these alone instead of every handle.
#include "app/ControllerChoice.h"

#include "Library/DevicePathLib.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Protocol/DevicePath.h"
#include "Protocol/PciIo.h"
#include "Protocol/SimpleNetwork.h"

namespace {

// A USB node of any of its three forms (port, class, WWID).
BOOLEAN HoldsUsbNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  while (Node != nullptr && !(Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE)) {
    if (Node->Type == MESSAGING_DEVICE_PATH &&
        (Node->SubType == MSG_USB_DP || Node->SubType == MSG_USB_CLASS_DP || Node->SubType == MSG_USB_WWID_DP)) {
      return TRUE;
    }
    UINTN Length = DevicePathNodeLength(Node);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return FALSE;  // a malformed node would never advance the walk
    }
    Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const UINT8 *>(Node) + Length);
  }
  return FALSE;
}

// The PCI class code of Handle's function as {programming interface, sub-class, base class};
// FALSE when the handle is no PCI function or its configuration space cannot be read.
BOOLEAN ReadPciClass(EFI_HANDLE Handle, UINT8 ClassCode[3]) {
  EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiPciIoProtocolGuid, reinterpret_cast<VOID **>(&PciIo))) ||
      PciIo == nullptr) {
    return FALSE;
  }
  return EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, PCI_CLASS_CODE_OFFSET, 3, ClassCode)) ? FALSE : TRUE;
}

BOOLEAN LeadsToUsbStorage(EFI_HANDLE Handle) {
  UINT8 ClassCode[3] = {0, 0, 0};
  if (ReadPciClass(Handle, ClassCode)) {
    return (ClassCode[2] == PCI_CLASS_SERIAL_BUS && ClassCode[1] == PCI_SUBCLASS_USB) ? TRUE : FALSE;
  }
  const EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathFromHandle(Handle);
  return (Path != nullptr && HoldsUsbNode(Path)) ? TRUE : FALSE;
}

BOOLEAN LeadsToNetwork(EFI_HANDLE Handle) {
  UINT8 ClassCode[3] = {0, 0, 0};
  if (ReadPciClass(Handle, ClassCode)) {
    return (ClassCode[2] == PCI_CLASS_NETWORK || ClassCode[2] == PCI_CLASS_WIRELESS) ? TRUE : FALSE;
  }
  VOID *Snp = nullptr;
  return EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiSimpleNetworkProtocolGuid, &Snp)) ? FALSE : TRUE;
}

}  // namespace

BOOLEAN LeadsToTarget(EFI_HANDLE Handle, ConnectTarget Target) {
  return Target == ConnectTarget::UsbStorage ? LeadsToUsbStorage(Handle) : LeadsToNetwork(Handle);
}
