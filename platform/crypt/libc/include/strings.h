/* Case-insensitive comparison of the crypt library's C runtime. */
#ifndef ORVANE_LIBC_STRINGS_H
#define ORVANE_LIBC_STRINGS_H

#include "OrvaneLibcDecl.h"

ORVANE_LIBC_BEGIN
int strcasecmp(const char *Left, const char *Right);
int strncasecmp(const char *Left, const char *Right, size_t Length);
ORVANE_LIBC_END

#endif
