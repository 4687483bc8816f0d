// One complete modelled firmware: system table, boot and runtime services, and every model area.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Uefi.h"
#include "sim/Clock.h"
#include "sim/Console.h"
#include "sim/DevicePath.h"
#include "sim/Events.h"
#include "sim/Handles.h"
#include "sim/Images.h"
#include "sim/Keyboard.h"
#include "sim/Pool.h"
#include "sim/Smbios.h"
#include "sim/Variables.h"
#include "sim/Volume.h"

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace sim {

struct ResetRecord {
  EFI_RESET_TYPE Type;
  EFI_STATUS Status;
  std::vector<uint8_t> Data;
  uint64_t AtUs;
};

struct WatchdogRecord {
  UINTN Timeout;
  UINT64 Code;
  std::u16string Data;
};

struct MachineOptions {
  bool DevicePathToText = true;  // install the device-path-to-text protocol
};

class Machine {
 public:
  explicit Machine(const MachineOptions &Options = {});
  // Reports pool leaks, open file handles and faults on stderr.
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  // The machine whose services the firmware tables reach; the newest live one.
  static Machine *Current();

  EFI_HANDLE ImageHandle() const { return ImageHandle_; }
  EFI_SYSTEM_TABLE *SystemTable() { return &St_; }
  EFI_BOOT_SERVICES *BootServices() { return &Bs_; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return &Rt_; }

  // ---- Running the product ----
  // Calls EfiMain(ImageHandle(), SystemTable()) and returns its status, or the recorded status
  // of a stall (see EndRun). Inline, so the test that calls it is what pulls in the entry point.
  EFI_STATUS Start() {
    return Run([this] { return EfiMain(ImageHandle_, &St_); });
  }
  // Runs any product code under the same guard (for tests that call a product function).
  EFI_STATUS Run(const std::function<EFI_STATUS()> &Body);
  bool Running() const { return RunDepth_ > 0; }
  // Ends the current Run at once: it returns Status and Stalled() becomes true. The model calls it
  // when the product waits for something that can never come (status EFI_ABORTED) or polls past
  // the time limit (EFI_TIMEOUT).
  [[noreturn]] void EndRun(EFI_STATUS Status, const char *Reason);  // a literal: nothing on the skipped frames may own memory
  // Ends the current Run with Status without marking a stall (Exit of the application's own image).
  [[noreturn]] void ExitRun(EFI_STATUS Status);
  bool Stalled() const { return Stalled_; }
  const std::string &StallReason() const { return StallReason_; }

  // ---- Model areas ----
  sim::Pool &Pool() { return *Pool_; }
  sim::Clock &Clock() { return *Clock_; }
  sim::Events &Events() { return *Events_; }
  HandleDatabase &Handles() { return *Handles_; }
  ImageRegistry &Images() { return *Images_; }
  sim::Console &Console() { return *Console_; }
  sim::Console &Screen() { return *Console_; }
  sim::Keyboard &Keyboard() { return *Keyboard_; }
  VariableStore &Variables() { return *Variables_; }
  SmbiosBuilder &Smbios() { return *Smbios_; }

  // ---- Handle database shortcuts ----
  EFI_HANDLE NewHandle(const std::string &Name = "") { return Handles_->NewHandle(Name); }
  EFI_STATUS InstallProtocol(EFI_HANDLE &Handle, const EFI_GUID &Guid, void *Interface) {
    return Handles_->Install(Handle, Guid, Interface);
  }
  EFI_STATUS UninstallProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid) { return Handles_->Uninstall(Handle, Guid); }
  // Installs a copy of Path (kept by the machine) as Handle's device path protocol.
  EFI_STATUS InstallDevicePath(EFI_HANDLE &Handle, const Bytes &Path);
  EFI_STATUS InstallDevicePath(EFI_HANDLE &Handle, const DevicePathBuilder &Path) {
    return InstallDevicePath(Handle, Path.Build());
  }

  // Keeps an object alive as long as the machine (protocol instances of other model areas).
  template <class T, class... Args>
  T &Make(Args &&...A) {
    auto P = std::make_shared<T>(std::forward<Args>(A)...);
    T &R = *P;
    Owned_.push_back(P);
    return R;
  }
  // Stable storage for bytes handed to the product (device paths, tables).
  void *Keep(const Bytes &Data);

  // ---- Images ----
  RegisteredImage &RegisterImage(const ImageMatch &Match, ImageEntry Entry, const std::string &Name = "") {
    return Images_->Register(Match, std::move(Entry), Name);
  }
  RegisteredImage &RegisterImage(const std::string &Prefix, ImageEntry Entry, const std::string &Name = "") {
    return Images_->Register(ImageMatch::Prefix(Prefix), std::move(Entry), Name);
  }
  void SetLoadOptions(const std::u16string &Options) { Images_->SetLoadOptions(Options); }

  // ---- PCI functions ----
  // A PCI function at Path whose PCI I/O protocol reads this class code from configuration space.
  EFI_HANDLE AddPciFunction(const Bytes &Path, uint8_t BaseClass, uint8_t SubClass, uint8_t Interface,
                            const std::string &Name = "pci");
  // The (XHCI) USB host controller PciRoot(0x0)/Pci(0x2,0x0) that sticks sit behind; made on
  // first use, by a stick whose host controller the firmware left unconnected.
  EFI_HANDLE UsbHostController();

  // ---- Volumes ----
  // A USB stick at PciRoot(0x0)/Pci(0x2,0x0)/USB(n,0x0), n counting sticks from 0.
  Volume &AddUsbStick(const VolumeOptions &Options = {});
  // A non-USB volume; the default path is a hard-disk partition PciRoot(0x0)/Pci(0x3,0x0)/HD(...).
  Volume &AddVolume(const VolumeOptions &Options = {}, const Bytes &DevicePath = {});
  const std::vector<std::unique_ptr<Volume>> &Volumes() const { return Volumes_; }
  size_t OpenFileHandles() const;

  // ---- Variables ----
  void SetVariable(const std::u16string &Name, const EFI_GUID &Guid, const std::string &AsciiValue) {
    Variables_->Set(Name, Guid, AsciiValue);
  }

  // ---- Progress of other model areas ----
  // Runs whenever the product polls or waits (Stall, WaitForEvent, CheckEvent, ReadKeyStroke, GetTime).
  void OnIdle(std::function<void()> Hook) { IdleHooks_.push_back(std::move(Hook)); }
  // A source of future work: returns the next virtual time at which it will make progress, so
  // WaitForEvent can advance the clock to it instead of declaring a stall.
  void AddWakeSource(std::function<std::optional<uint64_t>()> Source) { WakeSources_.push_back(std::move(Source)); }
  void RunIdleHooks();
  std::optional<uint64_t> NextWakeUs();
  // A busy poll: idle hooks, then the poll cost on the clock.
  void Poll();

  // ---- Reuse between runs ----
  // For a caller that runs very many short scenarios on one machine (a fuzz target): the state
  // now becomes the one RestoreState comes back to. RestoreState puts back what a run may change
  // and the model owns: the clock, the console's screen and transcript, keys, variables, records
  // and failure hooks, counters that number new objects; it forgets handles and events that are
  // gone. It then compares the whole machine with the saved state and returns every difference
  // left, one text each: what the product had to give back itself (pool blocks, open events,
  // handles and protocols it installed, driver opens, a raised TPL, changed tables) and anything
  // the restoring missed. Empty: the next run meets the machine as it was saved. Volume contents
  // and SMBIOS tables are not part of the state; a volume's open file handles are.
  void SaveState();
  std::vector<std::string> RestoreState();

  // ---- Records ----
  bool ResetHappened() const { return !Resets_.empty(); }
  const std::vector<ResetRecord> &Resets() const { return Resets_; }
  std::optional<WatchdogRecord> LastWatchdog() const { return Watchdog_; }
  uint64_t WatchdogCalls() const { return WatchdogCalls_; }
  bool ExitBootServicesCalled() const { return ExitBootServices_; }

  // Faults the model detected in the product's use of the firmware (all areas), and a report.
  void RecordFault(const std::string &Area, const std::string &Text);
  std::vector<std::string> Faults() const;
  std::vector<std::string> PoolFaults() const { return Pool_->Faults(); }
  std::string DumpScreen() const { return Console_->Dump(); }
  // Leaks and faults in one text (empty when clean).
  std::string Report() const;

  // Used by the runtime-service thunks.
  void RecordReset(EFI_RESET_TYPE Type, EFI_STATUS Status, UINTN DataSize, const VOID *Data);
  void RecordWatchdog(UINTN Timeout, UINT64 Code, UINTN DataSize, const CHAR16 *Data);
  void RecordExitBootServices() { ExitBootServices_ = true; }
  uint64_t NextMonotonicCount() { return ++Monotonic_; }

 private:
  void BuildTables();
  void InstallConsoles();
  void UpdateTableCrcs();

  EFI_SYSTEM_TABLE St_{};
  EFI_BOOT_SERVICES Bs_{};
  EFI_RUNTIME_SERVICES Rt_{};
  std::u16string Vendor_ = u"Orvane Model Firmware";
  EFI_HANDLE ImageHandle_ = nullptr;

  std::unique_ptr<sim::Pool> Pool_;
  std::unique_ptr<sim::Clock> Clock_;
  std::unique_ptr<sim::Events> Events_;
  std::unique_ptr<HandleDatabase> Handles_;
  std::unique_ptr<ImageRegistry> Images_;
  std::unique_ptr<sim::Console> Console_;
  std::unique_ptr<sim::Keyboard> Keyboard_;
  std::unique_ptr<VariableStore> Variables_;
  std::unique_ptr<SmbiosBuilder> Smbios_;
  std::vector<std::unique_ptr<Volume>> Volumes_;
  int UsbSticks_ = 0;
  EFI_HANDLE UsbHost_ = nullptr;

  std::vector<std::shared_ptr<void>> Owned_;
  std::vector<std::unique_ptr<Bytes>> Kept_;
  std::vector<std::function<void()>> IdleHooks_;
  std::vector<std::function<std::optional<uint64_t>()>> WakeSources_;
  bool InIdle_ = false;

  std::vector<std::jmp_buf *> RunFrames_;
  int RunDepth_ = 0;
  EFI_STATUS EndStatus_ = EFI_SUCCESS;
  bool Stalled_ = false;
  std::string StallReason_;

  std::vector<ResetRecord> Resets_;
  std::optional<WatchdogRecord> Watchdog_;
  uint64_t WatchdogCalls_ = 0;
  bool ExitBootServices_ = false;
  uint64_t Monotonic_ = 0;
  std::vector<std::string> Faults_;
  Machine *Previous_ = nullptr;

  struct SavedState {
    EFI_SYSTEM_TABLE St;
    EFI_BOOT_SERVICES Bs;
    EFI_RUNTIME_SERVICES Rt;
    size_t Volumes, Owned, Kept, IdleHooks, WakeSources, Resets, Faults;
    std::optional<WatchdogRecord> Watchdog;
    uint64_t WatchdogCalls, Monotonic;
    bool ExitBootServices;
    int UsbSticks;
  };
  std::unique_ptr<SavedState> Saved_;
};

}  // namespace sim
