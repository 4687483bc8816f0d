// Connects every controller: this firmware connects only the consoles and the boot device by
// itself, so the USB stick and the NIC's network stack would otherwise be missing.
#include "Launcher.h"

UINTN ConnectAllControllers(void) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles))) {
    return 0;
  }
  for (UINTN I = 0; I < Count; I++) {
    gBS->ConnectController(Handles[I], nullptr, nullptr, TRUE);
  }
  gBS->FreePool(Handles);
  return Count;
}
