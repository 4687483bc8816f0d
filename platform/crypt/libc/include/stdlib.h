/* Memory, conversions and process functions of the crypt library's C runtime. */
#ifndef ORVANE_LIBC_STDLIB_H
#define ORVANE_LIBC_STDLIB_H

#include "OrvaneLibcDecl.h"

/* Declares the part of the standard C library that covers heap memory, number parsing, sorting and
   process exit, with C linkage so that C and C++ callers bind to the same symbols. */
#define EXIT_SUCCESS 0
#define EXIT_FAILURE 1

ORVANE_LIBC_BEGIN
void *malloc(size_t Size);
void *calloc(size_t Count, size_t Size);
void *realloc(void *Buffer, size_t Size);
void free(void *Buffer);
__attribute__((noreturn)) void abort(void);
__attribute__((noreturn)) void exit(int Status);
int atoi(const char *String);
/* Because long is 32 bits on this target, larger values need strtoll or strtoull. */
long strtol(const char *String, char **End, int Base);
unsigned long strtoul(const char *String, char **End, int Base);
long long strtoll(const char *String, char **End, int Base);
unsigned long long strtoull(const char *String, char **End, int Base);
void qsort(void *Base, size_t Count, size_t Size, int (*Compare)(const void *, const void *));
char *getenv(const char *Name);
int abs(int Value);
long labs(long Value);
ORVANE_LIBC_END

#endif
