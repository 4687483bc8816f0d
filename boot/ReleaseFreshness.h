// Whether a release manifest is current: its expiry against the real-time clock, and its serial
// against the highest serial this machine accepted before (a non-volatile variable of our own).
#pragma once

#include "Uefi.h"

// The variable that keeps the highest accepted serial: 8 bytes, little-endian, attributes
// non-volatile and boot-services only (the operating system can neither read nor change it).
#define RELEASE_SERIAL_VARIABLE_NAME u"OrvaneReleaseSerial"
#define RELEASE_SERIAL_VARIABLE_ATTRIBUTES (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS)
extern EFI_GUID gOrvaneReleaseStateGuid;

// EFI_SUCCESS while the clock's date is before the expiry date. EFI_SECURITY_VIOLATION when
// the manifest has expired, and also when the clock cannot be read or reads a date before this
// build's date: a clock that cannot be trusted makes no manifest current. Each refusal is logged.
EFI_STATUS CheckReleaseExpiry(UINT64 Serial, UINT16 Year, UINT8 Month, UINT8 Day);

// EFI_SUCCESS when Serial is at least the highest serial accepted before (none: 0), which
// *Highest receives. EFI_SECURITY_VIOLATION for a lower serial, and when the variable holds
// something that is not a serial of ours (size or attributes). Each refusal is logged.
EFI_STATUS CheckReleaseSerial(UINT64 Serial, UINT64 *Highest);

// Keeps Serial as the highest accepted one; called only once a manifest has been accepted, and
// only when Serial is higher than the one kept. A failed write is logged and costs nothing else.
VOID StoreReleaseSerial(UINT64 Serial);
