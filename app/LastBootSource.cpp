// The service entry is offered only when the platform's last-boot-source
// protocol reports both of its result bytes set.
#include "app/StartupProbes.h"

#include "app/DebugLog.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Protocol/LastBootSource.h"

BOOLEAN QueryServiceEntryEnabled(VOID) {
  LAST_BOOT_SOURCE_PROTOCOL *LastBootSource = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gLastBootSourceProtocolGuid, nullptr,
                                          reinterpret_cast<VOID **>(&LastBootSource));
  if (EFI_ERROR(Status) || LastBootSource == nullptr || LastBootSource->GetLastBootSource == nullptr) {
    DEBUG_LOG(u"ERROR: LastBootSourceProtocol Not Found Status = %d \n", Status);
    return FALSE;
  }
  UINT8 Result[2] = {0, 0};
  Status = LastBootSource->GetLastBootSource(Result);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"ERROR: GetLastBootSource returned Status = %d \n", Status);
    return FALSE;
  }
  return (Result[0] != 0 && Result[1] != 0) ? TRUE : FALSE;
}
