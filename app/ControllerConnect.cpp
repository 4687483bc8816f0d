// Connecting controllers a fast-booting firmware left unconnected. Such a firmware connects only
// the boot device and the consoles: a USB stick then carries no file system and the other NICs no
// network stack until a driver is connected to them. Connecting every handle would do, but costs
// far more on a machine without a stick; only the controllers that can lead to the target are
// connected, recursively, so that the drivers below them come up too.
#include "app/ControllerConnect.h"

#include "Library/DevicePathLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Protocol/DevicePath.h"
#include "Protocol/PciIo.h"
#include "Protocol/SimpleNetwork.h"

namespace {

BOOLEAN gConnected[2] = {FALSE, FALSE};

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

BOOLEAN ConnectControllersOnce(ConnectTarget Target) {
  BOOLEAN &Done = gConnected[Target == ConnectTarget::UsbStorage ? 0 : 1];
  if (Done) {
    return FALSE;
  }
  Done = TRUE;
  BOOLEAN (*Leads)(EFI_HANDLE) = Target == ConnectTarget::UsbStorage ? LeadsToUsbStorage : LeadsToNetwork;

  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &HandleCount, &Handles)) || Handles == nullptr) {
    return TRUE;
  }
  // The handles of now: what a connection adds below one of them is connected by its recursion.
  for (UINTN Index = 0; Index < HandleCount; Index++) {
    if (Leads(Handles[Index])) {
      gBS->ConnectController(Handles[Index], nullptr, nullptr, TRUE);
    }
  }
  FreePool(Handles);
  return TRUE;
}
