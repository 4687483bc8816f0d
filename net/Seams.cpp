// SEAM (temporary): stand-in for the DHCP module's flag until net/Dhcp.cpp lands.
#include "net/Dhcp.h"

BOOLEAN gNicConfigured = FALSE;
