// The texts the user reads for each ErrorCode.
#include "ui/Dialog.h"

#include "Library/BaseLib.h"
#include "ErrorCodes.h"

namespace {

struct ERROR_TEXT {
  UINT32 Code;
  const CHAR16 *Text;
};

// A code without a row (the request's own timeout, the unknown category and every number past
// them) reads as unknown.
constexpr ERROR_TEXT kErrorTexts[] = {
    {ERROR_CODE_GENERIC, u"Generic Error."},
    {ERROR_CODE_DOWNLOAD_FAILED, u"Download Failed."},
    {ERROR_CODE_NO_NETWORK, u"Network Devices Not Found."},
    {ERROR_CODE_HOST_UNREACHABLE, u"Download Failed."},
    {ERROR_CODE_NETWORK_TIMEOUT, u"Network Timeout Error."},
    {ERROR_CODE_NETWORK_DRIVER, u"Network Driver Error."},
    {ERROR_CODE_HTTP_CONFIGURE, u"Http Error."},
    {ERROR_CODE_RANGE_REFUSED, u"Http Error."},
    {ERROR_CODE_USER_CANCELLED, u"User canceled."},
};
constexpr const CHAR16 *kUnknownError = u"Unknown Error.";

}  // namespace

EFI_STATUS GetErrorText(UINT32 ErrorCode, CHAR16 *Buffer) {
  const CHAR16 *Text = kUnknownError;
  for (const ERROR_TEXT &Row : kErrorTexts) {
    if (Row.Code == ErrorCode) {
      Text = Row.Text;
    }
  }
  return StrnCpyS(Buffer, ERROR_TEXT_LENGTH, Text, ERROR_TEXT_LENGTH - 1);
}
