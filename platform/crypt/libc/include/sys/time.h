/* Time of day of the crypt library's C runtime: there is no clock, gettimeofday() fails. */
#ifndef ORVANE_LIBC_SYS_TIME_H
#define ORVANE_LIBC_SYS_TIME_H

#include "../OrvaneLibcDecl.h"

struct timeval {
  time_t tv_sec;
  long long tv_usec;
};

ORVANE_LIBC_BEGIN
int gettimeofday(struct timeval *Time, void *TimeZone);
ORVANE_LIBC_END

#endif
