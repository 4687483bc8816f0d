/* File status of the crypt library's C runtime: there are no files, stat() fails. */
#ifndef ORVANE_LIBC_SYS_STAT_H
#define ORVANE_LIBC_SYS_STAT_H

#include "../OrvaneLibcDecl.h"

#define S_IFMT 0170000
#define S_IFDIR 0040000
#define S_IFREG 0100000
#define S_ISDIR(Mode) (((Mode) & S_IFMT) == S_IFDIR)
#define S_ISREG(Mode) (((Mode) & S_IFMT) == S_IFREG)

struct stat {
  mode_t st_mode;
  off_t st_size;
  time_t st_mtime;
};

ORVANE_LIBC_BEGIN
int stat(const char *Path, struct stat *Status);
ORVANE_LIBC_END

#endif
