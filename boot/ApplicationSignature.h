// Whether a downloaded EFI application may be started: its detached signature from the publisher.
#pragma once

#include "Uefi.h"
#include "net/DownloadRecords.h"

// The build setting ORVANE_REQUIRE_SIGNED_APPS. A variable rather than a constant so that one
// host build can run the sequence both ways; nothing in the product changes it.
extern BOOLEAN gRequireSignedApplications;

// TRUE when the build requires a check at all.
BOOLEAN ApplicationSignatureRequired(VOID);
// TRUE when the firmware enforces Secure Boot ("SecureBoot" is 1): LoadImage then checks
// the image's own signature.
BOOLEAN SecureBootEnforced(VOID);
// The name "<FileName>.RSIG" in storage that lives for the run (records borrow their names);
// NULL when the name does not fit or the table is full.
const CHAR16 *ApplicationSignatureName(const CHAR16 *FileName);
