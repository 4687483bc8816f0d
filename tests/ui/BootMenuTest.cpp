// The boot menu: its entries on each kind of machine, the boxed screen, moving the highlight and
// the footer help, and what each key returns.
#include "tests/support/ScreenFixture.h"
#include "tests/support/TestMachine.h"

#include "MenuStrings.h"
#include "app/PlatformId.h"
#include "ui/BootMenu.h"
#include "ui/Console.h"
#include "ui/Dialog.h"
#include "ui/StringPackage.h"

namespace {

using sim::Key;
using testsupport::LoggedScreenMachine;
using testsupport::ScreenMachine;
using testsupport::ScreenMatches;
using testsupport::TestMachine;

struct Flags {
  bool Vdi = false;
  bool Service = false;
  bool Firmware = false;
  bool WiFi = false;
};

constexpr Flags kNoOptional{};
constexpr Flags kAllSix{true, true, true, false};

// A menu pass as the main loop runs it: strings registered, the menu, strings removed.
struct MenuRun {
  UINT32 Action = 0;
  bool Stalled = false;
};

MenuRun ShowMenu(TestMachine &U, const Flags &F, std::vector<Key> Keys) {
  OvxVDIMachineMode = F.Vdi;
  gServiceEntryEnabled = F.Service;
  OvxFwUpdateMode = F.Firmware;
  OvxDeployWiFiMachineMode = F.WiFi;
  U.Keys().Type(Keys);
  MenuRun R;
  U.Run([&] {
    gStringPackageHandle = RegisterStringPackage();
    R.Action = ShowBootMenu();
    RemoveStringPackage(gStringPackageHandle);
  });
  R.Stalled = U.M.Stalled();
  return R;
}

// The menu up to its last key, which is left unread: the screen as the user sees it then.
void ShowMenuAndWait(TestMachine &U, const Flags &F, std::vector<Key> Keys) {
  MenuRun R = ShowMenu(U, F, std::move(Keys));
  ASSERT_TRUE(R.Stalled) << "the menu was expected to wait for another key";
}

std::string Entry(TestMachine &U, UINTN Row) { return U.Screen().RowText(Row); }

TEST(BootMenu, NoOptionalEntryOn80x25) {
  TestMachine U(ScreenMachine());
  ShowMenuAndWait(U, kNoOptional, {});
  EXPECT_TRUE(ScreenMatches(U.Screen(), "menu-basic-80x25.screen"));
  // The dialog is centred on the same measured screen.
  ASSERT_NE(gDialogSmall, nullptr);
  EXPECT_EQ(gDialogSmall->Column, 7u);
  EXPECT_EQ(gDialogSmall->Row, 10u);
  EXPECT_FALSE(U.Screen().Mode().CursorVisible);
}

TEST(BootMenu, AllSixEntriesOn80x25) {
  TestMachine U(ScreenMachine());
  ShowMenuAndWait(U, kAllSix, {});
  EXPECT_TRUE(ScreenMatches(U.Screen(), "menu-all-80x25.screen"));
}

TEST(BootMenu, UpOnTheFirstEntryWrapsToTheLast) {
  TestMachine U(ScreenMachine());
  ShowMenuAndWait(U, kNoOptional, {Key::Up()});
  EXPECT_TRUE(ScreenMatches(U.Screen(), "menu-basic-up-80x25.screen"));
}

TEST(BootMenu, DownOnTheLastEntryWrapsToTheFirst) {
  TestMachine A(ScreenMachine());
  ShowMenuAndWait(A, kAllSix, {Key::Down(), Key::Down(), Key::Down(), Key::Down(), Key::Down(), Key::Down()});
  EXPECT_TRUE(ScreenMatches(A.Screen(), "menu-all-80x25.screen"));
  EXPECT_EQ(A.Keys().KeysRead(), 6u);
}

// Which entry is highlighted is told by the attribute of its first cell; the help line follows.
TEST(BootMenu, TheFooterHelpFollowsTheHighlight) {
  struct Step {
    Key Pressed;
    UINTN HighlightedRow;
    const char *Help;
  };
  // All six entries on 80 x 25: entries on rows 3..8, help line on row 22.
  const std::vector<Step> Steps = {
      {Key::Down(), 4, "Open Windows VDI Launch Service menu."},
      {Key::Down(), 5, "Select for Orvane BIOS Depot Service."},
      {Key::Down(), 6, "Update your machine's BIOS over the cloud."},
      {Key::Down(), 7, "Read Software License terms and conditions."},
      {Key::Down(), 8, "Read Software License terms and conditions."},
      {Key::Down(), 3, "Please have your customer key ready prior to clicking the link."},
      {Key::Up(), 8, "Read Software License terms and conditions."},
  };
  std::vector<Key> Keys;
  for (size_t I = 0; I < Steps.size(); ++I) {
    Keys.push_back(Steps[I].Pressed);
    TestMachine U(ScreenMachine());
    ShowMenuAndWait(U, kAllSix, Keys);
    std::string Help = Entry(U, 22);
    EXPECT_NE(Help.find(Steps[I].Help), std::string::npos) << "after step " << I << ": " << Help;
    // The footer is centred again on every move and keeps its frame.
    EXPECT_EQ(U.Screen().Char(5, 22), u'\x2502');
    EXPECT_EQ(U.Screen().Char(74, 22), u'\x2502');
    for (UINTN Row = 3; Row <= 8; ++Row) {
      EXPECT_EQ(U.Screen().Attr(6, Row), Row == Steps[I].HighlightedRow ? 0x7F : 0x71) << "row " << Row;
    }
  }
}

struct ActionCase {
  const char *Name;
  Flags F;
  std::vector<Key> Keys;
  UINT32 Action;
};

void PrintTo(const ActionCase &C, std::ostream *Out) { *Out << C.Name; }

class MenuActions : public ::testing::TestWithParam<ActionCase> {};

TEST_P(MenuActions, EnterReturnsTheHighlightedEntrysAction) {
  TestMachine U(ScreenMachine());
  MenuRun R = ShowMenu(U, GetParam().F, GetParam().Keys);
  ASSERT_FALSE(R.Stalled) << U.M.StallReason();
  EXPECT_EQ(R.Action, GetParam().Action);
  // The tables of the pass are gone with it.
  EXPECT_EQ(U.M.Pool().OutstandingAllocations(), 1u) << U.M.Pool().LeakReport();  // the dialog record
}

const Flags kVdiOnly{true, false, false, false};
const Flags kZ7M{false, false, true, true};

INSTANTIATE_TEST_SUITE_P(
    Keys, MenuActions,
    ::testing::Values(
        ActionCase{"EnterOnRecovery", kNoOptional, {Key::Enter()}, ACTION_RECOVERY},
        ActionCase{"EnterOnLicense", kNoOptional, {Key::Down(), Key::Enter()}, ACTION_LICENSE},
        ActionCase{"EnterOnOtherLicenses", kNoOptional, {Key::Up(), Key::Enter()}, ACTION_OTHER_LICENSES},
        ActionCase{"EnterOnVdi", kVdiOnly, {Key::Down(), Key::Enter()}, ACTION_VDI},
        ActionCase{"EnterOnService", kAllSix, {Key::Down(), Key::Down(), Key::Enter()}, ACTION_SERVICE},
        ActionCase{"EnterOnFirmware", kZ7M, {Key::Down(), Key::Enter()}, ACTION_FIRMWARE},
        ActionCase{"EnterOnOtherLicensesOfSix", kAllSix, {Key::Up(), Key::Enter()}, ACTION_OTHER_LICENSES},
        ActionCase{"F6", kAllSix, {Key::Down(), Key::F6()}, ACTION_EXIT},
        // Letters, digits, Esc, F1 and the side arrows change nothing.
        ActionCase{"IgnoredKeys", kNoOptional,
                   {Key::Char(u'a'), Key::Char(u'7'), Key::Esc(), Key::F(1), Key::Right(), Key::Left(), Key::Enter()},
                   ACTION_RECOVERY}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(BootMenu, IgnoredKeysLeaveTheScreenAsItWas) {
  TestMachine U(ScreenMachine());
  ShowMenuAndWait(U, kNoOptional, {Key::Char(u'q'), Key::Char(u'5'), Key::Esc(), Key::F(1), Key::Char(u' ')});
  EXPECT_TRUE(ScreenMatches(U.Screen(), "menu-basic-80x25.screen"));
}

TEST(BootMenu, F6ClearsTheScreen) {
  TestMachine U(ScreenMachine());
  MenuRun R = ShowMenu(U, kNoOptional, {Key::F6()});
  EXPECT_EQ(R.Action, ACTION_EXIT);
  for (UINTN Row = 0; Row < 25; ++Row) EXPECT_EQ(U.Screen().RowText(Row), "") << "row " << Row;
}

TEST(BootMenu, EnterLeavesTheMenuOnScreen) {
  TestMachine U(ScreenMachine());
  ShowMenu(U, kNoOptional, {Key::Enter()});
  EXPECT_TRUE(ScreenMatches(U.Screen(), "menu-basic-80x25.screen"));
}

TEST(BootMenu, AWirelessDeployMachineOffersTheWirelessRecoveryAndTheRefresh) {
  TestMachine U(ScreenMachine());
  ShowMenuAndWait(U, kZ7M, {});
  // P is still 63, so the box is that of four entries: rows 1..22 (H = 22).
  EXPECT_EQ(Entry(U, 4), "     \xE2\x94\x82Orvane Ravuvar Restore (Ethernet or Wireless)" + std::string(68 - 45, ' ') +
                             "\xE2\x94\x82");
  EXPECT_NE(Entry(U, 5).find("BIOS/Firmware Refresh Service"), std::string::npos);
  EXPECT_NE(Entry(U, 6).find("License Agreement"), std::string::npos);
  EXPECT_NE(Entry(U, 7).find("Other Software Licenses"), std::string::npos);
}

TEST(BootMenu, EachShowingStartsOnTheFirstEntry) {
  TestMachine U(ScreenMachine());
  MenuRun First = ShowMenu(U, kNoOptional, {Key::Down(), Key::Enter()});
  MenuRun Second = ShowMenu(U, kNoOptional, {Key::Enter()});
  EXPECT_EQ(First.Action, ACTION_LICENSE);
  EXPECT_EQ(Second.Action, ACTION_RECOVERY);
}

TEST(BootMenu, CentresOnTheWideTextMode) {
  TestMachine U(LoggedScreenMachine());
  U.Screen().SetModes({sim::TextMode{80, 25}, sim::TextMode{170, 40}});
  U.Run([] { gST->ConOut->SetMode(gST->ConOut, 1); });
  ShowMenuAndWait(U, kNoOptional, {});
  EXPECT_EQ(CurrentScreenColumn, 170u);
  EXPECT_EQ(CurrentScreenRow, 40u);
  // W = 70 and H = 21: columns 50..119, rows 9..29.
  EXPECT_EQ(U.Screen().Char(50, 9), u'\x250C');
  EXPECT_EQ(U.Screen().Char(119, 29), u'\x2518');
  EXPECT_EQ(gDialogSmall->Column, 52u);
  EXPECT_EQ(gDialogSmall->Row, 17u);
  EXPECT_NE(U.Log().find("DEBUG: InitializeBootMenuScreen(): CurrentScreenColumn[170] CurrentScreenRow[40] "
                         "FreeSpaceRows[14] MaxPrintRows[19] UnSelectableItmes[8]"),
            std::string::npos)
      << U.Log();
}

TEST(BootMenu, WithoutStringsTheMenuStillWorks) {
  TestMachine U(ScreenMachine());
  U.Hii->FailNewPackageList(EFI_OUT_OF_RESOURCES);
  MenuRun R = ShowMenu(U, kNoOptional, {Key::Down(), Key::Down(), Key::Enter()});
  EXPECT_EQ(R.Action, ACTION_OTHER_LICENSES);
  // Every width is 0: W = 8, a narrow box in the middle of the screen.
  EXPECT_EQ(U.Screen().Char(36, 2), u'\x250C');
  EXPECT_EQ(U.Screen().Char(43, 2), u'\x2510');
}

// Not the exit action: the caller must not take it for the user's F6.
TEST(BootMenu, WithoutMemoryForItsTablesNothingIsChosen) {
  TestMachine U(ScreenMachine());
  U.M.Pool().FailAllocationsAfter(0);
  MenuRun R = ShowMenu(U, kNoOptional, {Key::Enter()});
  U.M.Pool().ClearFailures();
  EXPECT_FALSE(R.Stalled);
  EXPECT_EQ(R.Action, static_cast<UINT32>(ACTION_NO_MENU));
}

}  // namespace
