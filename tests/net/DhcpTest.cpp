// DHCP set-up of one interface on the model's NICs: link detection, the countdown, the address.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/TestMachine.h"

namespace nettest {

using namespace testsupport;
namespace {

// A status as the log's "%d" shows it: its low 32 bits, signed.
std::string AsLogged(EFI_STATUS Status) { return std::to_string(static_cast<INT32>(static_cast<UINT32>(Status))); }

// Builds the exact text one countdown draw puts on the screen, so Countdown("Ethernet", "eth0",
// 14) is "Ethernet [eth0]: Obtaining IP address. Waiting for 14 sec." As the number sits between
// "for " and " sec.", a search for 4 does not also count the line for 14.
std::string Countdown(const char *Kind, const char *Name, int Seconds) {
  return std::string(Kind) + " [" + Name + "]: Obtaining IP address. Waiting for " + std::to_string(Seconds) +
         " sec.";
}

// Counts matches by restarting the search one character after the last hit, so overlapping matches
// count too. An empty needle would count Haystack.size() + 1 times.
size_t Occurrences(const std::string &Haystack, const std::string &Needle) {
  size_t N = 0;
  for (size_t At = Haystack.find(Needle); At != std::string::npos; At = Haystack.find(Needle, At + 1)) N++;
  return N;
}

// A machine of its own with a log stick, the dialog and one listed NIC, for table cases.
struct World {
  // The order matters: the machine is attached and the globals cleared first, and the NIC is added
  // before GetNetworkInterface() runs, because that run builds the interface list the last line
  // reads. NIC reads made here belong to discovery, which is why SetDhcp() takes its own baselines
  // later.
  explicit World(const sim::NicOptions &Options) {
    testsupport::Attach(M);
    PrivateIfConfig = nullptr;
    gNicConfigured = FALSE;
    Log = &testsupport::AddLogStick(M);
    gDebugLogging = TRUE;
    Dialog = gDialogSmall;  // the fixture machine's; freed there, not here
    // Cleared after saving so that CreateDialogSmall() starts without the fixture's dialog; the
    // destructor puts the saved pointer back.
    gDialogSmall = nullptr;
    CreateDialogSmall();
    N = &Net.AddNic(Options);
    EXPECT_EQ(M.Run([] { return GetNetworkInterface(); }), EFI_SUCCESS);
    // The cast from list node to record holds because Link is the record's first member. With one
    // NIC added, the first node is that NIC's interface.
    Interface = reinterpret_cast<IFCONFIG_PRIVATE_DATA2 *>(GetFirstNode(&PrivateIfConfig->Link))->Interface;
  }
  // Runs while M and Net still exist, so their fault lists can be read. The globals are then reset
  // because the interface list and this world's dialog do not outlive the machine they were made
  // on.
  ~World() {
    EXPECT_TRUE(M.Pool().Faults().empty());
    EXPECT_TRUE(M.Faults().empty()) << M.Report();
    PrivateIfConfig = nullptr;
    gDebugLogging = FALSE;
    gDialogSmall = Dialog;
  }

  // One attempt on the interface. The clock, read count and pool count are noted just before it,
  // so Elapsed() and Reads() cover the latest call, even when a test calls this twice on the same
  // world.
  EFI_STATUS SetDhcp() {
    Start = M.Clock().NowUs();
    ReadsBefore = N->InfoReads();
    PoolBefore = M.Pool().OutstandingAllocations();
    IFCONFIG_INTERFACE2 *I = Interface;
    return M.Run([I] { return IfConfigSetDhcpPolicy(I, &gDialogProgress); });
  }
  // Microseconds on the model's clock, not real time, so tests can compare for exact equality:
  // three one-second waits give 3000000.
  uint64_t Elapsed() { return M.Clock().NowUs() - Start; }
  uint64_t Reads() const { return N->InfoReads() - ReadsBefore; }
  std::string LogText() const { return testsupport::LogOf(*Log); }
  // The transcript keeps lines that were later drawn over, so earlier countdown steps can be
  // counted. What is visible at the end is checked with ScreenContains() instead.
  std::string Screen() { return M.Console().Transcript(); }

  // Must stay declared before Net, which is built from it; destruction then runs in the reverse
  // order, Net first.
  sim::Machine M;
  sim::Network Net{M};
  sim::Volume *Log = nullptr;
  sim::Nic *N = nullptr;
  IFCONFIG_INTERFACE2 *Interface = nullptr;
  uint64_t Start = 0;
  uint64_t ReadsBefore = 0;
  size_t PoolBefore = 0;
  DIALOG_BOX *Dialog = nullptr;
};

class Dhcp : public MachineTestOn<DownloaderMachine> {
 protected:
  // Each World attaches its own machine and is gone by now, so the fixture's machine has to be
  // attached again before the base class cleans up on it.
  void TearDown() override {
    testsupport::Attach(M);
    MachineTest::TearDown();
  }
};

// One row: what the NIC offers for link detection and the status the attempt must end with.
struct MediaCase {
  const char *What;
  // Empty means the NIC has no adapter information at all, which is a different case from one that
  // answers Unsupported; both must fall back to the simple network protocol.
  std::optional<sim::MediaReport> AdapterInfo;
  bool Snp;
  bool SnpOnParent;
  bool SnpMediaDetect;
  bool SnpMediaPresent;
  EFI_STATUS Status;
};

// Where the adapter gives a definite answer, most rows make the simple network protocol say the
// opposite, so a wrong precedence changes the status. With Present against SnpMediaPresent =
// false, for example, success can come only from believing the adapter.
TEST_F(Dhcp, TheLinkDecidesWhetherTheAttemptRuns) {
  using sim::MediaReport;
  const MediaCase Cases[] = {
      // The adapter information protocol is believed over the simple network protocol.
      {.What = "adapter reports a link", .AdapterInfo = MediaReport::Present, .Snp = true, .SnpOnParent = false,
       .SnpMediaDetect = true, .SnpMediaPresent = false, .Status = EFI_SUCCESS},
      {.What = "adapter reports no link", .AdapterInfo = MediaReport::Absent, .Snp = true, .SnpOnParent = false,
       .SnpMediaDetect = true, .SnpMediaPresent = true, .Status = EFI_NO_MEDIA},
      {.What = "adapter still deciding", .AdapterInfo = MediaReport::NotReady, .Snp = true, .SnpOnParent = false,
       .SnpMediaDetect = true, .SnpMediaPresent = false, .Status = EFI_SUCCESS},
      {.What = "adapter does not know, SNP sees a link", .AdapterInfo = MediaReport::Unsupported, .Snp = true,
       .SnpOnParent = false, .SnpMediaDetect = true, .SnpMediaPresent = true, .Status = EFI_SUCCESS},
      {.What = "adapter does not know, SNP sees none", .AdapterInfo = MediaReport::Unsupported, .Snp = true,
       .SnpOnParent = false, .SnpMediaDetect = true, .SnpMediaPresent = false, .Status = EFI_NO_MEDIA},
      {.What = "no adapter information, SNP sees a link", .AdapterInfo = std::nullopt, .Snp = true,
       .SnpOnParent = false, .SnpMediaDetect = true, .SnpMediaPresent = true, .Status = EFI_SUCCESS},
      {.What = "no adapter information, SNP sees none", .AdapterInfo = std::nullopt, .Snp = true, .SnpOnParent = false,
       .SnpMediaDetect = true, .SnpMediaPresent = false, .Status = EFI_NO_MEDIA},
      {.What = "SNP on the parent handle sees none", .AdapterInfo = std::nullopt, .Snp = true, .SnpOnParent = true,
       .SnpMediaDetect = true, .SnpMediaPresent = false, .Status = EFI_NO_MEDIA},
      {.What = "adapter on the parent handle reports no link", .AdapterInfo = MediaReport::Absent, .Snp = true,
       .SnpOnParent = true, .SnpMediaDetect = true, .SnpMediaPresent = true, .Status = EFI_NO_MEDIA},
      {.What = "SNP cannot detect media", .AdapterInfo = std::nullopt, .Snp = true, .SnpOnParent = false,
       .SnpMediaDetect = false, .SnpMediaPresent = true, .Status = EFI_UNSUPPORTED},
      {.What = "no simple network protocol at all", .AdapterInfo = std::nullopt, .Snp = false, .SnpOnParent = false,
       .SnpMediaDetect = true, .SnpMediaPresent = true, .Status = EFI_INVALID_PARAMETER},
  };
  for (const MediaCase &Case : Cases) {
    SCOPED_TRACE(Case.What);
    sim::NicOptions Options;
    Options.AdapterInfo = Case.AdapterInfo;
    Options.Snp = Case.Snp;
    Options.SnpOnParent = Case.SnpOnParent;
    Options.SnpMediaDetect = Case.SnpMediaDetect;
    Options.SnpMediaPresent = Case.SnpMediaPresent;
    World W(Options);
    // Set after World is built, since its constructor clears the flag. A refused attempt must
    // leave it TRUE, which shows that the link check comes before the point where an attempt
    // clears it.
    gNicConfigured = TRUE;  // left by an earlier service

    EXPECT_EQ(W.SetDhcp(), Case.Status);
    const std::string L = W.LogText();
    EXPECT_NE(L.find("DEBUG: IfConfigSetDhcpPolicy(): End [" + AsLogged(Case.Status) + "]"), std::string::npos) << L;
    if (Case.Status == EFI_SUCCESS) {
      EXPECT_EQ(W.N->Policy(), Ip4Config2PolicyDhcp);
      EXPECT_TRUE(gNicConfigured);
      EXPECT_NE(W.Screen().find("Obtaining IP address"), std::string::npos);
      continue;
    }
    // Refused at once: no wait, no policy change, nothing on screen, and the flag of the earlier
    // service is not touched.
    EXPECT_EQ(W.Elapsed(), 0u);
    EXPECT_TRUE(W.N->PolicySets().empty());
    EXPECT_EQ(W.Screen().find("Obtaining IP address"), std::string::npos);
    EXPECT_TRUE(gNicConfigured);
    // Two forms of the line: with no link, the detection call itself succeeds (0) and the media
    // state carries the error, giving "failed [0] Media [12]". When the call fails, its status
    // comes first and the media state stays 0, as in "API failed [3] Media [0]" for
    // EFI_UNSUPPORTED.
    const std::string Line =
        Case.Status == EFI_NO_MEDIA
            ? "DEBUG: IfConfigSetDhcpPolicy(): ERROR: NetLibDetectMediaWaitTimeout() failed [0] Media [" +
                  AsLogged(EFI_NO_MEDIA) + "]"
            : "DEBUG: IfConfigSetDhcpPolicy(): ERROR: NetLibDetectMediaWaitTimeout() API failed [" +
                  AsLogged(Case.Status) + "] Media [0]";
    EXPECT_NE(L.find(Line), std::string::npos) << L;
    // The adapter's media-state block is handed to the caller, who frees it.
    EXPECT_EQ(W.M.Pool().OutstandingAllocations(), W.PoolBefore) << W.M.Pool().LeakReport();
  }
}

TEST_F(Dhcp, AnAddressThatAppearsAtTheKthReadEndsTheCountdownThere) {
  // 1 and 14 are the first and last tries that can still succeed. Odd values run as Ethernet and
  // even ones as wireless, so both line prefixes are covered.
  for (int K : {1, 2, 5, 14}) {
    SCOPED_TRACE(K);
    sim::NicOptions Options;
    Options.Name = K % 2 == 0 ? u"wlan0" : u"eth0";
    Options.Wireless = K % 2 == 0;
    Options.DhcpAfterReads = K;
    World W(Options);
    const char *Kind = Options.Wireless ? "Wireless" : "Ethernet";
    const char *Name = Options.Wireless ? "wlan0" : "eth0";

    ASSERT_EQ(W.SetDhcp(), EFI_SUCCESS);
    EXPECT_TRUE(gNicConfigured);
    // One second before the policy change, then one after each read without an address.
    EXPECT_EQ(W.Elapsed(), static_cast<uint64_t>(K) * 1000000);
    // The answer brings routes, so the buffer sized at discovery is too small once: that read
    // is repeated at once, with the line drawn again and the count unchanged.
    EXPECT_EQ(W.Reads(), static_cast<uint64_t>(K) + 1);
    const std::string Screen = W.Screen();
    for (int Seconds = 14; Seconds > 14 - K + 1; Seconds--) {
      EXPECT_EQ(Occurrences(Screen, Countdown(Kind, Name, Seconds)), 1u) << Seconds;
    }
    EXPECT_EQ(Occurrences(Screen, Countdown(Kind, Name, 14 - K + 1)), 2u);
    EXPECT_EQ(Occurrences(Screen, "Obtaining IP address"), static_cast<size_t>(K) + 1);
    EXPECT_TRUE(W.M.Console().ScreenContains(Countdown(Kind, Name, 14 - K + 1))) << W.M.DumpScreen();

    EXPECT_NE(W.Interface->IfInfo, nullptr);
    EXPECT_EQ(W.Interface->IfInfo->StationAddress.Addr[0], 10);
    EXPECT_EQ(W.Interface->IfInfo->RouteTableSize, 2u);
    // The recorded size must follow the replacement buffer: the fixed structure plus the two
    // routes that came with the address.
    EXPECT_EQ(W.Interface->IfInfoSize, sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO) + 2 * sizeof(EFI_IP4_ROUTE_TABLE));
    const std::string L = W.LogText();
    for (const std::string &Line :
         {std::string("DEBUG: IfConfigSetDhcpPolicy(): SUCCESS SetData() EFI_IP4_CONFIG2_POLICY"),
          std::string("DEBUG: IfConfigSetDhcpPolicy(): ERROR: GetData() failed w/ EFI_BUFFER_TOO_SMALL"),
          std::string("DEBUG:  PrintStationAddress(): SUCCESS: 10.0.2.15"),
          std::string("DEBUG: IfConfigSetDhcpPolicy(): End [0]")}) {
      EXPECT_NE(L.find(Line), std::string::npos) << Line;
    }
    // Only reads that succeed without an address log this, so K = 1 gives none; the too-small read
    // is not counted as a try.
    EXPECT_EQ(Occurrences(L, "w/ no IP assigned, go to next try"), static_cast<size_t>(K) - 1);
    EXPECT_EQ(W.M.Events().OpenEvents(), 0u) << "the timer is closed";
  }
}

// No address means no routes either, so the discovery's buffer stays large enough and the 14 reads
// include no repeat.
TEST_F(Dhcp, AServerThatNeverAnswersTimesOutAfter14ReadsWithTheLastLineShowing1) {
  sim::NicOptions Options;
  Options.DhcpAfterReads.reset();
  World W(Options);
  // Starts as TRUE so that FALSE afterwards proves the attempt cleared it, rather than the
  // constructor.
  gNicConfigured = TRUE;
  EXPECT_EQ(W.SetDhcp(), EFI_TIMEOUT);
  EXPECT_FALSE(gNicConfigured) << "cleared when the attempt started";
  EXPECT_EQ(W.Reads(), 14u);
  EXPECT_EQ(W.Elapsed(), 15u * 1000000) << "one second before the policy change, one after each read";
  EXPECT_EQ(W.N->Policy(), Ip4Config2PolicyDhcp) << "left in DHCP";

  const std::string Screen = W.Screen();
  for (int Seconds = 14; Seconds >= 1; Seconds--) {
    EXPECT_EQ(Occurrences(Screen, Countdown("Ethernet", "eth0", Seconds)), 1u) << Seconds;
  }
  EXPECT_EQ(Screen.find(Countdown("Ethernet", "eth0", 0)), std::string::npos);
  EXPECT_TRUE(W.M.Console().ScreenContains(Countdown("Ethernet", "eth0", 1))) << W.M.DumpScreen();

  const std::string L = W.LogText();
  // The log gives the tries left after a read, one less than the seconds on screen during it: the
  // first read shows 14 and logs #[13], the last shows 1 and logs #[0].
  for (int Left = 13; Left >= 0; Left--) {
    const std::string Line =
        "DEBUG: IfConfigSetDhcpPolicy(): GetData() Ip4Config2DataTypeInterfaceInfo w/ no IP assigned, go to next "
        "try #[" +
        std::to_string(Left) + "]";
    EXPECT_EQ(Occurrences(L, Line), 1u) << Left;
  }
  EXPECT_NE(L.find("DEBUG: IfConfigSetDhcpPolicy(): End [" + AsLogged(EFI_TIMEOUT) + "]"), std::string::npos);
  EXPECT_EQ(W.M.Events().OpenEvents(), 0u);
}

// A firmware whose interface information keeps answering EFI_BUFFER_TOO_SMALL: a few
// replacements are made at once, and past them the interface has failed; the attempt never
// spins without a way out.
struct TooSmallCase {
  const char *What;
  uint64_t TooSmallAnswers;  // forced answers before the firmware's own; 0: every read
  EFI_STATUS Status;
  uint64_t Reads;            // interface-information reads of the attempt
};

// The limit is four replacements. With three forced answers, the routes cause the fourth
// replacement and the fifth read succeeds. With four forced answers, the routes make the fifth
// read too small as well, and the attempt ends there.
TEST_F(Dhcp, ABufferThatIsNeverLargeEnoughEndsTheAttemptAfterAFewReplacements) {
  const TooSmallCase Cases[] = {
      // The address brings routes, which make the discovery's buffer too small once more.
      {.What = "two answers, then the address", .TooSmallAnswers = 2, .Status = EFI_SUCCESS, .Reads = 4},
      {.What = "three answers, then the address", .TooSmallAnswers = 3, .Status = EFI_SUCCESS, .Reads = 5},
      {.What = "four answers: the routes' growth would be a fifth replacement", .TooSmallAnswers = 4,
       .Status = EFI_BUFFER_TOO_SMALL, .Reads = 5},
      {.What = "every answer", .TooSmallAnswers = 0, .Status = EFI_BUFFER_TOO_SMALL, .Reads = 5},
  };
  for (const TooSmallCase &Case : Cases) {
    SCOPED_TRACE(Case.What);
    sim::NicOptions Options;
    Options.DhcpAfterReads = 1;
    World W(Options);
    // Armed after World is built, so discovery has already read the interface normally and the
    // forced answers fall on the attempt alone.
    W.N->FailGetData(Ip4Config2DataTypeInterfaceInfo, EFI_BUFFER_TOO_SMALL, Case.TooSmallAnswers);
    const size_t PoolBefore = W.M.Pool().OutstandingAllocations();

    EXPECT_EQ(W.SetDhcp(), Case.Status);
    EXPECT_EQ(W.Reads(), Case.Reads);
    EXPECT_EQ(W.Elapsed(), 1000000u) << "replacements wait for nothing and use up no try";
    EXPECT_EQ(gNicConfigured, Case.Status == EFI_SUCCESS);
    const std::string L = W.LogText();
    // Each replacement logs one such line. Success after 4 reads means 3 lines; failure after 5
    // reads means 4, because the fifth too-small answer is logged as the general GetData() failure
    // checked below.
    EXPECT_EQ(Occurrences(L, "DEBUG: IfConfigSetDhcpPolicy(): ERROR: GetData() failed w/ EFI_BUFFER_TOO_SMALL"),
              std::min<uint64_t>(Case.Reads - (Case.Status == EFI_SUCCESS ? 1 : 0), 4u));
    // The line is redrawn for every read while the count stays at 14, so the draws equal the
    // reads.
    EXPECT_EQ(Occurrences(W.Screen(), Countdown("Ethernet", "eth0", 14)), Case.Reads);
    EXPECT_NE(L.find("DEBUG: IfConfigSetDhcpPolicy(): End [" + AsLogged(Case.Status) + "]"), std::string::npos) << L;
    if (Case.Status != EFI_SUCCESS) {
      EXPECT_NE(L.find("DEBUG: IfConfigSetDhcpPolicy(): ERROR: GetData() Ip4Config2DataTypeInterfaceInfo failed [" +
                       AsLogged(EFI_BUFFER_TOO_SMALL) + "]"),
                std::string::npos)
          << L;
    }
    // The record still owns one buffer (the last replacement), which still names the interface
    // for the caller's messages; nothing else is left behind.
    ASSERT_NE(W.Interface->IfInfo, nullptr);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(W.Interface->IfInfo->Name)), u"eth0");
    EXPECT_EQ(W.M.Pool().OutstandingAllocations(), PoolBefore) << W.M.Pool().LeakReport();
    EXPECT_EQ(W.M.Events().OpenEvents(), 0u);
  }
}

// Every way the attempt can fail after the link check, with its status and log line.
struct FailureCase {
  const char *What;
  EFI_STATUS Status;
  const char *Line;
};

TEST_F(Dhcp, FailuresAfterTheLinkCheckEndWithTheirStatusAndLine) {
  const FailureCase Cases[] = {
      {"timer", EFI_OUT_OF_RESOURCES, "DEBUG: IfConfigSetDhcpPolicy(): ERROR: Could not create Timer event"},
      {"policy", EFI_DEVICE_ERROR, "DEBUG: IfConfigSetDhcpPolicy(): ERROR: SetData() EFI_IP4_CONFIG2_POLICY failed"},
      {"read", EFI_DEVICE_ERROR,
       "DEBUG: IfConfigSetDhcpPolicy(): ERROR: GetData() Ip4Config2DataTypeInterfaceInfo failed [7]"},  // EFI_DEVICE_ERROR's low 32 bits
  };
  for (const FailureCase &Case : Cases) {
    SCOPED_TRACE(Case.What);
    sim::NicOptions Options;
    Options.DhcpAfterReads = 1;
    World W(Options);
    const std::string What = Case.What;
    if (What == "timer") {
      // This fault is armed through the class, not on W's machine, so it would outlast this World;
      // hence the Restore() right after the attempt. The NIC faults below are set on W.N and go
      // away with it.
      CreateEventFault::Arm(EVT_TIMER, nullptr);
    } else if (What == "policy") {
      W.N->FailSetData(Ip4Config2DataTypePolicy, EFI_DEVICE_ERROR);
    } else {
      W.N->FailGetData(Ip4Config2DataTypeInterfaceInfo, EFI_DEVICE_ERROR);
    }
    EXPECT_EQ(W.SetDhcp(), Case.Status);
    CreateEventFault::Restore();
    const std::string L = W.LogText();
    EXPECT_NE(L.find(Case.Line), std::string::npos) << L;
    EXPECT_NE(L.find("DEBUG: IfConfigSetDhcpPolicy(): End [" + AsLogged(Case.Status) + "]"), std::string::npos);
    EXPECT_FALSE(gNicConfigured);
    EXPECT_EQ(W.M.Events().OpenEvents(), 0u);
  }
}

// A dry run counts the allocations of a successful attempt, then the attempt is repeated once per
// allocation with the K-th one failing.
TEST_F(Dhcp, EveryAllocationFailureOfAnAttemptIsSurvivedAndTheLargerBufferOneIsReported) {
  sim::NicOptions Options;
  Options.DhcpAfterReads = 1;
  uint64_t Allocations = 0;
  {
    // Scoped so that this World restores the globals before the loop builds the next one. The
    // count is taken after construction, leaving out set-up allocations.
    World Dry(Options);
    const uint64_t Before = Dry.M.Pool().AllocationCount();
    ASSERT_EQ(Dry.SetDhcp(), EFI_SUCCESS);
    Allocations = Dry.M.Pool().AllocationCount() - Before;
  }
  // The log's and the console's own allocations may fail too; only the information buffer
  // decides the attempt.
  int Reported = 0;
  for (uint64_t K = 1; K <= Allocations; K++) {
    SCOPED_TRACE(K);
    // A fresh World for each K, so that every run starts from the same state and meets the same
    // allocations as the dry run.
    World W(Options);
    W.M.Pool().FailAllocation(K);
    const EFI_STATUS Status = W.SetDhcp();
    // A run has one failing allocation. When it hits the larger buffer, the log's own allocations
    // still work, so this line can be relied on to appear.
    const bool Larger = W.LogText().find("ERROR: AllocateZeroPool #2 for GetData() failed") != std::string::npos;
    if (Status == EFI_OUT_OF_RESOURCES) {
      Reported++;
      EXPECT_TRUE(Larger) << W.LogText();
      EXPECT_FALSE(gNicConfigured);
      EXPECT_EQ(W.Interface->IfInfo, nullptr) << "the old buffer is gone; nothing dangles";
      EXPECT_EQ(W.M.Events().OpenEvents(), 0u);
      // The callers' retry runs on the same record, without a buffer: it asks for the size.
      EXPECT_EQ(W.SetDhcp(), EFI_SUCCESS);
      ASSERT_NE(W.Interface->IfInfo, nullptr);
      EXPECT_EQ(W.Interface->IfInfo->StationAddress.Addr[3], 15);
    } else {
      EXPECT_EQ(Status, EFI_SUCCESS);
      EXPECT_FALSE(Larger);
    }
  }
  // Exactly one allocation of the attempt is the larger buffer. A count of 0 would mean the loop
  // missed it, or did not run because the dry run counted nothing.
  EXPECT_EQ(Reported, 1);
}

}  // namespace
}  // namespace nettest
