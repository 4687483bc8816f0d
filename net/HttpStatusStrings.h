// Texts of the HTTP status codes, indexed by EFI_HTTP_STATUS_CODE, for messages and the log.
#pragma once

#include "Uefi.h"

#define HTTP_STATUS_STRING_LAST 41  // the highest status code with its own text

// 42 texts for the codes 0..41, then "HTTP Unknown Error".
extern const CHAR16 *const HttpStatusStrings[HTTP_STATUS_STRING_LAST + 2];

// The text of StatusCode; any index above 41 gives "HTTP Unknown Error".
const CHAR16 *HttpStatusText(UINT32 StatusCode);
