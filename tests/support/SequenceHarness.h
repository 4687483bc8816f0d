// A machine for whole boot sequences: NICs on a modelled network whose HTTP layer reaches the test
// server, the download list and dialog the main flow makes, the RAM disk driver and the device-path
// protocols, and the user's keys at the prompts.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/BootHarness.h"
#include "tests/support/TestServer.h"

namespace boottest {

class SequenceTest : public ::testing::Test {
 public:
  SequenceTest() : Server(CloudPort()) {}

  void SetUp() override {
    ASSERT_TRUE(Server.Ok()) << "no loopback address free for the test server";
    Attach(M);
    Stick = &AddLogStick(M);
    gDebugLogging = TRUE;
    sim::HttpOptions Http;
    Http.Hosts[CloudHostName()] = Server.Address();
    Net = std::make_unique<sim::Network>(M, Http);
    sim::InstallDevicePathFromText(M);
    sim::InstallDevicePathUtilities(M);
    Driver = &M.Make<sim::RamDiskDriver>(M);
    ASSERT_EQ(CreateDownloadList(), EFI_SUCCESS);
    CreateDialogSmall();
    DrawDialogSmallFrame();
  }

  sim::Nic &AddNic(const std::u16string &Name, bool Wireless = false) {
    sim::NicOptions O;
    O.Name = Name;
    O.Wireless = Wireless;
    O.Mac = (Wireless ? "5254001234" : "5254005678") + std::to_string(10 + Net->NicCount());
    return Net->AddNic(O);
  }

  // A file below the cloud base URL, with its signature beside it unless told otherwise.
  void Publish(const std::string &RelativePath, const std::string &Bytes, bool WithSignature = true) {
    Server.Put(CloudPath() + RelativePath, Bytes);
    if (WithSignature) Server.Put(CloudPath() + RelativePath + ".RSIG", Sign(Bytes));
  }
  size_t RequestsFor(const std::string &RelativePath) const {
    return Server.RequestsFor(CloudPath() + RelativePath).size();
  }

  // The user's answer at the N-th prompt: keys arrive far apart in virtual time, so a download
  // that polls the keyboard cannot take a key meant for a later prompt.
  void AnswerPrompts(std::initializer_list<char16_t> Keys) {
    for (char16_t K : Keys) {
      PromptAt += 1000ULL * 1000000;
      M.Keyboard().TypeAt(PromptAt, K == u'\x1b' ? sim::Key::Esc() : sim::Key::Char(K));
    }
  }

  std::string Log() const { return LogOf(*Stick); }
  std::string Screen() { return M.DumpScreen(); }
  bool ScreenShows(const std::string &Text) { return M.Console().ScreenContains(Text); }
  bool Shown(const std::string &Text) { return Contains(M.Console().Transcript(), Text); }

  void ExpectNothingUnowned() {
    auto Left = Unowned(M);
    EXPECT_TRUE(Left.empty()) << "left allocated:" << Describe(Left);
  }

  sim::Machine M;
  TestServer Server;
  std::unique_ptr<sim::Network> Net;
  sim::RamDiskDriver *Driver = nullptr;
  sim::Volume *Stick = nullptr;
  UINT32 ErrorCode = ERROR_CODE_START;
  UINT32 HttpStatus = 0;
  uint64_t PromptAt = 0;
};

}  // namespace boottest
