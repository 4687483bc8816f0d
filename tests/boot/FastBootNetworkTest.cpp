// The network bring-up after a fast boot: the firmware connected only the boot NIC. When no
// interface comes up, the product connects the network controllers and tries what that brought,
// wired and wireless alike, before it reports that no network device was found.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot/EfiSequence.h"
#include "tests/support/TestMachine.h"

using namespace testsupport;

namespace {

const std::string kVdiPath = "vdiboot/efi_staging/arm/vdilaunch.efi";
const std::string kVdiImage = "MZdemo-vdi" + std::string(600, 'v');

struct NicRow {
  const char16_t *Name;
  bool Wireless;
  bool Connected;
  bool Link;
};

struct BringUpRow {
  const char *Name;
  std::vector<NicRow> Nics;  // in the firmware's order
  BOOLEAN WirelessSelected;
  // What the run shows: the interface that came up ("" none), how often discovery ran, how often
  // the first NIC was tried, whether "Network device not found" was shown.
  const char *CameUp;
  size_t Discoveries;
  size_t FirstTried;
  bool NotFoundShown;
};

void PrintTo(const BringUpRow &Row, std::ostream *Out) { *Out << Row.Name; }

size_t Occurrences(const std::string &Text, const std::string &Part) {
  size_t N = 0;
  for (size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + 1)) N++;
  return N;
}

class FastBootBringUp : public MachineTestOn<SequenceMachine>, public ::testing::WithParamInterface<BringUpRow> {};

TEST_P(FastBootBringUp, TheFirstInterfaceThatComesUpIsUsedWhicheverNicsTheFirmwareConnected) {
  const BringUpRow &Row = GetParam();
  for (size_t Index = 0; Index < Row.Nics.size(); Index++) {
    const NicRow &N = Row.Nics[Index];
    sim::NicOptions O;
    O.Name = N.Name;
    O.Wireless = N.Wireless;
    O.Connected = N.Connected;
    O.SnpMediaPresent = N.Link;
    O.Mac = "5254001234" + std::to_string(50 + Index);
    Net->AddNic(O);
  }
  Publish(kVdiPath, kVdiImage);
  M.RegisterImage("MZdemo-vdi", [](EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }, "vdilaunch");
  gWirelessSelected = Row.WirelessSelected;
  AnswerPrompts({u'\x1b'});

  EFI_STATUS Status = M.Run([&] {
    return RunEFISequence2(CLOUD_BASE_URL u"vdiboot/efi_staging/arm/", u"vdilaunch.efi", CLOUD_HOST, u"-m",
                           &ErrorCode, &HttpStatus);
  });

  EXPECT_FALSE(M.Stalled()) << M.StallReason();
  std::string Came = *Row.CameUp == 0 ? "" : Row.CameUp;
  const std::string Log = this->Log();
  if (!Came.empty()) {
    EXPECT_EQ(Status, EFI_SUCCESS) << Log;
    EXPECT_TRUE(Shown("[" + Came + "] connection success")) << M.Console().Transcript();
    EXPECT_EQ(M.Images().Starts().size(), 1u);
  } else {
    EXPECT_TRUE(EFI_ERROR(Status));
    EXPECT_EQ(M.Images().Starts().size(), 0u);
  }
  EXPECT_EQ(Occurrences(Log, "DEBUG: GetNetworkInterface() start"), Row.Discoveries) << Log;
  EXPECT_EQ(Occurrences(Log, "DEBUG: RunEFISequence2(): Found network device [eth0]"), Row.FirstTried) << Log;
  EXPECT_EQ(Shown("Network device not found"), Row.NotFoundShown) << M.Console().Transcript();
  ExpectNothingUnowned();
}

const BringUpRow kRows[] = {
    // The boot NIC has no link; the second, left unconnected, comes up. The first is not tried again.
    {.Name = "SecondNicUnconnected",
     .Nics = {{.Name = u"eth0", .Wireless = false, .Connected = true, .Link = false},
              {.Name = u"eth1", .Wireless = false, .Connected = false, .Link = true}},
     .WirelessSelected = FALSE, .CameUp = "eth1", .Discoveries = 2, .FirstTried = 1, .NotFoundShown = false},
    // Started over Wi-Fi: the wired boot NIC does not qualify, the unconnected wireless one does.
    {.Name = "WirelessNicUnconnected",
     .Nics = {{.Name = u"eth0", .Wireless = false, .Connected = true, .Link = true},
              {.Name = u"wlan0", .Wireless = true, .Connected = false, .Link = true}},
     .WirelessSelected = TRUE, .CameUp = "wlan0", .Discoveries = 2, .FirstTried = 0, .NotFoundShown = false},
    // No NIC connected at all: discovery finds nothing, then the connected one.
    {.Name = "OnlyNicUnconnected", .Nics = {{.Name = u"eth0", .Wireless = false, .Connected = false, .Link = true}},
     .WirelessSelected = FALSE, .CameUp = "eth0", .Discoveries = 2, .FirstTried = 1, .NotFoundShown = false},
    // Everything connected and nothing comes up: the connection brings nothing new, and the run
    // goes on as before, with one discovery.
    {.Name = "AllConnectedNoneWithALink",
     .Nics = {{.Name = u"eth0", .Wireless = false, .Connected = true, .Link = false},
              {.Name = u"eth1", .Wireless = false, .Connected = true, .Link = false}},
     .WirelessSelected = FALSE, .CameUp = "", .Discoveries = 1, .FirstTried = 1, .NotFoundShown = false},
    // A wireless run with only wired NICs, connected or not: still "not found".
    {.Name = "WirelessSelectedOnlyWired",
     .Nics = {{.Name = u"eth0", .Wireless = false, .Connected = true, .Link = true},
              {.Name = u"eth1", .Wireless = false, .Connected = false, .Link = true}},
     .WirelessSelected = TRUE, .CameUp = "", .Discoveries = 2, .FirstTried = 0, .NotFoundShown = true},
    // No NIC at all.
    {.Name = "NoNic", .Nics = {}, .WirelessSelected = FALSE, .CameUp = "", .Discoveries = 1, .FirstTried = 0,
     .NotFoundShown = true},
};

INSTANTIATE_TEST_SUITE_P(Rows, FastBootBringUp, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<BringUpRow> &I) { return std::string(I.param.Name); });

}  // namespace
