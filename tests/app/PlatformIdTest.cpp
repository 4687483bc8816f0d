// Platform identification from the SMBIOS BIOS Version, and the bounded table walk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/DebugLog.h"
#include "app/PlatformId.h"
#include "app/Smbios.h"
#include "tests/support/TestMachine.h"

using testsupport::TestMachine;

namespace {

// Publishes SMBIOS tables on a simulated machine and checks what Smbios_CheckVendorAndBiosStrings
// makes of them: its status, four mode flags and its log lines. The flags are globals that outlive
// a machine, so they are cleared before a check whose flags are compared; otherwise one row's
// result could show up in the next. One table of cases varies the version string, another the
// shape of the SMBIOS table, and each row gets a machine of its own. The last tests call the
// lookup and upper-casing functions directly.
void ClearFlags() {
  OvxZQMachineMode = FALSE;
  OvxVDIMachineMode = FALSE;
  OvxFwUpdateMode = FALSE;
  OvxDeployWiFiMachineMode = FALSE;
}

// Status stands apart from the flags because a version can be accepted with all four flags off, as
// "ABCQJ" is.
struct VersionCase {
  const char *Bios;
  BOOLEAN Zq, Vdi, Fw, WiFi;
  EFI_STATUS Status;
};

// The first three characters are the family and the next two the series marker: "Z7MQJ10W" splits
// into Z7M and QJ. A string too short to hold a whole marker, such as "Z7MQ", is unsupported.
constexpr VersionCase kVersions[] = {
    {"Z7MQJ10W", FALSE, FALSE, TRUE, TRUE, EFI_SUCCESS},
    {"z7mQJ10W", FALSE, FALSE, TRUE, TRUE, EFI_SUCCESS},  // the family is upper-cased
    {"Z7Mqj10W", FALSE, FALSE, FALSE, FALSE, EFI_UNSUPPORTED},  // the marker is not
    {"000ZQ", TRUE, TRUE, FALSE, FALSE, EFI_SUCCESS},
    {"000QJ11W", FALSE, TRUE, FALSE, FALSE, EFI_SUCCESS},
    {"ABCQJ", FALSE, FALSE, FALSE, FALSE, EFI_SUCCESS},  // another family: no entries of its own
    {"ABCXY10W", FALSE, FALSE, FALSE, FALSE, EFI_UNSUPPORTED},
    {"Z7M", FALSE, FALSE, FALSE, FALSE, EFI_UNSUPPORTED},
    {"Z7MQ", FALSE, FALSE, FALSE, FALSE, EFI_UNSUPPORTED},
};

TEST(PlatformId, BiosVersionDecidesSeriesAndFamily) {
  for (const auto &C : kVersions) {
    ClearFlags();
    TestMachine T({.Globals = true, .Logging = FALSE, .Bios = C.Bios});
    sim::Machine &M = T.M;
    EXPECT_EQ(Smbios_CheckVendorAndBiosStrings(), C.Status) << C.Bios;
    EXPECT_EQ(OvxZQMachineMode, C.Zq) << C.Bios;
    EXPECT_EQ(OvxVDIMachineMode, C.Vdi) << C.Bios;
    EXPECT_EQ(OvxFwUpdateMode, C.Fw) << C.Bios;
    EXPECT_EQ(OvxDeployWiFiMachineMode, C.WiFi) << C.Bios;
    EXPECT_EQ(M.Pool().OutstandingAllocations(), 0u) << C.Bios << M.Pool().LeakReport();
  }
}

TEST(PlatformId, LogsTheVersionAndEachComparison) {
  ClearFlags();
  TestMachine T({.Globals = true, .Logging = TRUE, .Stick = true, .Bios = "Z7MQJ10W"});
  ASSERT_EQ(Smbios_CheckVendorAndBiosStrings(), EFI_SUCCESS);
  std::string Log = T.Log();
  const char *Expected[] = {
      "DEBUG: ScanSmbios GetSmBiosTable type 0 Status: 0\r",
      "DEBUG: ScanSmbios GetSmBiosTable type 4 Processor: 0  Status: 0\r",
      "DEBUG: ScanSmbios GetSmBiosTable type 4 Processor: 1  Status: 2\r",
      "DEBUG: Smbios_CheckVendorAndBiosStrings(): SMBIOS BiosVersion string [Z7MQJ10W]\r",
      "DEBUG: Smbios_CheckVendorAndBiosStrings(): SMBIOS BiosVersion string Korbenta detected OvxKRMachineMode[1]\r",
      "DEBUG: Smbios_CheckVendorAndBiosStrings(): SMBIOS BiosVersion string Korbenta first 3 [Z7M]\r",
      "DEBUG: Smbios_CheckVendorAndBiosStrings(): VDI BIOS compare results OvxVDIMachineMode[0]\r",
      "DEBUG: Smbios_CheckVendorAndBiosStrings(): FwUpdate BIOS compare results OvxFwUpdateMode[1]\r",
      "DEBUG: Smbios_CheckVendorAndBiosStrings(): WiFiDeploy BIOS compare results OvxDeployWiFiMachineMode[1]\r\n",
  };
  size_t At = 0;
  for (const char *Line : Expected) {
    size_t Found = Log.find(Line, At);
    ASSERT_NE(Found, std::string::npos) << "missing or out of order: " << Line << "\nlog:\n" << Log;
    At = Found;
  }
}

TEST(PlatformId, ProcessorScanStopsAtTheFirstEmptySocket) {
  TestMachine T({.Globals = true, .Logging = TRUE, .Stick = true});
  sim::Machine &M = T.M;
  M.Smbios().AddType0("Orvane", "Z7MQJ10W").AddType4(true).AddType4(true).AddType4(false).AddType4(true);
  M.Smbios().Publish();
  ASSERT_EQ(Smbios_CheckVendorAndBiosStrings(), EFI_SUCCESS);
  std::string Log = T.Log();
  EXPECT_NE(Log.find("Processor: 2  Status: 0\r"), std::string::npos) << Log;
  EXPECT_EQ(Log.find("Processor: 3"), std::string::npos) << Log;
}

// Tables a broken or hostile firmware may publish: each ends in a clear
// status, and no read leaves the published table.
struct TableCase {
  const char *Name;
  // Runs on a machine that is already attached and must publish the table itself; a row that
  // publishes nothing stands for firmware without SMBIOS. The lambdas capture nothing, which lets
  // them convert to a plain function pointer.
  void (*Build)(sim::Machine &);
  EFI_STATUS Status;
};

const TableCase kTables[] = {
    {"type 0 after 299 other structures",
     [](sim::Machine &M) {
       // Type 0 is the 300th structure here, so it is found only by walking the table.
       M.Smbios().AddPadding(299).AddType0("Orvane", "000QJ10W");
       M.Smbios().Publish();
     },
     EFI_SUCCESS},
    {"only a 3.0 entry point",
     [](sim::Machine &M) { testsupport::PublishBiosVersion(M, "Z7MQJ10W", sim::SmbiosBuilder::V3); }, EFI_ABORTED},
    {"no entry point at all", [](sim::Machine &M) {}, EFI_ABORTED},
    {"no type 0 structure",
     [](sim::Machine &M) {
       M.Smbios().AddType1("Orvane", "Ravuvar");
       M.Smbios().Publish();
     },
     EFI_ABORTED},
    {"vendor string number 0",
     [](sim::Machine &M) {
       // The vendor string alone makes the check fail; the BIOS version beside it would have been
       // accepted.
       M.Smbios().AddType0("", "Z7MQJ10W");
       M.Smbios().Publish();
     },
     EFI_LOAD_ERROR},
    {"BIOS Version string number past the last string",
     [](sim::Machine &M) {
       // Formatted area after the header: vendor 1, version 5, then the rest of a type 0.
       std::vector<uint8_t> Formatted = {1, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
       // Number 5 is asked of a set with two strings. The structure behind it is full of QJ
       // markers, so a lookup that ran on into it could pick up text that looks like a supported
       // series.
       M.Smbios().AddRaw(0, Formatted, {"Orvane", "Z7MQJ10W"}).AddType1("Orvane", "QJQJQJQJ");
       M.Smbios().Publish();
     },
     EFI_NOT_FOUND},
    {"type 0 too short to hold its string numbers",
     [](sim::Machine &M) {
       // The structure is only its 4-byte header, so the byte where the vendor's string number
       // belongs is already the text "Orvane".
       M.Smbios().AddRaw(0, {}, {"Orvane"});
       M.Smbios().Publish();
     },
     EFI_LOAD_ERROR},
    {"a structure length below 4 before type 0",
     [](sim::Machine &M) {
       // A length of 2 is less than the header itself, so the walk cannot tell where the next
       // structure starts. It gives up before the valid type 0 behind it.
       M.Smbios().AddRaw(0x80, {}, {}, 2).AddType0("Orvane", "Z7MQJ10W");
       M.Smbios().Publish();
     },
     EFI_ABORTED},
    {"a structure count past the table length",
     [](sim::Machine &M) {
       M.Smbios().AddType1("Orvane", "Ravuvar");
       sim::SmbiosBuilder::Overrides O;
       // With the count too high and no end structure, only the table length can stop the walk.
       O.StructureCount = 500;
       O.NoEndStructure = true;
       M.Smbios().Publish(sim::SmbiosBuilder::V2, O);
     },
     EFI_ABORTED},
    {"a table length that cuts type 0 short",
     [](sim::Machine &M) {
       M.Smbios().AddType0("Orvane", "Z7MQJ10W");
       sim::SmbiosBuilder::Overrides O;
       // Ten bytes cover the header and only a part of the type 0 fields, so the structure must
       // not be used.
       O.TableLength = 10;
       M.Smbios().Publish(sim::SmbiosBuilder::V2, O);
     },
     EFI_ABORTED},
    {"a string set that runs past the table end",
     [](sim::Machine &M) {
       M.Smbios().AddType1("Orvane", "Ravuvar");
       sim::SmbiosBuilder::Overrides O;
       // One byte less than the structures added so far, which puts the end of the string set
       // outside the table.
       O.TableLength = static_cast<uint16_t>(M.Smbios().TableBytes().size() - 1);
       M.Smbios().Publish(sim::SmbiosBuilder::V2, O);
     },
     EFI_ABORTED},
};

TEST(PlatformId, MalformedTablesEndTheCheckWithAnError) {
  for (const auto &C : kTables) {
    ClearFlags();
    TestMachine T({.Globals = true, .Logging = FALSE});
    sim::Machine &M = T.M;
    C.Build(M);
    EXPECT_EQ(Smbios_CheckVendorAndBiosStrings(), C.Status) << C.Name;
    EXPECT_EQ(M.Pool().OutstandingAllocations(), 0u) << C.Name;
  }
}

TEST(PlatformId, StringLookupStopsAtTheEndOfTheStringSet) {
  TestMachine T({.Globals = true});
  sim::Machine &M = T.M;
  M.Smbios().AddType0("Vendor", "Version").AddType1("NextStructure", "X");
  M.Smbios().Publish();
  SMBIOS_CONTEXT Context = {};
  ASSERT_TRUE(Smbios_Initialize(&Context));
  const UINT8 *Table0 = nullptr;
  ASSERT_EQ(GetSmBiosTable(&Context, 0, 0, &Table0), EFI_SUCCESS);
  CHAR16 *Text = nullptr;
  EXPECT_EQ(GetString(&Context, Table0, 0, &Text), EFI_LOAD_ERROR);
  ASSERT_EQ(GetString(&Context, Table0, 2, &Text), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Text), u"Version");
  gBS->FreePool(Text);
  // Type 0 here has three strings (vendor, version, date); a fourth would be
  // the next structure's text.
  EXPECT_EQ(GetString(&Context, Table0, 4, &Text), EFI_NOT_FOUND);
  EXPECT_EQ(Text, nullptr);
  const UINT8 *Missing = reinterpret_cast<const UINT8 *>(1);
  EXPECT_EQ(GetSmBiosTable(&Context, 17, 0, &Missing), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Missing, nullptr);
}

TEST(PlatformId, UpperCasingTouchesOnlyAsciiLetters) {
  // U+00E9 does have an upper-case form, U+00C9, but has to stay as it is. The conversion works in
  // place, so this is an array and not a pointer to a literal.
  CHAR16 Text[] = u"z7m-\x00e9q";
  EXPECT_EQ(ConvertStrToUpperCaseAscii16(Text), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Text), u"Z7M-\x00e9Q");
  EXPECT_EQ(ConvertStrToUpperCaseAscii16(nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
