// The recovery sequence on real ISO bytes from a real HTTP server: wired-first bring-up, the
// signature then the image with automatic retries and resumption, verification, the RAM disk, the
// boot, and the clean-up that every way out runs.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tests/support/TestMachine.h"
#include "boot/IsoSequence.h"

using namespace testsupport;
using boottest::TestServer;

namespace {

const std::string kIsoDir = "bimage/wim_staging/";
const std::string kPe = kIsoDir + "ORX_WinPE_ARM64.ISO";
const std::string kRe = kIsoDir + "ORX_WinRE_ARM64.ISO";
constexpr uint64_t kRetryStallUs = 2000000;
// What a user takes for at once: a retry or restart that follows the failure (or the key) within it
// did not wait.
constexpr uint64_t kAtOnceUs = 100000;

// One ISO for the whole program: making it runs the image tools.
const std::string &GoodIso() {
  // Built on the first call and kept, even when the result is empty, so after a tool failure the
  // check in SetUp fails for each later test too. The image has to stay longer than 1400002 bytes,
  // because the resumption tests cut the transfer at offsets up to there. The boot file begins
  // with kLoaderPrefix, the same prefix under which the fixture registers its loader.
  static const std::string Iso =
      MakeIso({{"EFI/BOOT/BOOTAA64.EFI", kLoaderPrefix + std::string(4000, 'L')},
               {"SOURCES/BOOT.WIM", std::string(300000, 'W')}});
  return Iso;
}

// What the boot loader saw of the machine while it ran.
struct AtBoot {
  // The defaults are values that the boot test does not accept, so a loader that did not run
  // cannot pass for one that saw the right state.
  bool RamDiskCreated = false;
  size_t Disks = 0;
  bool DiskIsTheImageBuffer = false;  // the download buffer itself, not a copy
  // 99 stays when no record of that name exists at boot, so a record released too early shows up
  // as a wrong kind.
  UINT32 IsoKind = 99, SignatureKind = 99;
};

class IsoSequence : public MachineTestOn<SequenceMachine> {
 public:
  void SetUp() override {
    MachineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(GoodIso().empty()) << "mkfs.vfat, mtools or xorriso failed";
    OvxDeployWiFiMachineMode = FALSE;
    M.RegisterImage(kLoaderPrefix, [this](EFI_HANDLE, EFI_SYSTEM_TABLE *St) {
      Boots++;
      if (LoaderWatchdog != 0) St->BootServices->SetWatchdogTimer(LoaderWatchdog, 0, 0, nullptr);
      Seen.RamDiskCreated = gRamDiskCreated;
      Seen.Disks = Driver->Disks().size();
      DOWNLOAD_FILE_DATA *Iso = RecordNamed(u"ORX_WinPE_ARM64.ISO");
      DOWNLOAD_FILE_DATA *Sig = RecordNamed(u"ORX_WinPE_ARM64.ISO.RSIG");
      if (Iso != nullptr && !Driver->Disks().empty()) {
        Seen.DiskIsTheImageBuffer = Driver->Disks()[0]->Base == reinterpret_cast<uint64_t>(Iso->FileBuffer) &&
                                    Driver->Disks()[0]->Size == Iso->ContentLength;
        Seen.IsoKind = Iso->Kind;
      }
      if (Sig != nullptr) Seen.SignatureKind = Sig->Kind;
      return LoaderResult;
    }, "bootaa64");
  }

  // The image and its signature as the publisher puts them on the server.
  void PublishImage(const std::string &Path = kPe) { Publish(Path, GoodIso()); }

  // The signature name goes in before the image name. The call fills ErrorCode and HttpStatus,
  // which the tests compare apart from the returned status, since a successful run can still carry
  // an error code from an interface that failed earlier.
  EFI_STATUS RunRecovery() {
    return M.Run([&] {
      return RunISOBootSequence2(u"ORX_WinPE_ARM64.ISO.RSIG", u"ORX_WinPE_ARM64.ISO", &ErrorCode, &HttpStatus);
    });
  }

  std::vector<std::string> Ranges(const std::string &Path = kPe) const {
    std::vector<std::string> Out;
    for (const auto &R : Server->RequestsFor(CloudPath() + Path)) Out.push_back(R.Range);
    return Out;
  }
  // Pauses of the automatic retry's length anywhere in the run. Only for runs that end at a prompt
  // before they try again: a pause before the prompt hides in the time the user takes to answer.
  size_t RetryStalls() {
    size_t N = 0;
    for (const auto &S : M.Clock().Stalls()) N += S.Us == kRetryStallUs ? 1 : 0;
    return N;
  }
  // Machine time the user waited between the end of one try at Path (its last answer) and the
  // request of the next: one entry per try after the first.
  std::vector<uint64_t> WaitsBetweenTries(const std::string &Path = kPe) const {
    std::vector<uint64_t> Out;
    const sim::SentRequest *Previous = nullptr;
    for (const sim::SentRequest &R : Net->Requests()) {
      if (R.Url != sim::ToUtf8(CLOUD_BASE_URL) + Path) continue;
      if (Previous != nullptr) Out.push_back(R.SentAtUs - Previous->LastAnswerAtUs.value_or(Previous->SentAtUs));
      Previous = &R;
    }
    return Out;
  }
  // When each try at Path was sent.
  std::vector<uint64_t> SentAt(const std::string &Path = kPe) const {
    std::vector<uint64_t> Out;
    for (const sim::SentRequest &R : Net->Requests()) {
      if (R.Url == sim::ToUtf8(CLOUD_BASE_URL) + Path) Out.push_back(R.SentAtUs);
    }
    return Out;
  }
  // The waits, each as "2s" (the automatic retry's pause, however long the machine then takes to
  // send the request) or "0s" (at once); anything else as its microseconds.
  std::vector<std::string> PausesBetweenTries(const std::string &Path = kPe) const {
    std::vector<std::string> Out;
    for (uint64_t W : WaitsBetweenTries(Path)) {
      Out.push_back(W < kAtOnceUs                                         ? "0s"
                    : W >= kRetryStallUs && W < kRetryStallUs + kAtOnceUs ? "2s"
                                                                          : std::to_string(W) + "us");
    }
    return Out;
  }
  size_t Discoveries() { return Count(M.Console().Transcript(), "Initializing Network..."); }

  // Nothing of the call is left: no records, no RAM disk (unregistered while its memory was still
  // allocated), no image loaded, no pool memory outside the run-long structures.
  void ExpectCleanedUp() {
    EXPECT_EQ(RecordNamed(u"ORX_WinPE_ARM64.ISO"), nullptr);
    EXPECT_EQ(RecordNamed(u"ORX_WinPE_ARM64.ISO.RSIG"), nullptr);
    EXPECT_FALSE(gRamDiskCreated);
    EXPECT_TRUE(Driver->Disks().empty()) << "a RAM disk is left over freed memory";
    for (const auto &C : Driver->Calls()) {
      if (!C.Register) {
        EXPECT_TRUE(C.BackingLive) << "unregistered after the image buffer was freed";
      }
    }
    EXPECT_EQ(M.Images().LoadedAndNotUnloaded(), 0u);
    EXPECT_FALSE(M.Stalled()) << M.StallReason() << ScreenDump();
    ExpectNothingUnowned();
  }

  int Boots = 0;
  AtBoot Seen;
  // What the loader hands back to the sequence. An error here is the status the whole call is
  // expected to end with.
  EFI_STATUS LoaderResult = EFI_SUCCESS;
  UINTN LoaderWatchdog = 0;  // seconds the boot loader leaves the watchdog armed with when it returns
};

}  // namespace

TEST_F(IsoSequence, DownloadsSignatureThenImageVerifiesBootsFromTheRamDiskAndCleansUp) {
  AddNic(u"eth0");
  PublishImage();

  ASSERT_EQ(RunRecovery(), EFI_SUCCESS) << ScreenDump() << Log();
  EXPECT_EQ(Boots, 1);
  EXPECT_TRUE(Seen.RamDiskCreated);
  EXPECT_EQ(Seen.Disks, 1u);
  EXPECT_TRUE(Seen.DiskIsTheImageBuffer) << "the image is held once: the download buffer is the disk";
  EXPECT_EQ(Seen.IsoKind, static_cast<UINT32>(DOWNLOAD_KIND_ISO_IMAGE));
  EXPECT_EQ(Seen.SignatureKind, static_cast<UINT32>(DOWNLOAD_KIND_SIGNATURE));

  auto Requests = Server->Requests();
  ASSERT_EQ(Requests.size(), 2u);
  EXPECT_EQ(Requests[0].Path, CloudPath() + kPe + ".RSIG") << "the signature comes first";
  EXPECT_EQ(Requests[1].Path, CloudPath() + kPe);
  for (const auto &R : Requests) {
    EXPECT_EQ(R.Host, CLOUD_HOST);
    EXPECT_EQ(R.Range, "bytes=0-");
  }
  ASSERT_EQ(M.Images().Loads().size(), 1u);
  const std::string Path = M.Images().Loads()[0].DevicePathText;
  EXPECT_EQ(Path.rfind("VirtualCD(", 0), 0u) << Path;
  EXPECT_TRUE(Contains(Path, "/CDROM(")) << Path;
  EXPECT_TRUE(Contains(Path, "EFI\\BOOT\\BOOTAA64.efi")) << Path;

  EXPECT_TRUE(Shown("In Progress.."));
  EXPECT_TRUE(Shown("Ethernet [eth0] connection success"));
  EXPECT_TRUE(Shown("Move on to the next step...."));
  const std::string L = Log();
  size_t At = 0;
  for (const char *Step : {"\rISO Boot start ->", "DEBUG: RunISOBootSequence2(): SUCCESS. RSIG File Contents:",
                           "Download ORX_WinPE_ARM64.ISO and copy to created Ramdisk",
                           "DEBUG: VerifySignature(): Input File Digest:",
                           "DEBUG: CreateRamDisk(): RAMDisk Created: gTextBootDeviceNode=VirtualCD(",
                           "Finally, boot from iso contents", "DEBUG: BootIsoImage() returns [0]"}) {
    size_t Next = L.find(Step, At);
    ASSERT_NE(Next, std::string::npos) << "missing or out of order: " << Step << "\n" << L;
    At = Next;
  }
  EXPECT_FALSE(Contains(L, "auto-retry"));
  ExpectCleanedUp();
  ASSERT_EQ(Driver->UnregisterCalls(), 1u);
}

// A boot loader that returns with its watchdog armed: off again before the error dialog and menu.
TEST_F(IsoSequence, ABootLoadersArmedWatchdogIsOffWhenItReturns) {
  AddNic(u"eth0");
  PublishImage();
  LoaderWatchdog = 10;
  ASSERT_EQ(RunRecovery(), EFI_SUCCESS) << ScreenDump() << Log();
  EXPECT_EQ(Boots, 1);
  ASSERT_TRUE(M.LastWatchdog().has_value());
  EXPECT_EQ(M.LastWatchdog()->Timeout, 0u);
}

// Two runs on one machine separate what belongs to a call from what outlives it. The records are
// released, so both files are fetched again, while the interface stays configured and is not
// discovered a second time.
TEST_F(IsoSequence, RunningTwiceDownloadsBothFilesTwice) {
  AddNic(u"eth0");
  PublishImage();
  ASSERT_EQ(RunRecovery(), EFI_SUCCESS) << Log();
  ExpectCleanedUp();
  ASSERT_EQ(RunRecovery(), EFI_SUCCESS) << Log();
  EXPECT_EQ(Boots, 2);
  EXPECT_EQ(RequestsFor(kPe + ".RSIG"), 2u);
  EXPECT_EQ(RequestsFor(kPe), 2u);
  EXPECT_TRUE(Contains(Log(), "DEBUG: RunISOBootSequence2(): NIC has already been configured"));
  EXPECT_EQ(Discoveries(), 1u);
  ExpectCleanedUp();
}

// ---- Network bring-up: wired first, wireless only where the platform deploys over it ----

struct NicSetup {
  std::u16string Name;
  bool Wireless;
  // False means no medium is present, which the sequence reports as "No network connection" before
  // it tries DHCP.
  bool Link = true;
  // False removes the number of reads after which the address appears, so the wait for DHCP runs
  // into its timeout.
  bool Dhcp = true;
  bool InfoNeverFits = false;  // every interface-information read answers EFI_BUFFER_TOO_SMALL
};

struct BringUpRow {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters and digits.
  const char *Name;
  bool Deploy;
  std::vector<NicSetup> Nics;
  // Answers to the retry prompts, in order: "r\x1b" is R at the first prompt and Esc at the
  // second. Rows that succeed or find no interface need none.
  std::u16string Keys;
  bool WirelessSelected;  // how the application itself came: must not matter here
  EFI_STATUS Status;      // EFI_SUCCESS: the image booted
  // The expected ErrorCode. It is checked on success too, where it can be nonzero: the row with a
  // dead eth0 and a good eth1 boots and still ends with 4.
  UINT32 Code;
  std::vector<const char *> Shows;
  std::vector<const char *> Logs;
  // How often the interfaces are listed, which tells a retry over the same list from a new search.
  size_t Discoveries;
};

// GoogleTest finds this overload by the argument's type and uses it in failure messages. Without
// it a row would be printed as raw bytes.
void PrintTo(const BringUpRow &Row, std::ostream *Out) { *Out << Row.Name; }

// IsoSequence is already a test class, so the parameter comes from WithParamInterface.
// TestWithParam would bring in a second Test base.
class IsoBringUp : public IsoSequence, public ::testing::WithParamInterface<BringUpRow> {};

TEST_P(IsoBringUp, UsesTheRightInterfaceOrSaysWhy) {
  const BringUpRow &Row = GetParam();
  OvxDeployWiFiMachineMode = Row.Deploy ? TRUE : FALSE;
  gWirelessSelected = Row.WirelessSelected ? TRUE : FALSE;
  for (const NicSetup &N : Row.Nics) {
    sim::Nic &Nic = AddNic(N.Name, N.Wireless);
    Nic.Options().SnpMediaPresent = N.Link;
    if (!N.Dhcp) Nic.Options().DhcpAfterReads.reset();
    // Past the two reads of discovery (the size, then the information).
    if (N.InfoNeverFits) Nic.FailGetData(Ip4Config2DataTypeInterfaceInfo, EFI_BUFFER_TOO_SMALL, 0, 2);
  }
  PublishImage();
  for (char16_t K : Row.Keys) AnswerPrompts({K});

  EXPECT_EQ(RunRecovery(), Row.Status) << ScreenDump() << Log();
  EXPECT_EQ(ErrorCode, Row.Code);
  EXPECT_EQ(Boots, Row.Status == EFI_SUCCESS ? 1 : 0);
  if (Row.Status != EFI_SUCCESS) EXPECT_TRUE(Server->Requests().empty());
  for (const char *S : Row.Shows) EXPECT_TRUE(Shown(S)) << S << "\n" << M.Console().Transcript();
  for (const char *S : Row.Logs) EXPECT_TRUE(Contains(Log(), S)) << S << "\n" << Log();
  EXPECT_EQ(Discoveries(), Row.Discoveries);
  ExpectCleanedUp();
}

const BringUpRow kBringUps[] = {
    {.Name = "WiredPlatformPassesOverAWirelessListedFirst", .Deploy = false,
     .Nics = {{.Name = u"wlan0", .Wireless = true}, {.Name = u"eth0", .Wireless = false}}, .Keys = u"",
     .WirelessSelected = true, .Status = EFI_SUCCESS, .Code = ERROR_CODE_GENERIC,
     .Shows = {"Ethernet [eth0] connection success"},
     .Logs = {"DEBUG: RunISOBootSequence2(): Not an ethernet [wlan0], skipping",
              "DEBUG: RunISOBootSequence2(): Found ethernet network device [eth0]",
              "DEBUG: RunISOBootSequence2(): [eth0] SUCCESS Initialize. Handle["},
     .Discoveries = 1},
    {.Name = "DeployPlatformTakesTheWirelessListedFirst", .Deploy = true,
     .Nics = {{.Name = u"wlan0", .Wireless = true}, {.Name = u"eth0", .Wireless = false}}, .Keys = u"",
     .WirelessSelected = false, .Status = EFI_SUCCESS, .Code = ERROR_CODE_GENERIC,
     .Shows = {"Wireless [wlan0] connection success"},
     .Logs = {"DEBUG: RunISOBootSequence2(): Found ethernet network device [wlan0]",
              "DEBUG: RunISOBootSequence2(): [wlan0] SUCCESS Initialize. Handle["},
     .Discoveries = 1},
    // The failure of the first stays in ErrorCode: the success of the next does not clear it.
    {.Name = "FirstWiredWithoutLinkThenTheNext", .Deploy = false,
     .Nics = {{.Name = u"eth0", .Wireless = false, .Link = false}, {.Name = u"eth1", .Wireless = false}}, .Keys = u"",
     .WirelessSelected = false, .Status = EFI_SUCCESS, .Code = ERROR_CODE_NETWORK_TIMEOUT,
     .Shows = {"Ethernet [eth0]: No network connection [12]", "Ethernet [eth1] connection success"},
     .Logs = {"DEBUG: RunISOBootSequence2(): ERROR: [eth0] Media check no connection [12]"}, .Discoveries = 1},
    // A firmware whose interface information never fits: that interface has failed after a few
    // replacements, still under its name, and the next one is tried. (With a four-letter name
    // the failure line is longer than the dialog's 64 columns: only the log has it.)
    {.Name = "InformationThatNeverFitsThenTheNext", .Deploy = false,
     .Nics = {{.Name = u"eth0", .Wireless = false, .Link = true, .Dhcp = true, .InfoNeverFits = true},
              {.Name = u"eth1", .Wireless = false}},
     .Keys = u"", .WirelessSelected = false, .Status = EFI_SUCCESS, .Code = ERROR_CODE_UNKNOWN,
     .Shows = {"Ethernet [eth0]: Obtaining IP address. Waiting for 14 sec.", "Ethernet [eth1] connection success"},
     .Logs = {"DEBUG: RunISOBootSequence2(): ERROR: [eth0] DHCP error [5]",
              "DEBUG: DrawDialogSmallThreeRows(): message overflow [67] [Ethernet [eth0]: Something went wrong when "
              "getting IP from DHCP [5]]"},
     .Discoveries = 1},
    // Nothing qualified: no attempt ran, so the caller must hear of an error. R looks for
    // interfaces anew (the platform still wants a wired one).
    {.Name = "WiredPlatformWithOnlyWirelessRetriesThenEsc", .Deploy = false,
     .Nics = {{.Name = u"wlan0", .Wireless = true}}, .Keys = u"r\x1b", .WirelessSelected = false,
     .Status = EFI_NOT_FOUND, .Code = ERROR_CODE_GENERIC,
     .Shows = {"Wired network device not found", "Orvane Ravuvar Restore will use a wired network.",
               "Please check your network connection and setting.", "Press [R] to retry, [Esc] to go back menu."},
     .Logs = {"DEBUG: RunISOBootSequence2(): Not an ethernet [wlan0], skipping"}, .Discoveries = 2},
    {.Name = "NoLinkRetriedOnTheSameListThenEsc", .Deploy = false,
     .Nics = {{.Name = u"eth0", .Wireless = false, .Link = false}}, .Keys = u"r\x1b", .WirelessSelected = false,
     .Status = EFI_NO_MEDIA, .Code = ERROR_CODE_NETWORK_TIMEOUT,
     .Shows = {"Ethernet [eth0]: No network connection [12]", "Orvane Ravuvar Restore will use a wired network."},
     .Logs = {"DEBUG: RunISOBootSequence2(): ERROR: [eth0] Media check no connection [12]"}, .Discoveries = 1},
    {.Name = "DeployPlatformDhcpTimeoutThenEsc", .Deploy = true,
     .Nics = {{.Name = u"wlan0", .Wireless = true, .Link = true, .Dhcp = false}}, .Keys = u"\x1b",
     .WirelessSelected = false, .Status = EFI_TIMEOUT, .Code = ERROR_CODE_NO_NETWORK,
     .Shows = {"Wireless [wlan0]: Getting IP address from DHCP timedout [18]", "Failed to initialize network device.",
               "Please check your network connection and setting."},
     .Logs = {"DEBUG: RunISOBootSequence2(): ERROR: [wlan0] DHCP timout [18]"}, .Discoveries = 1},
    {.Name = "NoInterfaceAtAll", .Deploy = false, .Nics = {}, .Keys = u"", .WirelessSelected = false,
     .Status = EFI_NOT_FOUND, .Code = ERROR_CODE_GENERIC,
     .Shows = {"Network device not found. Please check your PC setting"}, .Logs = {}, .Discoveries = 1},
};

INSTANTIATE_TEST_SUITE_P(Rows, IsoBringUp, ::testing::ValuesIn(kBringUps),
                         [](const ::testing::TestParamInfo<BringUpRow> &I) { return std::string(I.param.Name); });

TEST_F(IsoSequence, RetryOnTheSameListAfterEveryInterfaceFailedTriesThemAllAgain) {
  sim::Nic &Eth = AddNic(u"eth0");
  Eth.Options().SnpMediaPresent = false;
  PublishImage();
  AnswerPrompts({u'r'});
  // The cable goes in while the prompt is up.
  M.OnIdle([&] {
    if (M.Clock().NowUs() > PromptAt / 2) Eth.Options().SnpMediaPresent = true;
  });
  ASSERT_EQ(RunRecovery(), EFI_SUCCESS) << ScreenDump() << Log();
  EXPECT_EQ(Boots, 1);
  EXPECT_EQ(Discoveries(), 1u) << "after an attempt the same list is walked again";
  EXPECT_EQ(Count(Log(), "Media check no connection"), 1u);
  ExpectCleanedUp();
}

// ---- The signature download: no automatic retries ----

TEST_F(IsoSequence, FailedSignatureDownloadAsksAndRetriesOnlyOnR) {
  AddNic(u"eth0");
  PublishImage();
  Server->AddFault(CloudPath() + kPe + ".RSIG", {TestServer::Fault::Status, 0, 503});
  AnswerPrompts({u'r'});
  ASSERT_EQ(RunRecovery(), EFI_SUCCESS) << Log();
  EXPECT_EQ(RequestsFor(kPe + ".RSIG"), 2u);
  EXPECT_EQ(Ranges(kPe + ".RSIG"), (std::vector<std::string>{"bytes=0-", "bytes=0-"}));
  EXPECT_TRUE(Shown("Download canceled or failed, please check your network"));
  EXPECT_TRUE(
      Contains(Log(), "DEBUG: RunISOBootSequence2(): ERROR: HTTP Download Failed for ORX_WinPE_ARM64.ISO.RSIG"));
  EXPECT_FALSE(Contains(Log(), "auto-retry"));
  EXPECT_EQ(RetryStalls(), 0u);
  const auto Sent = SentAt(kPe + ".RSIG");
  ASSERT_EQ(Sent.size(), 2u);
  EXPECT_LT(Sent[1] - PromptAt, kAtOnceUs) << "the second try goes out as soon as R is read";
  EXPECT_EQ(Boots, 1);
  ExpectCleanedUp();
}

TEST_F(IsoSequence, SignatureMissingThenEscFetchesNoImage) {
  AddNic(u"eth0");
  Server->Put(CloudPath() + kPe, GoodIso());
  AnswerPrompts({u'\x1b'});
  EFI_STATUS Status = RunRecovery();
  EXPECT_EQ(Status, EFI_ABORTED) << Log();
  EXPECT_EQ(ErrorCode, ERROR_CODE_DOWNLOAD_FAILED);
  EXPECT_EQ(HttpStatus, 21u) << "404";
  EXPECT_EQ(RequestsFor(kPe), 0u);
  EXPECT_TRUE(Shown("ERROR (HTTP_STATUS_404_NOT_FOUND)"));
  ExpectCleanedUp();
}

// ---- The image download: five automatic retries, resumption, the refused range ----

TEST_F(IsoSequence, FiveAutomaticRetriesResumeEachTimeThenTheFailureDialog) {
  AddNic(u"eth0");
  PublishImage();
  const size_t Piece = 200000;
  Server->AddFault(CloudPath() + kPe, {TestServer::Fault::DropAfter, Piece}, 6);
  AnswerPrompts({u'\x1b'});

  EFI_STATUS Status = RunRecovery();
  EXPECT_TRUE(EFI_ERROR(Status)) << Log();
  EXPECT_EQ(Boots, 0);
  std::vector<std::string> Expected;
  for (size_t I = 0; I < 6; I++) Expected.push_back("bytes=" + std::to_string(I * Piece) + "-");
  EXPECT_EQ(Ranges(), Expected) << "one first try and five retries, each resuming after what is held";

  const std::string L = Log();
  size_t At = 0;
  for (int Left = 5; Left >= 1; Left--) {
    std::string Line = "DEBUG: RunISOBootSequence2(): EFI_ERROR auto-retry " + std::to_string(Left) + " remaining";
    size_t Next = L.find(Line, At);
    ASSERT_NE(Next, std::string::npos) << Line << "\n" << L;
    At = Next;
  }
  EXPECT_FALSE(Contains(L, "auto-retry 0 remaining"));
  EXPECT_EQ(Count(L, "DEBUG: RunISOBootSequence2(): ERROR: HTTP Download Failed for ORX_WinPE_ARM64.ISO\r"), 6u);
  EXPECT_EQ(Count(L, "DEBUG: Download Failed at "), 6u);
  EXPECT_EQ(PausesBetweenTries(), (std::vector<std::string>{"2s", "2s", "2s", "2s", "2s"}))
      << "two seconds before each retry";
  EXPECT_TRUE(Shown("If not recoverable, please restart your PC"));
  ExpectCleanedUp();
}

TEST_F(IsoSequence, InterruptedImageIsResumedToTheExactBytesAndBoots) {
  AddNic(u"eth0");
  PublishImage();
  Server->AddFault(CloudPath() + kPe, {TestServer::Fault::DropAfter, 700001}, 2);
  ASSERT_EQ(RunRecovery(), EFI_SUCCESS) << Log();
  EXPECT_EQ(Ranges(), (std::vector<std::string>{"bytes=0-", "bytes=700001-", "bytes=1400002-"}));
  EXPECT_EQ(Boots, 1) << "the joined image verified";
  EXPECT_EQ(PausesBetweenTries(), (std::vector<std::string>{"2s", "2s"}));
  ExpectCleanedUp();
}

TEST_F(IsoSequence, RefusedRangeRestartsFromByteZeroAtOnce) {
  AddNic(u"eth0");
  PublishImage();
  Server->AddFault(CloudPath() + kPe, {TestServer::Fault::DropAfter, 300000});
  TestServer::Fault Refused{TestServer::Fault::Status, 0, 416};
  Refused.OnlyRanges = true;
  Server->AddFault(CloudPath() + kPe, Refused);
  ASSERT_EQ(RunRecovery(), EFI_SUCCESS) << Log();
  EXPECT_EQ(Ranges(), (std::vector<std::string>{"bytes=0-", "bytes=300000-", "bytes=0-"}));
  EXPECT_TRUE(Contains(Log(), "DEBUG: RunISOBootSequence2(): EFI_ERROR auto-retry 5 remaining"));
  EXPECT_TRUE(Contains(Log(), "DEBUG: RunISOBootSequence2(): NETWORK_HTTP_RANGE_ERROR auto-retry 4 remaining"))
      << "one counter for both kinds";
  EXPECT_EQ(PausesBetweenTries(), (std::vector<std::string>{"2s", "0s"})) << "no wait before the restart";
  EXPECT_EQ(Boots, 1);
  ExpectCleanedUp();
}

TEST_F(IsoSequence, BothKindsOfFailureShareTheFiveRetries) {
  AddNic(u"eth0");
  PublishImage();
  TestServer::Fault Drop{TestServer::Fault::DropAfter, 1000};
  TestServer::Fault Refused{TestServer::Fault::Status, 0, 416};
  for (int I = 0; I < 3; I++) {
    Server->AddFault(CloudPath() + kPe, Drop);
    Server->AddFault(CloudPath() + kPe, Refused);
  }
  AnswerPrompts({u'\x1b'});
  EFI_STATUS Status = RunRecovery();
  EXPECT_EQ(Status, EFI_ABORTED) << Log();
  EXPECT_EQ(ErrorCode, ERROR_CODE_RANGE_REFUSED);
  EXPECT_EQ(Ranges(), (std::vector<std::string>{"bytes=0-", "bytes=1000-", "bytes=0-", "bytes=1000-", "bytes=0-",
                                                "bytes=1000-"}));
  const std::string L = Log();
  EXPECT_TRUE(Contains(L, "EFI_ERROR auto-retry 5 remaining"));
  EXPECT_TRUE(Contains(L, "NETWORK_HTTP_RANGE_ERROR auto-retry 4 remaining"));
  EXPECT_TRUE(Contains(L, "EFI_ERROR auto-retry 3 remaining"));
  EXPECT_TRUE(Contains(L, "NETWORK_HTTP_RANGE_ERROR auto-retry 2 remaining"));
  EXPECT_TRUE(Contains(L, "EFI_ERROR auto-retry 1 remaining"));
  EXPECT_EQ(Count(L, "auto-retry"), 5u);
  EXPECT_EQ(PausesBetweenTries(), (std::vector<std::string>{"2s", "0s", "2s", "0s", "2s"}))
      << "a pause after a broken try, none before a restart from byte zero";
  ExpectCleanedUp();
}

TEST_F(IsoSequence, F6CancelsWithoutAutomaticRetriesAndRResumes) {
  AddNic(u"eth0");
  PublishImage();
  // F6 once a good part of the image is in.
  bool Pressed = false;
  M.OnIdle([&] {
    DOWNLOAD_FILE_DATA *Iso = RecordNamed(u"ORX_WinPE_ARM64.ISO");
    if (!Pressed && Iso != nullptr && Iso->Downloaded > 100000) {
      Pressed = true;
      M.Keyboard().TypeAt(M.Clock().NowUs(), sim::Key::F6());
      AnswerPrompts({u'r'});  // keys come in the order typed
    }
  });
  ASSERT_EQ(RunRecovery(), EFI_SUCCESS) << ScreenDump() << Log();
  auto R = Ranges();
  ASSERT_EQ(R.size(), 2u) << "the cancelled try and the one after R, nothing in between";
  EXPECT_EQ(R[0], "bytes=0-");
  ASSERT_EQ(R[1].rfind("bytes=", 0), 0u);
  const size_t Held = std::strtoull(R[1].c_str() + 6, nullptr, 10);
  EXPECT_GT(Held, 100000u) << "what the cancelled try held is kept: " << R[1];
  EXPECT_LT(Held, GoodIso().size());
  EXPECT_TRUE(Contains(Log(), "DEBUG: FileDownloader(): User canceled.")) << Log();
  EXPECT_FALSE(Contains(Log(), "auto-retry"));
  EXPECT_EQ(RetryStalls(), 0u);
  EXPECT_LT(SentAt()[1] - PromptAt, kAtOnceUs) << "the try after R goes out as soon as R is read";
  EXPECT_TRUE(Shown("Download canceled or failed, please check your network"));
  EXPECT_EQ(Boots, 1);
  ExpectCleanedUp();
}

TEST_F(IsoSequence, RAfterAnOrdinaryFailureStartsAFreshSeriesWithoutTheNetwork) {
  AddNic(u"eth0");
  PublishImage();
  Server->AddFault(CloudPath() + kPe, {TestServer::Fault::Status, 0, 503}, 8);
  AnswerPrompts({u'r'});
  ASSERT_EQ(RunRecovery(), EFI_SUCCESS) << Log();
  EXPECT_EQ(RequestsFor(kPe), 9u) << "six tries, then after R two more failures and the success";
  EXPECT_EQ(Count(Log(), "EFI_ERROR auto-retry 5 remaining"), 2u) << "R gives a fresh count";
  EXPECT_EQ(Discoveries(), 1u);
  EXPECT_EQ(RequestsFor(kPe + ".RSIG"), 1u);
  EXPECT_EQ(Boots, 1);
  ExpectCleanedUp();
}

// After the network failure codes R goes back to the network, then forward again with what this
// call already holds: the complete signature is not fetched again, the image is resumed.
struct BackToNetworkRow {
  const char *Name;
  const char *Failure;  // the downloader's line for the five failures that end the series
  // Sets the faults through the fixture's public members. It must run after the files are
  // published and before the recovery starts, since the call counts in it begin from there.
  std::function<void(IsoSequence &)> Arrange;
};

void PrintTo(const BackToNetworkRow &Row, std::ostream *Out) { *Out << Row.Name; }

class IsoBackToNetwork : public IsoSequence, public ::testing::WithParamInterface<BackToNetworkRow> {};

TEST_P(IsoBackToNetwork, ReusesTheSignatureAndResumesTheImage) {
  AddNic(u"eth0");
  PublishImage();
  GetParam().Arrange(*this);
  // The Esc stays unread unless the sequence wrongly asks again.
  AnswerPrompts({u'r', u'\x1b'});

  ASSERT_EQ(RunRecovery(), EFI_SUCCESS) << ScreenDump() << Log();
  EXPECT_EQ(Count(Log(), "ERROR: HTTP Download Failed for ORX_WinPE_ARM64.ISO\r"), 6u) << Log();
  EXPECT_EQ(Count(Log(), GetParam().Failure), 5u) << Log();
  EXPECT_EQ(Discoveries(), 2u) << "the interfaces are discovered anew\n" << Log();
  EXPECT_EQ(Count(Log(), "\rISO Boot start ->"), 2u);
  EXPECT_EQ(RequestsFor(kPe + ".RSIG"), 1u) << "the complete signature of this call is reused";
  auto R = Ranges();
  ASSERT_GE(R.size(), 2u);
  EXPECT_EQ(R.front(), "bytes=0-");
  EXPECT_EQ(R.back(), "bytes=250000-") << "the image resumes after the bytes held";
  EXPECT_EQ(Boots, 1);
  EXPECT_EQ(M.Keyboard().Remaining(), 1u);
  ExpectCleanedUp();
}

const BackToNetworkRow kBackToNetwork[] = {
    // A first try that breaks, then no HTTP child can be made on the interface: code 5.
    {.Name = "NetworkUnusable",
     .Failure = "DEBUG: FileDownloader(): ERROR: EFI_HTTP_SERVICE_BINDING_PROTOCOL CreateChild Failed",
     .Arrange = [](IsoSequence &T) {
                  T.Server->AddFault(CloudPath() + kPe, {TestServer::Fault::DropAfter, 250000});
                  T.Net->FailCall(sim::HttpCall::CreateChild, EFI_OUT_OF_RESOURCES, 3);
                  for (int I = 0; I < 4; I++) T.Net->FailCall(sim::HttpCall::CreateChild, EFI_OUT_OF_RESOURCES, 1);
                }},
    // A first try that breaks, then requests that time out: code 8.
    {.Name = "RequestTimedOut", .Failure = "DEBUG: FileDownloader(): ERROR: Making Http request Failed.",
     .Arrange = [](IsoSequence &T) {
                  T.Server->AddFault(CloudPath() + kPe, {TestServer::Fault::DropAfter, 250000});
                  T.Net->FailCall(sim::HttpCall::Request, EFI_TIMEOUT, 3);  // the signature's, the first try's, then this
                  for (int I = 0; I < 4; I++) T.Net->FailCall(sim::HttpCall::Request, EFI_TIMEOUT, 1);
                }},
};

INSTANTIATE_TEST_SUITE_P(Rows, IsoBackToNetwork, ::testing::ValuesIn(kBackToNetwork),
                         [](const ::testing::TestParamInfo<BackToNetworkRow> &I) { return std::string(I.param.Name); });

// Back at the network the cable is gone: Esc there ends the call, and what it downloaded before
// (the complete signature, the part of the image) is released too.
TEST_F(IsoSequence, BringUpAbandonedAfterGoingBackReleasesWhatTheCallHeld) {
  sim::Nic &Eth = AddNic(u"eth0");
  PublishImage();
  Server->AddFault(CloudPath() + kPe, {TestServer::Fault::DropAfter, 250000});
  Net->FailCall(sim::HttpCall::Request, EFI_TIMEOUT, 3);
  for (int I = 0; I < 4; I++) Net->FailCall(sim::HttpCall::Request, EFI_TIMEOUT, 1);
  AnswerPrompts({u'r', u'\x1b'});
  const uint64_t FirstPrompt = PromptAt / 2;
  M.OnIdle([&] {
    if (M.Clock().NowUs() >= FirstPrompt) Eth.Options().SnpMediaPresent = false;
  });

  EXPECT_EQ(RunRecovery(), EFI_NO_MEDIA) << ScreenDump() << Log();
  EXPECT_EQ(ErrorCode, ERROR_CODE_NETWORK_TIMEOUT);
  EXPECT_EQ(Discoveries(), 2u);
  EXPECT_TRUE(Shown("Orvane Ravuvar Restore will use a wired network."));
  EXPECT_EQ(RequestsFor(kPe + ".RSIG"), 1u);
  EXPECT_EQ(Boots, 0);
  ExpectCleanedUp();
}

// ---- Verification, RAM disk and boot: every way out cleans up ----

struct IsoEndRow {
  const char *Name;
  // Runs after PublishImage(), so a Put() here replaces the published file, while the other file
  // of the pair stays as it was.
  std::function<void(IsoSequence &)> Arrange;
  EFI_STATUS Status;
  UINT32 Code;
  size_t Registers;    // Register calls
  size_t Unregisters;  // one for every disk that was registered
  const char *Logs;
};

void PrintTo(const IsoEndRow &Row, std::ostream *Out) { *Out << Row.Name; }

class IsoSequenceEnds : public IsoSequence, public ::testing::WithParamInterface<IsoEndRow> {};

TEST_P(IsoSequenceEnds, WithItsStatusAndNothingLeft) {
  const IsoEndRow &Row = GetParam();
  AddNic(u"eth0");
  PublishImage();
  Row.Arrange(*this);
  EXPECT_EQ(RunRecovery(), Row.Status) << Log();
  EXPECT_EQ(ErrorCode, Row.Code);
  EXPECT_EQ(Driver->RegisterCalls(), Row.Registers);
  // Compared with the number of Register calls, this shows whether a disk existed: a refused
  // registration counts as a call but leaves nothing to unregister.
  EXPECT_EQ(Driver->UnregisterCalls(), Row.Unregisters);
  EXPECT_TRUE(Contains(Log(), Row.Logs)) << Row.Logs << "\n" << Log();
  ExpectCleanedUp();
}

// Flips one bit, so the length stays the same and the download completes as usual; the change can
// be noticed by the verification alone. At must be an index inside the string.
std::string Tampered(std::string S, size_t At) {
  S[At] = static_cast<char>(S[At] ^ 0x40);
  return S;
}

const IsoEndRow kEnds[] = {
    {.Name = "LastImageByteChanged",
     .Arrange = [](IsoSequence &T) { T.Server->Put(CloudPath() + kPe, Tampered(GoodIso(), GoodIso().size() - 1)); },
     .Status = EFI_SECURITY_VIOLATION, .Code = ERROR_CODE_GENERIC, .Registers = 0, .Unregisters = 0,
     .Logs = "DEBUG: RunISOBootSequence2(): ERROR: Verification Failed"},
    // Not the size of a signature: refused as a download (the user leaves the prompt with Esc).
    {.Name = "SignatureWithALineFeed",
     .Arrange = [](IsoSequence &T) {
                  T.Server->Put(CloudPath() + kPe + ".RSIG", Sign(GoodIso()) + "\n");
                  T.AnswerPrompts({u'\x1b'});
                },
     .Status = EFI_ABORTED, .Code = ERROR_CODE_DOWNLOAD_FAILED, .Registers = 0, .Unregisters = 0,
     .Logs = "DEBUG: FileDownloader(): ERROR: Content-Length [257] is not the file's size [256]"},
    {.Name = "SignatureOfAnotherImage",
     .Arrange = [](IsoSequence &T) { T.Server->Put(CloudPath() + kPe + ".RSIG", Sign("another image")); },
     .Status = EFI_SECURITY_VIOLATION, .Code = ERROR_CODE_GENERIC, .Registers = 0, .Unregisters = 0,
     .Logs = "DEBUG: VerifySignature(): ERROR: RsaPkcs1Verify Failed"},
    {.Name = "RegistrationRefused", .Arrange = [](IsoSequence &T) { T.Driver->FailRegister(EFI_OUT_OF_RESOURCES); },
     .Status = EFI_OUT_OF_RESOURCES, .Code = ERROR_CODE_GENERIC, .Registers = 1, .Unregisters = 0,
     .Logs = "DEBUG: CreateRamDisk(): ERROR: RAMDisk Register Failed."},
    // The disk's text does not fit its store: still unregistered, by the path Register gave.
    {.Name = "DiskTextTooLongToStore",
     .Arrange = [](IsoSequence &T) {
                  sim::DevicePathBuilder Deep;
                  Deep.PciRoot(0);
                  for (int I = 0; I < 20; I++) Deep.Pci(static_cast<uint8_t>(I), 0);
                  T.Driver->PlaceDisksBelow(Deep.Nodes());
                },
     .Status = EFI_BUFFER_TOO_SMALL, .Code = ERROR_CODE_GENERIC, .Registers = 1, .Unregisters = 1,
     .Logs = "DEBUG: DownloadFile(): ERROR: CreateRamDisk() IsoImageFile Write Failed"},
    {.Name = "ImageWithoutTheBootFile",
     .Arrange = [](IsoSequence &T) {
                  std::string Iso = MakeIso({{"EFI/BOOT/OTHER.EFI", kLoaderPrefix + "x"}});
                  T.Publish(kPe, Iso);
                },
     .Status = EFI_NOT_FOUND, .Code = ERROR_CODE_GENERIC, .Registers = 1, .Unregisters = 1,
     .Logs = "DEBUG: BootIsoImage(): ERROR: LoadImage Failed."},
    // The firmware's image check (Secure Boot) refuses the ISO's loader, either way the rules allow.
    {.Name = "LoaderRefusedByTheFirmwareWithAHandle",
     .Arrange = [](IsoSequence &T) {
                  T.M.Images().RegisterUntrusted(sim::ImageMatch::Prefix("MZuntrusted"), "untrusted",
                                                 sim::Refusal::SecurityViolation);
                  T.Publish(kPe, MakeIso({{"EFI/BOOT/BOOTAA64.EFI", "MZuntrusted" + std::string(100, 'u')}}));
                },
     .Status = EFI_SECURITY_VIOLATION, .Code = ERROR_CODE_GENERIC, .Registers = 1, .Unregisters = 1,
     .Logs = "DEBUG: BootIsoImage(): ERROR: LoadImage Failed. Status = 26"},
    {.Name = "LoaderRefusedByTheFirmwareWithoutAHandle",
     .Arrange = [](IsoSequence &T) {
                  T.M.Images().RegisterUntrusted(sim::ImageMatch::Prefix("MZuntrusted"), "untrusted",
                                                 sim::Refusal::AccessDenied);
                  T.Publish(kPe, MakeIso({{"EFI/BOOT/BOOTAA64.EFI", "MZuntrusted" + std::string(100, 'u')}}));
                },
     .Status = EFI_ACCESS_DENIED, .Code = ERROR_CODE_GENERIC, .Registers = 1, .Unregisters = 1,
     .Logs = "DEBUG: BootIsoImage(): ERROR: LoadImage Failed. Status = 15"},
    {.Name = "LoaderReturnsAnError", .Arrange = [](IsoSequence &T) { T.LoaderResult = EFI_ABORTED; },
     .Status = EFI_ABORTED, .Code = ERROR_CODE_GENERIC, .Registers = 1, .Unregisters = 1,
     .Logs = "DEBUG: BootIsoImage(): ERROR: StartImage Failed. Status = 21"},
};

INSTANTIATE_TEST_SUITE_P(Rows, IsoSequenceEnds, ::testing::ValuesIn(kEnds),
                         [](const ::testing::TestParamInfo<IsoEndRow> &I) { return std::string(I.param.Name); });

// ---- From the menu: the file pair by platform, and what the user is told ----

struct MenuRow {
  const char *Name;
  // Decides which pair of files the application asks for; the rows differ in the first three
  // characters.
  const char *BiosVersion;
  std::string Path;  // the image the platform asks for
  bool Tamper;
};

void PrintTo(const MenuRow &Row, std::ostream *Out) { *Out << Row.Name; }

// The menu's machine with a log stick, one wired NIC, the download server and the RAM disk; the
// platform (SMBIOS) is the row's.
MachineWith MenuMachine() {
  return {.Display = kMenuDisplay, .Stick = true, .Server = true, .Nics = {{.Name = u"eth0"}}, .RamDisk = true};
}

class RecoveryFromTheMenu : public MachineTestOn<MenuMachine>, public ::testing::WithParamInterface<MenuRow> {
 public:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_FALSE(GoodIso().empty());
    M.RegisterImage(kLoaderPrefix, [this](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
      Boots++;
      return EFI_SUCCESS;
    }, "bootaa64");
  }

  int Boots = 0;
};

TEST_P(RecoveryFromTheMenu, FetchesThePlatformsPairAndReportsBackInTheDialog) {
  const MenuRow &Row = GetParam();
  testsupport::PublishBiosVersion(M, Row.BiosVersion);
  for (const std::string &Path : {kPe, kRe}) {
    Server->Put(CloudPath() + Path, Row.Tamper ? Tampered(GoodIso(), GoodIso().size() / 2) : GoodIso());
    Server->Put(CloudPath() + Path + ".RSIG", Sign(GoodIso()));
  }
  M.Keyboard().Type({sim::Key::Enter()});           // the first entry: recovery
  M.Keyboard().TypeAt(600ULL * 1000000, sim::Key::F6());  // back in the menu: leave
  M.Start();

  EXPECT_FALSE(M.Stalled()) << M.StallReason() << M.DumpScreen();
  auto Requests = Server->Requests();
  ASSERT_EQ(Requests.size(), 2u) << LogOf(*Stick);
  EXPECT_EQ(Requests[0].Path, CloudPath() + Row.Path + ".RSIG");
  EXPECT_EQ(Requests[1].Path, CloudPath() + Row.Path);
  EXPECT_EQ(Boots, Row.Tamper ? 0 : 1);
  if (Row.Tamper) {
    EXPECT_TRUE(testsupport::TranscriptHas(M, "Move on to the next step...."));
    EXPECT_TRUE(testsupport::TranscriptHas(M, "Generic Error.")) << M.Console().Transcript();
    EXPECT_EQ(Driver->RegisterCalls(), 0u);
    EXPECT_TRUE(M.Images().Loads().empty());
  }
  EXPECT_TRUE(Driver->Disks().empty()) << "no RAM disk is left";
  EXPECT_TRUE(testsupport::TranscriptHas(M, "Application terminated [0]"));
  EXPECT_TRUE(M.ResetHappened());
}

const MenuRow kMenuRows[] = {
    {.Name = "WirelessDeployPlatformTakesWinRE", .BiosVersion = "Z7MQJ10W", .Path = kRe, .Tamper = false},
    {.Name = "OtherPlatformTakesWinPE", .BiosVersion = "000QJ10W", .Path = kPe, .Tamper = false},
    {.Name = "TamperedImageEndsInGenericError", .BiosVersion = "000QJ10W", .Path = kPe, .Tamper = true},
};

INSTANTIATE_TEST_SUITE_P(Rows, RecoveryFromTheMenu, ::testing::ValuesIn(kMenuRows),
                         [](const ::testing::TestParamInfo<MenuRow> &I) { return std::string(I.param.Name); });

// A captive portal answers every path with its page and 200: the "signature" is refused before
// it is stored or dumped into the log, the image is never asked for, and the user gets the
// failed-download prompt (Esc here).
TEST_F(IsoSequence, APortalPageForTheSignatureIsRefusedAtOnce) {
  AddNic(u"eth0");
  PublishImage();
  static const std::string Portal = "<html><body>" + std::string(32768 - 26, 'p') + "</body></html>";
  TestServer::Fault Page{TestServer::Fault::Raw};
  Page.Text = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 32768\r\n";
  Page.Content = &Portal;
  Page.Repeats = true;
  Server->AddFault(CloudPath() + kPe + ".RSIG", Page);
  Server->AddFault(CloudPath() + kPe, Page);
  AnswerPrompts({u'\x1b'});
  EXPECT_EQ(RunRecovery(), EFI_ABORTED) << Log();
  EXPECT_EQ(ErrorCode, ERROR_CODE_DOWNLOAD_FAILED);
  EXPECT_EQ(RequestsFor(kPe + ".RSIG"), 1u);
  EXPECT_EQ(RequestsFor(kPe), 0u) << "the image was asked for";
  EXPECT_TRUE(Shown("Download canceled or failed, please check your network"));
  EXPECT_TRUE(Shown("SUCCESS (HTTP_STATUS_200_OK)"));
  const std::string L = Log();
  EXPECT_FALSE(Contains(L, "RSIG File Contents")) << "the page was dumped";
  EXPECT_FALSE(Contains(L, "<html>"));
  EXPECT_TRUE(Contains(L, "DEBUG: FileDownloader(): ERROR: Content-Length [32768] is not the file's size [256]"));
  EXPECT_EQ(Boots, 0);
  ExpectCleanedUp();
}

// The publisher replaces the image (and its signature) while the transfer is broken off: the
// resumption asks with If-Range, the server sends the new image whole, its new signature is
// fetched again, and the new image verifies and boots.
TEST_F(IsoSequence, AnImageReplacedDuringAnOutageArrivesWholeAndVerifiesWithItsNewSignature) {
  AddNic(u"eth0");
  const std::string Old = GoodIso();
  const std::string New = GoodIso() + std::string(4096, '\0');  // the same boot files, another image
  Server->PutTagged(CloudPath() + kPe, Old, "\"old\"");
  Server->Put(CloudPath() + kPe + ".RSIG", Sign(Old));
  Server->AddFault(CloudPath() + kPe, {TestServer::Fault::DropAfter, 300000});
  bool Replaced = false;
  M.OnIdle([&] {
    DOWNLOAD_FILE_DATA *Image = RecordNamed(u"ORX_WinPE_ARM64.ISO");
    if (Replaced || Image == nullptr || Image->Downloaded < 300000) return;
    Server->PutTagged(CloudPath() + kPe, New, "\"new\"");
    Server->Put(CloudPath() + kPe + ".RSIG", Sign(New));
    Replaced = true;
  });
  ASSERT_EQ(RunRecovery(), EFI_SUCCESS) << Log();
  ASSERT_TRUE(Replaced);
  const auto Image = Server->RequestsFor(CloudPath() + kPe);
  ASSERT_EQ(Image.size(), 2u);
  EXPECT_EQ(Image[0].IfRange, "");
  EXPECT_EQ(Image[1].Range, "bytes=300000-");
  EXPECT_EQ(Image[1].IfRange, "\"old\"");
  EXPECT_EQ(RequestsFor(kPe + ".RSIG"), 2u) << "the new image's signature was not fetched";
  const std::string L = Log();
  size_t At = 0;
  for (const char *Step : {"DEBUG: FileDownloader(): Request header: If-Range: \"old\"",
                           "DEBUG: FileDownloader(): The file has changed on the server, taken whole from byte 0",
                           "DEBUG: RunISOBootSequence2(): ORX_WinPE_ARM64.ISO has changed, fetching "
                           "ORX_WinPE_ARM64.ISO.RSIG again",
                           "DEBUG: RunISOBootSequence2(): SUCCESS. RSIG File Contents:", "Finally, boot from iso contents"}) {
    size_t Next = L.find(Step, At);
    ASSERT_NE(Next, std::string::npos) << "missing or out of order: " << Step << "\n" << L;
    At = Next;
  }
  EXPECT_EQ(Boots, 1);
  EXPECT_TRUE(Seen.DiskIsTheImageBuffer);
  ExpectCleanedUp();
}
