// Console modes, the mode report, positioned drawing and the three key waits.
#include "tests/support/TestMachine.h"

#include "ui/Console.h"

namespace {

using sim::GraphicsMode;
using sim::Key;
using sim::TextMode;
using testsupport::LoggedScreenMachine;
using testsupport::ScreenMachine;
using testsupport::TestMachine;

// A console whose mode 5 exists, as the launcher's console offers it.
std::vector<std::optional<TextMode>> ModesWithMode5At80x25() {
  // The position in the list is the mode number, so 170x40 is mode 4 and 80x25 is both mode 0 and
  // mode 5. A test therefore has to check the mode number, as the size cannot tell 0 from 5. The
  // nullopt at 3 is a number whose query fails.
  return {TextMode{80, 25}, TextMode{80, 50}, TextMode{100, 31}, std::nullopt, TextMode{170, 40}, TextMode{80, 25}};
}

TEST(SetRowColMode5, SetsTextAndGraphicsMode5) {
  TestMachine U(ScreenMachine());
  U.Screen().SetModes(ModesWithMode5At80x25());
  EFI_STATUS Status = EFI_ABORTED;
  U.Run([&] { Status = SetRowColMode5(); });
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(U.Screen().Mode().Mode, 5);
  EXPECT_EQ(U.Gop->CurrentMode(), 5u);
}

// Each failure returns its own status and leaves what was already switched switched.
struct Mode5Case {
  const char *Name;
  // False leaves the console with the harness's own mode list, which ends before number 5.
  bool TextMode5;
  bool Graphics;
  // Modes are numbered from 0, so a count of 5 gives 0 to 4 and leaves out mode 5.
  size_t GraphicsModes;
  EFI_STATUS Status;
  // Tells how far the call got: 0 means that the text switch itself failed, 5 that it was done
  // before the graphics step failed.
  INT32 TextModeAfter;
  const char *LogLine;
};

// GoogleTest finds this overload by argument type and prints the name in failure messages instead
// of the raw bytes of the struct.
void PrintTo(const Mode5Case &C, std::ostream *Out) { *Out << C.Name; }

class SetRowColMode5Fails : public ::testing::TestWithParam<Mode5Case> {};

TEST_P(SetRowColMode5Fails, ReportsTheFailingStep) {
  const Mode5Case &C = GetParam();
  TestMachine U({.Globals = true, .Logging = TRUE,
                 .Display = {.Graphics = C.Graphics,
                             .GraphicsModes = sim::GraphicsOutput::FirstModes(C.GraphicsModes), .Hii = true},
                 .Stick = true});
  if (C.TextMode5) U.Screen().SetModes(ModesWithMode5At80x25());
  EFI_STATUS Status = EFI_SUCCESS;
  U.Run([&] { Status = SetRowColMode5(); });
  EXPECT_EQ(Status, C.Status);
  EXPECT_EQ(U.Screen().Mode().Mode, C.TextModeAfter);
  EXPECT_NE(U.Log().find(C.LogLine), std::string::npos) << U.Log();
}

// The cases follow the order of the steps: set the text mode, locate the graphics protocol, set
// the graphics mode. Name also becomes the test's suffix, so it must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetRowColMode5Fails,
    ::testing::Values(
        // The serial console's three modes only.
        Mode5Case{"NoTextMode5", false, true, 12, EFI_UNSUPPORTED, 0,
                  "DEBUG: SetRowColMode5(): ERROR: SetMode 5 Failed [3]"},
        Mode5Case{"NoGraphicsOutput", true, false, 0, EFI_NOT_FOUND, 5,
                  "ERROR: LocateProtocol for EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID failed: 14"},
        // Text mode 5 is already in force when the display turns out to have five modes only.
        Mode5Case{"FiveGraphicsModes", true, true, 5, EFI_UNSUPPORTED, 5,
                  "ERROR: EFI_GRAPHICS_OUTPUT_PROTOCOL SetMode 5 failed: 3"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(SetRowColMode, SwitchesToThe170x40Mode) {
  TestMachine U(ScreenMachine());
  U.Screen().SetModes(ModesWithMode5At80x25());
  U.Run([] { SetRowColMode(); });
  EXPECT_EQ(U.Screen().Mode().Mode, 4);
  EXPECT_EQ(U.Screen().Columns(), 170u);
  EXPECT_EQ(U.Screen().Rows(), 40u);
}

TEST(SetRowColMode, LeavesTheModeWithoutA170x40One) {
  TestMachine U(ScreenMachine());  // 80x25, 80x50, 100x31
  U.Run([] { SetRowColMode(); });
  EXPECT_TRUE(U.Screen().SetModeCalls().empty());
  EXPECT_EQ(U.Screen().Mode().Mode, 0);
}

TEST(SetRowColMode, LogsAnUnsupportedModeAndSearchesOn) {
  TestMachine U(LoggedScreenMachine());
  U.Screen().SetModes({TextMode{80, 25}, std::nullopt, TextMode{170, 40}});
  U.Run([] { SetRowColMode(); });
  // The failed query reports the sizes the search held at that moment: those of mode 0.
  EXPECT_NE(U.Log().find("DEBUG: QueryMode Failed: Mode: 1, Row: 25, Col: 80"), std::string::npos) << U.Log();
  EXPECT_EQ(U.Screen().Mode().Mode, 2);
}

TEST(SetRowColMode, LogsAFailedSwitch) {
  TestMachine U(LoggedScreenMachine());
  U.Screen().SetModes(ModesWithMode5At80x25());
  U.Screen().FailSetMode(4, EFI_DEVICE_ERROR);
  U.Run([] { SetRowColMode(); });
  EXPECT_NE(U.Log().find("DEBUG: SetRowColMode(): ERROR: SetMode Failed [7]"), std::string::npos) << U.Log();
}

TEST(RestoreStartupTextMode, SetsTheRecordedModeAndTheDisplaysStartUpMode) {
  TestMachine U(ScreenMachine());  // the display starts at 1280x800 (mode 7)
  U.Screen().SetModes(ModesWithMode5At80x25());
  gStartupTextMode = 2;
  gStartupGraphicsMode = 7;
  EFI_STATUS Mode5 = EFI_ABORTED;
  U.Run([&] {
    Mode5 = SetRowColMode5();
    RestoreStartupTextMode();
  });
  EXPECT_EQ(Mode5, EFI_SUCCESS);
  EXPECT_EQ(U.Screen().Mode().Mode, 2);
  EXPECT_EQ(U.Gop->CurrentMode(), 7u);
  EXPECT_EQ(U.Screen().SetModeCalls(), (std::vector<INT32>{5, 2}));
}

// The firmware's console lays its text out for the display's start-up resolution and refuses
// every SetMode while the display runs in another mode. Whatever the start-up resolution, each
// menu pass after an action (another pass, the wide license pages, a started image) gets text
// and graphics mode 5 again, and a started image gets the start-up modes.
struct PassCase {
  const char *Name;
  UINT32 StartGraphicsMode;
  std::vector<UINT32> GopCallsAfterFirstPass;  // graphics SetMode calls from the action on
};

// What happens between the two SetRowColMode5() calls: nothing, a switch to the wide text mode, or
// a return to the start-up modes.
enum class Between { NextPass, WidePages, StartedImage };

constexpr Between kBetween[] = {Between::NextPass, Between::WidePages, Between::StartedImage};

const char *NameOf(Between B) {
  switch (B) {
    case Between::NextPass: return "NextPass";
    case Between::WidePages: return "WidePages";
    case Between::StartedImage: return "StartedImage";
  }
  // Reached only for a value outside the enumerators; it gives every path a return value.
  return "?";
}

TEST(SetRowColMode5, EveryPassGetsMode5WhateverTheDisplayStartedIn) {
  const PassCase Cases[] = {
      {"1280x800", 7, {7, 5}},
      {"1360x768", 9, {9, 5}},
      // Mode 5 is the start-up mode: the display is never switched back and forth.
      {"1024x600", 5, {5}},
  };
  for (const PassCase &C : Cases) {
    for (Between B : kBetween) {
      SCOPED_TRACE(std::string(C.Name) + " then " + NameOf(B));
      TestMachine U({.Globals = true, .Logging = TRUE,
                     .Display = {.Graphics = true, .GraphicsStartMode = C.StartGraphicsMode, .Hii = true},
                     .Stick = true});
      U.Screen().SetModes(sim::Console::ModesWithMode5());
      U.Screen().SetStartMode(2);
      gStartupTextMode = 2;
      EFI_STATUS First = EFI_ABORTED;
      EFI_STATUS Second = EFI_ABORTED;
      size_t CallsBefore = 0;
      INT32 TextForImage = -1;
      UINT32 GraphicsForImage = 0;
      U.Run([&] {
        gStartupGraphicsMode = CurrentGraphicsMode();
        First = SetRowColMode5();
        CallsBefore = U.Gop->SetModeCalls().size();
        if (B == Between::WidePages) {
          SetRowColMode();
          EXPECT_EQ(U.Screen().Columns(), 170u);
        } else if (B == Between::StartedImage) {
          RestoreStartupTextMode();
          TextForImage = U.Screen().Mode().Mode;
          GraphicsForImage = U.Gop->CurrentMode();
        }
        Second = SetRowColMode5();
      });
      EXPECT_EQ(First, EFI_SUCCESS);
      EXPECT_EQ(Second, EFI_SUCCESS) << U.Log();
      EXPECT_EQ(U.Screen().Mode().Mode, 5);
      EXPECT_EQ(U.Gop->CurrentMode(), 5u);
      const auto &Calls = U.Gop->SetModeCalls();
      EXPECT_EQ(std::vector<UINT32>(Calls.begin() + static_cast<std::ptrdiff_t>(CallsBefore), Calls.end()),
                C.GopCallsAfterFirstPass);
      if (B == Between::StartedImage) {
        EXPECT_EQ(TextForImage, 2);
        EXPECT_EQ(GraphicsForImage, C.StartGraphicsMode);
      }
      EXPECT_EQ(U.Log().find("ERROR"), std::string::npos) << U.Log();
    }
  }
}

// Without a display nothing is put back, and the text mode switches as before.
TEST(RestoreStartupTextMode, WithoutADisplayOnlyTheTextMode) {
  TestMachine U({.Globals = true, .Logging = FALSE, .Display = {.Graphics = false, .Hii = true}});
  U.Screen().SetModes(ModesWithMode5At80x25());
  gStartupTextMode = 2;
  U.Run([] {
    gStartupGraphicsMode = CurrentGraphicsMode();
    RestoreStartupTextMode();
  });
  EXPECT_EQ(gStartupGraphicsMode, -1);
  EXPECT_EQ(U.Screen().Mode().Mode, 2);
}

TEST(ReportConsoleModes, LogsTextAndGraphicsModesAndFreesTheRecords) {
  TestMachine U({.Globals = true, .Logging = TRUE,
                 .Display = {.Graphics = true,
                             .GraphicsModes = {GraphicsMode{640, 480}, std::nullopt, GraphicsMode{1024, 600}},
                             .Hii = true},
                 .Stick = true});
  U.Screen().SetModes({TextMode{80, 25}, std::nullopt, TextMode{100, 31}});
  size_t Before = U.M.Pool().OutstandingAllocations();
  U.Run([] { ReportConsoleModes(); });
  EXPECT_EQ(U.M.Pool().OutstandingAllocations(), Before) << U.M.Pool().LeakReport();

  std::string Log = U.Log();
  for (const char *Line : {
           "DEBUG: Current Console Mode: 0",
           "DEBUG: QueryMode Success: Mode: 0, Row: 25, Col: 80",
           "DEBUG: QueryMode Failed: Mode: 1, Row: 0, Col: 0",
           "DEBUG: QueryMode Success: Mode: 2, Row: 31, Col: 100",
           "DEBUG: GetGraphicsMode(",
           "DEBUG: Current Graphics Mode: 0",
           "DEBUG: Mode[0] HorizontalResolution[640] VerticalResolution[480]",
           "DEBUG: Mode[2] HorizontalResolution[1024] VerticalResolution[600]",
       }) {
    EXPECT_NE(Log.find(Line), std::string::npos) << Line << "\n" << Log;
  }
  // A mode the display refuses leaves no line.
  EXPECT_EQ(Log.find("Mode[1]"), std::string::npos) << Log;
}

TEST(GetGraphicsMode, LogsOnlyTheLookupFailureWithoutADisplay) {
  TestMachine U({.Globals = true, .Logging = TRUE, .Display = {.Graphics = false, .Hii = true}, .Stick = true});
  U.Run([] { GetGraphicsMode(); });
  EXPECT_NE(U.Log().find("ERROR: GetGraphicsMode(): LocateProtocol failed: 14"), std::string::npos) << U.Log();
  EXPECT_EQ(U.Log().find("Current Graphics Mode"), std::string::npos);
}

TEST(DrawAt, PlacesCharactersAndStringsInTheAttributeInForce) {
  TestMachine U(ScreenMachine());
  U.Run([] {
    gST->ConOut->SetAttribute(gST->ConOut, 0x17);
    DrawCharAt(3, 4, BOXDRAW_DOUBLE_VERTICAL);
    DrawStringAt(10, 24, u"bottom row");
  });
  EXPECT_EQ(U.Screen().Char(3, 4), u'\x2551');
  EXPECT_EQ(U.Screen().Attr(3, 4), 0x17);
  EXPECT_EQ(U.Screen().RowText(24), "          bottom row");
  EXPECT_EQ(U.Screen().Attr(10, 24), 0x17);
}

TEST(DrawAt, CutsAStringAtThePrintLimit) {
  TestMachine U(ScreenMachine());
  U.Screen().SetModes({TextMode{170, 40}});
  std::u16string Long(400, u'x');
  U.Run([&] { DrawStringAt(0, 0, Long.c_str()); });
  // 320 characters: one full row of 170 and 150 on the next.
  EXPECT_EQ(U.Screen().RowText(1), std::string(150, 'x'));
  EXPECT_EQ(U.Screen().RowText(2), "");
}

// ---- Keys ----------------------------------------------------------------------------------------

struct YesCase {
  const char *Name;
  Key Pressed;
  BOOLEAN Yes;
};

void PrintTo(const YesCase &C, std::ostream *Out) { *Out << C.Name; }

class PressYesKeyCases : public ::testing::TestWithParam<YesCase> {};

TEST_P(PressYesKeyCases, OnlyYCounts) {
  TestMachine U(ScreenMachine());
  U.Keys().Type({GetParam().Pressed});
  BOOLEAN Result = 2;
  U.Run([&] { Result = PressYesKey(); });
  EXPECT_EQ(Result, GetParam().Yes);
  EXPECT_EQ(U.Keys().KeysRead(), 1u);
}

// The last two cases guard the comparison. 0x0159 has the same low byte, 0x59, as Y, and would
// pass if only that byte were compared. The digit 9 is 0x39, one bit (0x40) away from y at 0x79,
// and would pass if the case mask were too wide.
INSTANTIATE_TEST_SUITE_P(Keys, PressYesKeyCases,
                         ::testing::Values(YesCase{"UpperY", Key::Char(u'Y'), TRUE},
                                           YesCase{"LowerY", Key::Char(u'y'), TRUE},
                                           YesCase{"N", Key::Char(u'n'), FALSE},
                                           YesCase{"Enter", Key::Enter(), FALSE},
                                           YesCase{"Esc", Key::Esc(), FALSE},
                                           YesCase{"Up", Key::Up(), FALSE},
                                           // Differs from Y only above bit 5 of the low byte.
                                           YesCase{"Y_WithHighByte", Key::Char(u'\x0159'), FALSE},
                                           YesCase{"Digit9", Key::Char(u'9'), FALSE}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST(PressYesKey, AFailedReadIsNo) {
  TestMachine U(ScreenMachine());
  U.Keys().Type({Key::Char(u'Y')});
  U.Keys().FailReadKeyStroke(EFI_DEVICE_ERROR);
  BOOLEAN Result = 2;
  U.Run([&] { Result = PressYesKey(); });
  EXPECT_EQ(Result, FALSE);
}

TEST(PressRetryOrEscapeKey, IgnoresOtherKeysUntilROrEsc) {
  struct Case {
    std::vector<Key> Keys;
    BOOLEAN Result;
  };
  const Case Cases[] = {
      {{Key::Char(u'Y'), Key::Enter(), Key::F6(), Key::Char(u'r')}, TRUE},
      {{Key::Char(u'x'), Key::Down(), Key::Esc()}, FALSE},
      {{Key::Char(u'R')}, TRUE},
  };
  for (const Case &C : Cases) {
    TestMachine U(ScreenMachine());
    U.Keys().Type(C.Keys);
    BOOLEAN Result = 2;
    U.Run([&] { Result = PressRetryOrEscapeKey(); });
    EXPECT_FALSE(U.M.Stalled()) << U.M.StallReason();
    EXPECT_EQ(Result, C.Result);
    EXPECT_EQ(U.Keys().KeysRead(), C.Keys.size());
  }
}

TEST(PressRetryOrEscapeKey, KeepsWaitingAfterAFailedRead) {
  TestMachine U(ScreenMachine());
  U.Keys().Type({Key::Char(u'r')});
  U.Keys().FailReadKeyStroke(EFI_DEVICE_ERROR, 1);
  BOOLEAN Result = 2;
  U.Run([&] { Result = PressRetryOrEscapeKey(); });
  EXPECT_EQ(Result, TRUE);
}

TEST(WaitAnyKey, DropsTheKeyAndWhateverIsTypedDuringThePause) {
  TestMachine U(ScreenMachine());
  U.Keys().Type({Key::Char(u'a'), Key::Char(u'Y').AfterArrivalOf(200000), Key::Char(u'n').After(100000)});
  BOOLEAN Answer = 2;
  uint64_t Paused = 0;
  U.Run([&] {
    uint64_t Start = U.M.Clock().NowUs();
    WaitAnyKey();
    Paused = U.M.Clock().NowUs() - Start;
    Answer = PressYesKey();
  });
  // The Y typed during the half second never reaches the next wait; n does.
  EXPECT_EQ(Answer, FALSE);
  ASSERT_EQ(U.Keys().ReadLog().size(), 1u);
  EXPECT_EQ(U.Keys().ReadLog()[0].UnicodeChar, u'n');
  EXPECT_GE(Paused, 500000u);
  EXPECT_EQ(U.Keys().ResetCalls(), 1u);
}

}  // namespace
