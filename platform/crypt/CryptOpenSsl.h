// What every crypt source sets before it includes an OpenSSL header.
#pragma once

#include "Uefi/UefiBaseType.h"

// The layer uses the low-level SHA256_* and RSA_* routines: unlike the EVP
// fetch routes they need neither providers nor automatic algorithm loading,
// which the firmware build of libcrypto leaves out. They are deprecated since
// OpenSSL 3.0, and still there in 3.5.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#if ORVANE_EFI_TARGET
// libcrypto for the image is compiled without the Windows and MSVC macros the
// windows-style target predefines (OpenSSL would take its Windows paths); its
// headers must see the same here, or type choices in them would differ.
#undef _WIN32
#undef _WIN64
#undef _MSC_VER
#undef _MSC_FULL_VER
#undef _MSC_BUILD
#undef _MSC_EXTENSIONS
#endif
