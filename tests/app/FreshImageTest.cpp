// Two loads of the image in one test program: what a run leaves in the
// product's globals is gone once the image is fresh again, as on a machine
// that loads the image anew (every test starts that way).
#include <gtest/gtest.h>

#include "app/DebugLog.h"
#include "tests/support/FreshImage.h"
#include "tests/support/TestMachine.h"
#include "net/DownloadRecords.h"
#include "ui/Console.h"

using testsupport::TranscriptHas;

TEST(FreshImage, ASecondLoadStartsFromTheBuiltValuesNotFromTheRunBefore) {
  {
    // No log stick: the run switches the log off.
    testsupport::TestMachine T({.Display = testsupport::kMenuDisplay, .Bios = "Z7MQJ10W"});
    sim::Machine &First = T.M;
    First.Keyboard().Type({sim::Key::F6()});
    First.Start();
    ASSERT_TRUE(TranscriptHas(First, "Application terminated [0]\r\n"));
  }
  // The log off, the menu's screen size, and the tables and download list of a machine now gone.
  ASSERT_FALSE(gDebugLogging);
  ASSERT_NE(CurrentScreenColumn, 80u);
  ASSERT_NE(DownloadList, nullptr);
  ASSERT_NE(gBS, nullptr);

  testsupport::ReturnToLoadTimeImage();
  EXPECT_TRUE(gDebugLogging);
  EXPECT_EQ(CurrentScreenColumn, 80u);
  EXPECT_EQ(CurrentScreenRow, 25u);
  EXPECT_EQ(gStartupGraphicsMode, -1);
  EXPECT_EQ(DownloadList, nullptr);
  EXPECT_EQ(gBS, nullptr);

  testsupport::TestMachine T({.Stick = true, .Bios = "Z7MQJ10W"});
  sim::Machine &Second = T.M;
  Second.Start();
  EXPECT_TRUE(TranscriptHas(Second, "Validating Client Machine...\r\n"));
  std::string Log = T.Log();
  EXPECT_EQ(Log.rfind("DEBUG: UefiMain(): Start\r", 0), 0u) << Log;
}
