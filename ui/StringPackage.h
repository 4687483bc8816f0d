// The menu's two-language HII string package: registration, removal, fetch.
#pragma once

#include "Uefi.h"

// Registers the package list; returns its HII handle, or NULL.
VOID *RegisterStringPackage(VOID);
VOID RemoveStringPackage(VOID *HiiHandle);
