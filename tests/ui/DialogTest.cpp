// The three-row dialog: geometry, frame, centred rows, refusal of long lines, the line formatter,
// the error texts and the restart prompt.
#include "tests/support/ScreenFixture.h"
#include "tests/support/TestMachine.h"

#include <algorithm>
#include <vector>

#include "ui/Console.h"
#include "ui/Dialog.h"
#include "Library/MemoryAllocationLib.h"

namespace {

using testsupport::LoggedScreenMachine;
using testsupport::ScreenMachine;
using testsupport::ScreenMatches;
using testsupport::TestMachine;

// The letters cycle, so a shifted or shortened line differs from the expected one, which a run of
// equal characters might hide. A length of 65, for instance, ends in M, as 64 % 26 is 12.
std::u16string LineOf(size_t Length) {
  std::u16string Line;
  for (size_t I = 0; I < Length; ++I) Line.push_back(static_cast<char16_t>(u'A' + I % 26));
  return Line;
}

// A caller's line buffer holding Text.
struct LineBuffer {
  CHAR16 Cells[DIALOG_LINE_LENGTH] = {};
  // The cells start as zeros, so the text is terminated as long as it is at most 79 characters
  // long. The copy does no length check of its own.
  explicit LineBuffer(const std::u16string &Text) { std::copy(Text.begin(), Text.end(), Cells); }
  // Looks at every cell, not just the first, so it holds only if the whole text was wiped.
  bool Empty() const {
    return std::all_of(std::begin(Cells), std::end(Cells), [](CHAR16 C) { return C == 0; });
  }
};

TEST(CreateDialogSmall, CentresOnTheMeasuredScreen) {
  struct Case {
    UINTN Columns, Rows, Column, Row;
  };
  for (const Case &C : {Case{80, 25, 7, 10}, Case{170, 40, 52, 17}, Case{100, 31, 17, 13}}) {
    TestMachine U(ScreenMachine());
    CurrentScreenColumn = C.Columns;
    CurrentScreenRow = C.Rows;
    U.Run([] { CreateDialogSmall(); });
    ASSERT_NE(gDialogSmall, nullptr);
    EXPECT_EQ(gDialogSmall->Column, C.Column);
    EXPECT_EQ(gDialogSmall->Row, C.Row);
    EXPECT_EQ(gDialogSmall->Width, 66u);
    EXPECT_EQ(gDialogSmall->Height, 5u);
    EXPECT_EQ(gDialogSmall->Foreground | gDialogSmall->Background, 0x17u);
    EXPECT_EQ(gDialogSmall->TextColumn, C.Column + 1);
    EXPECT_EQ(gDialogSmall->TextRow, C.Row + 1);
  }
}

TEST(CreateDialogSmall, ReplacesThePreviousRecord) {
  TestMachine U(ScreenMachine());
  U.Run([] {
    CreateDialogSmall();
    CreateDialogSmall();
  });
  // Only the record in use is left.
  EXPECT_TRUE(U.M.Pool().IsLive(gDialogSmall));
  EXPECT_EQ(U.M.Pool().OutstandingAllocations(), 1u) << U.M.Pool().LeakReport();
}

TEST(DrawDialogSmallFrame, DrawsTheDoubleFrameAndRestoresTheAttribute) {
  TestMachine U(ScreenMachine());
  U.Run([] {
    CreateDialogSmall();
    DrawDialogSmallFrame();
  });
  EXPECT_TRUE(ScreenMatches(U.Screen(), "dialog-frame-80x25.screen"));
  EXPECT_EQ(U.Screen().Mode().Attribute, 0x07);
}

TEST(DrawDialogSmallThreeRows, CentresATwentyCharacterLineInRowTwo) {
  TestMachine U(ScreenMachine());
  LineBuffer Line(u"Downloading 12345678");
  U.Run([&] {
    CreateDialogSmall();
    DrawDialogSmallFrame();
    DrawDialogSmallThreeRows(Line.Cells, 2);
  });
  EXPECT_TRUE(ScreenMatches(U.Screen(), "dialog-row2-80x25.screen"));
  EXPECT_TRUE(Line.Empty());
  EXPECT_EQ(U.Screen().Mode().Attribute, 0x07);
}

TEST(DrawDialogSmallThreeRows, PlacesLinesOfEveryLengthBetweenTheEdges) {
  struct Case {
    size_t Length;
    UINTN Row;
    UINTN FirstColumn;  // of the text
  };
  // 64 fills the inside exactly; an odd remainder leaves the extra blank on the right.
  for (const Case &C : {Case{20, 2, 30}, Case{64, 1, 8}, Case{63, 3, 8}, Case{1, 1, 39}, Case{21, 3, 29}}) {
    TestMachine U(ScreenMachine());
    LineBuffer Line(LineOf(C.Length));
    U.Run([&] {
      CreateDialogSmall();
      DrawDialogSmallFrame();
      DrawDialogSmallThreeRows(Line.Cells, C.Row);
    });
    UINTN ScreenRow = 10 + C.Row;
    std::string Expected = std::string(7, ' ') + "\xE2\x95\x91" + std::string(C.FirstColumn - 8, ' ') +
                           sim::ToUtf8(LineOf(C.Length)) + std::string(72 - C.FirstColumn - C.Length, ' ') +
                           "\xE2\x95\x91";
    EXPECT_EQ(U.Screen().RowText(ScreenRow), Expected) << "length " << C.Length;
    EXPECT_TRUE(Line.Empty());
  }
}

TEST(DrawDialogSmallThreeRows, AnEmptyLineBlanksTheRow) {
  TestMachine U(ScreenMachine());
  LineBuffer First(u"Connecting");
  LineBuffer Empty(u"");
  U.Run([&] {
    CreateDialogSmall();
    DrawDialogSmallFrame();
    DrawDialogSmallThreeRows(First.Cells, 3);
    DrawDialogSmallThreeRows(Empty.Cells, 3);
  });
  EXPECT_TRUE(ScreenMatches(U.Screen(), "dialog-frame-80x25.screen"));
}

TEST(DrawDialogSmallThreeRows, RefusesA65CharacterLineAndKeepsTheRow) {
  TestMachine U(LoggedScreenMachine());
  LineBuffer Shown(u"Downloading 12345678");
  LineBuffer TooLong(LineOf(65));
  U.Run([&] {
    CreateDialogSmall();
    DrawDialogSmallFrame();
    DrawDialogSmallThreeRows(Shown.Cells, 2);
    gST->ConOut->SetAttribute(gST->ConOut, 0x4E);
    DrawDialogSmallThreeRows(TooLong.Cells, 2);
  });
  EXPECT_TRUE(ScreenMatches(U.Screen(), "dialog-row2-80x25.screen"));
  EXPECT_TRUE(TooLong.Empty());
  EXPECT_EQ(U.Screen().Mode().Attribute, 0x4E);
  EXPECT_NE(U.Log().find("DEBUG: DrawDialogSmallThreeRows(): message overflow [65] [" + sim::ToUtf8(LineOf(65)) + "]"),
            std::string::npos)
      << U.Log();
}

TEST(DrawDialogSmallThreeRows, ABufferFilledToTheLastCellIsRefusedAndLoggedWithinIt) {
  TestMachine U(LoggedScreenMachine());
  // No terminator anywhere in the caller's 80 cells, and something else right behind them.
  struct {
    CHAR16 Cells[DIALOG_LINE_LENGTH];
    CHAR16 Behind[8];
  } Memory;
  std::fill(std::begin(Memory.Cells), std::end(Memory.Cells), u'x');
  std::fill(std::begin(Memory.Behind), std::end(Memory.Behind), u'!');
  U.Run([&] {
    CreateDialogSmall();
    DrawDialogSmallThreeRows(Memory.Cells, 1);
  });
  EXPECT_NE(U.Log().find("message overflow [80] [" + std::string(80, 'x') + "]"), std::string::npos) << U.Log();
  EXPECT_EQ(U.Log().find('!'), std::string::npos);
  EXPECT_EQ(Memory.Cells[0], 0);
  EXPECT_EQ(Memory.Behind[0], u'!');
}

TEST(FormatDialogLine, FormatsAndCutsAt79Characters) {
  struct Case {
    std::u16string Expected;
    std::function<void(CHAR16 *)> Format;
  };
  const Case Cases[] = {
      {u"Downloading 42% of vdilaunch.efi", [](CHAR16 *B) { FormatDialogLine(B, u"Downloading %d%% of %s", 42, u"vdilaunch.efi"); }},
      {std::u16string(79, u'z'), [](CHAR16 *B) { FormatDialogLine(B, u"%s", std::u16string(300, u'z').c_str()); }},
      {u"", [](CHAR16 *B) { FormatDialogLine(B, u""); }},
  };
  for (const Case &C : Cases) {
    TestMachine U(ScreenMachine());
    LineBuffer Line(u"");
    U.Run([&] { C.Format(Line.Cells); });
    EXPECT_EQ(std::u16string(Line.Cells), C.Expected);
    EXPECT_EQ(Line.Cells[DIALOG_LINE_LENGTH - 1], 0);
    EXPECT_EQ(U.M.Pool().OutstandingAllocations(), 0u) << U.M.Pool().LeakReport();
  }
}

TEST(FormatDialogLine, WithoutMemoryLeavesTheBufferAsItWas) {
  TestMachine U(ScreenMachine());
  LineBuffer Line(u"");
  U.M.Pool().FailAllocation(1);
  U.Run([&] { FormatDialogLine(Line.Cells, u"Network Timeout %d", 14); });
  EXPECT_TRUE(Line.Empty());
}

// The error text of Code as GetErrorText leaves it in a caller's buffer: it succeeds, ends within
// the buffer and writes nothing behind it.
std::u16string ErrorTextOf(TestMachine &U, UINT32 Code) {
  std::vector<CHAR16> Memory(ERROR_TEXT_LENGTH + 4, u'!');
  std::fill_n(Memory.begin(), ERROR_TEXT_LENGTH, u'#');
  EFI_STATUS Status = EFI_ABORTED;
  U.Run([&] { Status = GetErrorText(Code, Memory.data()); });
  EXPECT_EQ(Status, EFI_SUCCESS) << Code;
  EXPECT_NE(std::find(Memory.begin(), Memory.begin() + ERROR_TEXT_LENGTH, 0), Memory.begin() + ERROR_TEXT_LENGTH)
      << Code;
  EXPECT_EQ(Memory[ERROR_TEXT_LENGTH], u'!') << Code;
  return std::u16string(Memory.data());
}

// What the error dialog says for the ends a user meets: each names what went wrong in words the
// user can act on, and a code the product does not know still gives a text.
TEST(GetErrorText, NamesWhatWentWrong) {
  struct Case {
    const char *Situation;
    UINT32 Code;
    const char16_t *Text;
  };
  const Case Cases[] = {
      {.Situation = "the server refused the file", .Code = ERROR_CODE_DOWNLOAD_FAILED, .Text = u"Download Failed."},
      {.Situation = "no network device qualified", .Code = ERROR_CODE_NO_NETWORK,
       .Text = u"Network Devices Not Found."},
      {.Situation = "the server stopped answering", .Code = ERROR_CODE_NETWORK_TIMEOUT,
       .Text = u"Network Timeout Error."},
      {.Situation = "the network driver failed", .Code = ERROR_CODE_NETWORK_DRIVER, .Text = u"Network Driver Error."},
      {.Situation = "the server could not send the rest", .Code = ERROR_CODE_RANGE_REFUSED, .Text = u"Http Error."},
      {.Situation = "the user pressed F6", .Code = ERROR_CODE_USER_CANCELLED, .Text = u"User canceled."},
      {.Situation = "anything else", .Code = ERROR_CODE_GENERIC, .Text = u"Generic Error."},
      {.Situation = "a code the product does not know", .Code = ERROR_CODE_UNKNOWN, .Text = u"Unknown Error."},
      {.Situation = "the largest code", .Code = 0xFFFFFFFF, .Text = u"Unknown Error."},
  };
  TestMachine U(ScreenMachine());
  for (const Case &C : Cases) EXPECT_EQ(ErrorTextOf(U, C.Code), C.Text) << C.Situation;
}

// Whatever the code, there is a text, and it fits the caller's buffer.
TEST(GetErrorText, EveryCodeHasATextThatFitsTheBuffer) {
  TestMachine U(ScreenMachine());
  for (UINT32 Code = 0; Code < 64; Code++) EXPECT_FALSE(ErrorTextOf(U, Code).empty()) << Code;
}

TEST(ShowRestartPrompt, WritesLfCrAndASingleLfAtTheCursor) {
  TestMachine U(ScreenMachine());
  U.Run([] {
    gST->ConOut->SetCursorPosition(gST->ConOut, 10, 5);
    ShowRestartPrompt();
  });
  EXPECT_EQ(U.Screen().TranscriptUtf16(), u"\n\rPress any key to restart.\n");
  EXPECT_EQ(U.Screen().RowText(6), "Press any key to restart.");
  // No CR after the text: the cursor stays in its column on the next row.
  EXPECT_EQ(U.Screen().Mode().CursorRow, 7);
  EXPECT_EQ(U.Screen().Mode().CursorColumn, 25);
}

}  // namespace
