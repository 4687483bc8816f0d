// Stands in for the platform's last-boot-source protocol with the scenario's two result bytes.
#include "Launcher.h"
#include "Protocol/LastBootSource.h"

namespace {

// Filled from the options at install time, because the protocol function gets no context pointer
// and must find its answer in static storage.
UINT8 mResult[2];
BOOLEAN mFails;

EFI_STATUS EFIAPI GetLastBootSource(UINT8 *Result) {
  // Tested before the pointer, so a failing scenario answers EFI_DEVICE_ERROR even for a null
  // Result.
  if (mFails) {
    return EFI_DEVICE_ERROR;
  }
  if (Result == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Result[0] = mResult[0];
  Result[1] = mResult[1];
  return EFI_SUCCESS;
}

LAST_BOOT_SOURCE_PROTOCOL mProtocol = {GetLastBootSource};

}  // namespace

EFI_STATUS InstallLastBootSource(const LAUNCHER_OPTIONS *Options) {
  if (!Options->LbsInstalled) {
    Say(u"LAUNCHER: LastBootSource: not installed\n");
    return EFI_SUCCESS;
  }
  // Stored before the install, since the protocol can be called as soon as it is published.
  mResult[0] = Options->Lbs[0];
  mResult[1] = Options->Lbs[1];
  mFails = Options->LbsFails;
  // A null handle makes the firmware create a new one for this protocol.
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status =
      gBS->InstallProtocolInterface(&Handle, &gLastBootSourceProtocolGuid, EFI_NATIVE_INTERFACE, &mProtocol);
  if (EFI_ERROR(Status)) {
    Say(u"LAUNCHER: ERROR: LastBootSource install [%x]\n", Status);
    return Status;
  }
  if (mFails) {
    Say(u"LAUNCHER: LastBootSource: installed, fails\n");
  } else {
    Say(u"LAUNCHER: LastBootSource: installed [%x %x]\n", static_cast<UINT64>(mResult[0]),
        static_cast<UINT64>(mResult[1]));
  }
  return EFI_SUCCESS;
}
