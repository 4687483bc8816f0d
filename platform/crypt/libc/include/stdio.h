/* Declarations OpenSSL's headers need from stdio; the crypt library is built without files. */
#ifndef ORVANE_LIBC_STDIO_H
#define ORVANE_LIBC_STDIO_H

#include <stdarg.h>

#include "OrvaneLibcDecl.h"

typedef struct ORVANE_LIBC_FILE FILE;
#define EOF (-1)
#define BUFSIZ 1024
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2

ORVANE_LIBC_BEGIN
extern FILE *stdin;
extern FILE *stdout;
extern FILE *stderr;
int sscanf(const char *String, const char *Format, ...);
/* Declared for the source files that use them; nothing in the image may call them. */
FILE *fopen(const char *Path, const char *Mode);
int fclose(FILE *Stream);
size_t fread(void *Buffer, size_t Size, size_t Count, FILE *Stream);
size_t fwrite(const void *Buffer, size_t Size, size_t Count, FILE *Stream);
int ferror(FILE *Stream);
void clearerr(FILE *Stream);
void setbuf(FILE *Stream, char *Buffer);
int fflush(FILE *Stream);
ORVANE_LIBC_END

#endif
