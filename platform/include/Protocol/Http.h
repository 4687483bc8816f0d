// EFI_HTTP_PROTOCOL, its service binding and the message, token and status-code types.
#pragma once

#include "Protocol/ServiceBinding.h"

// Defines the interface for HTTP exchanges through the firmware's network stack. The service
// binding creates a child handle, whose HTTP protocol instance must be configured before it
// carries traffic. A request and its response are each described by a message hung on a token, and
// the token's event reports completion. Calls therefore return before the transfer is over, and
// Poll helps the stack make progress meanwhile. The static_asserts hold the structures to the
// offsets firmware expects.
#define EFI_HTTP_SERVICE_BINDING_PROTOCOL_GUID \
  {0xbdc8e6af, 0xd9bc, 0x4379, {0xa7, 0x2a, 0xe0, 0xc4, 0xe7, 0x5d, 0xae, 0x1c}}
#define EFI_HTTP_PROTOCOL_GUID \
  {0x7a59b29b, 0x910b, 0x4171, {0x82, 0x42, 0xa8, 0x5a, 0x0d, 0xf2, 0x5b, 0x5b}}
inline EFI_GUID gEfiHttpServiceBindingProtocolGuid = EFI_HTTP_SERVICE_BINDING_PROTOCOL_GUID;
inline EFI_GUID gEfiHttpProtocolGuid = EFI_HTTP_PROTOCOL_GUID;

typedef enum { HttpVersion10, HttpVersion11, HttpVersionUnsupported } EFI_HTTP_VERSION;

typedef enum {
  HttpMethodGet,
  HttpMethodPost,
  HttpMethodPatch,
  HttpMethodOptions,
  HttpMethodConnect,
  HttpMethodHead,
  HttpMethodPut,
  HttpMethodDelete,
  HttpMethodTrace,
  HttpMethodMax
} EFI_HTTP_METHOD;

// The order is the firmware's: the value is an index, not the HTTP number (33 is 416, 41 is 308).
// Fixed to 32 bits so that a value firmware writes beyond the last name is still a value, not
// undefined behaviour; readers clamp it.
typedef enum : UINT32 {
  // Value zero stands for a status that firmware could not map, so a zeroed response structure
  // does not look like success; 200 is index 3.
  HTTP_STATUS_UNSUPPORTED_STATUS = 0,
  HTTP_STATUS_100_CONTINUE,
  HTTP_STATUS_101_SWITCHING_PROTOCOLS,
  HTTP_STATUS_200_OK,
  HTTP_STATUS_201_CREATED,
  HTTP_STATUS_202_ACCEPTED,
  HTTP_STATUS_203_NON_AUTHORITATIVE_INFORMATION,
  HTTP_STATUS_204_NO_CONTENT,
  HTTP_STATUS_205_RESET_CONTENT,
  HTTP_STATUS_206_PARTIAL_CONTENT,
  HTTP_STATUS_300_MULTIPLE_CHOICES,
  HTTP_STATUS_301_MOVED_PERMANENTLY,
  HTTP_STATUS_302_FOUND,
  HTTP_STATUS_303_SEE_OTHER,
  HTTP_STATUS_304_NOT_MODIFIED,
  HTTP_STATUS_305_USE_PROXY,
  // There is no entry for 306, so 307 takes index 16, directly after 305 at 15. Adding a name here
  // would renumber the entries that follow.
  HTTP_STATUS_307_TEMPORARY_REDIRECT,
  HTTP_STATUS_400_BAD_REQUEST,
  HTTP_STATUS_401_UNAUTHORIZED,
  HTTP_STATUS_402_PAYMENT_REQUIRED,
  HTTP_STATUS_403_FORBIDDEN,
  HTTP_STATUS_404_NOT_FOUND,
  HTTP_STATUS_405_METHOD_NOT_ALLOWED,
  HTTP_STATUS_406_NOT_ACCEPTABLE,
  HTTP_STATUS_407_PROXY_AUTHENTICATION_REQUIRED,
  HTTP_STATUS_408_REQUEST_TIME_OUT,
  HTTP_STATUS_409_CONFLICT,
  HTTP_STATUS_410_GONE,
  HTTP_STATUS_411_LENGTH_REQUIRED,
  HTTP_STATUS_412_PRECONDITION_FAILED,
  HTTP_STATUS_413_REQUEST_ENTITY_TOO_LARGE,
  HTTP_STATUS_414_REQUEST_URI_TOO_LARGE,
  HTTP_STATUS_415_UNSUPPORTED_MEDIA_TYPE,
  HTTP_STATUS_416_REQUESTED_RANGE_NOT_SATISFIED,
  HTTP_STATUS_417_EXPECTATION_FAILED,
  HTTP_STATUS_500_INTERNAL_SERVER_ERROR,
  HTTP_STATUS_501_NOT_IMPLEMENTED,
  HTTP_STATUS_502_BAD_GATEWAY,
  HTTP_STATUS_503_SERVICE_UNAVAILABLE,
  HTTP_STATUS_504_GATEWAY_TIME_OUT,
  HTTP_STATUS_505_HTTP_VERSION_NOT_SUPPORTED,
  // Placed after 505 rather than among the 3xx codes, so a range test on the enum values does not
  // catch every redirect; 308 has to be tested by itself.
  HTTP_STATUS_308_PERMANENT_REDIRECT
} EFI_HTTP_STATUS_CODE;
// These two checks catch a name inserted or removed earlier in the list, since either change
// shifts 416 away from 33 and 308 away from 41.
static_assert(HTTP_STATUS_416_REQUESTED_RANGE_NOT_SATISFIED == 33, "status code order");
static_assert(HTTP_STATUS_308_PERMANENT_REDIRECT == 41, "status code order");
static_assert(sizeof(EFI_HTTP_STATUS_CODE) == 4, "status code is 32 bits");

typedef struct {
  // When TRUE, the interface's own default address is used and LocalAddress and LocalSubnet are
  // ignored.
  BOOLEAN UseDefaultAddress;
  EFI_IPv4_ADDRESS LocalAddress;
  EFI_IPv4_ADDRESS LocalSubnet;
  // Zero lets the stack choose an ephemeral port.
  UINT16 LocalPort;
} EFI_HTTPv4_ACCESS_POINT;
// The address types are byte arrays with alignment 1, so they pack straight after the BOOLEAN: 1 +
// 4 + 4 = 9. One byte of padding then brings the 16-bit port to offset 10.
static_assert(offsetof(EFI_HTTPv4_ACCESS_POINT, LocalPort) == 10, "v4 access point layout");
static_assert(sizeof(EFI_HTTPv4_ACCESS_POINT) == 12, "v4 access point layout");

typedef struct {
  EFI_IPv6_ADDRESS LocalAddress;
  UINT16 LocalPort;
} EFI_HTTPv6_ACCESS_POINT;

typedef struct {
  EFI_HTTP_VERSION HttpVersion;
  UINT32 TimeOutMillisec;
  // Selects the union member below: FALSE means IPv4Node, TRUE means IPv6Node. Both are pointers,
  // so a wrong flag makes the stack read one structure as the other.
  BOOLEAN LocalAddressIsIPv6;
  union {
    EFI_HTTPv4_ACCESS_POINT *IPv4Node;
    EFI_HTTPv6_ACCESS_POINT *IPv6Node;
  } AccessPoint;
} EFI_HTTP_CONFIG_DATA;
static_assert(offsetof(EFI_HTTP_CONFIG_DATA, LocalAddressIsIPv6) == 8, "config data layout");
// The flag ends at byte 9 and the pointer needs 8-byte alignment, which leaves seven bytes of
// padding before offset 16.
static_assert(offsetof(EFI_HTTP_CONFIG_DATA, AccessPoint) == 16, "config data layout");
static_assert(sizeof(EFI_HTTP_CONFIG_DATA) == 24, "config data layout");

typedef struct {
  EFI_HTTP_METHOD Method;
  // A NUL-terminated UTF-16 string, unlike the header names and values, which are 8-bit strings.
  CHAR16 *Url;
} EFI_HTTP_REQUEST_DATA;
static_assert(sizeof(EFI_HTTP_REQUEST_DATA) == 16, "request data layout");

typedef struct {
  EFI_HTTP_STATUS_CODE StatusCode;
} EFI_HTTP_RESPONSE_DATA;
static_assert(sizeof(EFI_HTTP_RESPONSE_DATA) == 4, "response data layout");

typedef struct {
  CHAR8 *FieldName;
  CHAR8 *FieldValue;
} EFI_HTTP_HEADER;
static_assert(sizeof(EFI_HTTP_HEADER) == 16, "header layout");

// The union carries no tag. The call that receives the token decides its meaning: Request reads
// Data.Request, and Response fills Data.Response.
typedef struct {
  union {
    EFI_HTTP_REQUEST_DATA *Request;
    EFI_HTTP_RESPONSE_DATA *Response;
  } Data;
  UINTN HeaderCount;
  EFI_HTTP_HEADER *Headers;  // on a response: pool memory of the firmware's, freed by the caller
  // For a response this is the capacity of Body on entry and the number of bytes received on
  // completion, so it must be set again before the buffer is reused for the next part.
  UINTN BodyLength;
  VOID *Body;
} EFI_HTTP_MESSAGE;
static_assert(offsetof(EFI_HTTP_MESSAGE, HeaderCount) == 8, "message layout");
static_assert(offsetof(EFI_HTTP_MESSAGE, BodyLength) == 24, "message layout");
static_assert(sizeof(EFI_HTTP_MESSAGE) == 40, "message layout");

// Token, message and buffers must stay valid until Event is signalled, because firmware still uses
// them after the call returns.
typedef struct {
  EFI_EVENT Event;
  // The outcome of the transfer, to be read once Event is signalled; the call's own return value
  // tells only whether the token was accepted.
  EFI_STATUS Status;
  EFI_HTTP_MESSAGE *Message;
} EFI_HTTP_TOKEN;
static_assert(offsetof(EFI_HTTP_TOKEN, Status) == 8, "token layout");
static_assert(sizeof(EFI_HTTP_TOKEN) == 24, "token layout");

typedef struct _EFI_HTTP_PROTOCOL EFI_HTTP_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_HTTP_GET_MODE_DATA)(EFI_HTTP_PROTOCOL *This, EFI_HTTP_CONFIG_DATA *HttpConfigData);
// NULL configuration data resets the child: pending tokens are dropped, the connection closed.
typedef EFI_STATUS(EFIAPI *EFI_HTTP_CONFIGURE)(EFI_HTTP_PROTOCOL *This, EFI_HTTP_CONFIG_DATA *HttpConfigData);
typedef EFI_STATUS(EFIAPI *EFI_HTTP_REQUEST)(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token);
// A NULL Token cancels every pending token of this instance.
typedef EFI_STATUS(EFIAPI *EFI_HTTP_CANCEL)(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token);
// A body larger than the buffer is collected by repeated calls, each with a token that supplies
// room for the next part.
typedef EFI_STATUS(EFIAPI *EFI_HTTP_RESPONSE)(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_HTTP_POLL)(EFI_HTTP_PROTOCOL *This);

struct _EFI_HTTP_PROTOCOL {
  EFI_HTTP_GET_MODE_DATA GetModeData;
  EFI_HTTP_CONFIGURE Configure;
  EFI_HTTP_REQUEST Request;
  EFI_HTTP_CANCEL Cancel;
  EFI_HTTP_RESPONSE Response;
  EFI_HTTP_POLL Poll;
};
// Four 8-byte pointers precede Response, giving offset 32. A reordered member would make callers
// jump into the wrong firmware function.
static_assert(offsetof(EFI_HTTP_PROTOCOL, Response) == 32, "http protocol layout");
static_assert(sizeof(EFI_HTTP_PROTOCOL) == 48, "http protocol layout");
