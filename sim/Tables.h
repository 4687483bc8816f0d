// Fills the firmware tables with the model's service implementations (inside the model only).
#pragma once

#include "Uefi.h"

namespace sim {

void FillBootServices(EFI_BOOT_SERVICES &Bs);
void FillRuntimeServices(EFI_RUNTIME_SERVICES &Rt);
UINT32 Crc32(const void *Data, size_t Size);

}  // namespace sim
