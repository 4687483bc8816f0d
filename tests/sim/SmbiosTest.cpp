// SMBIOS publication: the entry-point bytes, where the table lives, and hostile overrides.
#include <gtest/gtest.h>

#include <cstring>

#include "Guid/SmBios.h"
#include "sim/Sim.h"

namespace {

using sim::Machine;
using sim::SmbiosBuilder;

// Returns the first entry with the GUID, or null if there is none. The tests use the null to show
// that an entry point was not published.
const void *ConfigTable(Machine &M, const EFI_GUID &Guid) {
  EFI_SYSTEM_TABLE *St = M.SystemTable();
  for (UINTN I = 0; I < St->NumberOfTableEntries; ++I) {
    if (sim::SameGuid(St->ConfigurationTable[I].VendorGuid, Guid)) return St->ConfigurationTable[I].VendorTable;
  }
  return nullptr;
}

// The sum wraps at 256, for example 0xF0 + 0x10 gives 0. A structure with a correct checksum byte
// therefore sums to 0 over its whole length.
uint8_t Sum(const uint8_t *P, size_t N) {
  uint8_t S = 0;
  for (size_t I = 0; I < N; ++I) S = static_cast<uint8_t>(S + P[I]);
  return S;
}

TEST(Smbios, TwoXEntryPointDescribesTheTableBelow4GiB) {
  Machine M;
  M.Smbios().AddType0("Orvane", "Z7MQJ10W", "02/04/2024").AddType1("Orvane", "K2").Publish(SmbiosBuilder::V2);
  const auto *Ep = static_cast<const uint8_t *>(ConfigTable(M, gEfiSmbiosTableGuid));
  ASSERT_NE(Ep, nullptr);
  EXPECT_EQ(ConfigTable(M, gEfiSmbios3TableGuid), nullptr);
  EXPECT_EQ(std::memcmp(Ep, "_SM_", 4), 0);
  EXPECT_EQ(Ep[5], 0x1F);
  EXPECT_EQ(Sum(Ep, 0x1F), 0);
  EXPECT_EQ(std::memcmp(Ep + 0x10, "_DMI_", 5), 0);
  // The inner part runs from 0x10 to 0x1F, the end of the entry point, and has its own checksum.
  // Its bytes also count in the outer sum, so both have to come out as 0.
  EXPECT_EQ(Sum(Ep + 0x10, 0x0F), 0);
  uint16_t Length;
  uint32_t Address;
  uint16_t Count;
  // The fields are copied out because the entry point is handled as raw bytes, where a wider read
  // through a cast pointer would depend on alignment.
  std::memcpy(&Length, Ep + 0x16, 2);
  std::memcpy(&Address, Ep + 0x18, 4);
  std::memcpy(&Count, Ep + 0x1C, 2);
  EXPECT_EQ(Length, M.Smbios().TableBytes().size());
  EXPECT_EQ(Count, 3);  // type 0, type 1, end
  // The address field has 32 bits while the pointer is compared at full width, so a table above 4
  // GiB would fail here.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(M.Smbios().PublishedTable()), Address);
  const auto *Table = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(Address));
  // Type 0: 0x18 bytes, then its strings in string-number order.
  EXPECT_EQ(Table[0], 0);
  EXPECT_EQ(Table[1], 0x18);
  EXPECT_EQ(Table[4], 1);  // vendor
  EXPECT_EQ(Table[5], 2);  // BIOS version
  EXPECT_EQ(Table[8], 3);  // release date
  // The literal is split because "\0" followed by "02" would be read as the octal escape \002. The
  // implied zero at the end supplies the second terminator that closes the string set: 7 + 9 + 11
  // + 1 = 28 bytes.
  const char Strings[] = "Orvane\0Z7MQJ10W\0" "02/04/2024\0";
  EXPECT_EQ(std::memcmp(Table + 0x18, Strings, sizeof Strings), 0);
  // The end structure takes 6 bytes: a 4-byte header and the two zeros of an empty string set.
  const uint8_t *Last = Table + Length - 6;
  EXPECT_EQ(Last[0], 127);
  EXPECT_EQ(Last[1], 4);
  EXPECT_EQ(Last[4], 0);
  EXPECT_EQ(Last[5], 0);
}

TEST(Smbios, ThreeOhOnlyAsOnTheTestFirmware) {
  Machine M;
  M.Smbios().AddType0("EFI Development Kit II / OVMF", "0.0.0").Publish(SmbiosBuilder::V3);
  EXPECT_EQ(ConfigTable(M, gEfiSmbiosTableGuid), nullptr);
  const auto *Ep = static_cast<const uint8_t *>(ConfigTable(M, gEfiSmbios3TableGuid));
  ASSERT_NE(Ep, nullptr);
  EXPECT_EQ(std::memcmp(Ep, "_SM3_", 5), 0);
  // The anchor is one character longer than "_SM_", which moves the length byte from offset 5 to
  // 6.
  EXPECT_EQ(Ep[6], 0x18);
  EXPECT_EQ(Sum(Ep, 0x18), 0);
  uint64_t Address;
  // This entry point holds a 64-bit table address, so the whole pointer can be compared.
  std::memcpy(&Address, Ep + 0x10, 8);
  EXPECT_EQ(Address, reinterpret_cast<uintptr_t>(M.Smbios().PublishedTable()));
}

TEST(Smbios, OverridesAndRepublishing) {
  Machine M;
  M.Smbios().AddType0("V", "B").AddPadding(300);
  sim::SmbiosOverrides O;
  O.StructureCount = 0xFFFF;
  O.TableLength = 0x10;
  M.Smbios().Publish(SmbiosBuilder::Both, O);
  const auto *Ep = static_cast<const uint8_t *>(ConfigTable(M, gEfiSmbiosTableGuid));
  ASSERT_NE(Ep, nullptr);
  uint16_t Count, Length;
  std::memcpy(&Count, Ep + 0x1C, 2);
  std::memcpy(&Length, Ep + 0x16, 2);
  EXPECT_EQ(Count, 0xFFFF);
  EXPECT_EQ(Length, 0x10);
  EXPECT_EQ(Sum(Ep, 0x1F), 0);  // hostile values, valid checksum
  // Type 0, 300 padding structures and the end structure make 302. The overrides change what the
  // entry point claims, not what the builder counts.
  EXPECT_EQ(M.Smbios().StructureCount(), 302);
  // Publishing None has to withdraw the entry points of the earlier call, down to an empty
  // configuration table.
  M.Smbios().Publish(SmbiosBuilder::None);
  EXPECT_EQ(ConfigTable(M, gEfiSmbiosTableGuid), nullptr);
  EXPECT_EQ(ConfigTable(M, gEfiSmbios3TableGuid), nullptr);
  EXPECT_EQ(M.SystemTable()->NumberOfTableEntries, 0u);
}

}  // namespace
