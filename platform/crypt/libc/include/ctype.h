/* ASCII character classes of the crypt library's C runtime (no locales). */
#ifndef ORVANE_LIBC_CTYPE_H
#define ORVANE_LIBC_CTYPE_H

#include "OrvaneLibcDecl.h"

ORVANE_LIBC_BEGIN
int isalnum(int C);
int isalpha(int C);
int iscntrl(int C);
int isdigit(int C);
int isgraph(int C);
int islower(int C);
int isprint(int C);
int ispunct(int C);
int isspace(int C);
int isupper(int C);
int isxdigit(int C);
int tolower(int C);
int toupper(int C);
ORVANE_LIBC_END

#endif
