/* Linkage and the few shared types of the crypt library's C runtime headers. */
#ifndef ORVANE_LIBC_DECL_H
#define ORVANE_LIBC_DECL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define ORVANE_LIBC_BEGIN extern "C" {
#define ORVANE_LIBC_END }
#else
#define ORVANE_LIBC_BEGIN
#define ORVANE_LIBC_END
#endif

/* 64-bit although `long` is 32 bits on this target. */
typedef long long time_t;
typedef long long ssize_t;
typedef long long off_t;
typedef int pid_t;
typedef unsigned int uid_t;
typedef unsigned int gid_t;
typedef unsigned int mode_t;

#endif
