/* The error number of the crypt library's C runtime (one thread, so one variable). */
#ifndef ORVANE_LIBC_ERRNO_H
#define ORVANE_LIBC_ERRNO_H

#include "OrvaneLibcDecl.h"

#define EPERM 1
#define ENOENT 2
#define EINTR 4
#define EIO 5
#define EBADF 9
#define EAGAIN 11
#define ENOMEM 12
#define EACCES 13
#define EFAULT 14
#define EEXIST 17
#define ENOTDIR 20
#define EISDIR 21
#define EINVAL 22
#define ENOSPC 28
#define ESPIPE 29
#define EPIPE 32
#define EDOM 33
#define ERANGE 34
#define ENOSYS 38
#define EOVERFLOW 75
#define ENOTSUP 95
#define EOPNOTSUPP ENOTSUP
#define EAFNOSUPPORT 97

ORVANE_LIBC_BEGIN
extern int errno;
ORVANE_LIBC_END

#endif
