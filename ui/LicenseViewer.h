// The license pages of the two license entries.
#pragma once

#include "Uefi.h"

extern const CHAR16 *const LicenseAgreementPages[];
extern const UINTN LicenseAgreementPageCount;
extern const CHAR16 *const OtherLicensePages[];
extern const UINTN OtherLicensePageCount;

VOID ShowLicensePages(const CHAR16 *const *Pages, UINTN PageCount);
