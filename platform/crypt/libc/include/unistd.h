/* POSIX process functions OpenSSL's headers declare around (none is available in firmware), and sleep. */
#ifndef ORVANE_LIBC_UNISTD_H
#define ORVANE_LIBC_UNISTD_H

#include "OrvaneLibcDecl.h"

ORVANE_LIBC_BEGIN
pid_t getpid(void);
uid_t getuid(void);
uid_t geteuid(void);
gid_t getgid(void);
gid_t getegid(void);
/* Waits with the firmware's Stall; returns 0. */
unsigned int sleep(unsigned int Seconds);
ORVANE_LIBC_END

#endif
