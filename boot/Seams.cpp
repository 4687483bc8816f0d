// SEAM (temporary): stand-ins for the boot sequences until their real files land.
#include "boot/EfiSequence.h"
#include "boot/IsoSequence.h"


EFI_STATUS RunEFISequence2(const CHAR16 *BaseUrl, const CHAR16 *FileName, const CHAR8 *Host,
                           const CHAR16 *Arguments, UINT32 *ErrorCode, UINT32 *HttpStatus) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS RunISOBootSequence2(const CHAR16 *SignatureFileName, const CHAR16 *ImageFileName,
                               UINT32 *ErrorCode, UINT32 *HttpStatus) {
  return EFI_UNSUPPORTED;
}
