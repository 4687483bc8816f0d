/* assert() of the crypt library's C runtime: a failed assertion aborts the image. */
#include "OrvaneLibcDecl.h"

#undef assert
#ifdef NDEBUG
#define assert(Expression) ((void)0)
#else
ORVANE_LIBC_BEGIN
__attribute__((noreturn)) void abort(void);
ORVANE_LIBC_END
#define assert(Expression) ((Expression) ? (void)0 : abort())
#endif
