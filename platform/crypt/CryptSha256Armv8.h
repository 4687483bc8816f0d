// The firmware build's SHA-256 on the ARMv8 instructions, behind the crypt layer's Sha256Update.
#pragma once

#include "CryptOpenSsl.h"

#include <openssl/sha.h>

// TRUE when Sha256Update is to take the instructions' path (the CPU has them, not held back).
BOOLEAN Sha256Armv8InUse(VOID);
// Sha256Update on the instructions' path: the same result and context state as SHA256_Update.
VOID Sha256Armv8Update(SHA256_CTX *Context, const UINT8 *Data, UINTN DataSize);
