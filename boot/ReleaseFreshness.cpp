// Release freshness: the expiry against GetTime and the build date, the serial against our variable.
#include "boot/ReleaseFreshness.h"

#include "Library/UefiRuntimeServicesTableLib.h"
#include "ProductConfig.h"
#include "app/DebugLog.h"

// {4f1c9a52-7d3e-4b8a-a6e1-2c95d0b73f48}
EFI_GUID gOrvaneReleaseStateGuid = {0x4f1c9a52, 0x7d3e, 0x4b8a, {0xa6, 0xe1, 0x2c, 0x95, 0xd0, 0xb7, 0x3f, 0x48}};

namespace {

// A date as one number that orders like the date: YYYYMMDD.
constexpr UINT32 DateKey(UINT32 Year, UINT32 Month, UINT32 Day) { return Year * 10000 + Month * 100 + Day; }

// The build's date (cmake/Settings.cmake: from SOURCE_DATE_EPOCH or the last commit, never the
// build machine's clock, so that two builds of one source are the same image).
constexpr UINT32 kBuildDate = DateKey(PRODUCT_BUILD_YEAR, PRODUCT_BUILD_MONTH, PRODUCT_BUILD_DAY);

BOOLEAN PlausibleTime(const EFI_TIME &Now) {
  return Now.Year >= 1900 && Now.Year <= 9999 && Now.Month >= 1 && Now.Month <= 12 && Now.Day >= 1 && Now.Day <= 31;
}

}  // namespace

EFI_STATUS CheckReleaseExpiry(UINT64 Serial, UINT16 Year, UINT8 Month, UINT8 Day) {
  EFI_TIME Now = {};
  EFI_STATUS Status = gRT->GetTime(&Now, nullptr);
  if (EFI_ERROR(Status) || !PlausibleTime(Now)) {
    DEBUG_LOG(u"DEBUG: CheckReleaseManifest(): ERROR: The clock cannot be read [%d]: release %lu not accepted\n",
              (UINT32)Status, Serial);
    return EFI_SECURITY_VIOLATION;
  }
  UINT32 Today = DateKey(Now.Year, Now.Month, Now.Day);
  if (Today < kBuildDate) {
    DEBUG_LOG(u"DEBUG: CheckReleaseManifest(): ERROR: The clock reads %04d-%02d-%02d, before this build's date "
              u"%04d-%02d-%02d: release %lu not accepted\n",
              (UINT32)Now.Year, (UINT32)Now.Month, (UINT32)Now.Day, (UINT32)PRODUCT_BUILD_YEAR,
              (UINT32)PRODUCT_BUILD_MONTH, (UINT32)PRODUCT_BUILD_DAY, Serial);
    return EFI_SECURITY_VIOLATION;
  }
  if (Today >= DateKey(Year, Month, Day)) {
    DEBUG_LOG(u"DEBUG: CheckReleaseManifest(): ERROR: Release %lu expired on %04d-%02d-%02d, the clock reads "
              u"%04d-%02d-%02d\n",
              Serial, (UINT32)Year, (UINT32)Month, (UINT32)Day, (UINT32)Now.Year, (UINT32)Now.Month, (UINT32)Now.Day);
    return EFI_SECURITY_VIOLATION;
  }
  return EFI_SUCCESS;
}

EFI_STATUS CheckReleaseSerial(UINT64 Serial, UINT64 *Highest) {
  UINT64 Stored = 0;
  UINTN Size = sizeof(Stored);
  UINT32 Attributes = 0;
  EFI_STATUS Status = gRT->GetVariable(const_cast<CHAR16 *>(RELEASE_SERIAL_VARIABLE_NAME), &gOrvaneReleaseStateGuid,
                                       &Attributes, &Size, &Stored);
  if (Status == EFI_NOT_FOUND) {
    Stored = 0;  // nothing accepted on this machine yet
  } else if (EFI_ERROR(Status) || Size != sizeof(Stored) || Attributes != RELEASE_SERIAL_VARIABLE_ATTRIBUTES) {
    DEBUG_LOG(u"DEBUG: CheckReleaseManifest(): ERROR: The accepted release serial cannot be read [%d]: release %lu "
              u"not accepted\n",
              (UINT32)(EFI_ERROR(Status) ? Status : EFI_COMPROMISED_DATA), Serial);
    return EFI_SECURITY_VIOLATION;
  }
  *Highest = Stored;
  if (Serial < Stored) {
    DEBUG_LOG(u"DEBUG: CheckReleaseManifest(): ERROR: Release %lu is older than release %lu accepted before\n", Serial,
              Stored);
    return EFI_SECURITY_VIOLATION;
  }
  return EFI_SUCCESS;
}

VOID StoreReleaseSerial(UINT64 Serial) {
  EFI_STATUS Status = gRT->SetVariable(const_cast<CHAR16 *>(RELEASE_SERIAL_VARIABLE_NAME), &gOrvaneReleaseStateGuid,
                                       RELEASE_SERIAL_VARIABLE_ATTRIBUTES, sizeof(Serial), &Serial);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: CheckReleaseManifest(): ERROR: Release serial %lu not kept [%d]\n", Serial, (UINT32)Status);
  }
}
