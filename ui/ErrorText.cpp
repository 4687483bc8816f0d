// The texts the user reads for each ErrorCode.
#include "ui/Dialog.h"

#include "Library/BaseLib.h"

namespace {

// Indexed by ErrorCode; 8 never got a text of its own, and every code past
// the table reads as unknown too.
constexpr const CHAR16 *kErrorTexts[] = {
    u"Generic Error.",             // 0
    u"Download Failed.",           // 1
    u"Network Devices Not Found.", // 2
    u"Download Failed.",           // 3
    u"Network Timeout Error.",     // 4
    u"Network Driver Error.",      // 5
    u"Http Error.",                // 6
    u"Http Error.",                // 7
    u"Unknown Error.",             // 8
    u"User canceled.",             // 9
};
constexpr const CHAR16 *kUnknownError = u"Unknown Error.";

}  // namespace

EFI_STATUS GetErrorText(UINT32 ErrorCode, CHAR16 *Buffer) {
  const CHAR16 *Text = ErrorCode < ARRAY_SIZE(kErrorTexts) ? kErrorTexts[ErrorCode] : kUnknownError;
  return StrnCpyS(Buffer, ERROR_TEXT_LENGTH, Text, ERROR_TEXT_LENGTH - 1);
}
