// The machine a host test runs the product on: one builder whose options say what the machine has
// (display, SMBIOS, log stick, download server, network and NICs, RAM disk, the images a run starts,
// the product's globals and run-long records), and readers for what a user, a technician or the
// server sees afterwards.
//
//   TestMachine T({.Display = kMenuDisplay, .Stick = true, .Bios = "Z7MQJ10W", .Server = true,
//                  .Nics = {{.Name = u"eth0"}}, .RamDisk = true});
//
// Whatever the options, the parts come up in one order: the product's globals, the display, the
// stick, SMBIOS, the network with its server and NICs, the RAM disk, the images, the run-long records.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Library/HiiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiRuntimeServicesTableLib.h"
#include "ProductConfig.h"
#include "Protocol/Http.h"
#include "Protocol/LastBootSource.h"
#include "app/DebugLog.h"
#include "app/Globals.h"
#include "app/PlatformId.h"
#include "boot/RamDisk.h"
#include "boot/ProgressDialog.h"
#include "net/Dhcp.h"
#include "net/DownloadRecords.h"
#include "net/FileDownloader.h"
#include "net/HttpStatusStrings.h"
#include "net/NetworkInterface.h"
#include "sim/GraphicsOutput.h"
#include "sim/Hii.h"
#include "sim/Network.h"
#include "sim/RamDisk.h"
#include "sim/Sim.h"
#include "sim/Strings.h"
#include "tests/support/Published.h"
#include "tests/support/Servers.h"
#include "tests/support/TestServer.h"
#include "ui/Console.h"
#include "ui/Dialog.h"

namespace testsupport {

// ---- Text and the download server's address --------------------------------------------------

inline bool Contains(const std::string &Text, const std::string &Part) { return Text.find(Part) != std::string::npos; }

inline size_t Count(const std::string &Text, const std::string &Part) {
  size_t N = 0;
  for (size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + 1)) N++;
  return N;
}

// The port of the configured download server (the test server listens there on its own address).
inline int CloudPort() {
  std::string Url = sim::ToUtf8(CLOUD_BASE_URL);
  size_t Scheme = Url.find("://");
  size_t HostStart = Scheme == std::string::npos ? 0 : Scheme + 3;
  size_t Slash = Url.find('/', HostStart);
  std::string Authority = Url.substr(HostStart, Slash - HostStart);
  size_t Colon = Authority.rfind(':');
  return Colon == std::string::npos ? 80 : std::atoi(Authority.c_str() + Colon + 1);
}

inline std::string CloudHostName() {
  std::string Url = sim::ToUtf8(CLOUD_BASE_URL);
  size_t HostStart = Url.find("://") + 3;
  std::string Authority = Url.substr(HostStart, Url.find('/', HostStart) - HostStart);
  return Authority.substr(0, Authority.rfind(':'));
}

// Path part of the cloud base URL as the server sees it ("/" for the default).
inline std::string CloudPath() {
  std::string Url = sim::ToUtf8(CLOUD_BASE_URL);
  size_t HostStart = Url.find("://") + 3;
  return Url.substr(Url.find('/', HostStart));
}

// ---- Parts of a machine, for tests that build a sim::Machine by hand ---------------------------

// Points the product's table globals at M, for tests that call product functions directly
// instead of starting the image.
inline void Attach(sim::Machine &M) {
  gImageHandle = M.ImageHandle();
  gST = M.SystemTable();
  gBS = gST->BootServices;
  gRT = gST->RuntimeServices;
}

inline sim::Volume &AddLogStick(sim::Machine &M) {
  sim::VolumeOptions Options;
  Options.Folders = {"\\OrvaneLog"};
  return M.AddUsbStick(Options);
}

inline std::string LogOf(const sim::Volume &Stick) {
  auto Bytes = Stick.ReadFile("\\OrvaneLog\\boot.log");
  return Bytes ? *Bytes : std::string();
}

inline void PublishBiosVersion(sim::Machine &M, const std::string &BiosVersion,
                               sim::SmbiosBuilder::EntryPoints Which = sim::SmbiosBuilder::V2) {
  M.Smbios().AddType0("Orvane", BiosVersion).AddType1("Orvane", "Ravuvar").AddType4(true);
  M.Smbios().Publish(Which);
}

// The platform's last-boot-source protocol with fixed answers.
struct LastBootSource {
  static inline UINT8 Bytes[2] = {0, 0};
  static inline EFI_STATUS Status = EFI_SUCCESS;
  static EFI_STATUS EFIAPI Get(UINT8 *Result) {
    if (!EFI_ERROR(Status)) {
      Result[0] = Bytes[0];
      Result[1] = Bytes[1];
    }
    return Status;
  }
  LAST_BOOT_SOURCE_PROTOCOL Protocol{&Get};
};

inline void InstallLastBootSource(sim::Machine &M, UINT8 First, UINT8 Second, EFI_STATUS Status = EFI_SUCCESS) {
  LastBootSource::Bytes[0] = First;
  LastBootSource::Bytes[1] = Second;
  LastBootSource::Status = Status;
  auto &Instance = M.Make<LastBootSource>();
  EFI_HANDLE Handle = nullptr;
  M.InstallProtocol(Handle, gLastBootSourceProtocolGuid, &Instance.Protocol);
}

// What a CR LF console shows, with the line ends of the transcript kept.
inline bool TranscriptHas(sim::Machine &M, const std::string &Text) {
  return M.Console().Transcript().find(Text) != std::string::npos;
}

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

// ---- Pool memory after a run ---------------------------------------------------------------------

// Pool memory still allocated that no run-long product structure owns: what a sequence leaked.
// The run-long owners are the download list and its records with their buffers, the interface
// list with its records, the dialog record and the downloader's progress bar.
inline std::vector<sim::Allocation> Unowned(sim::Machine &M, const std::set<const void *> &AlsoOwned = {}) {
  std::set<const void *> Owned = AlsoOwned;
  if (DownloadList != nullptr) {
    Owned.insert(DownloadList);
    for (LIST_ENTRY *L = DownloadList->Link.ForwardLink; L != &DownloadList->Link; L = L->ForwardLink) {
      auto *R = reinterpret_cast<DOWNLOAD_FILE_DATA *>(L);
      Owned.insert(R);
      Owned.insert(R->FileBuffer);
    }
  }
  if (PrivateIfConfig != nullptr) {
    Owned.insert(PrivateIfConfig);
    for (LIST_ENTRY *L = PrivateIfConfig->Link.ForwardLink; L != &PrivateIfConfig->Link; L = L->ForwardLink) {
      auto *N = reinterpret_cast<IFCONFIG_PRIVATE_DATA2 *>(L);
      Owned.insert(N);
      if (N->Interface != nullptr) {
        Owned.insert(N->Interface);
        Owned.insert(N->Interface->IfInfo);
      }
    }
  }
  Owned.insert(gDialogSmall);
  std::vector<sim::Allocation> Out;
  for (const auto &A : M.Pool().Live()) {
    if (Owned.count(A.Address) == 0) Out.push_back(A);
  }
  return Out;
}

inline std::string Describe(const std::vector<sim::Allocation> &List) {
  std::string S;
  for (const auto &A : List) S += " #" + std::to_string(A.Sequence) + "(" + std::to_string(A.Size) + " bytes)";
  return S;
}

inline size_t RecordCount() {
  size_t N = 0;
  if (DownloadList == nullptr) return 0;
  for (LIST_ENTRY *L = DownloadList->Link.ForwardLink; L != &DownloadList->Link; L = L->ForwardLink) N++;
  return N;
}

inline DOWNLOAD_FILE_DATA *RecordNamed(const std::u16string &Name) {
  if (DownloadList == nullptr) return nullptr;
  for (LIST_ENTRY *L = DownloadList->Link.ForwardLink; L != &DownloadList->Link; L = L->ForwardLink) {
    auto *R = reinterpret_cast<DOWNLOAD_FILE_DATA *>(L);
    if (R->Filename != nullptr && Name == R->Filename) return R;
  }
  return nullptr;
}

// ---- The builder ---------------------------------------------------------------------------------

// Between two keys of a scenario: longer than any download, retry series or time-out takes, so
// a key always reaches the prompt it is meant for.
constexpr uint64_t kKeyGapUs = 300ULL * 1000000;

// The display: text mode 5 (and 170x40) beside the console's own modes, a graphics output with
// these modes starting in this one, and the HII database the strings are registered in.
struct DisplayWith {
  bool TextMode5 = false;
  bool Graphics = false;
  std::vector<std::optional<sim::GraphicsMode>> GraphicsModes = sim::GraphicsOutput::QemuModes();
  UINT32 GraphicsStartMode = 7;  // 1280x800 in QemuModes(), the resolution the console lays its text out for
  bool Hii = false;
};

// What the menu needs of a machine.
inline const DisplayWith kMenuDisplay = {.TextMode5 = true, .Graphics = true, .Hii = true};

struct MachineWith {
  // The product's table globals pointed at the machine, for tests that call product functions
  // directly (a started image sets them itself), and the start-up graphics mode recorded as
  // start-up records it.
  bool Globals = false;
  std::optional<BOOLEAN> Logging;  // gDebugLogging, set once the stick is in; unset: as it is

  DisplayWith Display;

  bool Stick = false;  // a USB stick with \OrvaneLog, so the debug log can be read back
  std::string Bios;    // published in an SMBIOS table (types 0, 1 and 4); empty: no SMBIOS
  sim::SmbiosBuilder::EntryPoints BiosEntryPoints = sim::SmbiosBuilder::V2;

  // The test server on the download server's port, which the network's HTTP layer reaches for the
  // download server's host name; a network without one reaches only what tests add to its hosts.
  bool Server = false;
  bool Network = false;  // also with Server or Nics
  std::vector<sim::NicOptions> Nics;

  bool DevicePaths = false;  // the device-path protocols (text and utilities)
  bool RamDisk = false;      // the RAM disk driver, with the device-path protocols
  bool Launchers = false;  // the VDI launcher and the ISO's boot loader start (and count their runs)
  uint64_t TimeLimitUs = 0;  // the model's bound on virtual time; 0: its own

  // Run-long records the main flow makes before a sequence runs (those of an earlier machine
  // forgotten): the download list, the small dialog (and its frame on screen).
  bool DownloadList = false;
  bool Dialog = false;
  bool DialogFrame = false;

  bool FaultFree = false;  // a MachineTest expects no firmware misuse at its end
};

class TestMachine {
 public:
  explicit TestMachine(const MachineWith &Options) : With(Options) {
    if (With.Server) {
      Server = std::make_unique<boottest::TestServer>(CloudPort());
      if (!Server->Ok()) Problems += " no loopback address free for the test server;";
    }
    if (With.Globals) Attach(M);
    if (With.Globals && (With.DownloadList || With.Dialog)) {
      // Module globals of an earlier machine in the same process belong to a machine that is gone.
      PrivateIfConfig = nullptr;
      DownloadList = nullptr;
      gDialogSmall = nullptr;
      gNicConfigured = FALSE;
    }
    if (With.Display.TextMode5) M.Console().SetModes(sim::Console::ModesWithMode5());
    if (With.Display.Graphics) Gop = &M.Make<sim::GraphicsOutput>(M, With.Display.GraphicsModes, With.Display.GraphicsStartMode);
    // What start-up records: the display's mode before the product switched it.
    if (With.Globals) gStartupGraphicsMode = Gop != nullptr ? static_cast<INT32>(Gop->CurrentMode()) : -1;
    if (With.Display.Hii) {
      Hii = &M.Make<sim::HiiDatabase>(M);
      if (With.Globals) {
        gHiiDatabase = Hii->Database();
        gHiiString = Hii->Strings();
      }
    }
    if (With.Stick) Stick = &AddLogStick(M);
    if (With.Logging) gDebugLogging = *With.Logging;
    if (!With.Bios.empty()) PublishBiosVersion(M, With.Bios, With.BiosEntryPoints);
    if (With.Server || With.Network || !With.Nics.empty()) {
      sim::HttpOptions Http;
      if (Server != nullptr) Http.Hosts[CloudHostName()] = Server->Address();
      Net = std::make_unique<sim::Network>(M, Http);
    }
    for (const sim::NicOptions &Nic : With.Nics) Net->AddNic(Nic);
    if (With.DevicePaths || With.RamDisk) {
      sim::InstallDevicePathFromText(M);
      sim::InstallDevicePathUtilities(M);
    }
    if (With.RamDisk) Driver = &M.Make<sim::RamDiskDriver>(M);
    if (With.Launchers) {
      M.RegisterImage(kVdiPrefix, [this](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
        VdiRuns++;
        return EFI_SUCCESS;
      }, "vdilaunch");
      M.RegisterImage(kLoaderPrefix, [this](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
        LoaderRuns++;
        return EFI_SUCCESS;  // a loader that comes back: the sequence cleans up, the menu returns
      }, "loader");
    }
    if (With.TimeLimitUs != 0) M.Clock().SetTimeLimitUs(With.TimeLimitUs);
    if (With.DownloadList && CreateDownloadList() != EFI_SUCCESS) Problems += " no download list;";
    if (With.Dialog) CreateDialogSmall();
    if (With.DialogFrame) DrawDialogSmallFrame();
  }

  // The dialog record outlives the calls that made it, as it does in the product run.
  ~TestMachine() {
    if (!With.Globals || gBS != M.SystemTable()->BootServices) return;
    if (gDialogSmall != nullptr && M.Pool().IsLive(gDialogSmall)) FreePool(gDialogSmall);
    gDialogSmall = nullptr;
  }
  TestMachine(const TestMachine &) = delete;
  TestMachine &operator=(const TestMachine &) = delete;

  // "" when every part came up.
  const std::string &SetUpProblems() const { return Problems; }

  // ---- Running ----
  EFI_STATUS Start() { return M.Start(); }

  // Runs product code under the model's guard; a wait for a key that never comes ends the run.
  void Run(const std::function<void()> &Body) {
    M.Run([&] {
      Body();
      return EFI_SUCCESS;
    });
  }

  // ---- The server ----
  // Files below the cloud base URL: as they are, or with the publisher's signature beside them.
  void Put(const std::string &RelativePath, const std::string &Bytes) { Server->Put(CloudPath() + RelativePath, Bytes); }
  void Publish(const std::string &RelativePath, const std::string &Bytes, bool WithSignature = true) {
    Put(RelativePath, Bytes);
    if (WithSignature) Put(RelativePath + ".RSIG", Sign(Bytes));
  }
  void PublishVdi() {
    Put(kVdiPath, Published().Vdi);
    Put(kVdiPath + ".RSIG", Published().VdiSignature);
  }
  void PublishIso() {
    Put(kIsoPath, Published().Iso);
    Put(kIsoPath + ".RSIG", Published().IsoSignature);
  }
  size_t RequestsFor(const std::string &RelativePath) const {
    return Server->RequestsFor(CloudPath() + RelativePath).size();
  }

  // ---- The network ----
  // A NIC of a sequence machine: wired or wireless, each with a MAC of its own.
  sim::Nic &AddNic(const std::u16string &Name, bool Wireless = false) {
    sim::NicOptions O;
    O.Name = Name;
    O.Wireless = Wireless;
    O.Mac = (Wireless ? "5254001234" : "5254005678") + std::to_string(10 + Net->NicCount());
    return Net->AddNic(O);
  }

  // One wired NIC that already has its address, listed and marked as the configured one.
  sim::Nic &ConfiguredNic(sim::NicOptions Options = {}) {
    Options.AddressAtStart = true;
    Options.Policy = Ip4Config2PolicyDhcp;
    sim::Nic &N = Net->AddNic(Options);
    EFI_STATUS Status = M.Run([] { return GetNetworkInterface(); });
    EXPECT_EQ(Status, EFI_SUCCESS);
    auto *Node = reinterpret_cast<IFCONFIG_PRIVATE_DATA2 *>(GetFirstNode(&PrivateIfConfig->Link));
    Node->Configured = 1;
    return N;
  }

  // ---- Downloads ----
  struct Download {
    EFI_STATUS Status = EFI_SUCCESS;
    UINT32 ErrorCode = ERROR_CODE_START;
    UINT32 HttpStatus = 0;
  };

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

  // A record for Base + Name (the strings live as long as the machine).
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
    const std::string Head = nettest::Pattern(0, Count);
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

  // Pool blocks the size of the progress bar's cells (50 and a terminator) that are live now.
  size_t LiveBarBlocks() {
    size_t Blocks = 0;
    M.Pool().ForEachLive([&](const sim::Allocation &A) { Blocks += A.Size == 51 * sizeof(CHAR16) ? 1 : 0; });
    return Blocks;
  }
  // TRUE when the last Fetch left the bar's cells allocated.
  bool BarOutlivedDownload() { return LiveBarBlocks() != BarBlocksBefore; }

  // ---- Keys ----
  // Keys the user presses, each well after the one before was read.
  void Press(std::initializer_list<sim::Key> Keys) {
    for (const sim::Key &K : Keys) M.Keyboard().Type({K.After(kKeyGapUs)});
  }
  // Then enough Esc and F6 to leave any prompt and the menu, whatever state a fault left.
  void PressWayOut() {
    for (int I = 0; I < 6; I++) Press({sim::Key::Esc(), sim::Key::F6()});
  }
  // The user's answer at the N-th prompt: keys arrive far apart in virtual time, so a download
  // that polls the keyboard cannot take a key meant for a later prompt.
  void AnswerPrompts(std::initializer_list<char16_t> Keys) {
    for (char16_t K : Keys) {
      PromptAt += 1000ULL * 1000000;
      M.Keyboard().TypeAt(PromptAt, K == u'\x1b' ? sim::Key::Esc() : sim::Key::Char(K));
    }
  }

  // ---- What a user and a technician see ----
  sim::Console &Screen() { return M.Console(); }
  sim::Keyboard &Keys() { return M.Keyboard(); }
  std::string ScreenDump() { return M.DumpScreen(); }
  bool ScreenShows(const std::string &Text) { return M.Console().ScreenContains(Text); }
  std::string Transcript() { return M.Console().Transcript(); }
  bool Shown(const std::string &Text) { return TranscriptHas(M, Text); }
  std::string Log() const { return Stick != nullptr ? LogOf(*Stick) : std::string(); }

  void ExpectNothingUnowned() {
    auto Left = Unowned(M);
    EXPECT_TRUE(Left.empty()) << "left allocated:" << Describe(Left);
  }

  // Everything wrong with the download records, "" when they keep their invariants.
  std::string RecordProblems() {
    if (DownloadList == nullptr) return "";
    std::map<const void *, size_t> Sizes;
    for (const auto &A : M.Pool().Live()) Sizes[A.Address] = A.Size;
    std::string Out;
    std::set<std::u16string> Names;
    LIST_ENTRY *Head = &DownloadList->Link;
    size_t Listed = 0;
    for (LIST_ENTRY *L = Head->ForwardLink; L != Head; L = L->ForwardLink) {
      if (L->ForwardLink->BackLink != L || L->BackLink->ForwardLink != L) return Out + " broken links;";
      if (++Listed > 100) return Out + " list does not close;";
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
      size_t Listed = 0;
      for (LIST_ENTRY *L = Head->ForwardLink; L != Head && Listed < 100; L = L->ForwardLink, Listed++) {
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

  // "" when a started run ended in a defined way and left the machine sound: the reset (or the one
  // early return), nothing left allocated that is not owned by a run-long structure, no open file
  // or event, no firmware misuse, no RAM disk or image left behind, and download records that keep
  // their invariants. Otherwise what went wrong.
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
    auto Left = Unowned(M);
    if (!Left.empty()) Out += " left allocated:" + Describe(Left) + ";";
    if (M.OpenFileHandles() != 0) Out += " file handles left open;";
    if (M.Events().OpenEvents() != 0) Out += " events left open;";
    for (const auto &F : M.Faults()) Out += " fault: " + F + ";";
    if (Driver != nullptr && !Driver->Disks().empty()) Out += " RAM disk left registered;";
    if (M.Images().LoadedAndNotUnloaded() != 0) Out += " image left loaded;";
    if (Net != nullptr && Net->LiveChildren() != 0) Out += " HTTP child left;";
    Out += RecordProblems();
    return Out;
  }

  const MachineWith With;
  sim::Machine M;
  std::unique_ptr<boottest::TestServer> Server;
  std::unique_ptr<sim::Network> Net;
  sim::GraphicsOutput *Gop = nullptr;
  sim::HiiDatabase *Hii = nullptr;
  sim::Volume *Stick = nullptr;
  sim::RamDiskDriver *Driver = nullptr;
  int VdiRuns = 0;
  int LoaderRuns = 0;
  std::string RecordBreak;
  uint64_t PromptAt = 0;  // when AnswerPrompts typed its last key

 private:
  std::string Problems;
  size_t BarBlocksBefore = 0;
  std::deque<std::u16string> Strings;
  std::deque<std::string> Hosts;
};

// A test case on one machine: the machine is built before SetUp, which stops the case when a part
// did not come up; TearDown puts back a CreateEvent fault and, for a FaultFree machine, expects
// no firmware misuse.
class MachineTest : public ::testing::Test, public TestMachine {
 protected:
  explicit MachineTest(const MachineWith &Options) : TestMachine(Options) {}
  void SetUp() override { ASSERT_EQ(SetUpProblems(), ""); }
  void TearDown() override {
    CreateEventFault::Restore();
    if (With.FaultFree) EXPECT_TRUE(M.Faults().empty()) << M.Report();
  }

  // What the sequence under test reported.
  UINT32 ErrorCode = ERROR_CODE_START;
  UINT32 HttpStatus = 0;
};

// The same on the machine Options() gives: class EfiSequence : public MachineTestOn<SequenceMachine> {};
template <MachineWith (*Options)()>
class MachineTestOn : public MachineTest {
 protected:
  MachineTestOn() : MachineTest(Options()) {}
};

// ---- The machines the suites run on --------------------------------------------------------------

// A sequence as the main flow calls it: the log stick, the download server, the RAM disk, the download
// list and the dialog on screen; the NICs are the test's.
inline MachineWith SequenceMachine() {
  return {.Globals = true, .Logging = TRUE, .Stick = true, .Server = true, .RamDisk = true,
          .DownloadList = true, .Dialog = true, .DialogFrame = true};
}

// The downloader and the network layer on their own: a network (whose servers the test starts), the
// dialog and the download list, the log off.
inline MachineWith DownloaderMachine() {
  return {.Globals = true, .Logging = FALSE, .Network = true, .DownloadList = true, .Dialog = true,
          .FaultFree = true};
}

// The whole product as a technician meets it: a machine of the VDI family with a log stick, one
// wired NIC, the download server, the RAM disk driver, the VDI launcher and the ISO's loader.
inline MachineWith ProductMachine() {
  return {.Display = kMenuDisplay, .Stick = true,
          .Bios = "000QJ10W",  // the VDI family: Recovery, VDI, License, Other licenses
          .Server = true, .Nics = {{.Name = u"eth0", .Policy = Ip4Config2PolicyStatic}}, .RamDisk = true, .Launchers = true,
          .TimeLimitUs = 48ULL * 3600 * 1000000};
}

// The console screens: the graphics output and the HII database with the product's globals pointed
// at them, the log off unless a stick is asked for.
inline MachineWith ScreenMachine() {
  return {.Globals = true, .Logging = FALSE, .Display = {.Graphics = true, .Hii = true}};
}
// The same with a log stick and the log on.
inline MachineWith LoggedScreenMachine() {
  return {.Globals = true, .Logging = TRUE, .Display = {.Graphics = true, .Hii = true}, .Stick = true};
}

}  // namespace testsupport
