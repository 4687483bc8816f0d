// The product's connection of unconnected controllers taken out, for bench/qemu_startup.py: it
// connects nothing and never asks for a second look.
#include "app/ControllerConnect.h"

BOOLEAN ConnectControllersOnce(ConnectTarget Target) { return FALSE; }
