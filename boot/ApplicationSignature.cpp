// Signature requirement of downloaded EFI applications and the names of their ".RSIG" files.
#include "boot/ApplicationSignature.h"

#include "Guid/GlobalVariable.h"
#include "Library/BaseLib.h"
#include "Library/UefiRuntimeServicesTableLib.h"
#include "ProductConfig.h"

namespace {

// One slot per application the menu can start; the names outlive every record that borrows them.
constexpr UINTN kNameSlots = 8;
constexpr UINTN kNameLength = 100;  // the downloader's URL limit is shorter still
struct SIGNATURE_NAME {
  CHAR16 Application[kNameLength];
  CHAR16 Signature[kNameLength];
};
SIGNATURE_NAME mNames[kNameSlots];

}  // namespace

BOOLEAN gRequireSignedApplications = REQUIRE_SIGNED_EFI_APPLICATIONS != 0;

BOOLEAN ApplicationSignatureRequired(VOID) { return gRequireSignedApplications; }

BOOLEAN SecureBootEnforced(VOID) {
  UINT8 Value = 0;
  UINTN Size = sizeof(Value);
  UINT32 Attributes = 0;
  EFI_STATUS Status = gRT->GetVariable(const_cast<CHAR16 *>(u"SecureBoot"), &gEfiGlobalVariableGuid, &Attributes,
                                       &Size, &Value);
  return !EFI_ERROR(Status) && Size == sizeof(Value) && Value == 1;
}

const CHAR16 *ApplicationSignatureName(const CHAR16 *FileName) {
  if (FileName == nullptr) {
    return nullptr;
  }
  for (SIGNATURE_NAME &Slot : mNames) {
    if (Slot.Application[0] != 0 && StrCmp(Slot.Application, FileName) == 0) {
      return Slot.Signature;
    }
  }
  for (SIGNATURE_NAME &Slot : mNames) {
    if (Slot.Application[0] != 0) {
      continue;
    }
    if (EFI_ERROR(StrCpyS(Slot.Application, kNameLength, FileName)) ||
        EFI_ERROR(StrCpyS(Slot.Signature, kNameLength, FileName)) ||
        EFI_ERROR(StrCatS(Slot.Signature, kNameLength, u".RSIG"))) {
      Slot.Application[0] = 0;
      Slot.Signature[0] = 0;
      return nullptr;
    }
    return Slot.Signature;
  }
  return nullptr;
}
