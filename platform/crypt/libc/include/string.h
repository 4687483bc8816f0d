/* String and memory functions of the crypt library's C runtime. */
#ifndef ORVANE_LIBC_STRING_H
#define ORVANE_LIBC_STRING_H

#include "OrvaneLibcDecl.h"

/* Declares the standard byte and string functions with C linkage. The mem functions work on
   explicit lengths, while most str functions read until a zero byte and so need terminated input. */
ORVANE_LIBC_BEGIN
void *memcpy(void *Destination, const void *Source, size_t Length);
void *memmove(void *Destination, const void *Source, size_t Length);
void *memset(void *Buffer, int Value, size_t Length);
int memcmp(const void *Left, const void *Right, size_t Length);
void *memchr(const void *Buffer, int Value, size_t Length);
size_t strlen(const char *String);
size_t strnlen(const char *String, size_t Maximum);
int strcmp(const char *Left, const char *Right);
int strncmp(const char *Left, const char *Right, size_t Length);
char *strchr(const char *String, int Character);
char *strrchr(const char *String, int Character);
char *strstr(const char *Haystack, const char *Needle);
char *strcpy(char *Destination, const char *Source);
/* By the C standard, no terminator is written when Source has Length or more characters. */
char *strncpy(char *Destination, const char *Source, size_t Length);
char *strcat(char *Destination, const char *Source);
/* Length limits the characters appended; the terminator comes on top, so the destination needs
   room for one more. */
char *strncat(char *Destination, const char *Source, size_t Length);
size_t strspn(const char *String, const char *Accept);
size_t strcspn(const char *String, const char *Reject);
char *strpbrk(const char *String, const char *Accept);
char *strdup(const char *String);
char *strerror(int Error);
ORVANE_LIBC_END

#endif
