// Platform identification: the BIOS Version of SMBIOS type 0 names the series
// (characters 4-5) and the family (characters 1-3) of the machine.
#include "app/PlatformId.h"

#include "app/DebugLog.h"
#include "app/Smbios.h"
#include "Library/BaseLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/ScopeGuard.h"

// Turns the firmware's BIOS Version string into the mode flags that steer the run. The check fills
// a context through Smbios_Initialize and ScanSmbios, copies strings out of the type 0 structure,
// tests the series marker and then compares the upper-cased family. The flags start FALSE, and
// this code sets them without ever clearing them. UefiMain and Dispatch read them only after the
// check has succeeded.
BOOLEAN OvxZQMachineMode = FALSE;
BOOLEAN OvxVDIMachineMode = FALSE;
BOOLEAN OvxFwUpdateMode = FALSE;
BOOLEAN OvxDeployWiFiMachineMode = FALSE;

namespace {
constexpr UINTN kVendorStringOffset = 4;
constexpr UINTN kBiosVersionStringOffset = 5;
constexpr UINTN kFamilyLength = 3;
}  // namespace

EFI_STATUS Smbios_CheckVendorAndBiosStrings(VOID) {
  SMBIOS_CONTEXT Context = {};
  if (!Smbios_Initialize(&Context)) {
    DEBUG_LOG(u"DEBUG: Smbios_CheckVendorAndBiosStrings(): ERROR: Smbios_Initialize failed...\n");
    return EFI_ABORTED;
  }
  ScanSmbios(&Context);
  // ScanSmbios returns EFI_SUCCESS even when a lookup fails, so this pointer is what tells whether
  // type 0 was found.
  if (Context.Table0 == nullptr) {
    DEBUG_LOG(u"DEBUG: Smbios_CheckVendorAndBiosStrings(): ERROR: Table0 == NULL, aborting...\n");
    return EFI_ABORTED;
  }

  CHAR16 *Vendor = nullptr;
  CHAR16 *BiosVersion = nullptr;
  CHAR16 *Family = nullptr;
  // The pointers are captured by reference, so every return from here on frees whatever has been
  // allocated by then and skips those still NULL.
  auto Release = ScopeExit([&] {
    if (Family != nullptr) {
      FreePool(Family);
    }
    if (BiosVersion != nullptr) {
      FreePool(BiosVersion);
    }
    if (Vendor != nullptr) {
      FreePool(Vendor);
    }
  });

  // The formatted area of type 0 is at least the header, but both string
  // numbers lie past it: a structure too short to hold them names no string.
  const UINT8 *Table0 = Context.Table0;
  // Table0[1] is the length of the formatted area. A length of 5 covers offset 4 but not offset 5:
  // the version number becomes 0 and GetString answers EFI_LOAD_ERROR.
  UINT8 VendorNumber = Table0[1] > kVendorStringOffset ? Table0[kVendorStringOffset] : 0;
  UINT8 VersionNumber = Table0[1] > kBiosVersionStringOffset ? Table0[kBiosVersionStringOffset] : 0;

  EFI_STATUS Status = GetString(&Context, Table0, VendorNumber, &Vendor);
  // The vendor string has to exist for the check to go on, although its text is not compared.
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: Smbios_CheckVendorAndBiosStrings(): ERROR: GetString for vsndor failed %d\n", Status);
    return Status;
  }
  Status = GetString(&Context, Table0, VersionNumber, &BiosVersion);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: Smbios_CheckVendorAndBiosStrings(): ERROR: GetString for BIOSVersion failed %d\n", Status);
    return Status;
  }
  DEBUG_LOG(u"DEBUG: Smbios_CheckVendorAndBiosStrings(): SMBIOS BiosVersion string [%ls]\n", BiosVersion);

  // The series marker is compared as read, without case change.
  UINTN Length = StrLen(BiosVersion);
  // The length is tested first, so a short string is not indexed past its end. "Z7MQJ05" passes as
  // QJ, while "z7mqj05" matches neither marker and ends in EFI_UNSUPPORTED.
  BOOLEAN IsQj = Length >= 5 && BiosVersion[3] == u'Q' && BiosVersion[4] == u'J';
  BOOLEAN IsZq = Length >= 5 && BiosVersion[3] == u'Z' && BiosVersion[4] == u'Q';
  if (!IsQj && !IsZq) {
    DEBUG_LOG(u"DEBUG: Smbios_CheckVendorAndBiosStrings(): ERROR: 2 digit Korbenta or server detected \n");
    return EFI_UNSUPPORTED;
  }
  if (IsQj) {
    DEBUG_LOG(u"DEBUG: Smbios_CheckVendorAndBiosStrings(): SMBIOS BiosVersion string Korbenta detected "
              u"OvxKRMachineMode[%d]\n",
              1);
  } else {
    OvxZQMachineMode = TRUE;
    DEBUG_LOG(u"DEBUG: Smbios_CheckVendorAndBiosStrings(): SMBIOS BiosVersion string ZQ detected "
              u"OvxZQMachineMode[%d]\n",
              1);
  }

  Family = static_cast<CHAR16 *>(AllocateZeroPool((kFamilyLength + 1) * sizeof(CHAR16)));
  if (Family == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The series test has already proved at least five characters, so three can be copied; the
  // zeroed fourth slot terminates them.
  for (UINTN Index = 0; Index < kFamilyLength; Index++) {
    Family[Index] = BiosVersion[Index];
  }
  DEBUG_LOG(u"DEBUG: Smbios_CheckVendorAndBiosStrings(): SMBIOS BiosVersion string Korbenta first 3 [%ls]\n", Family);
  // The family, unlike the series marker, is compared without regard to case: "z7mQJ05" gives
  // "Z7M".
  Status = ConvertStrToUpperCaseAscii16(Family);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: Smbios_CheckVendorAndBiosStrings(): ERROR: ConvertStrToUpperCaseAscii16() failed #2 %d\n",
              Status);
    return Status;
  }

  if (StrCmp(Family, u"000") == 0) {
    OvxVDIMachineMode = TRUE;
  }
  DEBUG_LOG(u"DEBUG: Smbios_CheckVendorAndBiosStrings(): VDI BIOS compare results OvxVDIMachineMode[%d]\n",
            OvxVDIMachineMode ? 1 : 0);
  if (StrCmp(Family, u"Z7M") == 0) {
    OvxFwUpdateMode = TRUE;
  }
  DEBUG_LOG(u"DEBUG: Smbios_CheckVendorAndBiosStrings(): FwUpdate BIOS compare results OvxFwUpdateMode[%d]\n",
            OvxFwUpdateMode ? 1 : 0);
  // Family "Z7M" sets this flag together with OvxFwUpdateMode; Dispatch reads this one to choose
  // the recovery image.
  if (StrCmp(Family, u"Z7M") == 0) {
    OvxDeployWiFiMachineMode = TRUE;
  }
  DEBUG_LOG(u"DEBUG: Smbios_CheckVendorAndBiosStrings(): WiFiDeploy BIOS compare results "
            u"OvxDeployWiFiMachineMode[%d]\n",
            OvxDeployWiFiMachineMode ? 1 : 0);
  return EFI_SUCCESS;
}
