// Start-up of the whole image on the firmware model: the order of the steps,
// the log switch, the client check and its failures, the run's end.
#include <gtest/gtest.h>

#include <string>

#include "app/DebugLog.h"
#include "app/Globals.h"
#include "tests/support/Isolated.h"
#include "tests/support/TestMachine.h"

using testsupport::kMenuDisplay;
using testsupport::TestMachine;
using testsupport::TranscriptHas;

namespace {

// Runs the whole image on a simulated machine, from the published BIOS version to the reset, and
// judges it by the console transcript, the log file and the recorded resets. Keys are queued
// before the start, because Start returns only when the run is over; F6 is the one that leaves the
// menu. Tests that need several runs put each into RunIsolated, which hands back a string, so what
// happened inside is summed up as text and compared outside. Without a stick holding the log
// folder, the run switches logging off and some console messages vanish with it.
const std::string kBanner =
    "DEBUG: UefiMain(): Original Text Mode = 0\r"
    "======================================================\r"
    "|        Orvane Ravuvar Services\r"
    "|        DEBUG MODE, Version 1.7.007AD (Feb 4, 2024)\r"
    "|        For Orvane approved purposes only\r"
    "======================================================\r"
    "\r";

// Positions of Lines in Log, each after the one before; npos marks a miss.
::testing::AssertionResult InOrder(const std::string &Log, std::initializer_list<const char *> Lines) {
  size_t At = 0;
  for (const char *Line : Lines) {
    size_t Found = Log.find(Line, At);
    if (Found == std::string::npos) {
      return ::testing::AssertionFailure() << "missing or out of order: \"" << Line << "\"\nlog:\n" << Log;
    }
    // Moving past the start of the match means that a line listed twice must also occur twice in
    // the log.
    At = Found + 1;
  }
  return ::testing::AssertionSuccess();
}

// Code is the status as the console prints it, without the error bit: 21 is EFI_ABORTED and 3 is
// EFI_UNSUPPORTED.
struct ClientCheckCase {
  const char *Name;
  const char *Bios;  // nullptr: no SMBIOS at all
  sim::SmbiosBuilder::EntryPoints Which;
  const char *Code;
};

TEST(Startup, AFailedClientCheckEndsTheRunWithItsStatusAndAColdReset) {
  const ClientCheckCase Cases[] = {
      {"firmware publishing only SMBIOS 3.0", "Z7MQJ10W", sim::SmbiosBuilder::V3, "21"},
      {"no SMBIOS", nullptr, sim::SmbiosBuilder::None, "21"},
      {"unknown series marker", "ABCXY10W", sim::SmbiosBuilder::V2, "3"},
  };
  for (const auto &C : Cases) {
    auto Result = testsupport::RunIsolated([&] {
      TestMachine T({.Bios = C.Bios != nullptr ? C.Bios : "", .BiosEntryPoints = C.Which});
      sim::Machine &M = T.M;
      M.Start();
      std::string Out;
      Out += TranscriptHas(M, std::string("\r\nERROR: ClientCheck Failed [") + C.Code + "]\r\n") ? "check;" : "";
      Out += TranscriptHas(M, std::string("Application terminated [") + C.Code + "]\r\n") ? "terminated;" : "";
      Out += (M.Resets().size() == 1 && M.Resets()[0].Type == EfiResetCold) ? "cold reset;" : "";
      Out += TranscriptHas(M, "Validating") ? "validating shown;" : "";
      return Out;
    });
    EXPECT_TRUE(Result.Exited) << C.Name;
    EXPECT_EQ(Result.Outcome, "check;terminated;cold reset;") << C.Name;
  }
}

TEST(Startup, WithALogStickTheBannerFollowsTheStartUpStepsInOrder) {
  TestMachine T({.Stick = true, .Bios = "Z7MQJ10W"});
  sim::Machine &M = T.M;
  M.Keyboard().Type({sim::Key::F6()});
  M.Start();

  EXPECT_TRUE(TranscriptHas(M, "Validating Client Machine...\r\n"));
  std::string Log = T.Log();
  ASSERT_EQ(Log.rfind("DEBUG: UefiMain(): Start\r", 0), 0u) << Log;
  EXPECT_TRUE(InOrder(Log, {"DEBUG: UefiMain(): Start\r", "DEBUG: IsWirelessSelected(): End [0]\r",
                            "DEBUG: Initialize(): Debug logging is enabled\r",
                            "DEBUG: ScanSmbios GetSmBiosTable type 0 Status: 0\r",
                            "ERROR: LastBootSourceProtocol Not Found Status = 14 \r", kBanner.c_str(),
                            "DEBUG: UefiMain(): bootmenu: Status [0]\r"}));
  EXPECT_EQ(Log.substr(Log.size() - 2), "\r\n");
}

TEST(Startup, WithoutTheLogFolderNothingIsWrittenAnywhere) {
  TestMachine T({.Display = kMenuDisplay, .Bios = "Z7MQJ10W"});
  sim::Machine &M = T.M;
  auto &Bare = M.AddUsbStick();
  sim::VolumeOptions Folder;
  Folder.Folders = {"\\OrvaneLog"};
  auto &Disk = M.AddVolume(Folder);
  M.Keyboard().Type({sim::Key::F6()});
  M.Start();

  EXPECT_FALSE(gDebugLogging);
  EXPECT_FALSE(TranscriptHas(M, "Validating"));
  EXPECT_FALSE(TranscriptHas(M, "Exit App Selected"));
  EXPECT_FALSE(Bare.Exists("\\OrvaneLog"));
  EXPECT_FALSE(Disk.Exists("\\OrvaneLog\\boot.log"));
  EXPECT_TRUE(TranscriptHas(M, "Application terminated [0]\r\n"));
  EXPECT_TRUE(M.ResetHappened());
}

TEST(Startup, F6InTheMenuEndsTheRunWithStatusZeroInTheStartUpMode) {
  TestMachine T({.Display = kMenuDisplay, .Stick = true, .Bios = "Z7MQJ10W"});
  sim::Machine &M = T.M;
  M.Console().SetStartMode(2);
  M.Keyboard().Type({sim::Key::F6()});
  M.Start();

  EXPECT_TRUE(TranscriptHas(M, "Exit App Selected\r\n"));
  EXPECT_TRUE(TranscriptHas(M, "Application terminated [0]\r\n"));
  ASSERT_EQ(M.Resets().size(), 1u);
  EXPECT_EQ(M.Resets()[0].Type, EfiResetCold);
  EXPECT_EQ(M.Resets()[0].Status, EFI_SUCCESS);
  ASSERT_FALSE(M.Console().SetModeCalls().empty());
  EXPECT_EQ(M.Console().SetModeCalls().back(), 2);  // the start-up mode, restored last
  EXPECT_EQ(gStartupTextMode, 2);
  ASSERT_TRUE(M.LastWatchdog().has_value());
  EXPECT_EQ(M.LastWatchdog()->Timeout, 0u);
  EXPECT_GE(M.WatchdogCalls(), 2u);  // at start-up and again before the menu
}

TEST(Startup, AConsoleWithoutTextMode5EndsTheFirstPassAfterStartUp) {
  TestMachine T({.Stick = true, .Bios = "Z7MQJ10W"});
  sim::Machine &M = T.M;
  M.Start();

  std::string Log = T.Log();
  EXPECT_TRUE(InOrder(Log, {kBanner.c_str(), "DEBUG: UefiMain(): ERROR: SetRowColMode Failed\r"}));
  EXPECT_TRUE(TranscriptHas(M, "Application terminated [3]\r\n"));
  EXPECT_TRUE(M.ResetHappened());
  EXPECT_FALSE(M.Stalled());
}

// The menu's three tables for a Z7M machine without the service entry (four entries): entry ids,
// action codes, help ids. The first of them failing ends the run with the failure, not with the
// F6 status 0, and with the usual cold reset.
TEST(Startup, WithoutMemoryForTheMenuTheRunEndsWithOutOfResources) {
  const testsupport::MachineWith Menu = {.Display = kMenuDisplay, .Bios = "Z7MQJ10W"};
  // Which allocation is the first table's, in a run of its own.
  auto Found = testsupport::RunIsolated([&] {
    TestMachine T(Menu);
    sim::Machine &M = T.M;
    M.Keyboard().Type({sim::Key::F6()});
    M.Pool().RecordAttemptSizes();
    M.Start();
    const auto &Sizes = M.Pool().AttemptSizes();
    for (size_t I = 0; I + 2 < Sizes.size(); I++) {
      if (Sizes[I] == 4 * sizeof(UINT16) && Sizes[I + 1] == 4 * sizeof(UINT32) && Sizes[I + 2] == 4 * sizeof(UINT16)) {
        return std::to_string(I + 1);
      }
    }
    return std::string("0");
  });
  ASSERT_TRUE(Found.Exited);
  const uint64_t TableAttempt = std::stoull(Found.Outcome);
  ASSERT_NE(TableAttempt, 0u) << "the menu's tables were not found among the allocations";

  auto Result = testsupport::RunIsolated([&] {
    TestMachine T(Menu);
    sim::Machine &M = T.M;
    M.Keyboard().Type({sim::Key::F6()});
    M.Pool().FailAllocation(TableAttempt);
    EFI_STATUS Status = M.Start();
    std::string Out;
    if (M.Pool().FailedAllocations() != 1) Out += "failed allocations: " + std::to_string(M.Pool().FailedAllocations()) + "; ";
    if (!TranscriptHas(M, "Application terminated [9]\r\n")) Out += "no status 9; ";
    if (TranscriptHas(M, "Application terminated [0]")) Out += "status 0; ";
    if (Status != EFI_OUT_OF_RESOURCES) Out += "returned " + std::to_string(Status) + "; ";
    if (M.Resets().size() != 1 || M.Resets()[0].Type != EfiResetCold) Out += "no cold reset; ";
    return Out.empty() ? std::string("ok") : Out + M.Console().Transcript();
  });
  ASSERT_TRUE(Result.Exited);
  EXPECT_EQ(Result.Outcome, "ok");
}

struct WirelessCase {
  const char *Name;
  sim::Bytes Path;
  BOOLEAN Selected;
};

TEST(Startup, OnlyAWiFiNodeInTheBootPathSelectsWireless) {
  const WirelessCase Cases[] = {
      {"Wi-Fi node", sim::DevicePathBuilder().PciRoot(0).Pci(1, 0).Mac("525400123456").WiFi("corp").Build(), TRUE},
      {"wired HTTP boot",
       sim::DevicePathBuilder().PciRoot(0).Pci(1, 0).Mac("525400123456").Ipv4().Uri("http://h/WI-FI/WiFi").Build(),
       FALSE},
  };
  for (const auto &C : Cases) {
    auto Result = testsupport::RunIsolated([&] {
      TestMachine T({.Bios = "ABCXY10W"});  // ends the run right after the probe
      sim::Machine &M = T.M;
      M.Images().SetOwnDevicePath(C.Path);
      M.Start();
      return std::string(gWirelessSelected ? "wireless" : "wired");
    });
    EXPECT_EQ(Result.Outcome, C.Selected ? "wireless" : "wired") << C.Name;
  }
}

struct LastBootCase {
  const char *Name;
  bool Installed;
  UINT8 First, Second;
  EFI_STATUS Status;
  BOOLEAN Enabled;
};

TEST(Startup, TheServiceEntryNeedsBothLastBootSourceBytes) {
  const LastBootCase Cases[] = {
      {"absent", false, 1, 1, EFI_SUCCESS, FALSE},
      {"call fails", true, 1, 1, EFI_DEVICE_ERROR, FALSE},
      {"both set", true, 1, 2, EFI_SUCCESS, TRUE},
      {"first only", true, 1, 0, EFI_SUCCESS, FALSE},
      {"second only", true, 0, 1, EFI_SUCCESS, FALSE},
  };
  for (const auto &C : Cases) {
    auto Result = testsupport::RunIsolated([&] {
      TestMachine T({.Bios = "Z7MQJ10W"});
      sim::Machine &M = T.M;
      if (C.Installed) {
        testsupport::InstallLastBootSource(M, C.First, C.Second, C.Status);
      }
      M.Keyboard().Type({sim::Key::F6()});
      M.Start();
      return std::string(gServiceEntryEnabled ? "offered" : "not offered");
    });
    EXPECT_EQ(Result.Outcome, C.Enabled ? "offered" : "not offered") << C.Name;
  }
}

// Every allocation of start-up may fail: each run still ends in a defined
// way, and only the download list head ends it without the reset.
TEST(Startup, EachFailedAllocationOfStartUpEndsTheRunInADefinedWay) {
  bool SawListFailure = false;
  for (uint64_t K = 1; K <= 400; K++) {
    auto Result = testsupport::RunIsolated([&] {
      TestMachine T({.Display = kMenuDisplay, .Stick = true, .Bios = "Z7MQJ10W"});
      sim::Machine &M = T.M;
      M.Keyboard().Type({sim::Key::F6()});
      M.Pool().FailAllocation(K);
      EFI_STATUS Status = M.Start();
      bool Failed = M.Pool().FailedAllocations() > 0;
      if (!Failed) {
        return std::string("past");
      }
      if (M.Stalled()) {
        return std::string("stalled: ") + M.StallReason();
      }
      if (Status == EFI_OUT_OF_RESOURCES && !M.ResetHappened()) {
        return std::string(TranscriptHas(M, "Application terminated") ? "list+text" : "list");
      }
      return std::string(M.ResetHappened() ? "reset" : "no reset");
    });
    ASSERT_TRUE(Result.Exited) << "allocation " << K << " crashed the run (signal " << Result.Signal << ")";
    if (Result.Outcome == "past") {
      break;
    }
    if (Result.Outcome == "list") {
      SawListFailure = true;
      continue;
    }
    ASSERT_EQ(Result.Outcome, "reset") << "allocation " << K;
  }
  EXPECT_TRUE(SawListFailure);
}

}  // namespace
