/* System types of the crypt library's C runtime. */
#ifndef ORVANE_LIBC_SYS_TYPES_H
#define ORVANE_LIBC_SYS_TYPES_H

#include "../OrvaneLibcDecl.h"

#endif
