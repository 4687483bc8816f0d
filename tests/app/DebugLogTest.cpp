// The debug log file format and the choice of volume, on the firmware model.
#include <gtest/gtest.h>

#include <string>

#include "app/DebugLog.h"
#include "tests/support/TestMachine.h"

using testsupport::AddLogStick;
using testsupport::LogOf;
using testsupport::MachineTestOn;
using testsupport::MachineWith;

namespace {

// Drives DebugLogPrint and DebugLogHexDump against simulated volumes and compares the log file
// byte for byte. One rule explains most expected strings: an entry is written from the last byte
// of the file on, so it replaces the LF of the entry before. The fixture attaches the machine and
// switches logging on before each test, and checks afterwards for pool memory and file handles
// left behind. The path test at the end needs no machine and works from a table.
const std::string kLogPath = "\\OrvaneLog\\boot.log";

// The log on; the sticks are the test's.
MachineWith LoggingMachine() { return {.Globals = true, .Logging = TRUE}; }

class DebugLogTest : public MachineTestOn<LoggingMachine> {
 protected:
  void TearDown() override {
    EXPECT_EQ(M.Pool().OutstandingAllocations(), 0u) << M.Pool().LeakReport();
    EXPECT_EQ(M.OpenFileHandles(), 0u);
    MachineTest::TearDown();
  }
};

// "A\n" is stored as the three bytes A, CR, LF. The second entry starts at offset 2, over the LF,
// which leaves "A\rB\r\n".
TEST_F(DebugLogTest, EntriesAreSeparatedByOneCrAndOnlyTheLastEndsInCrLf) {
  auto &Stick = AddLogStick(M);
  DebugLogPrint(u"A\n");
  DebugLogPrint(u"B\n");
  EXPECT_EQ(LogOf(Stick), std::string("A\rB\r\n"));
}

TEST_F(DebugLogTest, ARunAppendsToTheLogOfEarlierRuns) {
  sim::VolumeOptions Options;
  Options.Files = {{kLogPath, "old entry\r\n"}};
  auto &Stick = M.AddUsbStick(Options);
  DebugLogPrint(u"DEBUG: %s(): %d\n", u"UefiMain", 7);
  EXPECT_EQ(LogOf(Stick), std::string("old entry\rDEBUG: UefiMain(): 7\r\n"));
}

TEST_F(DebugLogTest, EntriesAreCutTo200CharactersAndNarrowedTo8Bits) {
  auto &Stick = AddLogStick(M);
  // With its line end the text has 251 characters, so the cut at 200 removes the line end as well.
  std::u16string Long(250, u'x');
  DebugLogPrint(u"%s\n", Long.c_str());
  ASSERT_EQ(LogOf(Stick), std::string(200, 'x'));
  // The next entry takes the place of the 200th character.
  DebugLogPrint(u"\x2554" u"B\n");
  // U+2554 keeps only its low byte 0x54, which is "T". It lands at offset 199, so 199 of the 200 x
  // remain.
  EXPECT_EQ(LogOf(Stick), std::string(199, 'x') + "TB\r\n");
}

TEST_F(DebugLogTest, AnEntryWithoutLineEndLosesItsLastCharacterToTheNext) {
  auto &Stick = AddLogStick(M);
  DebugLogPrint(u"DEBUG: GetGraphicsMode()");
  DebugLogPrint(u"DEBUG: Current Graphics Mode: %d\n", 1);
  // The closing parenthesis is what stood at the last byte, where a complete entry has its LF.
  EXPECT_EQ(LogOf(Stick), std::string("DEBUG: GetGraphicsMode(DEBUG: Current Graphics Mode: 1\r\n"));
}

TEST_F(DebugLogTest, HexDumpShowsEachByteAsBlankAndTwoDigitsAndEndsWithCrCr) {
  auto &Stick = AddLogStick(M);
  UINT8 Data[20];
  for (int I = 0; I < 20; I++) {
    Data[I] = static_cast<UINT8>(0x30 + I);
  }
  DebugLogHexDump(u"T:\n", Data, sizeof(Data));
  std::string Expected = "T:\r";
  Expected += " 30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f\r";
  // The second row holds the last 4 of the 20 bytes. Each of the 12 empty places is filled with
  // two blanks, not three, which makes 24.
  Expected += " 40 41 42 43" + std::string(24, ' ') + "\r\r\n";
  EXPECT_EQ(LogOf(Stick), Expected);
}

TEST_F(DebugLogTest, HexDumpOfNothingWritesTitleAndOneLineEnd) {
  auto &Stick = AddLogStick(M);
  // A null pointer is accepted with length 0: no row is written, and the closing line end follows
  // the title directly.
  DebugLogHexDump(u"T:\n", nullptr, 0);
  EXPECT_EQ(LogOf(Stick), std::string("T:\r\r\n"));
}

TEST_F(DebugLogTest, WithLoggingOffNothingIsReadWrittenOrShown) {
  auto &Stick = AddLogStick(M);
  // Taken after the stick is set up, so an unchanged count means that logging did not even look at
  // the volume.
  uint64_t Before = Stick.Operations();
  gDebugLogging = FALSE;
  DebugLogPrint(u"A\n");
  DebugLogHexDump(u"T:\n", "ab", 2);
  EXPECT_EQ(Stick.Operations(), Before);
  EXPECT_FALSE(Stick.Exists(kLogPath));
  EXPECT_EQ(M.Console().Transcript(), "");
}

TEST_F(DebugLogTest, EveryEntryGoesToTheFirstUsbVolumeHoldingTheFolder) {
  sim::VolumeOptions Folder;
  Folder.Folders = {"\\OrvaneLog"};
  auto &Disk = M.AddVolume(Folder);  // not USB: never used
  auto &Bare = M.AddUsbStick();       // USB without the folder: skipped
  // Both sticks qualify, so the order in which they were added decides, for the second entry as
  // well.
  auto &First = AddLogStick(M);
  auto &Second = AddLogStick(M);
  DebugLogPrint(u"A\n");
  DebugLogPrint(u"B\n");
  EXPECT_EQ(LogOf(First), std::string("A\rB\r\n"));
  EXPECT_FALSE(Second.Exists(kLogPath));
  EXPECT_FALSE(Disk.Exists(kLogPath));
  EXPECT_FALSE(Bare.Exists(kLogPath));
  EXPECT_FALSE(Bare.Exists("\\OrvaneLog"));  // the folder is never created
}

TEST_F(DebugLogTest, AWriteProtectedStickIsReportedForEveryEntryAndTheSearchGoesOn) {
  sim::VolumeOptions Protected;
  Protected.Folders = {"\\OrvaneLog"};
  Protected.WriteProtected = true;
  auto &Locked = M.AddUsbStick(Protected);
  auto &Writable = AddLogStick(M);
  DebugLogPrint(u"A\n");
  DebugLogPrint(u"B\n");
  // The message appears once per entry because the search starts again each time and meets the
  // locked stick first.
  EXPECT_EQ(M.Console().Transcript(), "\r\nGetUsbFileHandle Open failed\r\n\r\nGetUsbFileHandle Open failed\r\n");
  EXPECT_FALSE(Locked.Exists(kLogPath));
  EXPECT_EQ(LogOf(Writable), std::string("A\rB\r\n"));
}

// Without the file size the position of the next entry is unknown: the entry
// is dropped rather than written over the start of the file.
TEST_F(DebugLogTest, APositionThatCannotBeFoundDropsTheEntryAndKeepsEarlierOnes) {
  auto &Stick = AddLogStick(M);
  DebugLogPrint(u"first\n");
  Stick.FailGetInfo(EFI_DEVICE_ERROR, 1);
  DebugLogPrint(u"lost\n");
  // The size is known this time, but the position cannot be set; the entry has to be dropped all
  // the same.
  Stick.FailSetPosition(EFI_DEVICE_ERROR, 1);
  DebugLogPrint(u"lost too\n");
  DebugLogPrint(u"next\n");
  // The two dropped entries left the LF of "first" in place, so "next" replaces it as if they had
  // never been tried.
  EXPECT_EQ(LogOf(Stick), std::string("first\rnext\r\n"));
}

TEST_F(DebugLogTest, NoMemoryForTheWorkingBuffersDropsTheEntry) {
  auto &Stick = AddLogStick(M);
  for (uint64_t K : {1, 2}) {
    M.Pool().FailAllocation(K);
    DebugLogPrint(u"lost\n");
  }
  // With allocations working again, "kept" stands alone in the file: neither failed pass wrote a
  // part of its entry.
  M.Pool().ClearFailures();
  DebugLogPrint(u"kept\n");
  EXPECT_EQ(LogOf(Stick), std::string("kept\r\n"));
}

TEST_F(DebugLogTest, AFullOrRemovedStickLosesEntriesWithoutHarm) {
  auto &Stick = AddLogStick(M);
  DebugLogPrint(u"0123456789\n");
  // The capacity now equals what is in use, so the file cannot grow.
  Stick.SetCapacity(Stick.UsedBytes());
  DebugLogPrint(u"does not fit\n");
  std::string AfterFull = LogOf(Stick);
  // Only the ten digits are compared, because the entry that does not fit starts on the last byte
  // and may have changed the line end.
  EXPECT_EQ(AfterFull.substr(0, 10), "0123456789");
  Stick.RemoveMedium();
  DebugLogPrint(u"gone\n");
  EXPECT_EQ(Stick.Faults().size(), 0u);
}

struct UsbPathCase {
  const char *Name;
  sim::Bytes Path;
  bool Usb;
};

// An end-of-instance node does not end the whole path, so the walk has to go on behind it. A node
// of length 0 would never let the walk advance, so it counts as the end, and the USB node behind
// it is not found.
TEST(IsUsbDevicePath, FindsTheUsbNodeAnywhereBeforeTheEnd) {
  const UsbPathCase Cases[] = {
      {"stick", sim::DevicePathBuilder().PciRoot(0).Pci(2, 0).Usb(0, 0).Build(), true},
      {"usb behind an end-of-instance node",
       sim::DevicePathBuilder().PciRoot(0).EndInstance().Pci(2, 0).Usb(1, 0).Build(), true},
      {"hard disk", sim::DevicePathBuilder().PciRoot(0).Pci(3, 0).HardDrive(1, 2048, 4096).Build(), false},
      {"end only", sim::DevicePathBuilder().Build(), false},
      {"zero-length node stops the walk",
       sim::DevicePathBuilder().PciRoot(0).Raw(1, 1, {}, 0).Usb(0, 0).Build(), false},
  };
  for (const auto &C : Cases) {
    EXPECT_EQ(IsUsbDevicePath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(C.Path.data())) != FALSE, C.Usb)
        << C.Name;
  }
}

}  // namespace
