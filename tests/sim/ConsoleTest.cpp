// The text console: the cell grid under CR, LF, BS, wrap and scroll; modes; hooks; the transcript.
#include <gtest/gtest.h>

#include "sim/GraphicsOutput.h"
#include "sim/Sim.h"

namespace {

using sim::Machine;
using sim::TextMode;

struct Screen : ::testing::Test {
  Machine M;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = M.SystemTable()->ConOut;
  EFI_STATUS Print(const char16_t *S) { return Out->OutputString(Out, const_cast<CHAR16 *>(S)); }
};

TEST_F(Screen, LineFeedKeepsTheColumnAndCarriageReturnGoesHome) {
  Print(u"ab\ncd\r\nef\rX");
  EXPECT_EQ(M.Screen().RowText(0), "ab");
  EXPECT_EQ(M.Screen().RowText(1), "  cd");
  EXPECT_EQ(M.Screen().RowText(2), "Xf");
  EXPECT_EQ(Out->Mode->CursorColumn, 1);
  EXPECT_EQ(Out->Mode->CursorRow, 2);
  Print(u"\b\bZ");
  EXPECT_EQ(M.Screen().RowText(2), "Zf");
}

TEST_F(Screen, LastColumnWrapsAndTheBottomRowScrolls) {
  Out->SetCursorPosition(Out, 78, 0);
  Print(u"123");
  EXPECT_EQ(M.Screen().RowText(0).substr(78), "12");
  EXPECT_EQ(M.Screen().RowText(1), "3");
  Out->SetCursorPosition(Out, 0, 24);
  Print(u"bottom");
  Out->SetCursorPosition(Out, 79, 24);
  Print(u"#");  // the bottom-right cell: the screen moves up one row
  EXPECT_EQ(M.Screen().RowText(23).substr(0, 6), "bottom");
  EXPECT_EQ(M.Screen().Char(79, 23), u'#');
  EXPECT_EQ(M.Screen().RowText(24), "");
  EXPECT_EQ(Out->Mode->CursorRow, 24);
  EXPECT_EQ(Out->Mode->CursorColumn, 0);
  EXPECT_EQ(M.Screen().RowText(0), "3");  // row 1 moved up
}

TEST_F(Screen, CellsKeepTheAttributeInForceAndClearUsesIt) {
  Out->SetAttribute(Out, EFI_TEXT_ATTR(EFI_WHITE, EFI_BLUE));
  Print(u"A");
  Out->SetAttribute(Out, 0x71);
  Print(u"B");
  EXPECT_EQ(M.Screen().Attr(0, 0), 0x1F);
  EXPECT_EQ(M.Screen().Attr(1, 0), 0x71);
  EXPECT_EQ(Out->SetAttribute(Out, 0x80), EFI_UNSUPPORTED);
  EXPECT_EQ(Out->Mode->Attribute, 0x71);
  Out->ClearScreen(Out);
  EXPECT_EQ(M.Screen().RowText(0), "");
  EXPECT_EQ(M.Screen().Attr(40, 12), 0x71);
  EXPECT_EQ(Out->Mode->CursorColumn, 0);
  EXPECT_EQ(Out->Mode->CursorRow, 0);
}

TEST_F(Screen, ModeTableDrivesQuerySetAndTheModeRecord) {
  M.Console().SetModes({TextMode{80, 25}, std::nullopt, TextMode{100, 31}, TextMode{128, 40}, TextMode{170, 40},
                        TextMode{100, 31}});
  EXPECT_EQ(Out->Mode->MaxMode, 6);
  UINTN C = 0, R = 0;
  EXPECT_EQ(Out->QueryMode(Out, 1, &C, &R), EFI_UNSUPPORTED);
  EXPECT_EQ(Out->QueryMode(Out, 6, &C, &R), EFI_UNSUPPORTED);
  ASSERT_EQ(Out->QueryMode(Out, 4, &C, &R), EFI_SUCCESS);
  EXPECT_EQ(C, 170u);
  EXPECT_EQ(R, 40u);
  Print(u"old");
  ASSERT_EQ(Out->SetMode(Out, 4), EFI_SUCCESS);
  EXPECT_EQ(Out->Mode->Mode, 4);
  EXPECT_EQ(M.Screen().Columns(), 170u);
  EXPECT_EQ(M.Screen().RowText(0), "");
  EXPECT_EQ(Out->SetCursorPosition(Out, 169, 39), EFI_SUCCESS);
  EXPECT_EQ(Out->SetCursorPosition(Out, 170, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(Out->SetCursorPosition(Out, 0, 40), EFI_UNSUPPORTED);
  EXPECT_EQ(Out->SetMode(Out, 1), EFI_UNSUPPORTED);
  EXPECT_EQ(Out->Mode->Mode, 4);
  M.Console().FailSetMode(5, EFI_DEVICE_ERROR);
  EXPECT_EQ(Out->SetMode(Out, 5), EFI_DEVICE_ERROR);
  EXPECT_EQ(M.Console().SetModeCalls(), (std::vector<INT32>{4, 1, 5}));
}

// As on the QEMU firmware: the text is laid out for the display's start-up mode. While the display
// runs in another one, SetMode of the text mode in force fails, and SetMode of another text mode
// sets the display back to the start-up mode on the way.
TEST_F(Screen, SetModeAfterTheDisplayWasSwitchedToAnotherMode) {
  M.Screen().SetModes(sim::Console::ModesWithMode5());
  auto &Gop = M.Make<sim::GraphicsOutput>(M, sim::GraphicsOutput::QemuModes(), 7);
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Display = Gop.Protocol();
  EXPECT_EQ(Out->SetMode(Out, 5), EFI_SUCCESS);
  ASSERT_EQ(Display->SetMode(Display, 5), EFI_SUCCESS);
  EXPECT_EQ(Out->SetMode(Out, 5), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Gop.CurrentMode(), 5u);
  EXPECT_EQ(Out->SetMode(Out, 2), EFI_SUCCESS);
  EXPECT_EQ(Out->Mode->Mode, 2);
  EXPECT_EQ(Gop.CurrentMode(), 7u);
  ASSERT_EQ(Display->SetMode(Display, 5), EFI_SUCCESS);
  ASSERT_EQ(Display->SetMode(Display, 7), EFI_SUCCESS);
  EXPECT_EQ(Out->SetMode(Out, 2), EFI_SUCCESS);  // back in the start-up mode: as before the switch
}

// A display that starts in mode 5 never shows it.
TEST_F(Screen, ADisplayStartingInMode5LeavesSetModeAlone) {
  M.Screen().SetModes(sim::Console::ModesWithMode5());
  auto &Gop = M.Make<sim::GraphicsOutput>(M, sim::GraphicsOutput::QemuModes(), 5);
  EXPECT_EQ(Gop.Protocol()->SetMode(Gop.Protocol(), 5), EFI_SUCCESS);
  EXPECT_EQ(Out->SetMode(Out, 5), EFI_SUCCESS);
  EXPECT_EQ(Out->SetMode(Out, 5), EFI_SUCCESS);
}

TEST_F(Screen, TranscriptKeepsEverythingAndFailedOutputNothing) {
  Print(u"Application ");
  Out->ClearScreen(Out);
  Print(u"terminated [21]\r\n");
  M.Console().FailOutputString(EFI_DEVICE_ERROR, 1);
  EXPECT_EQ(Print(u"kept"), EFI_SUCCESS);
  EXPECT_EQ(Print(u"lost"), EFI_DEVICE_ERROR);
  EXPECT_EQ(M.Console().Transcript(), "Application terminated [21]\r\nkept");
  EXPECT_FALSE(M.Screen().ScreenContains("lost"));
  EXPECT_EQ(M.Screen().FindRow("kept"), 1);
}

TEST_F(Screen, BoxDrawingCharactersComeBackAsUtf8) {
  Print(u"\u2554\u2550\u2557");
  EXPECT_EQ(M.Screen().RowText(0), "╔═╗");
  EXPECT_EQ(M.Screen().Char(1, 0), 0x2550);
  EXPECT_NE(M.DumpScreen().find("00|╔═╗ "), std::string::npos);
}

}  // namespace
