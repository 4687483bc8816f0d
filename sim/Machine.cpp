// One complete modelled firmware: construction of the tables, running the product, records and reports.
#include "sim/Machine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "Guid/GlobalVariable.h"
#include "Protocol/DevicePathToText.h"
#include "Protocol/PciIo.h"
#include "Tables.h"
#include "sim/Strings.h"

namespace sim {

namespace {

// Builds one modelled firmware and runs product code inside it. The constructor makes the machine
// current, creates its parts and fills the system table through which the product reaches them;
// devices and volumes can be added afterwards. Run sets a jump frame, and EndRun or ExitRun
// returns to it with the status left in EndStatus_. Resets, watchdog calls and faults are recorded
// on the way. SaveState and RestoreState go around a run, the second listing what it could not put
// back.
Machine *gCurrent = nullptr;

// The text goes into pool memory of the current machine, because it is handed to the product. The
// size counts the terminator: "abc" takes 4 characters, 8 bytes. A failed allocation gives null.
CHAR16 *TextCopy(const std::string &Utf8) {
  std::u16string T = ToUtf16(Utf8);
  auto *Out = static_cast<CHAR16 *>(Machine::Current()->Pool().AllocateForProduct((T.size() + 1) * sizeof(CHAR16)));
  if (Out == nullptr) return nullptr;
  std::memcpy(Out, T.c_str(), (T.size() + 1) * sizeof(CHAR16));
  return Out;
}

CHAR16 *EFIAPI NodeToText(const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN, BOOLEAN) {
  return Node == nullptr ? nullptr : TextCopy(DevicePathNodeToText(Node));
}

CHAR16 *EFIAPI PathToText(const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN, BOOLEAN) {
  return Path == nullptr ? nullptr : TextCopy(DevicePathToText(Path));
}

EFI_DEVICE_PATH_TO_TEXT_PROTOCOL gToText = {NodeToText, PathToText};

}  // namespace

// The machine built last, or null if there is none. Each machine keeps its predecessor in
// Previous_ and makes it current again on destruction, so nested machines must be destroyed in
// reverse order.
Machine *Machine::Current() { return gCurrent; }

Machine::Machine(const MachineOptions &Options) {
  Previous_ = gCurrent;
  gCurrent = this;
  BuildTables();
  Pool_ = std::make_unique<sim::Pool>();
  Clock_ = std::make_unique<sim::Clock>(*this);
  Events_ = std::make_unique<sim::Events>(*this);
  Handles_ = std::make_unique<HandleDatabase>(*this);
  Images_ = std::make_unique<ImageRegistry>(*this);
  Console_ = std::make_unique<sim::Console>(*this);
  Keyboard_ = std::make_unique<sim::Keyboard>(*this);
  Variables_ = std::make_unique<VariableStore>();
  Smbios_ = std::make_unique<SmbiosBuilder>(*this);

  ImageHandle_ = NewHandle("image");
  Images_->SetupOwnImage(ImageHandle_);
  InstallConsoles();
  if (Options.DevicePathToText) {
    EFI_HANDLE H = NewHandle("device-path-to-text");
    InstallProtocol(H, gEfiDevicePathToTextProtocolGuid, &gToText);
  }
  // What the firmware keeps by default.
  Variables_->Set(u"PlatformLang", gEfiGlobalVariableGuid, "en");
  Variables_->Set(u"PlatformLangCodes", gEfiGlobalVariableGuid, "en;fr;en-US;fr-FR",
                  EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  // Comes last because InstallConsoles writes handles and pointers into the system table, and the
  // checksum must cover them.
  UpdateTableCrcs();
}

// The report is read while the parts still exist. Volumes and the SMBIOS builder go while this
// machine is current; the other members are destroyed after this body, when Current() already
// gives the previous machine.
Machine::~Machine() {
  std::string R = Report();
  if (!R.empty()) std::fprintf(stderr, "sim: machine report:\n%s", R.c_str());
  Volumes_.clear();
  Smbios_.reset();
  gCurrent = Previous_;
}

void Machine::BuildTables() {
  FillBootServices(Bs_);
  FillRuntimeServices(Rt_);
  St_.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  St_.Hdr.Revision = (2U << 16) | 70U;
  St_.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  // The table points into this object, here and at Bs_ and Rt_, so the machine must stay at one
  // address while the tables are in use.
  St_.FirmwareVendor = &Vendor_[0];
  St_.FirmwareRevision = 0x00010000;
  St_.BootServices = &Bs_;
  St_.RuntimeServices = &Rt_;
}

void Machine::InstallConsoles() {
  EFI_HANDLE In = NewHandle("conin");
  InstallProtocol(In, gEfiSimpleTextInProtocolGuid, Keyboard_->Protocol());
  EFI_HANDLE Out = NewHandle("conout");
  InstallProtocol(Out, gEfiSimpleTextOutProtocolGuid, Console_->Protocol());
  St_.ConsoleInHandle = In;
  St_.ConIn = Keyboard_->Protocol();
  St_.ConsoleOutHandle = Out;
  St_.ConOut = Console_->Protocol();
  St_.StandardErrorHandle = Out;
  St_.StdErr = Console_->Protocol();
}

// The checksum is defined over the table with its own field at zero. A later change to St_ needs
// another call to bring it up to date.
void Machine::UpdateTableCrcs() {
  St_.Hdr.CRC32 = 0;
  St_.Hdr.CRC32 = Crc32(&St_, sizeof St_);
}

// Returns the status of Body, or the one given to EndRun or ExitRun if either jumped back here.
// Frames are stacked, so a jump leaves the innermost run and the outer ones continue.
EFI_STATUS Machine::Run(const std::function<EFI_STATUS()> &Body) {
  std::jmp_buf Frame;
  RunFrames_.push_back(&Frame);
  ++RunDepth_;
  EFI_STATUS Status;
  if (setjmp(Frame) == 0) {
    Status = Body();
  } else {
    // The jump carries just an int, so the status travels in EndStatus_. The calls that were cut
    // off did not return, so the image registry is told here.
    Status = EndStatus_;
    Images_->AbandonFrames();
  }
  RunFrames_.pop_back();
  --RunDepth_;
  return Status;
}

// Marks the machine as stalled until RestoreState clears it, then jumps to the innermost Run,
// where setjmp returns 1. With no frame there is nowhere to go and the process aborts. Code on the
// way must not count on running after this call.
void Machine::EndRun(EFI_STATUS Status, const char *Reason) {
  Stalled_ = true;
  StallReason_ = Reason;
  EndStatus_ = Status;
  if (RunFrames_.empty()) {
    std::fprintf(stderr, "sim: %s, outside Machine::Run/Start: nothing to return to\n", Reason);
    std::abort();
  }
  std::longjmp(*RunFrames_.back(), 1);
}

// Makes the same jump as EndRun but leaves Stalled_ and StallReason_ alone: leaving by Exit is no
// stall.
void Machine::ExitRun(EFI_STATUS Status) {
  EndStatus_ = Status;
  if (RunFrames_.empty()) {
    std::fprintf(stderr, "sim: Exit of the application outside Machine::Run/Start\n");
    std::abort();
  }
  std::longjmp(*RunFrames_.back(), 1);
}

EFI_STATUS Machine::InstallDevicePath(EFI_HANDLE &Handle, const Bytes &Path) {
  return InstallProtocol(Handle, gEfiDevicePathProtocolGuid, Keep(Path));
}

// Each copy is its own heap object, so growth of Kept_ moves the owning pointers and the returned
// address stays valid. Empty data becomes one zero byte, which gives the caller a readable
// address.
void *Machine::Keep(const Bytes &Data) {
  Kept_.push_back(std::make_unique<Bytes>(Data));
  if (Kept_.back()->empty()) Kept_.back()->push_back(0);
  return Kept_.back()->data();
}

namespace {

// The PCI I/O protocol of a modelled function: configuration space reads only.
struct PciFunction {
  // Must stay first: PciConfigRead receives a pointer to this member and casts it back to the
  // whole PciFunction.
  EFI_PCI_IO_PROTOCOL Protocol{};
  uint8_t Config[256] = {};
};

EFI_STATUS EFIAPI PciConfigRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                UINTN Count, VOID *Buffer) {
  if (This == nullptr || Buffer == nullptr || Width > EfiPciIoWidthUint64) return EFI_INVALID_PARAMETER;
  // Width is a power of two: two items of EfiPciIoWidthUint32, value 2, make 2 << 2 = 8 bytes.
  size_t Bytes = Count << static_cast<unsigned>(Width);
  // Testing Offset first keeps the subtraction from wrapping. Four bytes at offset 252 just fit;
  // at 253 only 3 are left and the read is refused.
  if (Offset > sizeof(PciFunction::Config) || Bytes > sizeof(PciFunction::Config) - Offset) return EFI_UNSUPPORTED;
  std::memcpy(Buffer, reinterpret_cast<PciFunction *>(This)->Config + Offset, Bytes);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciConfigWrite(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT32, UINTN, VOID *) {
  return EFI_UNSUPPORTED;
}

}  // namespace

EFI_HANDLE Machine::AddPciFunction(const Bytes &Path, uint8_t BaseClass, uint8_t SubClass, uint8_t Interface,
                                   const std::string &Name) {
  PciFunction &Function = Make<PciFunction>();
  Function.Protocol.Pci.Read = PciConfigRead;
  Function.Protocol.Pci.Write = PciConfigWrite;
  Function.Config[PCI_CLASS_CODE_OFFSET] = Interface;
  Function.Config[PCI_CLASS_CODE_OFFSET + 1] = SubClass;
  Function.Config[PCI_CLASS_CODE_OFFSET + 2] = BaseClass;
  EFI_HANDLE Handle = NewHandle(Name);
  InstallDevicePath(Handle, Path);
  InstallProtocol(Handle, gEfiPciIoProtocolGuid, &Function.Protocol);
  return Handle;
}

EFI_HANDLE Machine::UsbHostController() {
  if (UsbHost_ == nullptr) {
    UsbHost_ = AddPciFunction(DevicePathBuilder().PciRoot(0).Pci(2, 0).Build(), PCI_CLASS_SERIAL_BUS,
                              PCI_SUBCLASS_USB, 0x30, "xhci");
  }
  return UsbHost_;
}

Volume &Machine::AddUsbStick(const VolumeOptions &Options) {
  int N = UsbSticks_++;
  Bytes Path = DevicePathBuilder().PciRoot(0).Pci(2, 0).Usb(static_cast<uint8_t>(N), 0).Build();
  Volumes_.push_back(std::make_unique<Volume>(*this, Path, Options, "usb" + std::to_string(N)));
  return *Volumes_.back();
}

// N counts USB sticks too: with one stick present, the first disk is "disk1" at Pci(4, 0) by
// default. Starting at 3 keeps clear of Pci(2, 0), the USB host controller.
Volume &Machine::AddVolume(const VolumeOptions &Options, const Bytes &DevicePath) {
  size_t N = Volumes_.size();
  Bytes Path = DevicePath;
  if (Path.empty()) {
    Path = DevicePathBuilder()
               .PciRoot(0)
               .Pci(static_cast<uint8_t>(3 + N), 0)
               .HardDrive(1, 0x800, 0x100000)
               .Build();
  }
  Volumes_.push_back(std::make_unique<Volume>(*this, Path, Options, "disk" + std::to_string(N)));
  return *Volumes_.back();
}

size_t Machine::OpenFileHandles() const {
  size_t N = 0;
  for (auto &V : Volumes_) N += V->OpenFileHandles();
  return N;
}

// The flag stops a hook that polls from starting the hooks again inside itself. The size is read
// anew on each turn, so a hook added by another hook runs in the same pass.
void Machine::RunIdleHooks() {
  if (InIdle_) return;
  InIdle_ = true;
  for (size_t I = 0; I < IdleHooks_.size(); ++I) IdleHooks_[I]();
  InIdle_ = false;
}

std::optional<uint64_t> Machine::NextWakeUs() {
  std::optional<uint64_t> Best = Keyboard_->NextArrivalUs();
  for (auto &S : WakeSources_) {
    auto T = S();
    if (T && (!Best || *T < *Best)) Best = T;
  }
  return Best;
}

void Machine::Poll() {
  RunIdleHooks();
  Clock_->Advance(Clock_->PollCostUs());
}

void Machine::RecordReset(EFI_RESET_TYPE Type, EFI_STATUS Status, UINTN DataSize, const VOID *Data) {
  ResetRecord R{Type, Status, {}, Clock_->NowUs()};
  if (Data != nullptr && DataSize > 0) {
    const auto *P = static_cast<const uint8_t *>(Data);
    R.Data.assign(P, P + DataSize);
  }
  Resets_.push_back(R);
}

// Each call is counted, but Watchdog_ holds only the latest. DataSize is in bytes: 10 allows at
// most 5 characters, fewer if a zero character comes earlier.
void Machine::RecordWatchdog(UINTN Timeout, UINT64 Code, UINTN DataSize, const CHAR16 *Data) {
  ++WatchdogCalls_;
  WatchdogRecord W{Timeout, Code, u""};
  if (Data != nullptr) W.Data = std::u16string(Data, Utf16Length(Data, DataSize / sizeof(CHAR16)));
  Watchdog_ = W;
}

// The initialisers are positional and must follow the member order of SavedState. For the lists
// only the sizes are kept, enough to notice additions. File contents of volumes are not part of
// the saved state.
void Machine::SaveState() {
  Saved_ = std::make_unique<SavedState>(SavedState{{}, {}, {}, Volumes_.size(), Owned_.size(), Kept_.size(),
                                                   IdleHooks_.size(), WakeSources_.size(), Resets_.size(),
                                                   Faults_.size(), Watchdog_, WatchdogCalls_, Monotonic_,
                                                   ExitBootServices_, UsbSticks_});
  // Byte copies, padding included, for the byte comparison in RestoreState.
  std::memcpy(&Saved_->St, &St_, sizeof St_);
  std::memcpy(&Saved_->Bs, &Bs_, sizeof Bs_);
  std::memcpy(&Saved_->Rt, &Rt_, sizeof Rt_);
  Pool_->SaveState();
  Clock_->SaveState();
  Events_->SaveState();
  Handles_->SaveState();
  Images_->SaveState();
  Console_->SaveState();
  Keyboard_->SaveState();
  Variables_->SaveState();
}

// Restores all parts before asking any of them for remaining changes, so that the result lists
// only what could not be put back. Without a saved state nothing is touched. Saved_ is kept, so
// the same state can be restored again.
std::vector<std::string> Machine::RestoreState() {
  std::vector<std::string> Out;
  if (!Saved_) {
    Out.push_back("machine: no saved state to restore");
    return Out;
  }
  Pool_->RestoreState();
  Clock_->RestoreState();
  Events_->RestoreState();
  Handles_->RestoreState();
  Images_->RestoreState();
  Console_->RestoreState();
  Keyboard_->RestoreState();
  Variables_->RestoreState();
  if (Resets_.size() > Saved_->Resets) Resets_.resize(Saved_->Resets);
  Watchdog_ = Saved_->Watchdog;
  WatchdogCalls_ = Saved_->WatchdogCalls;
  Monotonic_ = Saved_->Monotonic;
  ExitBootServices_ = Saved_->ExitBootServices;
  Stalled_ = false;
  StallReason_.clear();
  EndStatus_ = EFI_SUCCESS;

  // The product reaches the machine through the tables: they must be as they were, byte for byte.
  if (std::memcmp(&St_, &Saved_->St, sizeof St_) != 0) Out.push_back("machine: the system table changed");
  if (std::memcmp(&Bs_, &Saved_->Bs, sizeof Bs_) != 0) Out.push_back("machine: the boot services table changed");
  if (std::memcmp(&Rt_, &Saved_->Rt, sizeof Rt_) != 0) Out.push_back("machine: the runtime services table changed");
  if (RunDepth_ != 0 || !RunFrames_.empty() || InIdle_) Out.push_back("machine: a run is still going on");
  if (Volumes_.size() != Saved_->Volumes || UsbSticks_ != Saved_->UsbSticks) Out.push_back("machine: volumes added");
  if (OpenFileHandles() != 0) Out.push_back("machine: " + std::to_string(OpenFileHandles()) + " file handle(s) left open");
  if (Owned_.size() != Saved_->Owned || Kept_.size() != Saved_->Kept || IdleHooks_.size() != Saved_->IdleHooks ||
      WakeSources_.size() != Saved_->WakeSources) {
    Out.push_back("machine: objects, stored bytes, idle hooks or wake sources added");
  }
  if (Resets_.size() != Saved_->Resets || WatchdogCalls_ != Saved_->WatchdogCalls) {
    Out.push_back("machine: records not back");
  }
  // Faults_ keeps its entries, so another restore without a new save reports them again.
  for (size_t I = Saved_->Faults; I < Faults_.size(); ++I) Out.push_back("fault: " + Faults_[I]);
  Pool_->DescribeChanges(Out);
  Clock_->DescribeChanges(Out);
  Events_->DescribeChanges(Out);
  Handles_->DescribeChanges(Out);
  Images_->DescribeChanges(Out);
  Console_->DescribeChanges(Out);
  Keyboard_->DescribeChanges(Out);
  Variables_->DescribeChanges(Out);
  return Out;
}

void Machine::RecordFault(const std::string &Area, const std::string &Text) { Faults_.push_back(Area + ": " + Text); }

std::vector<std::string> Machine::Faults() const {
  std::vector<std::string> All;
  for (const auto &F : Pool_->Faults()) All.push_back("pool: " + F);
  All.insert(All.end(), Faults_.begin(), Faults_.end());
  return All;
}

std::string Machine::Report() const {
  std::ostringstream S;
  std::string Leaks = Pool_->LeakReport();
  if (!Leaks.empty()) S << "  pool: " << Leaks << "\n";
  size_t Files = OpenFileHandles();
  if (Files != 0) S << "  files: " << Files << " file handle(s) left open\n";
  size_t Open = Events_->OpenEvents();
  if (Open != 0) S << "  events: " << Open << " event(s) left open\n";
  for (const auto &F : Faults()) S << "  fault: " << F << "\n";
  return S.str();
}

}  // namespace sim
