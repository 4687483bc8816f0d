// The license viewer: which pages a user sees for which keys, the page texts in the wide mode,
// and the way back to the menu's mode.
#include "tests/support/TestMachine.h"

#include "ui/Console.h"
#include "ui/LicenseViewer.h"

#include <openssl/crypto.h>

namespace {

using sim::Key;
using sim::TextMode;
using testsupport::ScreenMachine;
using testsupport::TestMachine;

// Text mode 4 is the wide one and mode 5 the menu's, as on the launcher's console.
std::vector<std::optional<TextMode>> Modes() {
  return {TextMode{80, 25}, TextMode{80, 50}, TextMode{100, 31}, TextMode{128, 40}, TextMode{170, 40},
          TextMode{80, 25}};
}

enum class Table { Agreement, Other };

struct ViewerRun {
  std::vector<std::string> Prompts;  // the first prompt line of every page shown, in order
  bool Stalled = false;
};

ViewerRun ShowPages(TestMachine &U, Table T, std::vector<Key> Keys) {
  U.Screen().SetModes(Modes());
  U.Keys().Type(Keys);
  U.Run([&] {
    if (T == Table::Agreement) {
      ShowLicensePages(LicenseAgreementPages, LicenseAgreementPageCount);
    } else {
      ShowLicensePages(OtherLicensePages, OtherLicensePageCount);
    }
  });
  ViewerRun R;
  R.Stalled = U.M.Stalled();
  std::string Text = U.Screen().Transcript();
  for (size_t At = Text.find("Displaying Page"); At != std::string::npos; At = Text.find("Displaying Page", At + 1)) {
    R.Prompts.push_back(Text.substr(At, Text.find('\n', At) - At));
  }
  return R;
}

std::string Shown(int Page, int Of) {
  std::string P = "Displaying Page " + std::to_string(Page) + " of " + std::to_string(Of) + " pages.";
  return Page < Of ? P + " Do you want to continue?" : P;
}

struct FlowCase {
  const char *Name;
  Table T;
  std::vector<Key> Keys;
  int PagesShown;
  int PageCount;
};

void PrintTo(const FlowCase &C, std::ostream *Out) { *Out << C.Name; }

class LicenseFlows : public ::testing::TestWithParam<FlowCase> {};

TEST_P(LicenseFlows, ShowsPagesUntilAKeyOtherThanY) {
  const FlowCase &C = GetParam();
  TestMachine U(ScreenMachine());
  ViewerRun R = ShowPages(U, C.T, C.Keys);
  ASSERT_FALSE(R.Stalled) << U.M.StallReason();
  ASSERT_EQ(R.Prompts.size(), static_cast<size_t>(C.PagesShown));
  for (int Page = 1; Page <= C.PagesShown; ++Page) EXPECT_EQ(R.Prompts[Page - 1], Shown(Page, C.PageCount));
  EXPECT_EQ(U.Keys().KeysRead(), C.Keys.size());
  // Wide mode for the pages, then the menu's mode again.
  EXPECT_EQ(U.Screen().SetModeCalls(), (std::vector<INT32>{4, 5}));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, LicenseFlows,
    ::testing::Values(
        FlowCase{"AgreementYYEnter", Table::Agreement, {Key::Char(u'Y'), Key::Char(u'Y'), Key::Enter()}, 3, 3},
        FlowCase{"AgreementN", Table::Agreement, {Key::Char(u'N')}, 1, 3},
        FlowCase{"AgreementYOnTheLastPage", Table::Agreement, {Key::Char(u'y'), Key::Char(u'y'), Key::Char(u'Y')}, 3,
                 3},
        FlowCase{"OtherYToTheEndThenEsc", Table::Other,
                 {Key::Char(u'y'), Key::Char(u'y'), Key::Char(u'y'), Key::Char(u'y'), Key::Esc()}, 5, 5},
        FlowCase{"OtherEnterOnPage2", Table::Other, {Key::Char(u'Y'), Key::Enter()}, 2, 5},
        FlowCase{"OtherArrowOnPage1", Table::Other, {Key::Down()}, 1, 5}),
    [](const auto &Info) { return std::string(Info.param.Name); });

struct PageRef {
  const char *Name;
  Table T;
  size_t Index;
};

void PrintTo(const PageRef &P, std::ostream *Out) { *Out << P.Name; }

class LicensePages : public ::testing::TestWithParam<PageRef> {};

// Each page fills the 170 x 40 screen from the top without scrolling and ends with its prompt on
// the last two rows.
TEST_P(LicensePages, FitsTheWideScreenAndEndsWithItsPrompt) {
  const PageRef &P = GetParam();
  const CHAR16 *Page = P.T == Table::Agreement ? LicenseAgreementPages[P.Index] : OtherLicensePages[P.Index];
  int Count = static_cast<int>(P.T == Table::Agreement ? LicenseAgreementPageCount : OtherLicensePageCount);
  int Number = static_cast<int>(P.Index) + 1;
  std::u16string Text(Page);

  std::u16string Prompt = sim::ToUtf16(Shown(Number, Count)) + u"\n\r" +
                          (Number < Count ? u"Press [Y] to continue. Press any other key to go back to Orvane Ravuvar Menu."
                                          : u"Press any key to go back to Orvane Ravuvar Menu.");
  ASSERT_GE(Text.size(), Prompt.size() + 2);
  EXPECT_EQ(Text.substr(Text.size() - Prompt.size()), Prompt);
  EXPECT_EQ(Text.substr(Text.size() - Prompt.size() - 2, 2), u"\n\r");

  // Every CR is the second half of an LF CR pair, and no line is wider than the screen.
  size_t Column = 0;
  for (size_t I = 0; I < Text.size(); ++I) {
    if (Text[I] == u'\r') {
      EXPECT_TRUE(I > 0 && Text[I - 1] == u'\n') << "lone CR at " << I;
      Column = 0;
    } else if (Text[I] != u'\n') {
      ASSERT_LT(++Column, 170u) << "line too wide at " << I;
    }
  }

  TestMachine U(ScreenMachine());
  U.Screen().SetModes({TextMode{170, 40}});
  U.Run([&] { gST->ConOut->OutputString(gST->ConOut, const_cast<CHAR16 *>(Page)); });
  std::u16string FirstLine = Text.substr(0, Text.find(u'\n'));
  EXPECT_EQ(U.Screen().RowText(0), sim::ToUtf8(FirstLine));
  EXPECT_EQ(U.Screen().RowText(38), Shown(Number, Count));
  EXPECT_EQ(U.Screen().RowText(39), sim::ToUtf8(Prompt.substr(Prompt.find(u'\r') + 1)));
}

INSTANTIATE_TEST_SUITE_P(All, LicensePages,
                         ::testing::Values(PageRef{"Agreement1", Table::Agreement, 0},
                                           PageRef{"Agreement2", Table::Agreement, 1},
                                           PageRef{"Agreement3", Table::Agreement, 2},
                                           PageRef{"Other1", Table::Other, 0}, PageRef{"Other2", Table::Other, 1},
                                           PageRef{"Other3", Table::Other, 2}, PageRef{"Other4", Table::Other, 3},
                                           PageRef{"Other5", Table::Other, 4}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST(LicenseTables, HoldThreeAndFivePages) {
  EXPECT_EQ(LicenseAgreementPageCount, 3u);
  EXPECT_EQ(OtherLicensePageCount, 5u);
}

// The notices are laid out at build time from the libcrypto the build links; here that is the
// system library, so the first page must name the version that is running.
TEST(LicenseTables, TheNoticesNameTheLinkedLibcrypto) {
  std::string Page = sim::ToUtf8(OtherLicensePages[0]);
  std::string Version = OpenSSL_version(OPENSSL_VERSION_STRING);
  std::string Row = "OpenSSL libcrypto";
  size_t At = Page.find(Row);
  ASSERT_NE(At, std::string::npos);
  size_t From = Page.find_first_not_of(' ', At + Row.size());
  EXPECT_EQ(Page.substr(From, Page.find(' ', From) - From), Version);
  EXPECT_NE(Page.find("from the OpenSSL " + Version + " source"), std::string::npos);
  EXPECT_EQ(Page.find('@'), std::string::npos) << "a token was left in the page";
  // The license text follows on the pages the summary names.
  std::string Pages = "(pages 2-" + std::to_string(OtherLicensePageCount) + ")";
  EXPECT_NE(Page.find(Pages), std::string::npos) << Pages;
  std::string Title = "the license of OpenSSL's libcrypto (page 1 of " + std::to_string(OtherLicensePageCount - 1) + ")";
  EXPECT_NE(sim::ToUtf8(OtherLicensePages[1]).find(Title), std::string::npos) << Title;
}

TEST(ShowLicensePages, WritesThePageUnformattedAndUncut) {
  // Longer than the formatter's 320 characters, with conversions that must stay text.
  std::u16string Long = u"100% of %d %s: " + std::u16string(400, u'x');
  const CHAR16 *Pages[] = {Long.c_str()};
  TestMachine U(ScreenMachine());
  U.Keys().Type({Key::Enter()});
  U.Run([&] { ShowLicensePages(Pages, 1); });
  EXPECT_EQ(U.Screen().TranscriptUtf16(), Long);
}

TEST(ShowLicensePages, WithoutAWideModeStaysInTheModeInForce) {
  const CHAR16 *Pages[] = {u"first\n\rDisplaying Page 1 of 1 pages.\n\rPress any key to go back to Orvane Ravuvar Menu."};
  TestMachine U(ScreenMachine());  // 80x25, 80x50, 100x31: no 170 x 40 and no mode 5
  U.Keys().Type({Key::Char(u'Y')});
  U.Run([&] { ShowLicensePages(Pages, 1); });
  EXPECT_FALSE(U.M.Stalled());
  EXPECT_EQ(U.Screen().SetModeCalls(), (std::vector<INT32>{5}));  // only the failing way back
  EXPECT_EQ(U.Screen().RowText(0), "first");
}

}  // namespace
