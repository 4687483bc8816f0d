/* Calendar time of the crypt library's C runtime: there is no clock, time() fails. */
#ifndef ORVANE_LIBC_TIME_H
#define ORVANE_LIBC_TIME_H

#include "OrvaneLibcDecl.h"

typedef long long clock_t;
#define CLOCKS_PER_SEC 1000000

struct tm {
  int tm_sec;
  int tm_min;
  int tm_hour;
  int tm_mday;
  int tm_mon;
  int tm_year;
  int tm_wday;
  int tm_yday;
  int tm_isdst;
};

struct timespec {
  time_t tv_sec;
  long tv_nsec;
};

ORVANE_LIBC_BEGIN
time_t time(time_t *Result);
struct tm *gmtime(const time_t *Time);
struct tm *gmtime_r(const time_t *Time, struct tm *Result);
clock_t clock(void);
ORVANE_LIBC_END

#endif
