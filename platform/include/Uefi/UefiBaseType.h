// Base types, status codes and GUIDs shared by every firmware structure.
// The same definitions serve the AArch64 image (where `long` is 32 bits on the
// windows-style target) and the host build linked against the firmware model.
#pragma once

#include <stddef.h>
#include <stdarg.h>

#if defined(__aarch64__) && defined(_WIN32)
// Supplies the vocabulary the protocol headers build on: fixed-width integers, handles, GUID, time
// and address structures, status codes and a few helper macros. It first works out which build is
// in progress, then defines types whose sizes match on both, with static_asserts to stop a target
// that differs. A status is a 64-bit number whose top bit marks an error, and EFI_ERROR tests that
// bit.
#define ORVANE_EFI_TARGET 1
#else
// The macro is defined on both builds, so test it with #if; #ifdef would be true on the host as
// well.
#define ORVANE_EFI_TARGET 0
#endif

// AArch64 UEFI uses the standard procedure-call standard; the host model calls
// the same way, so no attribute is needed on either build.
#define EFIAPI
#define IN
#define OUT
#define OPTIONAL
#define CONST const

// long long is 64 bits on both builds, whereas long is 32 bits on one and may be 64 on the other.
typedef unsigned long long UINT64;
typedef long long INT64;
typedef unsigned int UINT32;
typedef int INT32;
typedef unsigned short UINT16;
typedef short INT16;
typedef unsigned char UINT8;
typedef signed char INT8;
typedef char CHAR8;
// char16_t matches u"..." literals and stays 16 bits wide, while wchar_t is 32 bits on many hosts.
typedef char16_t CHAR16;
// One byte that can hold any value from 0 to 255, so test it for nonzero rather than comparing it
// with TRUE.
typedef unsigned char BOOLEAN;
typedef UINT64 UINTN;
typedef INT64 INTN;
typedef void VOID;

static_assert(sizeof(UINTN) == 8, "64-bit targets only");
static_assert(sizeof(void *) == 8, "64-bit targets only");
static_assert(sizeof(CHAR16) == 2, "UCS-2 code units");

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)
#ifndef NULL
#define NULL nullptr
#endif

#define MAX_UINTN ((UINTN)0xFFFFFFFFFFFFFFFFULL)
#define MAX_INTN ((INTN)0x7FFFFFFFFFFFFFFFLL)
#define MAX_UINT32 ((UINT32)0xFFFFFFFFU)
#define MAX_INT32 ((INT32)0x7FFFFFFF)
#define MAX_UINT16 ((UINT16)0xFFFF)
#define MAX_UINT8 ((UINT8)0xFF)
#define MAX_UINT64 ((UINT64)0xFFFFFFFFFFFFFFFFULL)

typedef UINTN EFI_STATUS;
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_LBA;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

// The first three fields are integers in native byte order and Data4 is plain bytes, so the memory
// image of a GUID on a little-endian machine differs from its printed form.
typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;
static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID layout");

typedef struct {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  // Offset from UTC in minutes, hence signed; 0x07FF means the zone is unspecified.
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
} EFI_TIME;
static_assert(sizeof(EFI_TIME) == 16, "EFI_TIME layout");

typedef struct {
  UINT8 Addr[4];
} EFI_IPv4_ADDRESS;
typedef struct {
  UINT8 Addr[16];
} EFI_IPv6_ADDRESS;
typedef struct {
  UINT8 Addr[32];
} EFI_MAC_ADDRESS;
// The UINT32 member gives the union 4-byte alignment, which the byte-array address types lack.
typedef union {
  UINT32 Addr[4];
  EFI_IPv4_ADDRESS v4;
  EFI_IPv6_ADDRESS v6;
} EFI_IP_ADDRESS;

#define MAX_BIT 0x8000000000000000ULL
// Sets bit 63: ENCODE_ERROR(5) is 0x8000000000000005, while ENCODE_WARNING(5) stays 5.
#define ENCODE_ERROR(Code) ((EFI_STATUS)(MAX_BIT | (Code)))
#define ENCODE_WARNING(Code) ((EFI_STATUS)(Code))
// Read as signed, a value with bit 63 set is negative. Warnings are positive and so do not count
// as errors; code that cares about them must compare with EFI_SUCCESS.
#define EFI_ERROR(Status) (((INTN)(EFI_STATUS)(Status)) < 0)

#define EFI_SUCCESS 0ULL
#define EFI_LOAD_ERROR ENCODE_ERROR(1)
#define EFI_INVALID_PARAMETER ENCODE_ERROR(2)
#define EFI_UNSUPPORTED ENCODE_ERROR(3)
#define EFI_BAD_BUFFER_SIZE ENCODE_ERROR(4)
#define EFI_BUFFER_TOO_SMALL ENCODE_ERROR(5)
#define EFI_NOT_READY ENCODE_ERROR(6)
#define EFI_DEVICE_ERROR ENCODE_ERROR(7)
#define EFI_WRITE_PROTECTED ENCODE_ERROR(8)
#define EFI_OUT_OF_RESOURCES ENCODE_ERROR(9)
#define EFI_VOLUME_CORRUPTED ENCODE_ERROR(10)
#define EFI_VOLUME_FULL ENCODE_ERROR(11)
#define EFI_NO_MEDIA ENCODE_ERROR(12)
#define EFI_MEDIA_CHANGED ENCODE_ERROR(13)
#define EFI_NOT_FOUND ENCODE_ERROR(14)
#define EFI_ACCESS_DENIED ENCODE_ERROR(15)
#define EFI_NO_RESPONSE ENCODE_ERROR(16)
#define EFI_NO_MAPPING ENCODE_ERROR(17)
#define EFI_TIMEOUT ENCODE_ERROR(18)
#define EFI_NOT_STARTED ENCODE_ERROR(19)
#define EFI_ALREADY_STARTED ENCODE_ERROR(20)
#define EFI_ABORTED ENCODE_ERROR(21)
#define EFI_ICMP_ERROR ENCODE_ERROR(22)
#define EFI_TFTP_ERROR ENCODE_ERROR(23)
#define EFI_PROTOCOL_ERROR ENCODE_ERROR(24)
#define EFI_INCOMPATIBLE_VERSION ENCODE_ERROR(25)
#define EFI_SECURITY_VIOLATION ENCODE_ERROR(26)
#define EFI_CRC_ERROR ENCODE_ERROR(27)
#define EFI_END_OF_MEDIA ENCODE_ERROR(28)
// The numbering has gaps, from 28 to 31 here and from 35 to 104 below, so a code cannot be found
// by counting lines.
#define EFI_END_OF_FILE ENCODE_ERROR(31)
#define EFI_INVALID_LANGUAGE ENCODE_ERROR(32)
#define EFI_COMPROMISED_DATA ENCODE_ERROR(33)
#define EFI_IP_ADDRESS_CONFLICT ENCODE_ERROR(34)
#define EFI_HTTP_ERROR ENCODE_ERROR(35)
#define EFI_CONNECTION_FIN ENCODE_ERROR(104)
#define EFI_CONNECTION_RESET ENCODE_ERROR(105)
#define EFI_CONNECTION_REFUSED ENCODE_ERROR(106)

#define EFI_WARN_UNKNOWN_GLYPH ENCODE_WARNING(1)
#define EFI_WARN_DELETE_FAILURE ENCODE_WARNING(2)
#define EFI_WARN_WRITE_FAILURE ENCODE_WARNING(3)
#define EFI_WARN_BUFFER_TOO_SMALL ENCODE_WARNING(4)
#define EFI_WARN_STALE_DATA ENCODE_WARNING(5)
#define EFI_WARN_FILE_SYSTEM ENCODE_WARNING(6)

// Needs a real array; an array parameter has decayed to a pointer and would give a wrong count.
#define ARRAY_SIZE(Array) (sizeof(Array) / sizeof((Array)[0]))
// Steps back from a member's address to its enclosing structure. For a member at offset 16 it
// subtracts 16 bytes, so Record must really point at that member of a TYPE.
#define BASE_CR(Record, TYPE, Field) ((TYPE *)((CHAR8 *)(Record) - offsetof(TYPE, Field)))
// The first character lands in the lowest byte: ('A', 'B') gives 0x4241, which reads "AB" in
// little-endian memory. SIGNATURE_32 joins two such halves.
#define SIGNATURE_16(A, B) ((A) | ((B) << 8))
#define SIGNATURE_32(A, B, C, D) (SIGNATURE_16(A, B) | (SIGNATURE_16(C, D) << 16))
