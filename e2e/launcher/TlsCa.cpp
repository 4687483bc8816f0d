// The platform's TLS CA: the machines' firmware team provisions it; QEMU's firmware has none.
#include "Launcher.h"
#include "TlsCaVariable.h"

EFI_STATUS ProvisionTlsCa(const LAUNCHER_OPTIONS *Options) {
  if (Options->TlsCa == nullptr) {
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = testprogram::ProvisionTlsCa(Options->TlsCa, Options->TlsCaBytes);
  if (EFI_ERROR(Status)) {
    Say(u"LAUNCHER: ERROR: TLS CA not provisioned [%x]\n", Status);
    return Status;
  }
  Say(u"LAUNCHER: TLS CA provisioned (%d bytes of DER)\n", static_cast<UINT64>(Options->TlsCaBytes));
  return EFI_SUCCESS;
}
