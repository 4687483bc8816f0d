// The handle choice of the connection of unconnected controllers: whether connecting a handle can
// bring up what a target needs.
#pragma once

#include "Uefi.h"
#include "app/ControllerConnect.h"

// TRUE when Handle is a controller (or a device) through which Target can come up: for UsbStorage a
// USB host controller or a handle whose device path holds a USB node; for Network a network or
// wireless controller, or a handle with the simple network protocol.
BOOLEAN LeadsToTarget(EFI_HANDLE Handle, ConnectTarget Target);
