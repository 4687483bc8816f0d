// The runtime services table recorded by the entry point.
#pragma once

#include "Uefi.h"

extern EFI_RUNTIME_SERVICES *gRT;
