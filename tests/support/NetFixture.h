// A machine with one configured NIC, the dialog on screen and helpers to run the downloader.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include <cstring>

#include "tests/support/AppHarness.h"
#include "Library/MemoryAllocationLib.h"
#include "Protocol/Http.h"
#include "app/DebugLog.h"
#include "boot/ProgressDialog.h"
#include "net/Dhcp.h"
#include "net/DownloadRecords.h"
#include "net/FileDownloader.h"
#include "net/HttpStatusStrings.h"
#include "net/NetworkInterface.h"
#include "sim/Network.h"
#include "sim/Sim.h"
#include "sim/Strings.h"
#include "tests/support/Servers.h"
#include "ui/Dialog.h"

namespace nettest {

struct Download {
  EFI_STATUS Status = EFI_SUCCESS;
  UINT32 ErrorCode = 10;
  UINT32 HttpStatus = 0;
};

// Makes the boot services' CreateEvent fail for the events of one kind (type and notify
// function), as a firmware out of event memory would; Restore puts the service back.
struct CreateEventFault {
  static inline EFI_CREATE_EVENT Original = nullptr;
  static inline UINT32 Type = 0;
  static inline EFI_EVENT_NOTIFY Notify = nullptr;
  static inline EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  static inline uint64_t Refused = 0;

  static EFI_STATUS EFIAPI Thunk(UINT32 EventType, EFI_TPL Tpl, EFI_EVENT_NOTIFY Fn, VOID *Context, EFI_EVENT *Event) {
    if (EventType == Type && Fn == Notify) {
      Refused++;
      return Status;
    }
    return Original(EventType, Tpl, Fn, Context, Event);
  }
  static void Arm(UINT32 EventType, EFI_EVENT_NOTIFY Fn, EFI_STATUS Result = EFI_OUT_OF_RESOURCES) {
    if (Original == nullptr) Original = gBS->CreateEvent;
    Type = EventType;
    Notify = Fn;
    Status = Result;
    Refused = 0;
    gBS->CreateEvent = Thunk;
  }
  static void Restore() {
    if (Original != nullptr && gBS != nullptr) gBS->CreateEvent = Original;
    Original = nullptr;
  }
};

class NetFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::Attach(M);
    // Module globals of an earlier test in the same process belong to a machine that is gone.
    PrivateIfConfig = nullptr;
    DownloadList = nullptr;
    gDialogSmall = nullptr;
    gNicConfigured = FALSE;
    gDebugLogging = FALSE;
    CreateDialogSmall();
    ASSERT_EQ(CreateDownloadList(), EFI_SUCCESS);
  }

  void TearDown() override {
    CreateEventFault::Restore();
    EXPECT_TRUE(M.Faults().empty()) << M.Report();
  }

  // What every record must satisfy whatever a download did to it.
  static void ExpectRecordInvariants(const DOWNLOAD_FILE_DATA *R) {
    EXPECT_LE(R->Downloaded, R->ContentLength);
    if (R->Completed == 1) {
      EXPECT_NE(R->FileBuffer, nullptr);
      EXPECT_EQ(R->Downloaded, R->ContentLength);
    } else if (R->FileBuffer != nullptr) {
      EXPECT_EQ(R->WritePointer, R->FileBuffer + R->Downloaded);
    }
  }

  // One wired NIC that already has its address, listed and marked as the configured one.
  sim::Nic &ConfiguredNic(sim::NicOptions Options = {}) {
    Options.AddressAtStart = true;
    Options.Policy = Ip4Config2PolicyDhcp;
    sim::Nic &N = Net.AddNic(Options);
    EFI_STATUS Status = M.Run([] { return GetNetworkInterface(); });
    EXPECT_EQ(Status, EFI_SUCCESS);
    auto *Node = reinterpret_cast<IFCONFIG_PRIVATE_DATA2 *>(GetFirstNode(&PrivateIfConfig->Link));
    Node->Configured = 1;
    return N;
  }

  // A record for Base + Name (the strings live as long as the fixture).
  DOWNLOAD_FILE_DATA *Record(const std::string &Base, const std::string &Name, const std::string &Host = "127.0.0.1") {
    Strings.push_back(sim::ToUtf16(Name));
    const CHAR16 *File = Strings.back().c_str();
    Strings.push_back(sim::ToUtf16(Base));
    const CHAR16 *Url = Strings.back().c_str();
    Hosts.push_back(Host);
    return CreateDownloadFileData(u"RunEFISequence2", File, Url, Hosts.back().c_str(), DOWNLOAD_KIND_EFI_APPLICATION);
  }

  // A record for Base + Name that holds the first Count bytes of the pattern file of Total bytes,
  // as an earlier attempt left it, with the validator (ETag) it saw.
  DOWNLOAD_FILE_DATA *Partial(const std::string &Base, const std::string &Name, UINTN Count, UINTN Total,
                              const char *Validator = "") {
    DOWNLOAD_FILE_DATA *R = Record(Base, Name);
    R->ContentLength = Total;
    R->FileBuffer = static_cast<UINT8 *>(AllocateZeroPool(Total));
    const std::string Head = Pattern(0, Count);
    std::memcpy(R->FileBuffer, Head.data(), Head.size());
    R->Downloaded = Count;
    R->WritePointer = R->FileBuffer + Count;
    std::strncpy(R->Validator, Validator, sizeof(R->Validator) - 1);
    return R;
  }

  Download Fetch(DOWNLOAD_FILE_DATA *R, BOOLEAN Resume = FALSE) {
    Download D;
    BarBlocksBefore = LiveBarBlocks();
    D.Status = M.Run([&] { return FileDownloader(R, Resume, &D.ErrorCode, &D.HttpStatus, &gDialogProgress); });
    return D;
  }

  static std::string Bytes(const DOWNLOAD_FILE_DATA *R, UINTN Count) {
    return R->FileBuffer == nullptr ? std::string() : std::string(reinterpret_cast<const char *>(R->FileBuffer), Count);
  }

  std::string Transcript() { return M.Console().Transcript(); }

  // Pool blocks the size of the progress bar's cells (50 and a terminator) that are live now.
  size_t LiveBarBlocks() {
    size_t Count = 0;
    M.Pool().ForEachLive([&](const sim::Allocation &A) { Count += A.Size == 51 * sizeof(CHAR16) ? 1 : 0; });
    return Count;
  }
  // TRUE when the last Fetch left the bar's cells allocated.
  bool BarOutlivedDownload() { return LiveBarBlocks() != BarBlocksBefore; }
  size_t BarBlocksBefore = 0;

  size_t Count(const std::string &Haystack, const std::string &Needle) {
    size_t N = 0;
    for (size_t At = Haystack.find(Needle); At != std::string::npos; At = Haystack.find(Needle, At + 1)) N++;
    return N;
  }

  sim::Machine M;
  sim::Network Net{M};
  std::deque<std::u16string> Strings;
  std::deque<std::string> Hosts;
};

}  // namespace nettest
