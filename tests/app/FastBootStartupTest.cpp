// Start-up after a fast boot: the firmware left the USB stick, or its whole host controller,
// unconnected. The product connects what leads to the stick, so the technician's log is the same
// bytes as on a machine whose firmware connected everything; without a stick it stays off.
#include <gtest/gtest.h>

#include <string>

#include "app/DebugLog.h"
#include "tests/support/Isolated.h"
#include "tests/support/TestMachine.h"

using testsupport::LogOf;
using testsupport::TranscriptHas;

namespace {

struct StickCase {
  const char *Name;
  sim::UsbConnection Connection;
  bool Folder;        // the stick holds \OrvaneLog
  bool FolderOnDisk;  // a non-USB volume holds it (never the log's place)
};

// The run from power-on to F6 in the menu: "logging on|off", the console's end and the log bytes.
std::string StartAndExit(const StickCase &C) {
  testsupport::TestMachine T({.Display = testsupport::kMenuDisplay, .Bios = "Z7MQJ10W"});
  sim::Machine &M = T.M;
  sim::VolumeOptions Stick;
  if (C.Folder) {
    Stick.Folders = {"\\OrvaneLog"};
  }
  Stick.Connection = C.Connection;
  sim::Volume &Volume = M.AddUsbStick(Stick);
  sim::Volume *Disk = nullptr;
  if (C.FolderOnDisk) {
    sim::VolumeOptions Folder;
    Folder.Folders = {"\\OrvaneLog"};
    Disk = &M.AddVolume(Folder);
  }
  M.Keyboard().Type({sim::Key::F6()});
  M.Start();
  std::string Out = gDebugLogging ? "logging on;" : "logging off;";
  Out += TranscriptHas(M, "Validating Client Machine...\r\n") ? "validating shown;" : "";
  Out += TranscriptHas(M, "Application terminated [0]\r\n") && M.ResetHappened() ? "reset;" : "";
  if (Disk != nullptr && Disk->Exists("\\OrvaneLog\\boot.log")) {
    Out += "written on the disk;";
  }
  return Out + "\n" + LogOf(Volume);
}

TEST(FastBootStartup, TheLogIsTheSameBytesWhicheverWayTheFirmwareLeftTheStick) {
  const StickCase Connected = {"connected", sim::UsbConnection::Connected, true, false};
  auto Reference = testsupport::RunIsolated([&] { return StartAndExit(Connected); });
  ASSERT_TRUE(Reference.Exited);
  ASSERT_EQ(Reference.Outcome.rfind("logging on;validating shown;reset;\nDEBUG: UefiMain(): Start\r", 0), 0u)
      << Reference.Outcome;

  const StickCase Cases[] = {
      {"device left without its driver", sim::UsbConnection::DeviceOnly, true, false},
      {"host controller not connected", sim::UsbConnection::HostController, true, false},
      {"host controller not connected, a disk with the folder too", sim::UsbConnection::HostController, true, true},
  };
  for (const auto &C : Cases) {
    auto Result = testsupport::RunIsolated([&] { return StartAndExit(C); });
    ASSERT_TRUE(Result.Exited) << C.Name;
    EXPECT_EQ(Result.Outcome, Reference.Outcome) << C.Name;
  }
}

TEST(FastBootStartup, WithoutAStickHoldingTheFolderLoggingIsOffAndNothingIsWritten) {
  const StickCase Cases[] = {
      {"connected stick without the folder", sim::UsbConnection::Connected, false, false},
      {"unconnected stick without the folder", sim::UsbConnection::DeviceOnly, false, false},
      {"stick without the folder behind an unconnected controller", sim::UsbConnection::HostController, false,
       false},
      {"the folder only on a disk, a stick behind an unconnected controller", sim::UsbConnection::HostController,
       false, true},
  };
  for (const auto &C : Cases) {
    auto Result = testsupport::RunIsolated([&] { return StartAndExit(C); });
    ASSERT_TRUE(Result.Exited) << C.Name;
    EXPECT_EQ(Result.Outcome, "logging off;reset;\n") << C.Name;
  }
}

}  // namespace
