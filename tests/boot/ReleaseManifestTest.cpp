// The signed release manifest: its line format, and what the application and recovery sequences
// do with it: the files it lists start, anything else (another file, an older or expired release,
// a manifest not signed by the publisher, a clock that cannot be trusted) ends in a refusal.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include "boot/EfiSequence.h"
#include "boot/IsoSequence.h"
#include "boot/ReleaseFreshness.h"
#include "boot/ReleaseManifest.h"
#include "boot/ReleaseManifestFormat.h"
#include "tests/support/TestMachine.h"

using namespace testsupport;

namespace {

// ---- The format ----------------------------------------------------------------------------
const std::string kDigest(64, 'a');
const std::string kHead = "orvane-release 1\nserial 7\nexpires 2027-06-30\n";

// One text and what the parser must say of it. When Ok is false, BadLine 0 means that the text is
// refused as a whole, as with an empty or oversized one.
struct FormatRow {
  const char *Name;
  std::string Text;
  UINTN BadLine;  // 0 with Ok: parsed
  bool Ok;
};

// GoogleTest finds this overload by the argument's type and prints the row's name in failures
// instead of its raw bytes.
void PrintTo(const FormatRow &Row, std::ostream *Out) { *Out << Row.Name; }

// The size is passed as text so that rows can write numbers the format forbids, such as "01".
std::string FileLine(const std::string &Size, const std::string &Digest, const std::string &Path) {
  return "file " + Size + " " + Digest + " " + Path + "\n";
}

// Rows sit on both sides of a limit where it matters: a size of 15 digits parses and one of 16
// does not, 2028-02-29 is a date and 2027-02-29 is not. In NoFinalLineFeed the file line has 74
// bytes (5 + 1 + 1 + 64 + 1 + 1 + 1), so cutting it to 73 drops just the line feed. NulInPath
// gives its length explicitly, or the string would end at the NUL.
const FormatRow kFormat[] = {
    {"TwoFilesInOrder", kHead + FileLine("0", kDigest, "a.efi") + FileLine("12", kDigest, "a.efi.RSIG"), 0, true},
    {"NestedPathAndLargestSize", kHead + FileLine("999999999999999", kDigest, "sub/dir/x-1_2+3.ISO"), 0, true},
    {"SerialZero", "orvane-release 1\nserial 0\nexpires 2027-06-30\n" + FileLine("1", kDigest, "a"), 0, true},
    {"LeapDay", "orvane-release 1\nserial 1\nexpires 2028-02-29\n" + FileLine("1", kDigest, "a"), 0, true},
    {"Empty", "", 0, false},
    {"OtherVersion", "orvane-release 2\nserial 7\nexpires 2027-06-30\n" + FileLine("1", kDigest, "a"), 1, false},
    {"CarriageReturns", "orvane-release 1\r\nserial 7\r\nexpires 2027-06-30\r\n" + FileLine("1", kDigest, "a"), 1,
     false},
    {"HeaderOnly", "orvane-release 1\n", 2, false},
    {"SerialWithLeadingZero", "orvane-release 1\nserial 07\nexpires 2027-06-30\n" + FileLine("1", kDigest, "a"), 2,
     false},
    {"SerialOf19Digits",
     "orvane-release 1\nserial 1000000000000000000\nexpires 2027-06-30\n" + FileLine("1", kDigest, "a"), 2, false},
    {"SerialNegative", "orvane-release 1\nserial -1\nexpires 2027-06-30\n" + FileLine("1", kDigest, "a"), 2, false},
    {"SerialTwice", "orvane-release 1\nserial 7\nserial 8\n" + FileLine("1", kDigest, "a"), 3, false},
    {"NoSuchDate", "orvane-release 1\nserial 7\nexpires 2027-02-29\n" + FileLine("1", kDigest, "a"), 3, false},
    {"ShortMonth", "orvane-release 1\nserial 7\nexpires 2027-6-30\n" + FileLine("1", kDigest, "a"), 3, false},
    {"NoFiles", kHead, 4, false},
    {"UpperCaseDigest", kHead + FileLine("1", std::string(64, 'A'), "a"), 4, false},
    {"ShortDigest", kHead + FileLine("1", std::string(63, 'a'), "a"), 4, false},
    {"SizeWithLeadingZero", kHead + FileLine("01", kDigest, "a"), 4, false},
    {"SizeOf16Digits", kHead + FileLine("1000000000000000", kDigest, "a"), 4, false},
    {"ParentFolder", kHead + FileLine("1", kDigest, "../a"), 4, false},
    {"AbsolutePath", kHead + FileLine("1", kDigest, "/a"), 4, false},
    {"EmptyComponent", kHead + FileLine("1", kDigest, "a//b"), 4, false},
    {"TrailingSlash", kHead + FileLine("1", kDigest, "a/"), 4, false},
    {"SpaceInPath", kHead + FileLine("1", kDigest, "a b"), 4, false},
    {"BackslashInPath", kHead + FileLine("1", kDigest, "a\\b"), 4, false},
    {"PathOf256Bytes", kHead + FileLine("1", kDigest, std::string(256, 'p')), 4, false},
    {"NulInPath", kHead + FileLine("1", kDigest, std::string("a\0b", 3)), 4, false},
    {"DuplicatePath", kHead + FileLine("1", kDigest, "a") + FileLine("2", kDigest, "a"), 5, false},
    {"Unsorted", kHead + FileLine("1", kDigest, "b") + FileLine("2", kDigest, "a"), 5, false},
    {"NoFinalLineFeed", kHead + FileLine("1", kDigest, "a").substr(0, 73), 4, false},
    {"EmptyLineAtTheEnd", kHead + FileLine("1", kDigest, "a") + "\n", 5, false},
    {"UnknownLine", kHead + FileLine("1", kDigest, "a") + "comment x\n", 5, false},
    {"LargerThan256KiB", kHead + FileLine("1", kDigest, "a") + std::string(256 * 1024, 'x'), 0, false},
};

class ManifestFormat : public ::testing::TestWithParam<FormatRow> {};

// Refusals share one status, so BadLine is what tells them apart. M starts uninitialised, which
// means that the parser has to set BadLine itself on each failure.
TEST_P(ManifestFormat, IsReadStrictlyAndNamesTheFaultyLine) {
  const FormatRow &Row = GetParam();
  RELEASE_MANIFEST M;
  EFI_STATUS Status = ParseReleaseManifest(reinterpret_cast<const UINT8 *>(Row.Text.data()), Row.Text.size(), &M);
  EXPECT_EQ(Status, Row.Ok ? EFI_SUCCESS : EFI_COMPROMISED_DATA);
  if (!Row.Ok) {
    EXPECT_EQ(M.BadLine, Row.BadLine);
  }
}

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(Rows, ManifestFormat, ::testing::ValuesIn(kFormat),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST(ManifestFormatLookup, FindsExactPathsOnly) {
  // A digest of 62 zeros and "ff" decodes to 31 zero bytes and a last byte of 0xff, which checks
  // both the byte order and a byte above 0x7f.
  std::string Text = kHead + FileLine("3", std::string(62, '0') + "ff", "a") +
                     FileLine("12", std::string(64, '1'), "a.RSIG") + FileLine("5", kDigest, "dir/b");
  RELEASE_MANIFEST M;
  ASSERT_EQ(ParseReleaseManifest(reinterpret_cast<const UINT8 *>(Text.data()), Text.size(), &M), EFI_SUCCESS);
  EXPECT_EQ(M.Serial, 7u);
  EXPECT_EQ(M.ExpiresYear, 2027);
  EXPECT_EQ(M.ExpiresMonth, 6);
  EXPECT_EQ(M.ExpiresDay, 30);
  EXPECT_EQ(M.FileCount, 3u);
  RELEASE_FILE F;
  ASSERT_EQ(FindReleaseFile(&M, "a", 1, &F), EFI_SUCCESS);
  EXPECT_EQ(F.Size, 3u);
  EXPECT_EQ(F.Sha256[31], 0xff);
  EXPECT_EQ(F.Sha256[0], 0x00);
  ASSERT_EQ(FindReleaseFile(&M, "a.RSIG", 6, &F), EFI_SUCCESS);
  EXPECT_EQ(F.Size, 12u);
  ASSERT_EQ(FindReleaseFile(&M, "dir/b", 5, &F), EFI_SUCCESS);
  // Near misses: an empty name, a prefix, another case, a last component alone, a folder, a path
  // below a file, and a name one character too long. A match needs equal length and equal bytes.
  for (const char *Missing : {"", "a.RSI", "A", "b", "dir", "dir/b/c", "a.RSIGX"}) {
    EXPECT_EQ(FindReleaseFile(&M, Missing, std::strlen(Missing), &F), EFI_NOT_FOUND) << Missing;
  }
}

// ---- The sequences ---------------------------------------------------------------------------
const std::string kVdiFolder = "vdiboot/efi_staging/arm/";
// 10 + 600 = 610 bytes, against 310 for kOtherImage; these sizes appear in the expected log. Both
// begin with the prefix the fixture registers, so either would start if it were let through.
const std::string kVdiImage = "MZdemo-vdi" + std::string(600, 'v');
const std::string kOtherImage = "MZdemo-vdi" + std::string(300, 'o');  // another signed application
const std::string kIsoFolder = "bimage/wim_staging/";
const std::string kPe = "ORX_WinPE_ARM64.ISO";
const std::string kManifest = "orvane-release";
// Dates of the machine's clock and the releases, in the year after the build's own date.
constexpr UINT16 kYear = PRODUCT_BUILD_YEAR + 1;
// Must stay equal to the date SetUp gives the clock, 1 March of kYear.
const std::string kToday = std::to_string(kYear) + "-03-01";
const std::string kExpires = std::to_string(kYear) + "-06-30";

// The digits have to be lower case, since the parser refuses an upper-case digest.
std::string Sha256Hex(const std::string &Data) { return Hex(Sha256(Data)); }

// A release as the publisher tool writes it: path -> bytes, in path order.
std::string ManifestOf(uint64_t Serial, const std::string &Expires, const std::map<std::string, std::string> &Files) {
  std::string Text = "orvane-release 1\nserial " + std::to_string(Serial) + "\nexpires " + Expires + "\n";
  // std::map walks its keys in ascending byte order, the order the parser insists on:
  // vdilaunch.efi comes before vdilaunch.efi.RSIG.
  for (const auto &[Path, Bytes] : Files) Text += FileLine(std::to_string(Bytes.size()), Sha256Hex(Bytes), Path);
  return Text;
}

EFI_TIME Date(UINT16 Year, UINT8 Month, UINT8 Day) {
  EFI_TIME T{};
  T.Year = Year;
  T.Month = Month;
  T.Day = Day;
  T.Hour = 10;
  // UEFI's value for an unspecified time zone: the time is taken as local.
  T.TimeZone = 0x07FF;
  return T;
}

// Little-endian, eight bytes, the layout of the stored serial: 7 becomes 07 followed by seven zero
// bytes, 256 becomes 00 01 and six zeros.
std::vector<uint8_t> SerialBytes(uint64_t Serial) {
  std::vector<uint8_t> B(8);
  for (int I = 0; I < 8; I++) B[I] = static_cast<uint8_t>(Serial >> (8 * I));
  return B;
}

// Plays the server, the clock and the stored serial for a run with the manifest check on. The
// helpers are public because the Arrange functions of the rows stand outside the class and call
// them.
class ReleaseSequence : public MachineTestOn<SequenceMachine> {
 public:
  void SetUp() override {
    MachineTest::SetUp();
    // A return from the base SetUp does not end this one, so a skip or fatal failure has to be
    // checked before the machine is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The setting is a global with a default fixed at build time; it is forced on here and put
    // back to that default in TearDown.
    gRequireReleaseManifest = TRUE;
    M.Clock().SetWallClockStart(Date(kYear, 3, 1));
    M.RegisterImage("MZdemo-vdi", [](EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }, "vdilaunch");
    AddNic(u"eth0");
  }
  void TearDown() override { gRequireReleaseManifest = RELEASE_MANIFEST_REQUIRED != 0; }

  // The folder's manifest and its signature (the publisher's, unless Signature is given).
  void PublishManifest(const std::string &Folder, const std::string &Text,
                       std::optional<std::string> Signature = std::nullopt) {
    // Without a Signature the text is signed as it stands, so even a malformed manifest gets a
    // valid signature. Rows that test the signature pass one made over other bytes.
    Server->Put(CloudPath() + Folder + kManifest, Text);
    Server->Put(CloudPath() + Folder + kManifest + ".RSIG", Signature ? *Signature : Sign(Text));
  }
  // The VDI launcher, its signature and a release 7 of both, current until June.
  void PublishVdiRelease() {
    Publish(kVdiFolder + "vdilaunch.efi", kVdiImage);
    PublishManifest(kVdiFolder, ManifestOf(7, kExpires, VdiFiles()));
  }
  std::map<std::string, std::string> VdiFiles() const {
    // The digest is taken over a fresh signature, so Sign must return the same bytes for the same
    // input; otherwise the served .RSIG would not match the manifest.
    return {{"vdilaunch.efi", kVdiImage}, {"vdilaunch.efi.RSIG", Sign(kVdiImage)}};
  }
  void KeepSerial(uint64_t Serial, UINT32 Attributes = RELEASE_SERIAL_VARIABLE_ATTRIBUTES) {
    M.Variables().SetBytes(RELEASE_SERIAL_VARIABLE_NAME, gOrvaneReleaseStateGuid, SerialBytes(Serial), Attributes);
  }
  // The serial the machine keeps, -1 when it keeps none.
  int64_t KeptSerial() {
    // Looks the serial up by name and vendor GUID together, the pair KeepSerial writes under.
    const sim::Variable *V = M.Variables().Find(RELEASE_SERIAL_VARIABLE_NAME, gOrvaneReleaseStateGuid);
    if (V == nullptr) return -1;
    // Checked on each read, so a test that asks for the serial also proves that it was stored with
    // the right attributes.
    EXPECT_EQ(V->Attributes, RELEASE_SERIAL_VARIABLE_ATTRIBUTES);
    uint64_t S = 0;
    for (size_t I = 0; I < V->Data.size() && I < 8; I++) S |= uint64_t(V->Data[I]) << (8 * I);
    return static_cast<int64_t>(S);
  }
  EFI_STATUS RunVdi() {
    return M.Run([&] {
      // The folder here must name the same place as kVdiFolder, where the files are published.
      return RunEFISequence2(CLOUD_BASE_URL u"vdiboot/efi_staging/arm/", u"vdilaunch.efi", CLOUD_HOST, u"-m",
                             &ErrorCode, &HttpStatus);
    });
  }
};

// One row per way an application action ends with the manifest on; each on a fresh machine.
struct VdiRow {
  const char *Name;
  // Runs after SetUp and before the sequence starts, to put the files, the serial and the clock
  // into the row's state.
  std::function<void(ReleaseSequence &)> Arrange;
  std::u16string Keys;   // answers at the prompts
  EFI_STATUS Status;
  UINT32 Code;           // ErrorCode afterwards
  bool Started;          // the launcher ran
  // Tells an early refusal from a late one: false means the manifest itself stopped the action,
  // true that the launcher was fetched and then judged.
  bool FileRequested;    // the server was asked for the launcher
  const char *Logged;    // a line of the log
  // A third value, -2, means that the stored serial is not checked, for the row whose variable is
  // not in the product's form.
  int64_t Kept;          // the serial the machine keeps afterwards; -1: none
};

void PrintTo(const VdiRow &Row, std::ostream *Out) { *Out << Row.Name; }

const char kRefusedFile[] = "DEBUG: CheckReleaseManifest(): ERROR: ";

// The rows follow the order of the checks: manifest download, signature, format, stored serial,
// dates, then the files. The serial is stored once the manifest is accepted, before the files are
// compared, so rows refused over a file still keep 7 while those refused over the manifest leave
// the stored value alone.
const VdiRow kVdi[] = {
    {.Name = "ListedFilesStart", .Arrange = [](ReleaseSequence &T) { T.PublishVdiRelease(); }, .Keys = u"",
     .Status = EFI_SUCCESS, .Code = ERROR_CODE_GENERIC, .Started = true, .FileRequested = true,
     .Logged = "DEBUG: CheckReleaseManifest(): vdilaunch.efi.RSIG matches release 7", .Kept = 7},
    {.Name = "EqualSerialStarts",
     .Arrange = [](ReleaseSequence &T) {
                  T.PublishVdiRelease();
                  // The release equals the stored serial: only a lower one counts as a rollback,
                  // so the current release can be started again.
                  T.KeepSerial(7);
                },
     .Keys = u"", .Status = EFI_SUCCESS, .Code = ERROR_CODE_GENERIC, .Started = true, .FileRequested = true,
     .Logged = "DEBUG: CheckReleaseManifest(): Release 7 accepted, expires 20", .Kept = 7},
    {.Name = "HigherSerialIsKept",
     .Arrange = [](ReleaseSequence &T) {
                  T.PublishVdiRelease();
                  // Accepting release 7 raises the stored 5 to 7; from then on release 6 would be
                  // refused.
                  T.KeepSerial(5);
                },
     .Keys = u"", .Status = EFI_SUCCESS, .Code = ERROR_CODE_GENERIC, .Started = true, .FileRequested = true,
     .Logged = "DEBUG: CheckReleaseManifest(): vdilaunch.efi matches release 7", .Kept = 7},
    // A missing or unreadable manifest is a failed download: the retry prompt, then Esc.
    {.Name = "NoManifestThenEsc",
     .Arrange = [](ReleaseSequence &T) { T.Publish(kVdiFolder + "vdilaunch.efi", kVdiImage); }, .Keys = u"\x1b",
     .Status = EFI_ABORTED, .Code = ERROR_CODE_DOWNLOAD_FAILED, .Started = false, .FileRequested = false,
     .Logged = "DEBUG: RunEFISequence2(): ERROR: HTTP Download Failed for the release manifest", .Kept = -1},
    {.Name = "NoManifestSignatureThenEsc",
     .Arrange = [](ReleaseSequence &T) {
                  T.PublishVdiRelease();
                  // A manifest without its signature cannot be judged, so it ends like a missing
                  // manifest, in the retry prompt.
                  T.Server->Remove(CloudPath() + kVdiFolder + kManifest + ".RSIG");
                },
     .Keys = u"\x1b", .Status = EFI_ABORTED, .Code = ERROR_CODE_DOWNLOAD_FAILED, .Started = false,
     .FileRequested = false, .Logged = "HTTP Download Failed for the release manifest", .Kept = -1},
    {.Name = "NoManifestThenRetryFindsIt",
     .Arrange = [](ReleaseSequence &T) {
                  T.Publish(kVdiFolder + "vdilaunch.efi", kVdiImage);
                  // Publishes the manifest only once the retry prompt is on screen, so the first
                  // attempt is sure to fail and the second to find it. Done lives in the mutable
                  // closure and keeps this to one time. ErrorCode still holds the first attempt's
                  // failure although the run succeeds.
                  T.M.OnIdle([&T, Done = false]() mutable {
                    if (!Done && T.Shown("Press [R] to retry")) {
                      T.PublishManifest(kVdiFolder, ManifestOf(7, kExpires, T.VdiFiles()));
                      Done = true;
                    }
                  });
                },
     .Keys = u"r", .Status = EFI_SUCCESS, .Code = ERROR_CODE_DOWNLOAD_FAILED, .Started = true, .FileRequested = true,
     .Logged = "DEBUG: CheckReleaseManifest(): Release 7 accepted", .Kept = 7},
    // A manifest or a file that does not match: "Generic Error.", nothing started.
    {.Name = "ManifestNotSignedByThePublisher",
     .Arrange = [](ReleaseSequence &T) {
                  T.PublishVdiRelease();
                  std::string Text = ManifestOf(7, kExpires, T.VdiFiles());
                  // A well-formed signature, but over the text plus one byte, so it does not fit
                  // the manifest that is served.
                  T.PublishManifest(kVdiFolder, Text, Sign(Text + "x"));
                },
     .Keys = u"", .Status = EFI_SECURITY_VIOLATION, .Code = ERROR_CODE_GENERIC, .Started = false,
     .FileRequested = false,
     .Logged = "DEBUG: CheckReleaseManifest(): ERROR: Signature check of orvane-release failed [26]", .Kept = -1},
    {.Name = "ManifestTamperedAfterSigning",
     .Arrange = [](ReleaseSequence &T) {
                  T.PublishVdiRelease();
                  std::string Text = ManifestOf(7, kExpires, T.VdiFiles());
                  // The text claims serial 9 under the signature of serial 7. No serial may be
                  // kept, since an unverified number could lock out later releases.
                  std::string Tampered = ManifestOf(9, kExpires, T.VdiFiles());
                  T.PublishManifest(kVdiFolder, Tampered, Sign(Text));
                },
     .Keys = u"", .Status = EFI_SECURITY_VIOLATION, .Code = ERROR_CODE_GENERIC, .Started = false,
     .FileRequested = false, .Logged = "Signature check of orvane-release failed", .Kept = -1},
    {.Name = "SignedButMalformed",
     .Arrange = [](ReleaseSequence &T) {
                  T.PublishVdiRelease();
                  T.PublishManifest(kVdiFolder, ManifestOf(7, kExpires, T.VdiFiles()) + "\n");
                },
     .Keys = u"", .Status = EFI_SECURITY_VIOLATION, .Code = ERROR_CODE_GENERIC, .Started = false,
     .FileRequested = false, .Logged = "DEBUG: CheckReleaseManifest(): ERROR: orvane-release malformed at line 6",
     .Kept = -1},
    // Mix and match: another signed application with its own good .RSIG under this entry's names.
    {.Name = "AnotherSignedFileUnderThisName",
     .Arrange = [](ReleaseSequence &T) {
                  T.PublishVdiRelease();
                  // Replaces the launcher and its signature but not the manifest. The sizes
                  // already differ, 310 against 610.
                  T.Publish(kVdiFolder + "vdilaunch.efi", kOtherImage);
                },
     .Keys = u"", .Status = EFI_SECURITY_VIOLATION, .Code = ERROR_CODE_GENERIC, .Started = false,
     .FileRequested = true, .Logged = "ERROR: vdilaunch.efi has 310 bytes, release 7 lists 610", .Kept = 7},
    {.Name = "SameSizeOtherBytes",
     .Arrange = [](ReleaseSequence &T) {
                  T.PublishVdiRelease();
                  std::string Other = kVdiImage;
                  // Changes the last byte from v to w and keeps the length at 610, so the size
                  // check passes and the digest has to catch it. Publish signs the changed bytes,
                  // so their own signature is good.
                  Other.back() = 'w';
                  T.Publish(kVdiFolder + "vdilaunch.efi", Other);
                },
     .Keys = u"", .Status = EFI_SECURITY_VIOLATION, .Code = ERROR_CODE_GENERIC, .Started = false,
     .FileRequested = true, .Logged = "ERROR: The SHA-256 of vdilaunch.efi is not the one release 7 lists", .Kept = 7},
    {.Name = "FileNotInTheRelease",
     .Arrange = [](ReleaseSequence &T) {
                  T.PublishVdiRelease();
                  // The right bytes are listed, but under another name: a file is looked up by its
                  // path, not by its digest.
                  T.PublishManifest(kVdiFolder, ManifestOf(7, kExpires, {{"FwRefreshA.efi", kVdiImage}}));
                },
     .Keys = u"", .Status = EFI_SECURITY_VIOLATION, .Code = ERROR_CODE_GENERIC, .Started = false,
     .FileRequested = true, .Logged = "ERROR: vdilaunch.efi is not in release 7", .Kept = 7},
    {.Name = "SignatureFileNotInTheRelease",
     .Arrange = [](ReleaseSequence &T) {
                  T.PublishVdiRelease();
                  // The signature file needs an entry of its own; listing the launcher is not
                  // enough.
                  T.PublishManifest(kVdiFolder, ManifestOf(7, kExpires, {{"vdilaunch.efi", kVdiImage}}));
                },
     .Keys = u"", .Status = EFI_SECURITY_VIOLATION, .Code = ERROR_CODE_GENERIC, .Started = false,
     .FileRequested = true, .Logged = "ERROR: vdilaunch.efi.RSIG is not in release 7", .Kept = 7},
    // Rollback: an older release, however well signed.
    {.Name = "OlderRelease",
     .Arrange = [](ReleaseSequence &T) {
                  T.PublishVdiRelease();
                  // Release 7 is properly signed and current, and fails on the stored 8 alone,
                  // which must remain 8.
                  T.KeepSerial(8);
                },
     .Keys = u"", .Status = EFI_SECURITY_VIOLATION, .Code = ERROR_CODE_GENERIC, .Started = false,
     .FileRequested = false,
     .Logged = "DEBUG: CheckReleaseManifest(): ERROR: Release 7 is older than release 8 accepted before", .Kept = 8},
    {.Name = "SerialVariableOfSomeoneElse",
     .Arrange = [](ReleaseSequence &T) {
                  T.PublishVdiRelease();
                  // Four bytes instead of eight. A serial that cannot be read is not treated as
                  // absent, since that would let an older release in.
                  T.M.Variables().SetBytes(RELEASE_SERIAL_VARIABLE_NAME, gOrvaneReleaseStateGuid, {1, 0, 0, 0});
                },
     .Keys = u"", .Status = EFI_SECURITY_VIOLATION, .Code = ERROR_CODE_GENERIC, .Started = false,
     .FileRequested = false, .Logged = "ERROR: The accepted release serial cannot be read [33]", .Kept = -2},
    // Freeze: expired, or a clock that cannot vouch for the date.
    {.Name = "ExpiredToday",
     .Arrange = [](ReleaseSequence &T) {
                  T.Publish(kVdiFolder + "vdilaunch.efi", kVdiImage);
                  // The expiry is the very day the clock shows: a release is good up to the day
                  // before the date it names. Its serial 9 is not stored.
                  T.PublishManifest(kVdiFolder, ManifestOf(9, kToday, T.VdiFiles()));
                },
     .Keys = u"", .Status = EFI_SECURITY_VIOLATION, .Code = ERROR_CODE_GENERIC, .Started = false,
     .FileRequested = false, .Logged = "DEBUG: CheckReleaseManifest(): ERROR: Release 9 expired on 20", .Kept = -1},
    {.Name = "ClockCannotBeRead",
     .Arrange = [](ReleaseSequence &T) {
                  T.PublishVdiRelease();
                  // From the moment the manifest is in: the downloads before it keep their clock.
                  T.M.OnIdle([&T, Done = false]() mutable {
                    // The record does not exist until the download begins, hence the null test
                    // ahead of Completed.
                    DOWNLOAD_FILE_DATA *Signature = RecordNamed(u"orvane-release.RSIG");
                    if (!Done && Signature != nullptr && Signature->Completed == 1) {
                      // EFI_DEVICE_ERROR is error 7, the number the expected log line shows in
                      // brackets.
                      T.M.Clock().FailGetTime(EFI_DEVICE_ERROR);
                      Done = true;
                    }
                  });
                },
     .Keys = u"", .Status = EFI_SECURITY_VIOLATION, .Code = ERROR_CODE_GENERIC, .Started = false,
     .FileRequested = false,
     .Logged = "DEBUG: CheckReleaseManifest(): ERROR: The clock cannot be read [7]: release 7 not accepted",
     .Kept = -1},
    {.Name = "ClockBeforeTheBuildDate",
     .Arrange = [](ReleaseSequence &T) {
                  T.PublishVdiRelease();
                  // The last day of the year before the build's, so it lies before the build date
                  // whichever day that was. The release has not expired by this clock, so the
                  // check against the build date has to refuse it.
                  T.M.Clock().SetWallClockStart(Date(PRODUCT_BUILD_YEAR - 1, 12, 31));
                },
     .Keys = u"", .Status = EFI_SECURITY_VIOLATION, .Code = ERROR_CODE_GENERIC, .Started = false,
     .FileRequested = false, .Logged = "before this build's date", .Kept = -1},
};

// WithParamInterface adds the parameter to the existing fixture; TestWithParam would bring in a
// second testing::Test base.
class ReleaseVdi : public ReleaseSequence, public ::testing::WithParamInterface<VdiRow> {};

TEST_P(ReleaseVdi, EndsAsTheReleaseSays) {
  const VdiRow &Row = GetParam();
  Row.Arrange(*this);
  // The answers are queued before the run starts, one call per key, so each key answers one
  // prompt.
  for (char16_t K : Row.Keys) AnswerPrompts({K});
  EFI_STATUS Status = RunVdi();
  EXPECT_FALSE(M.Stalled()) << M.StallReason() << ScreenDump();
  EXPECT_EQ(Status, Row.Status) << Log();
  EXPECT_EQ(ErrorCode, Row.Code);
  EXPECT_EQ(M.Images().Starts().size(), Row.Started ? 1u : 0u) << Log();
  // Compared as a yes or no, since the row does not say how many requests a download takes.
  EXPECT_EQ(RequestsFor(kVdiFolder + "vdilaunch.efi") != 0, Row.FileRequested);
  EXPECT_TRUE(Contains(Log(), Row.Logged)) << Log();
  if (Row.Kept != -2) {
    EXPECT_EQ(KeptSerial(), Row.Kept);
  }
  // These are the rows that end with Esc; the retry row also has a key but succeeds.
  if (Row.Status != EFI_SUCCESS && !Row.Keys.empty()) {
    EXPECT_TRUE(Shown("Download canceled or failed, please check your network")) << M.Console().Transcript();
  }
  if (!Row.Started) {
    EXPECT_EQ(M.Images().LoadedAndNotUnloaded(), 0u);
  }
  // The launcher and its signature may be in memory by the time of a refusal, and both have to be
  // dropped. After a successful start they may stay.
  if (Row.Status == EFI_SECURITY_VIOLATION) {
    EXPECT_EQ(RecordNamed(u"vdilaunch.efi"), nullptr) << "a refused file does not stay in memory";
    EXPECT_EQ(RecordNamed(u"vdilaunch.efi.RSIG"), nullptr);
  }
  EXPECT_EQ(RecordNamed(u"orvane-release"), nullptr) << "the manifest never stays in memory";
  EXPECT_EQ(RecordNamed(u"orvane-release.RSIG"), nullptr);
  ExpectNothingUnowned();
}

INSTANTIATE_TEST_SUITE_P(Rows, ReleaseVdi, ::testing::ValuesIn(kVdi),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// The refusal of an expired release names its expiry and what the clock reads.
TEST_F(ReleaseSequence, AnExpiredReleaseIsLoggedWithBothDates) {
  Publish(kVdiFolder + "vdilaunch.efi", kVdiImage);
  // The expiry lies in the year before the clock's, so the two dates in the log line cannot be
  // mistaken for each other.
  PublishManifest(kVdiFolder, ManifestOf(9, std::to_string(kYear - 1) + "-12-31", VdiFiles()));
  EXPECT_EQ(RunVdi(), EFI_SECURITY_VIOLATION);
  // The closing carriage return ties the match to the end of the line, so nothing may follow the
  // clock's date.
  EXPECT_TRUE(Contains(Log(), "DEBUG: CheckReleaseManifest(): ERROR: Release 9 expired on " + std::to_string(kYear - 1) +
                                  "-12-31, the clock reads " + kToday + "\r"))
      << Log();
}

// With the setting off, a server that holds only the files and their .RSIG serves as before.
TEST_F(ReleaseSequence, OffTheServerNeedsNoManifest) {
  // Undoes what SetUp switched on; TearDown restores the build's default afterwards.
  gRequireReleaseManifest = FALSE;
  Publish(kVdiFolder + "vdilaunch.efi", kVdiImage);
  ASSERT_EQ(RunVdi(), EFI_SUCCESS) << Log();
  EXPECT_EQ(M.Images().Starts().size(), 1u);
  EXPECT_EQ(RequestsFor(kVdiFolder + kManifest), 0u);
  EXPECT_FALSE(Contains(Log(), "CheckReleaseManifest")) << Log();
}

// An application that ran stays in memory and starts again without the network, manifest included.
TEST_F(ReleaseSequence, ASecondChoiceStartsFromMemoryWithoutTheManifest) {
  PublishVdiRelease();
  ASSERT_EQ(RunVdi(), EFI_SUCCESS) << Log();
  size_t Requests = Server->Requests().size();
  // Four requests: the manifest, its signature, the launcher and its signature. The second run
  // must add none.
  EXPECT_EQ(Requests, 4u);
  ASSERT_EQ(RunVdi(), EFI_SUCCESS) << Log();
  EXPECT_EQ(M.Images().Starts().size(), 2u);
  EXPECT_EQ(Server->Requests().size(), Requests);
}

// ---- The publisher's tool ---------------------------------------------------------------------
// What `orvane-sign manifest` prints and its exit status, run in a folder of its own.
struct ToolRun {
  // The tool's exit code, or -1 when it could not be run or did not exit normally.
  int Status;
  std::string Output;
};

ToolRun RunTool(const std::string &Arguments) {
  // The shell splits Arguments at spaces, so one string can carry several options. Standard error
  // is joined to the output because the reasons for a refusal are looked for there.
  std::string Command = "python3 " + SignTool() + " manifest " + Arguments + " 2>&1";
  FILE *P = popen(Command.c_str(), "r");
  ToolRun R{-1, ""};
  if (P == nullptr) return R;
  char Buffer[512];
  while (std::fgets(Buffer, sizeof Buffer, P) != nullptr) R.Output += Buffer;
  // Called after the output has been read to its end: closing the pipe earlier could cut the tool
  // off while it still writes.
  int Raw = pclose(P);
  R.Status = WIFEXITED(Raw) ? WEXITSTATUS(Raw) : -1;
  return R;
}

std::string NewFolder() {
  // A writable array, because mkdtemp replaces the X characters in place. Failure gives an empty
  // string, which callers test for.
  char Template[] = "/tmp/orvane-manifest-tool-XXXXXX";
  const char *Made = mkdtemp(Template);
  return Made == nullptr ? std::string() : std::string(Made);
}

void WriteFile(const std::string &Path, const std::string &Bytes) {
  // Creates missing folders first, as for older/vdilaunch.efi.
  std::filesystem::create_directories(std::filesystem::path(Path).parent_path());
  // The stream is a temporary, closed at the end of the statement, so the bytes are on disk before
  // the tool runs.
  std::ofstream(Path, std::ios::binary) << Bytes;
}

// The tool signs a served folder; the product takes the release it wrote.
TEST_F(ReleaseSequence, WhatThePublishersToolWritesIsAccepted) {
  std::string Folder = NewFolder();
  ASSERT_FALSE(Folder.empty());
  WriteFile(Folder + "/vdilaunch.efi", kVdiImage);
  WriteFile(Folder + "/vdilaunch.efi.RSIG", Sign(kVdiImage));
  // A file in a subfolder, to show that the tool descends into folders and writes the path
  // relative to the served one.
  WriteFile(Folder + "/older/vdilaunch.efi", kOtherImage);
  // The tool judges the expiry by the host's real date, not the machine's clock, so the date is
  // set far ahead.
  ToolRun Run = RunTool(TestsKeyPath() + " " + Folder + " --serial 9 --expires 2099-06-30");
  ASSERT_EQ(Run.Status, 0) << Run.Output;
  std::string Text = ReadFileBytes(Folder + "/orvane-release");
  // Byte-for-byte equality with ManifestOf shows that this test's manifests have the form the tool
  // writes, sorted by path and without an entry for the manifest itself.
  EXPECT_EQ(Text, ManifestOf(9, "2099-06-30", {{"older/vdilaunch.efi", kOtherImage}, {"vdilaunch.efi", kVdiImage},
                                               {"vdilaunch.efi.RSIG", Sign(kVdiImage)}}));
  Publish(kVdiFolder + "vdilaunch.efi", kVdiImage);
  // Serves the tool's own signature rather than one from Sign, so the product verifies what a
  // publisher would upload.
  PublishManifest(kVdiFolder, Text, ReadFileBytes(Folder + "/orvane-release.RSIG"));
  EXPECT_EQ(RunVdi(), EFI_SUCCESS) << Log();
  EXPECT_EQ(M.Images().Starts().size(), 1u);
  EXPECT_EQ(KeptSerial(), 9);
  std::filesystem::remove_all(Folder);
}

// What the tool refuses to sign, with the reason, writing nothing.
TEST(ReleaseManifestTool, RefusesWhatNoMachineCouldAccept) {
  struct Row {
    const char *Arguments;  // after KEY FOLDER
    const char *OddFile;    // a file put into the folder beside a good one, or nullptr
    const char *Says;
  };
  // Most rows match a refusal of the parser: 2099-02-30 is no date, a serial of 19 digits is too
  // long, a path may hold no space. The first row is a valid date, but one already past.
  const Row kRows[] = {
      {"--serial 3 --expires 2020-01-01", nullptr, "not after today"},
      {"--serial 3 --expires 2099-02-30", nullptr, "is not a date"},
      {"--serial 3 --expires 2099-2-01", nullptr, "is not a date YYYY-MM-DD"},
      {"--serial -1 --expires 2099-01-01", nullptr, "the serial must be a whole number"},
      {"--serial 1000000000000000000 --expires 2099-01-01", nullptr, "the serial must be a whole number"},
      {"--serial 3 --expires 2099-01-01", "with space.efi", "the product cannot name this file"},
  };
  for (const Row &R : kRows) {
    // A new folder for each row, so a manifest left by one row could not spoil the check that none
    // was written.
    std::string Folder = NewFolder();
    ASSERT_FALSE(Folder.empty());
    WriteFile(Folder + "/a.efi", "a");
    if (R.OddFile != nullptr) WriteFile(Folder + "/" + R.OddFile, "odd");
    ToolRun Run = RunTool(TestsKeyPath() + " " + Folder + " " + R.Arguments);
    EXPECT_EQ(Run.Status, 2) << R.Arguments << ": " << Run.Output;
    EXPECT_NE(Run.Output.find(R.Says), std::string::npos) << R.Arguments << ": " << Run.Output;
    EXPECT_FALSE(std::filesystem::exists(Folder + "/orvane-release")) << R.Arguments;
    std::filesystem::remove_all(Folder);
  }
}

// ---- The recovery sequence -------------------------------------------------------------------
const std::string &Iso() {
  // Built once and shared. The image served and the image digested for the manifest must be the
  // same bytes, and a second build need not come out identical.
  static const std::string Image = MakeIso({{"EFI/BOOT/BOOTAA64.EFI", kLoaderPrefix + std::string(2000, 'L')}});
  return Image;
}

// Adds a bootable ISO on the server and a loader that counts its starts. SetUp publishes no
// manifest, so each test decides which release the server offers.
class ReleaseIso : public ReleaseSequence {
 public:
  void SetUp() override {
    ReleaseSequence::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so a missing tool
    // shows up as this message alone.
    ASSERT_FALSE(Iso().empty()) << "mkfs.vfat, mtools or xorriso failed";
    OvxDeployWiFiMachineMode = FALSE;
    M.RegisterImage(kLoaderPrefix, [this](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
      Boots++;
      return EFI_SUCCESS;
    }, "bootaa64");
    Publish(kIsoFolder + kPe, Iso());
  }
  EFI_STATUS RunRecovery() {
    return M.Run([&] {
      return RunISOBootSequence2(u"ORX_WinPE_ARM64.ISO.RSIG", u"ORX_WinPE_ARM64.ISO", &ErrorCode, &HttpStatus);
    });
  }
  std::map<std::string, std::string> IsoFiles() const { return {{kPe, Iso()}, {kPe + ".RSIG", Sign(Iso())}}; }
  // The state common to the refusals: generic error, no boot, no disk registered, no record left.
  // ImageRequested separates a refusal before the image download from one after it.
  void ExpectRefused(const char *Logged, bool ImageRequested) {
    EXPECT_EQ(RunRecovery(), EFI_SECURITY_VIOLATION) << Log();
    EXPECT_EQ(ErrorCode, ERROR_CODE_GENERIC);
    EXPECT_EQ(Boots, 0);
    EXPECT_TRUE(Driver->Disks().empty());
    // Counts requests for the image itself; the signature file is checked separately where it
    // matters.
    EXPECT_EQ(RequestsFor(kIsoFolder + kPe) != 0, ImageRequested);
    EXPECT_TRUE(Contains(Log(), Logged)) << Log();
    EXPECT_EQ(RecordCount(), 0u) << "nothing of the action stays in memory";
    ExpectNothingUnowned();
  }
  int Boots = 0;
};

TEST_F(ReleaseIso, TheListedImageBoots) {
  PublishManifest(kIsoFolder, ManifestOf(7, kExpires, IsoFiles()));
  EXPECT_EQ(RunRecovery(), EFI_SUCCESS) << Log();
  EXPECT_EQ(Boots, 1);
  EXPECT_TRUE(Contains(Log(), "DEBUG: CheckReleaseManifest(): ORX_WinPE_ARM64.ISO matches release 7")) << Log();
  EXPECT_EQ(KeptSerial(), 7);
  // Unlike the launcher, which stays in memory after it ran, the recovery image is released even
  // after a successful boot.
  EXPECT_EQ(RecordCount(), 0u);
}

// An old signed image with its own .RSIG: its signature file is not the release's, and the image
// is never asked for.
TEST_F(ReleaseIso, ASignatureTheReleaseDoesNotListStopsBeforeTheImage) {
  // The release lists this padded image while the server still holds Iso(), so the served pair is
  // the one the release does not know. The log names the digest, not the size, of the signature
  // file.
  std::string Old = Iso() + std::string(2048, '\0');
  PublishManifest(kIsoFolder, ManifestOf(7, kExpires, {{kPe, Old}, {kPe + ".RSIG", Sign(Old)}}));
  ExpectRefused("ERROR: The SHA-256 of ORX_WinPE_ARM64.ISO.RSIG is not the one release 7 lists", false);
}

TEST_F(ReleaseIso, AnImageTheReleaseDoesNotListIsRefusedAfterItsSignature) {
  std::map<std::string, std::string> Files = IsoFiles();
  // Only the image's entry changes, by one byte. The signature entry still matches what is served,
  // so the sequence gets past it, fetches the image and fails on its size.
  Files[kPe] = Iso() + "x";
  PublishManifest(kIsoFolder, ManifestOf(7, kExpires, Files));
  ExpectRefused("ERROR: ORX_WinPE_ARM64.ISO has", true);
}

TEST_F(ReleaseIso, AnOlderReleaseFetchesNeitherSignatureNorImage) {
  PublishManifest(kIsoFolder, ManifestOf(6, kExpires, IsoFiles()));
  KeepSerial(7);
  ExpectRefused("ERROR: Release 6 is older than release 7 accepted before", false);
  // The serial check comes before either file, so not even the small signature file is fetched.
  EXPECT_EQ(RequestsFor(kIsoFolder + kPe + ".RSIG"), 0u);
  EXPECT_EQ(KeptSerial(), 7);
}

TEST_F(ReleaseIso, AMissingManifestIsAFailedDownload) {
  // Esc is queued in advance for the retry prompt, because the server has the image but no
  // manifest.
  AnswerPrompts({u'\x1b'});
  EXPECT_EQ(RunRecovery(), EFI_ABORTED) << Log();
  EXPECT_EQ(ErrorCode, ERROR_CODE_DOWNLOAD_FAILED);
  EXPECT_TRUE(Shown("Press [R] to retry, [Esc] to go back menu."));
  // Without a manifest nothing else of the release is asked for.
  EXPECT_EQ(RequestsFor(kIsoFolder + kPe + ".RSIG"), 0u);
  EXPECT_EQ(RecordCount(), 0u);
  ExpectNothingUnowned();
}

}  // namespace
