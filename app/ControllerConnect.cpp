// Connecting controllers a fast-booting firmware left unconnected. Such a firmware connects only
// the boot device and the consoles: a USB stick then carries no file system and the other NICs no
// network stack until a driver is connected to them. Connecting every handle would do, but costs
// far more on a machine without a stick; only the controllers that can lead to the target
// (ControllerChoice.cpp says which) are connected, recursively, so that the drivers below them
// come up too.
#include "app/ControllerConnect.h"

#include "Library/MemoryAllocationLib.h"
#include "Library/UefiBootServicesTableLib.h"
#include "app/ControllerChoice.h"

namespace {

BOOLEAN gConnected[2] = {FALSE, FALSE};

}  // namespace

BOOLEAN ConnectControllersOnce(ConnectTarget Target) {
  BOOLEAN &Done = gConnected[Target == ConnectTarget::UsbStorage ? 0 : 1];
  if (Done) {
    return FALSE;
  }
  Done = TRUE;

  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &HandleCount, &Handles)) || Handles == nullptr) {
    return TRUE;
  }
  // The handles of now: what a connection adds below one of them is connected by its recursion.
  for (UINTN Index = 0; Index < HandleCount; Index++) {
    if (LeadsToTarget(Handles[Index], Target)) {
      gBS->ConnectController(Handles[Index], nullptr, nullptr, TRUE);
    }
  }
  FreePool(Handles);
  return TRUE;
}
