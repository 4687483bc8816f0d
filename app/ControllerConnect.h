// Connecting what a fast-booting firmware left unconnected: the USB path to a log stick, and the
// network controllers with their stacks.
#pragma once

#include "Uefi.h"

enum class ConnectTarget {
  UsbStorage,  // USB host controllers and every USB device: a stick's file system
  Network,     // network and wireless controllers and every NIC: their IPv4 and HTTP services
};

// Connects, with all their children, the controllers that can lead to Target; once a run for each
// target, since a second pass finds nothing new. TRUE when it ran now, FALSE when it had already run.
BOOLEAN ConnectControllersOnce(ConnectTarget Target);
