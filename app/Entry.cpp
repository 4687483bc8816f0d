// Image entry point: records the firmware tables and the protocols the rooms
// share, then runs the application.
#include "Uefi.h"
#include "app/UefiMain.h"
#include "Guid/DxeServices.h"
#include "Library/HiiLib.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiLib.h"
#include "Library/UefiRuntimeServicesTableLib.h"
#include "Protocol/HiiServiceGuids.h"

EFI_HANDLE gImageHandle = nullptr;
EFI_SYSTEM_TABLE *gST = nullptr;
EFI_BOOT_SERVICES *gBS = nullptr;
EFI_RUNTIME_SERVICES *gRT = nullptr;

namespace {
// Looked up as the firmware's library constructors do; nothing reads them.
VOID *gDxeServicesTable = nullptr;
VOID *gHobList = nullptr;
VOID *gHiiConfigRouting = nullptr;
VOID *gHiiFont = nullptr;
VOID *gHiiImage = nullptr;
}  // namespace

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;

  // A missing HII protocol leaves its pointer NULL; the menu then shows no strings.
  gBS->LocateProtocol(&gEfiHiiStringProtocolGuid, nullptr, reinterpret_cast<VOID **>(&gHiiString));
  gBS->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&gHiiDatabase));
  gBS->LocateProtocol(&gEfiHiiConfigRoutingProtocolGuid, nullptr, &gHiiConfigRouting);
  gBS->LocateProtocol(&gEfiHiiFontProtocolGuid, nullptr, &gHiiFont);
  gBS->LocateProtocol(&gEfiHiiImageProtocolGuid, nullptr, &gHiiImage);

  EfiGetSystemConfigurationTable(&gEfiDxeServicesTableGuid, &gDxeServicesTable);
  EfiGetSystemConfigurationTable(&gEfiHobListGuid, &gHobList);

  return UefiMain(ImageHandle, SystemTable);
}
