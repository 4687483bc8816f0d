// Checks of the crypt library's C runtime, run by the vector program on the firmware.
#pragma once

#include "Uefi/UefiBaseType.h"

typedef void (*LIBC_FAILURE_REPORT)(const CHAR8 *What);

// Adds every check to *Run and the successful ones to *Passed; names each failure through Report.
void RunLibcChecks(UINT64 *Run, UINT64 *Passed, LIBC_FAILURE_REPORT Report);
