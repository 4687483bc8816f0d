// The application proper, called by the image entry point.
#pragma once

#include "Uefi.h"

EFI_STATUS EFIAPI UefiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
