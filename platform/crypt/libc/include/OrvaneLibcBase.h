/* Firmware-style integer names that OpenSSL's UEFI configuration takes from its environment. */
#ifndef ORVANE_LIBC_BASE_H
#define ORVANE_LIBC_BASE_H

typedef signed char INT8;
typedef unsigned char UINT8;
typedef short INT16;
typedef unsigned short UINT16;
typedef int INT32;
typedef unsigned int UINT32;
typedef long long INT64;
typedef unsigned long long UINT64;
typedef long long INTN;
typedef unsigned long long UINTN;
#define MAX_INTN ((INTN)0x7FFFFFFFFFFFFFFFLL)

#endif
