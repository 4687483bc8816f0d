// One include for what every product file needs from the firmware.
#pragma once

#include "Uefi/UefiBaseType.h"
#include "Uefi/UefiSpec.h"
#include "Protocol/DevicePath.h"
#include "Protocol/SimpleTextIn.h"
#include "Protocol/SimpleTextOut.h"
