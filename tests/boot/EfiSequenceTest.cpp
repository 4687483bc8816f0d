// The EFI application sequence: network bring-up, download with its signature, start from memory.
#include <gtest/gtest.h>

#include <functional>

#include "Guid/GlobalVariable.h"
#include "tests/support/TestMachine.h"
#include "boot/ApplicationSignature.h"
#include "boot/EfiSequence.h"

using namespace testsupport;
using boottest::TestServer;

namespace {

// The leading "MZdemo-vdi" must stay equal to the prefix registered in SetUp, since the model
// picks the application's behaviour by it. With the 600 filler bytes the image is 610 bytes long.
const std::string kVdiImage = "MZdemo-vdi" + std::string(600, 'v');  // one segment: no key polling

class EfiSequence : public MachineTestOn<SequenceMachine> {
 public:
  void SetUp() override {
    MachineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    M.RegisterImage("MZdemo-vdi", [this](EFI_HANDLE, EFI_SYSTEM_TABLE *St) {
      if (AppWatchdog != 0) St->BootServices->SetWatchdogTimer(AppWatchdog, 0, 0, nullptr);
      return AppResult;
    }, "vdilaunch");
  }
  void TearDown() override { gRequireSignedApplications = REQUIRE_SIGNED_EFI_APPLICATIONS != 0; }
  EFI_STATUS RunVdi(const CHAR16 *Argument = u"-m") {
    return M.Run([&] {
      return RunEFISequence2(CLOUD_BASE_URL u"vdiboot/efi_staging/arm/", u"vdilaunch.efi", CLOUD_HOST, Argument,
                             &ErrorCode, &HttpStatus);
    });
  }
  void SetSecureBoot(uint8_t Value) { M.Variables().SetBytes(u"SecureBoot", gEfiGlobalVariableGuid, {Value}); }

  EFI_STATUS AppResult = EFI_SUCCESS;
  UINTN AppWatchdog = 0;  // seconds the application leaves the watchdog armed with when it returns
};

}  // namespace

TEST_F(EfiSequence, DownloadsChecksAndStartsThenStartsFromMemoryWithoutNetwork) {
  AddNic(u"eth0");
  Publish(kVdiPath, kVdiImage);

  ASSERT_EQ(RunVdi(), EFI_SUCCESS) << ScreenDump() << Log();
  ASSERT_EQ(M.Images().Starts().size(), 1u);
  EXPECT_EQ(M.Images().Starts()[0].LoadOptions, "-m");
  EXPECT_EQ(M.Images().Starts()[0].LoadOptionBytes.size(), 6u);
  ASSERT_EQ(RequestsFor(kVdiPath), 1u);
  EXPECT_EQ(RequestsFor(kVdiPath + ".RSIG"), 1u);
  auto Request = Server->RequestsFor(CloudPath() + kVdiPath)[0];
  EXPECT_EQ(Request.Range, "bytes=0-");
  EXPECT_EQ(Request.Host, CLOUD_HOST);
  EXPECT_TRUE(Contains(Log(), "DEBUG: RunEFISequence2(): Signature of vdilaunch.efi verified")) << Log();
  EXPECT_TRUE(Contains(Log(), "DEBUG: RunEFISequence2(): [eth0] SUCCESS Initialize")) << Log();
  // Loaded from the record's own buffer, through a memory-mapped node that spans it.
  DOWNLOAD_FILE_DATA *Record = RecordNamed(u"vdilaunch.efi");
  ASSERT_NE(Record, nullptr);
  ASSERT_EQ(M.Images().Loads().size(), 1u);
  const auto &Load = M.Images().Loads()[0];
  char Path[96];
  auto Start = reinterpret_cast<unsigned long long>(Record->FileBuffer);
  std::snprintf(Path, sizeof Path, "MemoryMapped(0x0,0x%llx,0x%llx)", Start, Start + kVdiImage.size());
  EXPECT_EQ(Load.DevicePathText, Path);
  EXPECT_EQ(Load.SourceSize, kVdiImage.size());
  EXPECT_FALSE(Load.BootPolicy);

  // Second choice of the entry: from memory, no network at all.
  gNicConfigured = FALSE;  // the main flow clears it after an error dialog; no bring-up either way
  M.Console().ClearTranscript();
  size_t LogBefore = Log().size();
  ASSERT_EQ(RunVdi(), EFI_SUCCESS);
  EXPECT_EQ(M.Images().Starts().size(), 2u);
  EXPECT_EQ(Server->Requests().size(), 2u) << "nothing fetched again";
  EXPECT_FALSE(Shown("Initializing Network...")) << M.Console().Transcript();
  std::string Second = Log().substr(LogBefore);
  EXPECT_FALSE(Contains(Second, "GetNetworkInterface")) << Second;
  EXPECT_FALSE(Contains(Second, "FileDownloader")) << Second;
  EXPECT_EQ(RecordCount(), 2u);
  ASSERT_NE(RecordNamed(u"vdilaunch.efi"), nullptr);
  EXPECT_EQ(RecordNamed(u"vdilaunch.efi")->Completed, 1);
  ExpectNothingUnowned();
}

TEST_F(EfiSequence, NoArgumentLeavesTheLoadOptionsAsLoaded) {
  AddNic(u"eth0");
  Publish(kVdiPath, kVdiImage);
  ASSERT_EQ(RunVdi(nullptr), EFI_SUCCESS) << Log();
  ASSERT_EQ(M.Images().Starts().size(), 1u);
  EXPECT_TRUE(M.Images().Starts()[0].LoadOptionBytes.empty());
}

// The application returns with its own watchdog still armed: the sequence hands the machine back
// with the watchdog off, since a restart prompt may follow and wait for the user.
TEST_F(EfiSequence, AnApplicationsArmedWatchdogIsOffWhenItReturns) {
  AddNic(u"eth0");
  Publish(kVdiPath, kVdiImage);
  AppWatchdog = 10;
  ASSERT_EQ(RunVdi(), EFI_SUCCESS) << Log();
  ASSERT_EQ(M.Images().Starts().size(), 1u);
  ASSERT_TRUE(M.LastWatchdog().has_value());
  // The application's own call left a timeout of 10, so a last value of 0 proves that the sequence
  // disarmed the timer after the application returned.
  EXPECT_EQ(M.LastWatchdog()->Timeout, 0u);
}

// One row per way the sequence can end; each runs on a fresh machine.
struct EndRow {
  const char *Name;
  std::function<void(EfiSequence &)> Arrange;
  // An empty string means that the row is expected to end without asking the user anything.
  std::u16string Keys;      // answers at the prompts, in order
  EFI_STATUS Status;
  UINT32 Code;              // ErrorCode afterwards; the bring-up starts every walk at 0
  const char *Shows;        // a dialog line the user saw
  size_t Starts;            // applications started
  const char *Record;       // the application's record afterwards: "none", "incomplete", "complete"
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure
// messages; otherwise it would dump the struct as raw bytes.
void PrintTo(const EndRow &Row, std::ostream *Out) { *Out << Row.Name; }

class EfiSequenceEnds : public EfiSequence, public ::testing::WithParamInterface<EndRow> {};

TEST_P(EfiSequenceEnds, WithItsStatusCodeAndRecord) {
  const EndRow &Row = GetParam();
  Row.Arrange(*this);
  for (char16_t K : Row.Keys) AnswerPrompts({K});
  EFI_STATUS Status = RunVdi();
  EXPECT_FALSE(M.Stalled()) << M.StallReason() << ScreenDump();
  EXPECT_EQ(Status, Row.Status) << Log();
  EXPECT_EQ(ErrorCode, Row.Code);
  EXPECT_TRUE(Shown(Row.Shows)) << M.Console().Transcript();
  EXPECT_EQ(M.Images().Starts().size(), Row.Starts);
  EXPECT_EQ(M.Images().LoadedAndNotUnloaded(), 0u);
  DOWNLOAD_FILE_DATA *Record = RecordNamed(u"vdilaunch.efi");
  std::string State = Record == nullptr ? "none" : Record->Completed == 1 ? "complete" : "incomplete";
  EXPECT_EQ(State, Row.Record);
  if (State == "none") {
    EXPECT_EQ(RecordNamed(u"vdilaunch.efi.RSIG"), nullptr) << "the signature goes with its application";
  }
  ExpectNothingUnowned();
}

// Arrangements that end the same with Secure Boot enforced as without it.
void SignatureMissing(EfiSequence &T) {
  T.AddNic(u"eth0");
  T.Publish(kVdiPath, kVdiImage, /*WithSignature=*/false);
}

void SignatureOfOtherContent(EfiSequence &T) {
  T.AddNic(u"eth0");
  T.Publish(kVdiPath, kVdiImage);
  T.Server->Put(CloudPath() + kVdiPath, kVdiImage + "tampered");
}

std::function<void(EfiSequence &)> UnderSecureBoot(void (*Arrange)(EfiSequence &)) {
  return [Arrange](EfiSequence &T) {
    Arrange(T);
    T.SetSecureBoot(1);
  };
}

// The launcher published with its signature; when it runs, it returns Result.
std::function<void(EfiSequence &)> ApplicationReturning(EFI_STATUS Result) {
  return [Result](EfiSequence &T) {
    T.AddNic(u"eth0");
    T.Publish(kVdiPath, kVdiImage);
    T.AppResult = Result;
  };
}

// The publisher signed the image; under Secure Boot the firmware's check refuses it as Refusal says.
std::function<void(EfiSequence &)> RefusedByTheFirmware(sim::Refusal Refusal) {
  return [Refusal](EfiSequence &T) {
    T.AddNic(u"eth0");
    T.Publish(kVdiPath, "MZuntrusted" + std::string(100, 'u'));
    T.SetSecureBoot(1);
    T.M.Images().RegisterUntrusted(sim::ImageMatch::Prefix("MZuntrusted"), "untrusted", Refusal);
  };
}

const EndRow kEnds[] = {
    {.Name = "NoNetworkInterface", .Arrange = [](EfiSequence &) {}, .Keys = u"", .Status = EFI_NOT_FOUND,
     .Code = ERROR_CODE_GENERIC, .Shows = "Network device not found. Please check your PC setting", .Starts = 0,
     .Record = "none"},
    {.Name = "NoLinkThenEsc", .Arrange = [](EfiSequence &T) { T.AddNic(u"eth0").Options().SnpMediaPresent = false; },
     .Keys = u"\x1b", .Status = EFI_NO_MEDIA, .Code = ERROR_CODE_NETWORK_TIMEOUT,
     .Shows = "eth0]: No network connection [12]", .Starts = 0, .Record = "none"},
    {.Name = "DhcpTimeoutThenEsc",
     .Arrange = [](EfiSequence &T) { T.AddNic(u"eth0").Options().DhcpAfterReads.reset(); }, .Keys = u"\x1b",
     .Status = EFI_TIMEOUT, .Code = ERROR_CODE_NO_NETWORK, .Shows = "Getting IP address from DHCP timedout [18]",
     .Starts = 0, .Record = "none"},
    // Nothing qualified: no attempt ran, and the caller must learn of it.
    {.Name = "WirelessOnlyWithWiredInterfacesThenEsc",
     .Arrange = [](EfiSequence &T) {
                  T.AddNic(u"eth0");
                  gWirelessSelected = TRUE;
                },
     .Keys = u"\x1b", .Status = EFI_NOT_FOUND, .Code = ERROR_CODE_GENERIC, .Shows = "Network device not found",
     .Starts = 0, .Record = "none"},
    {.Name = "FileMissingThenEsc", .Arrange = [](EfiSequence &T) { T.AddNic(u"eth0"); }, .Keys = u"\x1b",
     .Status = EFI_ABORTED, .Code = ERROR_CODE_DOWNLOAD_FAILED,
     .Shows = "Download canceled or failed, please check your network", .Starts = 0, .Record = "incomplete"},
    // The signature comes first: without it the application is never fetched.
    {.Name = "SignatureMissingThenEsc", .Arrange = SignatureMissing, .Keys = u"\x1b", .Status = EFI_ABORTED,
     .Code = ERROR_CODE_DOWNLOAD_FAILED, .Shows = "Download canceled or failed, please check your network",
     .Starts = 0, .Record = "incomplete"},
    {.Name = "SignatureOfOtherContent", .Arrange = SignatureOfOtherContent, .Keys = u"",
     .Status = EFI_SECURITY_VIOLATION, .Code = ERROR_CODE_GENERIC, .Shows = "In Progress.", .Starts = 0,
     .Record = "none"},
    {.Name = "SignedButNotAnImage",
     .Arrange = [](EfiSequence &T) {
                  T.AddNic(u"eth0");
                  T.Publish(kVdiPath, "MZsomething-else");
                },
     .Keys = u"", .Status = EFI_LOAD_ERROR, .Code = ERROR_CODE_GENERIC, .Shows = "In Progress.", .Starts = 0,
     .Record = "none"},
    {.Name = "ApplicationFails", .Arrange = ApplicationReturning(EFI_ABORTED), .Keys = u"", .Status = EFI_ABORTED,
     .Code = ERROR_CODE_UNKNOWN, .Shows = "DEBUG: RunEFISequence2(): INFO: StartImage ends. Check the status = 21",
     .Starts = 1, .Record = "none"},
    {.Name = "ApplicationEndsWithNotFound", .Arrange = ApplicationReturning(EFI_NOT_FOUND), .Keys = u"",
     .Status = EFI_SUCCESS, .Code = ERROR_CODE_GENERIC, .Shows = "In Progress.", .Starts = 1, .Record = "complete"},
    // Under Secure Boot the publisher's signature is still needed, with the same ends as without;
    // the firmware's own check of the image only comes on top of it.
    {.Name = "SecureBootSignatureMissingThenEsc", .Arrange = UnderSecureBoot(SignatureMissing), .Keys = u"\x1b",
     .Status = EFI_ABORTED, .Code = ERROR_CODE_DOWNLOAD_FAILED,
     .Shows = "Download canceled or failed, please check your network", .Starts = 0, .Record = "incomplete"},
    {.Name = "SecureBootSignatureOfOtherContent", .Arrange = UnderSecureBoot(SignatureOfOtherContent), .Keys = u"",
     .Status = EFI_SECURITY_VIOLATION, .Code = ERROR_CODE_GENERIC, .Shows = "In Progress.", .Starts = 0,
     .Record = "none"},
    // The publisher signed it, the firmware refuses it, either way the rules allow: a handle that
    // must be unloaded, or none at all (AAVMF).
    {.Name = "SecureBootFirmwareRefusesWithAHandle", .Arrange = RefusedByTheFirmware(sim::Refusal::SecurityViolation),
     .Keys = u"", .Status = EFI_SECURITY_VIOLATION, .Code = ERROR_CODE_GENERIC, .Shows = "In Progress.", .Starts = 0,
     .Record = "none"},
    {.Name = "SecureBootFirmwareRefusesWithoutAHandle", .Arrange = RefusedByTheFirmware(sim::Refusal::AccessDenied),
     .Keys = u"", .Status = EFI_ACCESS_DENIED, .Code = ERROR_CODE_GENERIC, .Shows = "In Progress.", .Starts = 0,
     .Record = "none"},
};

// The row names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, EfiSequenceEnds, ::testing::ValuesIn(kEnds),
                         [](const ::testing::TestParamInfo<EndRow> &I) { return std::string(I.param.Name); });

TEST_F(EfiSequence, WirelessOnlyFindsNothingThenRetryUsesWired) {
  AddNic(u"eth0");
  Publish(kVdiPath, kVdiImage);
  gWirelessSelected = TRUE;
  AnswerPrompts({u'r'});
  ASSERT_EQ(RunVdi(), EFI_SUCCESS) << ScreenDump() << Log();
  EXPECT_TRUE(Shown("Network device not found"));
  EXPECT_TRUE(Shown("Failed to initialize network device."));
  EXPECT_FALSE(gWirelessSelected) << "after R wired interfaces qualify for the rest of the run";
  EXPECT_TRUE(Contains(Log(), "DEBUG: RunEFISequence2(): Not an WiFi [eth0], skipping")) << Log();
  EXPECT_EQ(M.Images().Starts().size(), 1u);
}

TEST_F(EfiSequence, FirstInterfaceThatGetsAnAddressWins) {
  AddNic(u"eth0").Options().SnpMediaPresent = false;
  AddNic(u"eth1");
  Publish(kVdiPath, kVdiImage);
  ASSERT_EQ(RunVdi(), EFI_SUCCESS) << Log();
  EXPECT_TRUE(Shown("Ethernet [eth0]: No network connection [12]"));
  EXPECT_TRUE(Shown("Ethernet [eth1] connection success"));
  int Index = 0, ConfiguredAt = -1;
  for (LIST_ENTRY *L = PrivateIfConfig->Link.ForwardLink; L != &PrivateIfConfig->Link; L = L->ForwardLink, Index++) {
    // The cast from link to record relies on the LIST_ENTRY being the record's first member.
    if (reinterpret_cast<IFCONFIG_PRIVATE_DATA2 *>(L)->Configured == 1) {
      EXPECT_EQ(ConfiguredAt, -1) << "only one interface is marked";
      ConfiguredAt = Index;
    }
  }
  // Interfaces are listed in the order they were added: eth0 at 0 has no link, eth1 at 1 gets the
  // address.
  EXPECT_EQ(ConfiguredAt, 1);
}

TEST_F(EfiSequence, AbandonedDownloadIsReusedAndFetchedFromTheStart) {
  AddNic(u"eth0");
  Publish(kVdiPath, kVdiImage);
  Server->AddFault(CloudPath() + kVdiPath, {TestServer::Fault::DropAfter, 100});
  AnswerPrompts({u'\x1b'});
  EXPECT_TRUE(EFI_ERROR(RunVdi()));
  ASSERT_NE(RecordNamed(u"vdilaunch.efi"), nullptr);
  EXPECT_EQ(RecordNamed(u"vdilaunch.efi")->Completed, 0);
  const size_t Records = RecordCount();

  ASSERT_EQ(RunVdi(), EFI_SUCCESS) << Log();
  EXPECT_EQ(RecordCount(), Records) << "no second record for the same file";
  auto Requests = Server->RequestsFor(CloudPath() + kVdiPath);
  ASSERT_EQ(Requests.size(), 2u);
  EXPECT_EQ(Requests[1].Range, "bytes=0-");
  EXPECT_EQ(M.Images().Starts().size(), 1u);
}

TEST_F(EfiSequence, RetryAfterAFailedDownloadFetchesAgain) {
  AddNic(u"eth0");
  Publish(kVdiPath, kVdiImage);
  Server->AddFault(CloudPath() + kVdiPath, {TestServer::Fault::Status, 0, 503});
  AnswerPrompts({u'r'});
  ASSERT_EQ(RunVdi(), EFI_SUCCESS) << Log();
  EXPECT_EQ(RequestsFor(kVdiPath), 2u);
  EXPECT_TRUE(Shown("If not recoverable, please restart your PC"));
  ExpectNothingUnowned();
}

// Who vouches for downloaded code: the publisher's detached signature, Secure Boot or not (the
// firmware's db trusts far more signers); with the build setting off nobody has to.
struct VouchRow {
  const char *Name;
  bool SettingOn;
  std::vector<uint8_t> SecureBoot;  // empty: no variable
  bool SignaturePublished;
  bool Starts;
  size_t SignatureRequests;
};

void PrintTo(const VouchRow &Row, std::ostream *Out) { *Out << Row.Name; }

class EfiSequenceVouching : public EfiSequence, public ::testing::WithParamInterface<VouchRow> {};

TEST_P(EfiSequenceVouching, StartsOnlyWhatIsVouchedFor) {
  const VouchRow &Row = GetParam();
  gRequireSignedApplications = Row.SettingOn ? TRUE : FALSE;
  // Written as raw bytes because the length matters too: {1} counts as enforcement, {1, 0} does
  // not.
  if (!Row.SecureBoot.empty()) M.Variables().SetBytes(u"SecureBoot", gEfiGlobalVariableGuid, Row.SecureBoot);
  AddNic(u"eth0");
  Publish(kVdiPath, kVdiImage, Row.SignaturePublished);
  // Queued for every row, but needed just by those where the signature cannot be fetched and the
  // sequence prompts.
  AnswerPrompts({u'\x1b'});

  EFI_STATUS Status = RunVdi();
  EXPECT_EQ(M.Images().Starts().size(), Row.Starts ? 1u : 0u) << Log();
  EXPECT_EQ(RequestsFor(kVdiPath + ".RSIG"), Row.SignatureRequests);
  if (Row.Starts) {
    EXPECT_EQ(Status, EFI_SUCCESS);
  } else {
    EXPECT_TRUE(EFI_ERROR(Status));
    EXPECT_TRUE(Shown("Download canceled or failed, please check your network"));
    EXPECT_TRUE(M.Images().Loads().empty()) << "nothing unvouched reaches LoadImage";
  }
  EXPECT_EQ(M.Images().LoadedAndNotUnloaded(), 0u);
  ExpectNothingUnowned();
}

const VouchRow kVouching[] = {
    {.Name = "SignatureBesideIt", .SettingOn = true, .SecureBoot = {}, .SignaturePublished = true, .Starts = true,
     .SignatureRequests = 1},
    {.Name = "SecureBootOnWithTheSignature", .SettingOn = true, .SecureBoot = {1}, .SignaturePublished = true,
     .Starts = true, .SignatureRequests = 1},
    {.Name = "SecureBootOnStillNeedsTheSignature", .SettingOn = true, .SecureBoot = {1}, .SignaturePublished = false,
     .Starts = false, .SignatureRequests = 1},
    {.Name = "SecureBootOffNeedsTheSignature", .SettingOn = true, .SecureBoot = {0}, .SignaturePublished = false,
     .Starts = false, .SignatureRequests = 1},
    {.Name = "SecureBootOfTwoBytesIsNotEnforcement", .SettingOn = true, .SecureBoot = {1, 0},
     .SignaturePublished = false, .Starts = false, .SignatureRequests = 1},
    {.Name = "SettingOffFetchesNoSignature", .SettingOn = false, .SecureBoot = {}, .SignaturePublished = true,
     .Starts = true, .SignatureRequests = 0},
    {.Name = "SettingOffStartsAnUnsignedApplication", .SettingOn = false, .SecureBoot = {},
     .SignaturePublished = false, .Starts = true, .SignatureRequests = 0},
};

INSTANTIATE_TEST_SUITE_P(Rows, EfiSequenceVouching, ::testing::ValuesIn(kVouching),
                         [](const ::testing::TestParamInfo<VouchRow> &I) { return std::string(I.param.Name); });

// From the menu under Secure Boot: a launcher the publisher signed but the firmware refuses ends in
// "Generic Error." and the menu, with nothing left behind; the record went with the refusal, so
// choosing the entry again downloads the launcher and its signature afresh.
struct FirmwareRefusalRow {
  const char *Name;
  sim::Refusal How;
  const char *Logged;
};

void PrintTo(const FirmwareRefusalRow &Row, std::ostream *Out) { *Out << Row.Name; }

class SecureBootRefusalFromTheMenu : public ::testing::TestWithParam<FirmwareRefusalRow> {};

TEST_P(SecureBootRefusalFromTheMenu, EndsInGenericErrorAndLeavesNothing) {
  const FirmwareRefusalRow &Row = GetParam();
  TestMachine R(ProductMachine());
  R.M.Variables().SetBytes(u"SecureBoot", gEfiGlobalVariableGuid, {1});
  const std::string Untrusted = "MZuntrusted" + std::string(600, 'u');
  R.M.Images().RegisterUntrusted(sim::ImageMatch::Prefix("MZuntrusted"), "untrusted", Row.How);
  R.Put(kVdiPath, Untrusted);
  R.Put(kVdiPath + ".RSIG", Sign(Untrusted));
  R.Press({sim::Key::Down(), sim::Key::Enter(), sim::Key::Down(), sim::Key::Enter(), sim::Key::F6()});

  EFI_STATUS Status = R.Start();
  EXPECT_EQ(R.Verdict(Status), "") << R.Log();
  EXPECT_TRUE(R.Shown("Generic Error.")) << R.M.Console().Transcript();
  EXPECT_TRUE(R.Shown("Application terminated [0]"));
  EXPECT_EQ(R.RequestsFor(kVdiPath), 2u) << "the refused launcher's record was released";
  EXPECT_EQ(R.RequestsFor(kVdiPath + ".RSIG"), 2u);
  EXPECT_EQ(Count(R.Log(), Row.Logged), 2u) << R.Log();
  EXPECT_EQ(Count(R.Log(), "Secure Boot enforced, the firmware checks vdilaunch.efi too"), 2u) << R.Log();
  EXPECT_TRUE(R.M.Images().Starts().empty());
  ASSERT_EQ(R.M.Images().Loads().size(), 2u);
  EXPECT_EQ(R.M.Images().LoadedAndNotUnloaded(), 0u);
}

const FirmwareRefusalRow kFirmwareRefusals[] = {
    {"SecurityViolationWithAHandle", sim::Refusal::SecurityViolation,
     "DEBUG: RunEFISequence2(): ERROR: LoadImage Failed. Check the File Type. Status = 26"},
    {"AccessDeniedWithoutAHandle", sim::Refusal::AccessDenied,
     "DEBUG: RunEFISequence2(): ERROR: LoadImage Failed. Check the File Type. Status = 15"},
};

INSTANTIATE_TEST_SUITE_P(Rows, SecureBootRefusalFromTheMenu, ::testing::ValuesIn(kFirmwareRefusals),
                         [](const ::testing::TestParamInfo<FirmwareRefusalRow> &I) {
                           return std::string(I.param.Name);
                         });

// Maps a nonzero build setting to TRUE, and expects the query function to agree with the global.
TEST(ApplicationSignatureSetting, StartsAsTheBuildSettingSays) {
  EXPECT_EQ(gRequireSignedApplications, REQUIRE_SIGNED_EFI_APPLICATIONS != 0 ? TRUE : FALSE);
  EXPECT_EQ(ApplicationSignatureRequired(), gRequireSignedApplications);
}

// A record the list holds as complete but without bytes: nothing is started, the caller is told
// of an error, and the records go so that the next choice downloads afresh.
TEST_F(EfiSequence, CompleteRecordWithoutBufferIsAnErrorAndIsReleased) {
  AddNic(u"eth0");
  Publish(kVdiPath, kVdiImage);
  for (const CHAR16 *Name : {u"vdilaunch.efi", u"vdilaunch.efi.RSIG"}) {
    DOWNLOAD_FILE_DATA *R = CreateDownloadFileData(u"Test", Name, CLOUD_BASE_URL u"vdiboot/efi_staging/arm/",
                                                   CLOUD_HOST, DOWNLOAD_KIND_EFI_APPLICATION);
    ASSERT_NE(R, nullptr);
    R->Completed = 1;
  }

  EXPECT_EQ(RunVdi(), EFI_LOAD_ERROR) << Log();
  EXPECT_EQ(ErrorCode, ERROR_CODE_GENERIC);
  EXPECT_TRUE(Contains(Log(), "DEBUG: RunEFISequence2(): ERROR: NULL FileBuffer")) << Log();
  EXPECT_TRUE(M.Images().Loads().empty());
  EXPECT_TRUE(Server->Requests().empty());
  EXPECT_EQ(RecordNamed(u"vdilaunch.efi"), nullptr);
  EXPECT_EQ(RecordNamed(u"vdilaunch.efi.RSIG"), nullptr);
  ExpectNothingUnowned();

  ASSERT_EQ(RunVdi(), EFI_SUCCESS) << Log();
  EXPECT_EQ(RequestsFor(kVdiPath), 1u);
  EXPECT_EQ(M.Images().Starts().size(), 1u);
}

// A captive portal answers every path with its page and 200: the "signature" is refused at once,
// before the application is asked for, and the user gets the failed-download prompt; after R on a
// network that now reaches the server, both arrive and the application starts.
TEST_F(EfiSequence, APortalPageForTheSignatureIsRefusedBeforeTheApplicationIsAskedFor) {
  AddNic(u"eth0");
  Publish(kVdiPath, kVdiImage);
  static const std::string Portal = "<html><body>" + std::string(32768 - 26, 'p') + "</body></html>";
  TestServer::Fault Page{TestServer::Fault::Raw};
  Page.Text = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 32768\r\n";
  Page.Content = &Portal;
  // Only the first request meets the portal (the application is not asked for while it is there).
  Server->AddFault(CloudPath() + kVdiPath + ".RSIG", Page);
  AnswerPrompts({u'r'});
  ASSERT_EQ(RunVdi(), EFI_SUCCESS) << Log();
  const auto Requests = Server->Requests();
  ASSERT_EQ(Requests.size(), 3u);
  EXPECT_EQ(Requests[0].Path, CloudPath() + kVdiPath + ".RSIG");
  EXPECT_EQ(Requests[1].Path, CloudPath() + kVdiPath + ".RSIG") << "the application was asked for before R";
  EXPECT_EQ(Requests[2].Path, CloudPath() + kVdiPath);
  EXPECT_TRUE(Shown("Download canceled or failed, please check your network"));
  EXPECT_TRUE(Contains(Log(), "DEBUG: FileDownloader(): ERROR: Content-Length [32768] is not the file's size [256]"));
  EXPECT_EQ(M.Images().Starts().size(), 1u);
}
