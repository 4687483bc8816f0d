// The whole product on the firmware model, as a technician meets it: a machine of the VDI family
// with a log stick, one wired NIC on a modelled network whose HTTP layer reaches a test server on
// the download server's port, the RAM disk driver, a VDI launcher and a recovery ISO (real ISO
// bytes) signed with the key the product under test holds, and the keys the user presses.
//
// Verdict() says whether a run ended in a defined way and left the machine sound: the reset (or
// the one early return), nothing left allocated that is not owned by a run-long structure, no
// open file or event, no firmware misuse, no RAM disk or image left behind, and download records
// that keep their invariants.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/BootHarness.h"
#include "tests/support/TestServer.h"
#include "tests/support/AppHarness.h"
#include "tests/support/Isolated.h"

namespace hardening {

inline const std::string kVdiPath = "vdiboot/efi_staging/arm/vdilaunch.efi";
inline const std::string kIsoPath = "bimage/wim_staging/ORX_WinPE_ARM64.ISO";
inline const std::string kVdiPrefix = "MZhardening-vdi";
// Between two keys of a scenario: longer than any download, retry series or time-out takes, so
// a key always reaches the prompt it is meant for.
constexpr uint64_t kKeyGapUs = 300ULL * 1000000;

// The published content, made once per test program (the ISO needs the real tools).
struct Content {
  std::string Vdi;
  std::string VdiSignature;
  std::string LargeVdi;  // many segments: keys are read while it arrives
  std::string LargeVdiSignature;
  std::string Iso;
  std::string IsoSignature;
  bool Ok() const { return !Iso.empty() && VdiSignature.size() == 256 && IsoSignature.size() == 256; }
};

inline std::string Loader() { return boottest::kLoaderPrefix + std::string(3000, 'L'); }

inline const Content &Published() {
  static const Content C = [] {
    Content Out;
    // Small enough to arrive in the first response, so no key is read during its download.
    Out.Vdi = kVdiPrefix + std::string(600, 'v');
    Out.VdiSignature = boottest::Sign(Out.Vdi);
    Out.LargeVdi = kVdiPrefix + std::string(300000, 'V');
    Out.LargeVdiSignature = boottest::Sign(Out.LargeVdi);
    Out.Iso = boottest::MakeIso({{"EFI/BOOT/BOOTAA64.EFI", Loader()}, {"README.TXT", "recovery"}});
    Out.IsoSignature = boottest::Sign(Out.Iso);
    return Out;
  }();
  return C;
}

class Rig {
 public:
  struct Options {
    bool LogStick = true;
    std::string BiosVersion = "000QJ10W";  // the VDI family: Recovery, VDI, License, Other licenses
  };

  Rig() : Rig(Options{}) {}
  explicit Rig(const Options &O) : Server(boottest::CloudPort()) {
    testsupport::PrepareMenuMachine(M);
    if (O.LogStick) Stick = &testsupport::AddLogStick(M);
    testsupport::PublishBiosVersion(M, O.BiosVersion);
    sim::HttpOptions Http;
    Http.Hosts[boottest::CloudHostName()] = Server.Address();
    Net = std::make_unique<sim::Network>(M, Http);
    sim::NicOptions Nic;
    Nic.Name = u"eth0";
    Nic.Policy = Ip4Config2PolicyStatic;
    Net->AddNic(Nic);
    sim::InstallDevicePathFromText(M);
    sim::InstallDevicePathUtilities(M);
    Driver = &M.Make<sim::RamDiskDriver>(M);
    M.RegisterImage(kVdiPrefix, [this](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
      VdiRuns++;
      return EFI_SUCCESS;
    }, "vdilaunch");
    M.RegisterImage(boottest::kLoaderPrefix, [this](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
      LoaderRuns++;
      return EFI_SUCCESS;  // a loader that comes back: the sequence cleans up, the menu returns
    }, "loader");
    M.Clock().SetTimeLimitUs(48ULL * 3600 * 1000000);
  }

  // Files below the cloud base URL.
  void Put(const std::string &RelativePath, const std::string &Bytes) { Server.Put(boottest::CloudPath() + RelativePath, Bytes); }
  void PublishVdi() {
    Put(kVdiPath, Published().Vdi);
    Put(kVdiPath + ".RSIG", Published().VdiSignature);
  }
  void PublishIso() {
    Put(kIsoPath, Published().Iso);
    Put(kIsoPath + ".RSIG", Published().IsoSignature);
  }
  size_t RequestsFor(const std::string &RelativePath) const {
    return Server.RequestsFor(boottest::CloudPath() + RelativePath).size();
  }

  // Keys the user presses, each well after the one before was read.
  void Press(std::initializer_list<sim::Key> Keys) {
    for (const sim::Key &K : Keys) M.Keyboard().Type({K.After(kKeyGapUs)});
  }
  // Then enough Esc and F6 to leave any prompt and the menu, whatever state a fault left.
  void PressWayOut() {
    for (int I = 0; I < 6; I++) Press({sim::Key::Esc(), sim::Key::F6()});
  }

  EFI_STATUS Start() { return M.Start(); }

  bool Shown(const std::string &Text) { return testsupport::TranscriptHas(M, Text); }
  std::string Log() const { return Stick != nullptr ? testsupport::LogOf(*Stick) : std::string(); }

  // Everything wrong with the download records, "" when they keep their invariants.
  std::string RecordProblems() {
    if (DownloadList == nullptr) return "";
    std::map<const void *, size_t> Sizes;
    for (const auto &A : M.Pool().Live()) Sizes[A.Address] = A.Size;
    std::string Out;
    std::set<std::u16string> Names;
    LIST_ENTRY *Head = &DownloadList->Link;
    size_t Count = 0;
    for (LIST_ENTRY *L = Head->ForwardLink; L != Head; L = L->ForwardLink) {
      if (L->ForwardLink->BackLink != L || L->BackLink->ForwardLink != L) return Out + " broken links;";
      if (++Count > 100) return Out + " list does not close;";
      if (Sizes.count(L) == 0) return Out + " a listed record is not allocated;";
      auto *R = reinterpret_cast<DOWNLOAD_FILE_DATA *>(L);
      std::string Name = R->Filename != nullptr ? sim::ToUtf8(R->Filename) : "(null)";
      if (R->Filename != nullptr && !Names.insert(R->Filename).second) Out += " two records for " + Name + ";";
      if (R->Downloaded > R->ContentLength) Out += " " + Name + ": Downloaded past ContentLength;";
      if (R->Completed == 1 && (R->FileBuffer == nullptr || R->Downloaded != R->ContentLength)) {
        Out += " " + Name + ": complete without the whole file;";
      }
      if (R->Completed == 0 && R->FileBuffer != nullptr && R->WritePointer != R->FileBuffer + R->Downloaded) {
        Out += " " + Name + ": WritePointer not at FileBuffer + Downloaded;";
      }
      if (R->FileBuffer != nullptr) {
        auto It = Sizes.find(R->FileBuffer);
        if (It == Sizes.end()) {
          Out += " " + Name + ": FileBuffer not allocated;";
        } else if (It->second < R->ContentLength) {
          Out += " " + Name + ": FileBuffer smaller than ContentLength;";
        }
      }
    }
    return Out;
  }

  // From now on, at every poll and wait of the product: no record claims more than its buffer
  // holds or points outside it, and a set buffer is still allocated. The first break is kept.
  void WatchRecords() {
    M.OnIdle([this] {
      if (DownloadList == nullptr || !RecordBreak.empty()) return;
      LIST_ENTRY *Head = &DownloadList->Link;
      size_t Count = 0;
      for (LIST_ENTRY *L = Head->ForwardLink; L != Head && Count < 100; L = L->ForwardLink, Count++) {
        auto *R = reinterpret_cast<DOWNLOAD_FILE_DATA *>(L);
        if (R->Downloaded > R->ContentLength) RecordBreak = " a record counts more than its length;";
        if (R->FileBuffer != nullptr && !M.Pool().IsLive(R->FileBuffer)) RecordBreak = " a record's buffer is freed;";
        if (R->FileBuffer != nullptr && R->WritePointer != nullptr &&
            (R->WritePointer < R->FileBuffer || R->WritePointer > R->FileBuffer + R->ContentLength)) {
          RecordBreak = " a record points past its buffer;";
        }
      }
    });
  }
  std::string RecordBreak;

  // "" when the run ended in a defined way and left nothing behind; otherwise what went wrong.
  std::string Verdict(EFI_STATUS Status) {
    std::string Out = RecordBreak;
    if (M.Stalled()) Out += " stalled (" + M.StallReason() + ");";
    const bool EarlyReturn = Status == EFI_OUT_OF_RESOURCES && !M.ResetHappened() && DownloadList == nullptr;
    if (!EarlyReturn) {
      if (M.Resets().size() != 1 || M.Resets()[0].Type != EfiResetCold) {
        Out += " ended without exactly one cold reset (" + std::to_string(M.Resets().size()) + ");";
      }
      if (!Shown("Application terminated [")) Out += " no termination line;";
      // The machine is handed back in the text mode it started in (mode 0 here).
      const auto Modes = M.Console().SetModeCalls();
      if (!Modes.empty() && Modes.back() != 0) Out += " not back in the start-up text mode;";
    }
    auto Left = boottest::Unowned(M);
    if (!Left.empty()) Out += " left allocated:" + boottest::Describe(Left) + ";";
    if (M.OpenFileHandles() != 0) Out += " file handles left open;";
    if (M.Events().OpenEvents() != 0) Out += " events left open;";
    for (const auto &F : M.Faults()) Out += " fault: " + F + ";";
    if (!Driver->Disks().empty()) Out += " RAM disk left registered;";
    if (M.Images().LoadedAndNotUnloaded() != 0) Out += " image left loaded;";
    if (Net->LiveChildren() != 0) Out += " HTTP child left;";
    Out += RecordProblems();
    return Out;
  }

  sim::Machine M;
  boottest::TestServer Server;
  std::unique_ptr<sim::Network> Net;
  sim::RamDiskDriver *Driver = nullptr;
  sim::Volume *Stick = nullptr;
  int VdiRuns = 0;
  int LoaderRuns = 0;
};

}  // namespace hardening
