// The end-to-end scenarios of a run, each with what a clean run of it must show. The allocation
// sweep runs every one of them again with each of its pool allocations failing in turn.
#pragma once

#include <string>
#include <vector>

#include "tests/support/TestMachine.h"

namespace hardening {

using namespace testsupport;

// Builds the table of end-to-end scenarios that a test walks through, one fresh machine per entry.
// Prepare runs before the product starts: it puts files on the test server, changes devices and
// queues the keys in the order the prompts will read them. Expect runs afterwards and judges only
// what the machine recorded, such as run counters, server requests and the console transcript. Its
// result joins the texts of all failed checks, so one run can report several. Both are plain
// function pointers, so a scenario can't capture anything and keeps its state in the TestMachine.
struct Scenario {
  const char *Name;
  void (*Prepare)(TestMachine &);
  // What a run without injected faults must show, "" when it does.
  std::string (*Expect)(TestMachine &, EFI_STATUS);
  const char *BiosVersion = nullptr;  // another machine than the VDI family's
};

// A file below the service server's base URL (the test server answers for its host too).
inline void PutService(TestMachine &R, const std::string &RelativePath, const std::string &Bytes) {
  std::string Url = sim::ToUtf8(SERVICE_BASE_URL);
  size_t HostStart = Url.find("://") + 3;
  std::string Authority = Url.substr(HostStart, Url.find('/', HostStart) - HostStart);
  R.Net->Http().Hosts[Authority.substr(0, Authority.rfind(':'))] = R.Server->Address();
  R.Server->Put(Url.substr(Url.find('/', HostStart)) + RelativePath, Bytes);
}

// The leading space and closing semicolon let results be joined with +: two failures give " status
// 0; no download;", and the sum is "" only when every condition held.
inline std::string Need(bool Condition, const char *What) { return Condition ? "" : std::string(" ") + What + ";"; }

inline const std::vector<Scenario> &Scenarios() {
  using sim::Key;
  // Built on the first call and kept for the whole process, so references to its entries stay
  // valid.
  static const std::vector<Scenario> All = {
      {"StartUpAndExit",
       [](TestMachine &R) { R.Press({Key::F6()}); },
       [](TestMachine &R, EFI_STATUS) {
         return Need(R.Shown("Application terminated [0]"), "F6 in the menu exits with status 0") +
                Need(R.Server->Requests().empty(), "no download");
       }},
      {"LicensePagesAndBack",
       [](TestMachine &R) { R.Press({Key::Down(), Key::Down(), Key::Enter(), Key::Char(u'y'), Key::Esc(), Key::F6()}); },
       [](TestMachine &R, EFI_STATUS) {
         // Six is the number of keys Prepare queued.
         return Need(R.Shown("Application terminated [0]"), "status 0") +
                Need(R.M.Keyboard().KeysRead() >= 6, "every key read");
       }},
      {"VdiFromTheNetworkThenFromMemory",
       [](TestMachine &R) {
         R.PublishVdi();
         // The second Down and Enter make the same choice again after the launcher has returned.
         // VdiRuns must reach 2 while the server still counts one request.
         R.Press({Key::Down(), Key::Enter(), Key::Down(), Key::Enter(), Key::F6()});
       },
       [](TestMachine &R, EFI_STATUS) {
         return Need(R.VdiRuns == 2, "the launcher runs twice") +
                Need(R.RequestsFor(kVdiPath) == 1, "downloaded once") +
                Need(R.RequestsFor(kVdiPath + ".RSIG") == 1, "signature downloaded once") +
                Need(R.Shown("Application terminated [0]"), "status 0");
       }},
      {"ServiceToolThenTheRestartPrompt",
       [](TestMachine &R) {
         testsupport::InstallLastBootSource(R.M, 1, 1);  // the service entry is offered
         const std::string Path = "static_file/download2/cloud/production/arm/KrService.efi";
         // The launcher's bytes stand in for the service tool, so its start is counted in VdiRuns.
         PutService(R, Path, Published().Vdi);
         PutService(R, Path + ".RSIG", Published().VdiSignature);
         R.Press({Key::Down(), Key::Down(), Key::Enter(), Key::Char(u'x')});
       },
       [](TestMachine &R, EFI_STATUS) {
         return Need(R.VdiRuns == 1, "the service tool runs") +
                Need(R.Shown("Press any key to restart."), "the restart prompt") +
                Need(R.Shown("Application terminated [0]"), "status 0");
       }},
      {"SecondSeriesRunsItsToolAndRestarts",
       [](TestMachine &R) {
         // Put places the file below the cloud base URL, unlike PutService above.
         R.Put("efi_staging/arm/boot_dqsvc.efi", Published().Vdi);
         R.Put("efi_staging/arm/boot_dqsvc.efi.RSIG", Published().VdiSignature);
         // No menu key is queued: the tool has to start by itself, and this one key answers the
         // restart prompt.
         R.Press({Key::Char(u'x')});
       },
       [](TestMachine &R, EFI_STATUS) {
         return Need(R.VdiRuns == 1, "the series tool runs") +
                Need(R.Shown("Press any key to restart."), "the restart prompt") +
                Need(R.Shown("Application terminated [0]"), "status 0");
       },
       "000ZQ10W"},
      {"RecoveryBootsTheIsoLoader",
       [](TestMachine &R) {
         R.PublishIso();
         R.Press({Key::Enter(), Key::F6()});
       },
       [](TestMachine &R, EFI_STATUS) {
         // The loader returns to its caller, so the disk must be unregistered again before the run
         // ends.
         return Need(R.LoaderRuns == 1, "the ISO's loader runs") +
                Need(R.Driver->RegisterCalls() == 1 && R.Driver->UnregisterCalls() == 1, "disk made and removed") +
                Need(R.RequestsFor(kIsoPath) == 1, "image downloaded once");
       }},
      {"VdiDownloadFailsAndTheUserGoesBack",
       [](TestMachine &R) { R.Press({Key::Down(), Key::Enter(), Key::Esc(), Key::F6()}); },
       [](TestMachine &R, EFI_STATUS) {
         return Need(R.VdiRuns == 0, "nothing runs") +
                Need(R.Shown("Download canceled or failed, please check your network"), "the failure prompt") +
                Need(R.M.Console().Transcript().find("Download Failed.") != std::string::npos, "ErrorCode 1's text");
       }},
      {"VdiWithABadSignatureNeverRuns",
       [](TestMachine &R) {
         R.Put(kVdiPath, Published().Vdi);
         // The signature is a real one, but made for the ISO, so this tests a mismatch and not a
         // missing file.
         R.Put(kVdiPath + ".RSIG", Published().IsoSignature);
         R.Press({Key::Down(), Key::Enter(), Key::F6()});
       },
       [](TestMachine &R, EFI_STATUS) {
         return Need(R.VdiRuns == 0, "nothing runs") + Need(R.Shown("Generic Error."), "ErrorCode 0's text");
       }},
      {"VdiCancelledWithF6",
       [](TestMachine &R) {
         R.Put(kVdiPath, Published().LargeVdi);
         R.Put(kVdiPath + ".RSIG", Published().LargeVdiSignature);
         R.Press({Key::Down(), Key::Enter()});
         // Typed without the gap that Press adds, which would deliver the key only after the
         // download had finished.
         R.M.Keyboard().Type({Key::F6()});  // at once: read while the launcher arrives
         R.Press({Key::Esc(), Key::F6()});
       },
       [](TestMachine &R, EFI_STATUS) {
         return Need(R.VdiRuns == 0, "nothing runs") + Need(R.Shown("User canceled."), "ErrorCode 9's text") +
                Need(R.RequestsFor(kVdiPath) == 1, "one request");
       }},
      {"VdiWithoutAnAddressFromDhcp",
       [](TestMachine &R) {
         // The files are published so that only the missing address can stop the download.
         R.PublishVdi();
         R.Net->NicAt(0).Options().DhcpAfterReads.reset();  // the DHCP server never answers
         R.Press({Key::Down(), Key::Enter(), Key::Esc(), Key::F6()});
       },
       [](TestMachine &R, EFI_STATUS) {
         return Need(R.VdiRuns == 0, "nothing runs") + Need(R.Server->Requests().empty(), "no download") +
                Need(R.Shown("Network Devices Not Found."), "ErrorCode 2's text");
       }},
      {"RecoveryDownloadFailsAfterItsRetries",
       [](TestMachine &R) {
         // Only the signature is served, so each request for the image itself fails.
         R.Put(kIsoPath + ".RSIG", Published().IsoSignature);
         R.Press({Key::Enter(), Key::Esc(), Key::F6()});
       },
       [](TestMachine &R, EFI_STATUS) {
         // The first request and five retries.
         return Need(R.LoaderRuns == 0, "nothing boots") + Need(R.RequestsFor(kIsoPath) == 6, "six attempts") +
                Need(R.Shown("Download canceled or failed, please check your network"), "the failure prompt");
       }},
      {"RecoveryWithABadSignatureNeverBoots",
       [](TestMachine &R) {
         R.Put(kIsoPath, Published().Iso);
         R.Put(kIsoPath + ".RSIG", Published().VdiSignature);
         R.Press({Key::Enter(), Key::F6()});
       },
       [](TestMachine &R, EFI_STATUS) {
         // Zero register calls show that the signature is checked before a disk is made.
         return Need(R.LoaderRuns == 0, "nothing boots") + Need(R.Driver->RegisterCalls() == 0, "no RAM disk") +
                Need(R.Shown("Generic Error."), "ErrorCode 0's text");
       }},
      {"RecoveryCancelledWithF6",
       [](TestMachine &R) {
         R.PublishIso();
         R.Press({Key::Enter()});
         R.M.Keyboard().Type({Key::F6()});  // at once: read while the image arrives
         R.Press({Key::Esc(), Key::F6()});
       },
       [](TestMachine &R, EFI_STATUS) {
         // One request, against six after a failure: a cancel must not start the retry series.
         return Need(R.LoaderRuns == 0, "nothing boots") + Need(R.RequestsFor(kIsoPath) == 1, "no automatic retry") +
                Need(R.Shown("User canceled."), "ErrorCode 9's text");
       }},
  };
  return All;
}

}  // namespace hardening
