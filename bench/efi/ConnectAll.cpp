// The product's connection of unconnected controllers done the blunt way, for bench/qemu_startup.py:
// the product's own once-a-run connection (app/ControllerConnect.cpp) with its handle choice
// replaced by every handle, each connected recursively.
#include "app/ControllerChoice.h"

BOOLEAN LeadsToTarget(EFI_HANDLE, ConnectTarget) { return TRUE; }
