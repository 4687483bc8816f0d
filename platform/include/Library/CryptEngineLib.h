// Which code computes the crypt layer's SHA-256 blocks, and a way to hold the CPU's instructions back.
#pragma once

#include "Uefi/UefiBaseType.h"

typedef enum {
  Sha256EngineLibcrypto,       // libcrypto's own block code (portable C in the firmware build)
  Sha256EngineArmv8Crypto,     // OpenSSL's AArch64 assembly on the ARMv8 SHA-256 instructions
} SHA256_ENGINE;

// ID_AA64ISAR0_EL1 bits [15:12], SHA2: 0 none, 1 SHA256H/SHA256H2/SHA256SU0/SHA256SU1, 2 those and
// SHA-512. ID register fields of this kind only grow with the features, so any value above 0 has them.
constexpr UINT64 kIdAa64Isar0Sha2Shift = 12;
constexpr UINT64 kIdAa64Isar0Sha2Mask = 0xF;
constexpr BOOLEAN Isar0HasSha256Instructions(UINT64 IdAa64Isar0) {
  return ((IdAa64Isar0 >> kIdAa64Isar0Sha2Shift) & kIdAa64Isar0Sha2Mask) != 0 ? TRUE : FALSE;
}

// The engine Sha256Update uses now: the instructions wherever the CPU has them (read once from its
// ID register), unless held back.
SHA256_ENGINE Sha256GetEngine(VOID);
// FALSE holds the instructions back (libcrypto's code from then on); TRUE lets them be used again
// where the CPU has them. For measuring and testing both on the same machine: the product never
// calls it. A context may be continued by either engine, they share its state.
VOID Sha256AllowCpuInstructions(BOOLEAN Allow);
