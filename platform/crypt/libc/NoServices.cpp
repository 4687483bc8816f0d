// What firmware does not have for libcrypto: files, clocks, environment, processes. Each call fails.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "Library/UefiBootServicesTableLib.h"

extern "C" {

int errno = 0;

FILE *stdin = nullptr;
FILE *stdout = nullptr;
FILE *stderr = nullptr;

char *getenv(const char *Name) { return nullptr; }

// No time source: libcrypto treats (time_t)-1 as "unknown".
time_t time(time_t *Result) {
  if (Result != nullptr) {
    *Result = static_cast<time_t>(-1);
  }
  return static_cast<time_t>(-1);
}

struct tm *gmtime_r(const time_t *Time, struct tm *Result) {
  errno = ENOSYS;
  return nullptr;
}

struct tm *gmtime(const time_t *Time) { return gmtime_r(Time, nullptr); }

clock_t clock(void) { return static_cast<clock_t>(-1); }

int gettimeofday(struct timeval *Time, void *TimeZone) {
  errno = ENOSYS;
  return -1;
}

int stat(const char *Path, struct stat *Status) {
  errno = ENOENT;
  return -1;
}

int sscanf(const char *String, const char *Format, ...) { return EOF; }

pid_t getpid(void) { return 0; }
uid_t getuid(void) { return 0; }
uid_t geteuid(void) { return 0; }
gid_t getgid(void) { return 0; }
gid_t getegid(void) { return 0; }

// A library that gives up ends the image with an error status rather than
// running on in an undefined state.
void exit(int Status) {
  if (gBS != nullptr) {
    gBS->Exit(gImageHandle, EFI_ABORTED, 0, nullptr);
  }
  for (;;) {
  }
}

void abort(void) { exit(EXIT_FAILURE); }

}  // extern "C"
