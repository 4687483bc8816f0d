// The categories a failed action reports in ErrorCode, shared by every layer; ui/ErrorText.cpp gives each its text.
#pragma once

#include "Uefi.h"

// The numbers are what the log, the test programs and the field know: they never change.
constexpr UINT32 ERROR_CODE_GENERIC = 0;            // a local failure: memory, the clock, a URL, a signature, loading
constexpr UINT32 ERROR_CODE_DOWNLOAD_FAILED = 1;    // the server's answer is refused or breaks off
constexpr UINT32 ERROR_CODE_NO_NETWORK = 2;         // no interface obtained an address from DHCP in time
constexpr UINT32 ERROR_CODE_HOST_UNREACHABLE = 3;   // the request found no route or no host
constexpr UINT32 ERROR_CODE_NETWORK_TIMEOUT = 4;    // no link, or the server stopped answering
constexpr UINT32 ERROR_CODE_NETWORK_DRIVER = 5;     // the interface's HTTP service is missing or stopped
constexpr UINT32 ERROR_CODE_HTTP_CONFIGURE = 6;     // the HTTP instance refused its configuration
constexpr UINT32 ERROR_CODE_RANGE_REFUSED = 7;      // 416: the server will not resume at the byte asked for
constexpr UINT32 ERROR_CODE_REQUEST_TIMEOUT = 8;    // the request itself timed out (no text of its own)
constexpr UINT32 ERROR_CODE_USER_CANCELLED = 9;     // F6 during a download
constexpr UINT32 ERROR_CODE_UNKNOWN = 10;           // no category fits; also what a run starts with

// What a run's ErrorCode holds before anything has failed.
constexpr UINT32 ERROR_CODE_START = ERROR_CODE_UNKNOWN;
