// Print on ConOut and the configuration-table lookup.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/KitFakes.h"
#include "Library/UefiLib.h"

namespace {

using kit_fakes::State;

// Checks console printing against a fake console that records what is written and returns a status
// the test sets, and the configuration-table lookup against an array built in the test. The
// fixture supplies the fake firmware tables, while one plain test clears gST to cover a missing
// console. Print's return value is compared along with the recorded text, because it depends on
// the output status as well as on the length.
class ConsolePrint : public kit_fakes::KitTest {};

TEST_F(ConsolePrint, WritesOnceWithCrLfAndReturnsCount) {
  // 27 visible characters plus CR and LF give 29. The status prints as 18 because "%d" leaves out
  // the error flag in the top bit.
  EXPECT_EQ(Print(u"Application terminated [%d]\n", EFI_TIMEOUT), 29u);
  ASSERT_EQ(State().ConsoleWrites.size(), 1u);
  EXPECT_EQ(State().ConsoleWrites[0], u"Application terminated [18]\r\n");
}

TEST_F(ConsolePrint, CutsAt320Characters) {
  std::u16string Long(400, u'x');
  EXPECT_EQ(Print(u"%s", Long.c_str()), PRINT_MAX_CHARACTERS);
  ASSERT_EQ(State().ConsoleWrites.size(), 1u);
  EXPECT_EQ(State().ConsoleWrites[0], Long.substr(0, 320));

  // Exactly 320 characters must pass whole, so the terminator needs room beyond the limit.
  std::u16string Exact(320, u'y');
  EXPECT_EQ(Print(u"%s", Exact.c_str()), 320u);
  EXPECT_EQ(State().ConsoleWrites[1], Exact);
}

TEST_F(ConsolePrint, FailedOutputReturnsZero) {
  State().ConsoleStatus = EFI_DEVICE_ERROR;
  EXPECT_EQ(Print(u"hello\n"), 0u);
  // The write was attempted once and not repeated, though the count returned is 0.
  EXPECT_EQ(State().ConsoleWrites.size(), 1u);
}

TEST_F(ConsolePrint, WarningFromOutputStillCounts) {
  // Warning codes have the top bit clear, so they are not errors and the three characters count as
  // written.
  State().ConsoleStatus = EFI_WARN_UNKNOWN_GLYPH;
  EXPECT_EQ(Print(u"abc"), 3u);
}

TEST(ConsolePrintWithoutFirmware, NoConsoleReturnsZero) {
  gST = nullptr;
  EXPECT_EQ(Print(u"hello"), 0u);
}

class ConfigurationTables : public kit_fakes::KitTest {};

TEST_F(ConfigurationTables, FindsByGuidOrReportsNotFound) {
  // Only the addresses of these two matter, as distinct table pointers.
  static int Smbios = 0;
  static int Other = 0;
  EFI_GUID SmbiosGuid = {0xeb9d2d31, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
  EFI_GUID OtherGuid = {0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
  EFI_GUID Missing = {0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
  // The wanted entry comes second, so the search has to go past one that does not match.
  EFI_CONFIGURATION_TABLE Tables[] = {{OtherGuid, &Other}, {SmbiosGuid, &Smbios}};
  SystemTable.NumberOfTableEntries = 2;
  SystemTable.ConfigurationTable = Tables;

  VOID *Table = nullptr;
  EXPECT_EQ(EfiGetSystemConfigurationTable(&SmbiosGuid, &Table), EFI_SUCCESS);
  EXPECT_EQ(Table, &Smbios);
  // Starts non-null so that the null below proves a failed lookup clears the result.
  Table = &Other;
  EXPECT_EQ(EfiGetSystemConfigurationTable(&Missing, &Table), EFI_NOT_FOUND);
  EXPECT_EQ(Table, nullptr);
  EXPECT_EQ(EfiGetSystemConfigurationTable(&SmbiosGuid, nullptr), EFI_INVALID_PARAMETER);

  // The array pointer stays set, so the entry count alone must end the search.
  SystemTable.NumberOfTableEntries = 0;
  EXPECT_EQ(EfiGetSystemConfigurationTable(&SmbiosGuid, &Table), EFI_NOT_FOUND);
}

}  // namespace
