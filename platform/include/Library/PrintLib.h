// The formatter behind every message: "%s"/"%ls" take CHAR16 strings, "%d"
// "%u" "%x" take 32 bits unless "l" is given, "%t" an EFI_TIME, and every
// "\n", "\r\n" or "\n\r" of a format comes out as CR LF.
#pragma once

#include "Uefi/UefiBaseType.h"

// BufferSize is in bytes; the result is the number of characters produced,
// terminator not counted. Output is cut to the buffer and always terminated.
UINTN UnicodeVSPrint(CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR16 *FormatString, va_list Marker);
UINTN UnicodeSPrint(CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR16 *FormatString, ...);
// 8-bit output with the same conventions ("%a" takes a CHAR8 string).
UINTN AsciiVSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, va_list Marker);
UINTN AsciiSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, ...);
