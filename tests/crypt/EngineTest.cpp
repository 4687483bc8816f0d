// The firmware build reads the SHA-256 instructions' presence from ID_AA64ISAR0_EL1: the field
// decoding, on register values of real and made-up CPUs.
#include <gtest/gtest.h>

#include "Library/CryptEngineLib.h"

namespace {

struct Case {
  const char *What;
  UINT64 Isar0;
  BOOLEAN Sha256;
};

constexpr Case kCases[] = {
    {"no crypto extensions (SHA2 field 0)", 0x0000000000000000ULL, FALSE},
    {"Cortex-A53/A57/A72 (AES 2, SHA1 1, SHA2 1, CRC32 1)", 0x0000000000011120ULL, TRUE},
    {"SHA2 2: SHA-512 as well", 0x0000000000002000ULL, TRUE},
    {"a later SHA2 value", 0x000000000000F000ULL, TRUE},
    {"only the neighbouring fields set (SHA1, CRC32)", 0xFFFFFFFFFFFF0FFFULL, FALSE},
};

TEST(CryptEngine, Sha2FieldOfIdAa64Isar0) {
  for (const Case &C : kCases) {
    EXPECT_EQ(Isar0HasSha256Instructions(C.Isar0), C.Sha256) << C.What;
  }
}

}  // namespace
