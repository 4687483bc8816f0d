// The product's connection of unconnected controllers done the blunt way, for bench/qemu_startup.py:
// every handle connected recursively, once a run for each target.
#include "app/ControllerConnect.h"

#include "Library/MemoryAllocationLib.h"
#include "Library/UefiBootServicesTableLib.h"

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
  for (UINTN Index = 0; Index < HandleCount; Index++) {
    gBS->ConnectController(Handles[Index], nullptr, nullptr, TRUE);
  }
  FreePool(Handles);
  return TRUE;
}
