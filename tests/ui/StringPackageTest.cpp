// The menu's string packages: the bytes that are registered, the language "PlatformLang" picks,
// display widths, and fetches outside the registration window.
#include "tests/support/TestMachine.h"

#include <cstring>

#include "MenuStrings.h"
#include "Guid/GlobalVariable.h"
#include "ui/StringPackage.h"

namespace {

using testsupport::ScreenMachine;
using testsupport::TestMachine;

// What the menu shows, id by id; fr-FR differs in two ids only.
const std::u16string kEnglish[] = {
    u"English",
    u"Orvane Ravuvar Services",
    u"Version 1.7.007AD",
    u"ENTER to select option. F6 to exit.",
    u"Please have your customer key ready prior to clicking the link.",
    u"Open Windows VDI Launch Service menu.",
    u"Select for Orvane BIOS Depot Service.",
    u"Update your machine's BIOS over the cloud.",
    u"Read Software License terms and conditions.",
    u"Orvane Ravuvar Restore (Ethernet Only)",
    u"Orvane Ravuvar Restore (Ethernet or Wireless)",
    u"Windows VDI Launch Service",
    u"Orvane Service",
    u"BIOS/Firmware Refresh Service",
    u"License Agreement",
    u"Other Software Licenses",
};

// Id counts from 1 and the array from 0, hence the subtraction. Of the two replaced texts only id
// 1 changes the length: 8 characters against 7, so the French package is 2 bytes longer.
std::u16string French(size_t Id) {
  if (Id == 1) return u"Fran\u00e7ais";
  if (Id == 6) return u"Open Windows VDI Launch Serivre menu.";
  return kEnglish[Id - 1];
}

// The size a string package of these texts has: a 52-byte header, one block per string
// (type byte, UCS-2 text, terminator) and the end block.
UINT32 PackageSize(const std::function<std::u16string(size_t)> &Text) {
  UINT32 Size = 52 + 1;
  // The text "English" has 7 characters, so its block takes 1 + 2 * (7 + 1) = 17 bytes. size()
  // counts UTF-16 units, and the c with cedilla is a single one.
  for (size_t Id = 1; Id <= 16; ++Id) Size += 1 + 2 * static_cast<UINT32>(Text(Id).size() + 1);
  return Size;
}

std::u16string Fetch(TestMachine &U, UINT16 Id) {
  std::u16string Text = u"<none>";
  U.Run([&] {
    CHAR16 *S = GetMenuString(Id);
    if (S != nullptr) {
      Text = S;
      FreePool(S);
    }
  });
  return Text;
}

TEST(StringPackage, RegistersTheTwoPackagesInOneList) {
  TestMachine U(ScreenMachine());
  U.Run([] { gStringPackageHandle = RegisterStringPackage(); });
  ASSERT_NE(gStringPackageHandle, nullptr) << U.Hii->LastParseError();

  UINT32 English = PackageSize([](size_t Id) { return kEnglish[Id - 1]; });
  UINT32 FrenchSize = PackageSize(French);
  EXPECT_EQ(English, 1093u);
  EXPECT_EQ(FrenchSize, 1095u);
  // The image keeps both packages behind one 32-bit total length, itself included.
  UINT32 Total = 0;
  std::memcpy(&Total, MenuStrings, sizeof(Total));
  EXPECT_EQ(Total, 4 + English + FrenchSize);

  // Registered: the 20-byte list header, the two packages and the 4-byte end package.
  ASSERT_EQ(U.Hii->Offered().size(), 1u);
  EXPECT_EQ(U.Hii->Offered()[0].size(), 20 + English + FrenchSize + 4);
  const sim::HiiPackageList *List = U.Hii->Find(gStringPackageHandle);
  ASSERT_NE(List, nullptr);
  EXPECT_TRUE(sim::SameGuid(List->Guid, gMenuStringPackageListGuid));
  ASSERT_EQ(List->Packages.size(), 3u);
  EXPECT_EQ(List->Packages[2].Type, EFI_HII_PACKAGE_END);

  ASSERT_EQ(List->StringPackages.size(), 2u);
  const char *Languages[] = {"en-US", "fr-FR"};
  const UINT32 Sizes[] = {English, FrenchSize};
  for (size_t P = 0; P < 2; ++P) {
    const sim::HiiStringPackage &Package = List->StringPackages[P];
    SCOPED_TRACE(Languages[P]);
    EXPECT_EQ(Package.Language, Languages[P]);
    EXPECT_EQ(Package.Length, Sizes[P]);
    EXPECT_EQ(Package.HdrSize, 52u);
    EXPECT_EQ(Package.StringInfoOffset, 52u);
    EXPECT_EQ(Package.LanguageName, 1);
    std::vector<UINT8> Blocks(16, EFI_HII_SIBT_STRING_UCS2);
    Blocks.push_back(EFI_HII_SIBT_END);
    EXPECT_EQ(Package.BlockTypes, Blocks);
    for (UINT16 Id = 1; Id <= 16; ++Id) {
      ASSERT_EQ(Package.Strings.count(Id), 1u);
      EXPECT_EQ(Package.Strings.at(Id), P == 0 ? kEnglish[Id - 1] : French(Id)) << "id " << Id;
    }
  }
}

TEST(StringPackage, TheIdsAreTheMenuNames) {
  const std::pair<int, int> Ids[] = {
      {STR_LANGUAGE_NAME, 1}, {STR_MENU_TITLE, 2},      {STR_VERSION, 3},           {STR_KEY_HELP, 4},
      {STR_HELP_RECOVERY, 5}, {STR_HELP_VDI, 6},        {STR_HELP_SERVICE, 7},      {STR_HELP_FIRMWARE, 8},
      {STR_HELP_LICENSE, 9},  {STR_RECOVERY_ETHERNET, 10}, {STR_RECOVERY_WIRELESS, 11}, {STR_VDI, 12},
      {STR_SERVICE, 13},      {STR_FIRMWARE, 14},       {STR_LICENSE, 15},          {STR_OTHER_LICENSES, 16},
  };
  // The other tests find texts by number, while the menu uses these names. A renumbered name would
  // show the wrong text even though the package bytes still matched.
  for (const auto &Id : Ids) EXPECT_EQ(Id.first, Id.second);
}

struct LanguageCase {
  // Becomes the suffix of the test's name, where googletest takes only letters, digits and
  // underscores; hence "frFR" for the value "fr-FR".
  const char *Name;
  const char *PlatformLang;  // nullptr: no variable
  // Id 6 serves as the probe because it is one of the two texts that differ between the packages.
  const char16_t *VdiHelp;
};

class PlatformLanguage : public ::testing::TestWithParam<LanguageCase> {};

// Makes googletest print the case's name in place of the struct's raw bytes.
void PrintTo(const LanguageCase &C, std::ostream *Out) { *Out << C.Name; }

TEST_P(PlatformLanguage, ChoosesThePackage) {
  TestMachine U(ScreenMachine());
  if (GetParam().PlatformLang != nullptr) {
    U.M.SetVariable(u"PlatformLang", gEfiGlobalVariableGuid, GetParam().PlatformLang);
  }
  U.Run([] { gStringPackageHandle = RegisterStringPackage(); });
  EXPECT_EQ(Fetch(U, STR_HELP_VDI), GetParam().VdiHelp);
  EXPECT_EQ(U.M.Pool().OutstandingAllocations(), 0u) << U.M.Pool().LeakReport();
}

constexpr const char16_t *kFrenchHelp = u"Open Windows VDI Launch Serivre menu.";
constexpr const char16_t *kEnglishHelp = u"Open Windows VDI Launch Service menu.";

// "fr" and "fr-CA" show that the language part alone is enough to pick French. "FR-FR" falls back
// to English, so letter case counts, and so does "de-DE", which has no package.
INSTANTIATE_TEST_SUITE_P(Values, PlatformLanguage,
                         ::testing::Values(LanguageCase{"frFR", "fr-FR", kFrenchHelp},
                                           LanguageCase{"fr", "fr", kFrenchHelp},
                                           LanguageCase{"frCA", "fr-CA", kFrenchHelp},
                                           LanguageCase{"enUS", "en-US", kEnglishHelp},
                                           LanguageCase{"en", "en", kEnglishHelp},
                                           LanguageCase{"deDE", "de-DE", kEnglishHelp},
                                           LanguageCase{"CapitalFRFR", "FR-FR", kEnglishHelp},
                                           LanguageCase{"Empty", "", kEnglishHelp},
                                           LanguageCase{"Absent", nullptr, kEnglishHelp}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST(PlatformLanguage, AnUnreadableVariableMeansEnglish) {
  TestMachine U(ScreenMachine());
  U.M.SetVariable(u"PlatformLang", gEfiGlobalVariableGuid, "fr-FR");
  U.M.Variables().FailGet(EFI_DEVICE_ERROR, u"PlatformLang");
  U.Run([] { gStringPackageHandle = RegisterStringPackage(); });
  EXPECT_EQ(Fetch(U, STR_HELP_VDI), kEnglishHelp);
}

TEST(PlatformLanguage, TheLanguageNameFollowsToo) {
  TestMachine U(ScreenMachine());
  U.M.SetVariable(u"PlatformLang", gEfiGlobalVariableGuid, "fr");
  U.Run([] { gStringPackageHandle = RegisterStringPackage(); });
  EXPECT_EQ(Fetch(U, STR_LANGUAGE_NAME), u"Fran\u00e7ais");
}

TEST(MenuStringWidth, MeasuresTheMenuStrings) {
  TestMachine U(ScreenMachine());
  UINTN Wireless = 0, Recovery = 0, Title = 0, Missing = 99;
  U.Run([&] {
    gStringPackageHandle = RegisterStringPackage();
    Wireless = GetMenuStringWidth(STR_RECOVERY_WIRELESS);
    Recovery = GetMenuStringWidth(STR_HELP_RECOVERY);
    Title = GetMenuStringWidth(STR_MENU_TITLE);
    Missing = GetMenuStringWidth(17);
  });
  EXPECT_EQ(Wireless, 45u);
  EXPECT_EQ(Recovery, 63u);
  EXPECT_EQ(Title, 23u);
  EXPECT_EQ(Missing, 0u);
  EXPECT_EQ(U.M.Pool().OutstandingAllocations(), 0u) << U.M.Pool().LeakReport();
}

TEST(MenuStringWidth, NarrowAndWideMarkersSwitchTheColumnsPerCharacter) {
  const char16_t N = NARROW_CHAR, W = WIDE_CHAR;
  struct Case {
    // Built as a string object because adding a marker to a bare literal would be pointer
    // arithmetic.
    std::u16string Text;
    UINTN Width;
  };
  // In the first case A counts 1, B and C after the wide marker 2 each, and D after the narrow one
  // 1: 1 + 4 + 1 = 6. The markers themselves take no column.
  const Case Cases[] = {
      {std::u16string(u"A") + W + u"BC" + N + u"D", 6},
      {std::u16string(1, W) + u"AB", 4},
      {std::u16string(u"AB") + W, 2},  // a marker at the end adds nothing
      {std::u16string(u"AB") + N, 2},
      {std::u16string(1, W) + N + u"A", 1},  // the last marker before a character wins
      {u"", 0},
  };
  // No machine is built in this test, so the measuring has to work from the text alone.
  for (const Case &C : Cases) EXPECT_EQ(GetStringDisplayWidth(C.Text.c_str()), C.Width) << sim::ToUtf8(C.Text);
  EXPECT_EQ(GetStringDisplayWidth(nullptr), 0u);
}

TEST(StringPackage, NothingIsFetchedAfterRemoval) {
  TestMachine U(ScreenMachine());
  CHAR16 *After = reinterpret_cast<CHAR16 *>(1);
  UINTN Width = 99;
  U.Run([&] {
    gStringPackageHandle = RegisterStringPackage();
    RemoveStringPackage(gStringPackageHandle);
    After = GetMenuString(STR_MENU_TITLE);
    Width = GetMenuStringWidth(STR_MENU_TITLE);
  });
  EXPECT_EQ(After, nullptr);
  EXPECT_EQ(Width, 0u);
  EXPECT_EQ(U.Hii->RegisteredLists(), 0u);
}

TEST(StringPackage, EveryPassRegistersAfresh) {
  TestMachine U(ScreenMachine());
  U.Run([] {
    for (int Pass = 0; Pass < 3; ++Pass) {
      gStringPackageHandle = RegisterStringPackage();
      if (gStringPackageHandle == nullptr) return;
      RemoveStringPackage(gStringPackageHandle);
    }
  });
  EXPECT_EQ(U.Hii->NewPackageListCalls(), 3u);
  EXPECT_EQ(U.Hii->RemovePackageListCalls(), 3u);
  EXPECT_EQ(U.Hii->RegisteredLists(), 0u);
  EXPECT_TRUE(U.M.Faults().empty());
}

TEST(StringPackage, ARefusedOrMissingDatabaseGivesNoHandle) {
  {
    TestMachine U(ScreenMachine());
    U.Hii->FailNewPackageList(EFI_OUT_OF_RESOURCES);
    VOID *Handle = reinterpret_cast<VOID *>(1);
    U.Run([&] { Handle = RegisterStringPackage(); });
    EXPECT_EQ(Handle, nullptr);
    EXPECT_EQ(U.M.Pool().OutstandingAllocations(), 0u) << U.M.Pool().LeakReport();
  }
  {
    TestMachine U({.Globals = true, .Logging = FALSE, .Display = {.Graphics = true, .Hii = false}});
    gHiiDatabase = nullptr;
    gHiiString = nullptr;
    VOID *Handle = reinterpret_cast<VOID *>(1);
    UINTN Width = 99;
    U.Run([&] {
      Handle = RegisterStringPackage();
      gStringPackageHandle = Handle;
      Width = GetMenuStringWidth(STR_MENU_TITLE);
    });
    EXPECT_EQ(Handle, nullptr);
    EXPECT_EQ(Width, 0u);
  }
}

TEST(StringPackage, AFetchWithoutMemoryGivesNothing) {
  TestMachine U(ScreenMachine());
  U.Run([] { gStringPackageHandle = RegisterStringPackage(); });
  // Each allocation of the fetch in turn.
  for (uint64_t K = 1; K <= 4; ++K) {
    U.M.Pool().FailAllocation(K);
    std::u16string Text = Fetch(U, STR_MENU_TITLE);
    U.M.Pool().ClearFailures();
    EXPECT_EQ(Text, u"<none>") << "allocation " << K;
    EXPECT_EQ(U.M.Pool().OutstandingAllocations(), 0u) << "allocation " << K << U.M.Pool().LeakReport();
  }
  EXPECT_EQ(Fetch(U, STR_MENU_TITLE), u"Orvane Ravuvar Services");
}

}  // namespace
