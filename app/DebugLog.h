// The diagnostic log on a USB stick holding \OrvaneLog (boot.log).
#pragma once

#include "Uefi.h"
#include "Library/DebugLogLib.h"

// TRUE when the chain holds a USB messaging node.
BOOLEAN IsUsbDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
