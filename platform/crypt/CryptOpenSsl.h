// What every crypt source sets before it includes an OpenSSL header.
#pragma once

// The layer uses the low-level SHA256_* and RSA_* routines: unlike the EVP
// fetch routes they need neither providers nor automatic algorithm loading,
// which the firmware build of libcrypto leaves out. They are deprecated in
// OpenSSL 3.0, not removed.
#define OPENSSL_SUPPRESS_DEPRECATED 1
