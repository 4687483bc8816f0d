// DHCP configuration and media detection of one interface.
#pragma once

#include "Uefi.h"

// TRUE once an interface obtained an address; an error dialog clears it.
extern BOOLEAN gNicConfigured;
