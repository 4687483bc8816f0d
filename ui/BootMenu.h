// The boxed boot menu; returns the chosen action code.
#pragma once

#include "Uefi.h"

#define ACTION_RECOVERY 1
#define ACTION_VDI 2
#define ACTION_SERVICE 3
#define ACTION_FIRMWARE 4
#define ACTION_LICENSE 5
#define ACTION_OTHER_LICENSES 6
#define ACTION_EXIT 7

UINT32 ShowBootMenu(VOID);
