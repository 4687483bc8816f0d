// The model's RAM disk driver: registered memory becomes a disk, and a virtual CD's El Torito
// boot image a file system on it.
#include <cstring>

#include "sim/Machine.h"
#include "sim/RamDisk.h"
#include "sim/Strings.h"
#include "sim/Volume.h"

namespace sim {
namespace {

// Turns a registered memory range into a disk handle with a device path, and for a virtual CD also
// mounts the FAT volume in its boot image as a write-protected file system. Protocol calls arrive
// at two free functions, which reach the driver through gDriver. Register and Unregister share
// Disks_, the list of live disks, and log each call with its status in Calls_, from which the
// counters work. Unregister finds a disk by comparing device path bytes, so the path that Register
// hands out is also the disk's key.
RamDiskDriver *gDriver = nullptr;  // the protocol functions carry no context

EFI_STATUS EFIAPI RegisterThunk(UINT64 Base, UINT64 Size, EFI_GUID *Type, EFI_DEVICE_PATH_PROTOCOL *Parent,
                                EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  return gDriver == nullptr ? EFI_DEVICE_ERROR : gDriver->Register(Base, Size, Type, Parent, DevicePath);
}

EFI_STATUS EFIAPI UnregisterThunk(EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  return gDriver == nullptr ? EFI_DEVICE_ERROR : gDriver->Unregister(DevicePath);
}

// The range is stored with an inclusive end: Base 0x1000 and Size 0x200 give an end of 0x11FF.
// Size must not be 0, or the end would fall below the base; Register refuses that before it gets
// here.
Bytes RamDiskNode(uint64_t Base, uint64_t Size, const EFI_GUID &Type, uint16_t Instance) {
  Bytes Data(34, 0);
  uint64_t End = Base + Size - 1;
  std::memcpy(Data.data(), &Base, 8);
  std::memcpy(Data.data() + 8, &End, 8);
  std::memcpy(Data.data() + 16, &Type, 16);
  std::memcpy(Data.data() + 32, &Instance, 2);
  DevicePathBuilder B;
  B.Raw(MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP, Data);
  return B.Nodes();
}

}  // namespace

RamDiskDriver::RamDiskDriver(Machine &M) : M_(M) {
  Proto_.Register = RegisterThunk;
  Proto_.Unregister = UnregisterThunk;
  gDriver = this;
  Handle_ = M_.NewHandle("ram-disk-driver");
  M_.InstallProtocol(Handle_, gEfiRamDiskProtocolGuid, &Proto_);
}

RamDiskDriver::~RamDiskDriver() {
  // A driver built later has taken over gDriver, and destroying an earlier one must not cut it
  // off.
  if (gDriver == this) gDriver = nullptr;
}

// Counts from the log, so refused registrations are included.
size_t RamDiskDriver::RegisterCalls() const {
  size_t N = 0;
  for (const Call &C : Calls_) N += C.Register ? 1 : 0;
  return N;
}

size_t RamDiskDriver::UnregisterCalls() const { return Calls_.size() - RegisterCalls(); }

void RamDiskDriver::ClearHooks() {
  RegisterFailure_.reset();
  AlreadyStarted_ = 0;
  Prefix_.clear();
}

EFI_STATUS RamDiskDriver::Register(UINT64 Base, UINT64 Size, const EFI_GUID *Type, EFI_DEVICE_PATH_PROTOCOL *Parent,
                                   EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  // Whether the backing memory is live is sampled before the checks, so refused calls are logged
  // with it too. It does not influence the status.
  Call Record{true, EFI_SUCCESS, Base, Size, "", M_.Pool().IsLive(reinterpret_cast<void *>(Base))};
  // Each return goes through here, which logs the call once. Record is captured by reference, so
  // fields filled in later are logged as well.
  auto Finish = [&](EFI_STATUS Status) {
    Record.Status = Status;
    Calls_.push_back(Record);
    return Status;
  };
  // The injected failure comes ahead of the argument checks and leaves no disk behind.
  if (RegisterFailure_) return Finish(*RegisterFailure_);
  if (Base == 0 || Size == 0 || Type == nullptr || DevicePath == nullptr) return Finish(EFI_INVALID_PARAMETER);
  bool Cd = SameGuid(*Type, gEfiVirtualCdGuid);
  if (!Cd && !SameGuid(*Type, gEfiVirtualDiskGuid)) return Finish(EFI_UNSUPPORTED);
  // A duplicate needs base, size and type all equal; the same range under the other type becomes a
  // second disk.
  for (const auto &D : Disks_) {
    if (D->Base == Base && D->Size == Size && SameGuid(D->Type, *Type)) return Finish(EFI_ALREADY_STARTED);
  }

  auto D = std::make_unique<Disk>();
  D->Base = Base;
  D->Size = Size;
  D->Type = *Type;
  DevicePathBuilder Path;
  if (Parent != nullptr) {
    Bytes P = DevicePathBytes(Parent);
    // The parent's end node has to go, or the path would end before the RAM disk node appended
    // below.
    if (P.size() >= END_DEVICE_PATH_LENGTH) P.resize(P.size() - END_DEVICE_PATH_LENGTH);
    Path.Append(P);
  } else {
    Path.Append(Prefix_);
  }
  Path.Append(RamDiskNode(Base, Size, *Type, 0));
  D->Path = Path.Build();
  D->PathText = DevicePathToText(D->Path);
  M_.InstallDevicePath(D->DiskHandle, D->Path);

  // The firmware connects the disk at once: the El Torito partition and its file system appear
  // without a ConnectController call.
  const uint8_t *Bytes0 = reinterpret_cast<const uint8_t *>(Base);
  // A CD without a readable boot image still registers successfully; it just gets no file system.
  if (Cd) {
    if (auto Boot = FindEfiBootImage(Bytes0, Size)) {
      if (auto Fat = ReadFatVolume(Bytes0 + Boot->Offset, Boot->Size)) {
        VolumeOptions Options;
        Options.Folders = Fat->Folders;
        Options.Files = Fat->Files;
        Options.WriteProtected = true;
        Options.Label = "ELTORITO";
        DevicePathBuilder FsPath;
        FsPath.Append(Bytes(D->Path.begin(), D->Path.end() - END_DEVICE_PATH_LENGTH));
        // Start and size in the disk's 512-byte blocks, as this firmware reports them.
        FsPath.CdRom(Boot->BootEntry, Boot->LoadRba * 4, static_cast<uint64_t>(Boot->SectorCount) * 4);
        D->FileSystem = &M_.AddVolume(Options, FsPath.Build());
      }
    }
  }

  // The returned path belongs to the driver; it stays valid while the disk is registered.
  auto *Returned = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(M_.Keep(D->Path));
  Record.PathText = D->PathText;
  Disks_.push_back(std::move(D));
  // Unlike the duplicate case above, the disk exists by now and stays registered although the
  // caller gets EFI_ALREADY_STARTED. The value 2 also hands over the path; another nonzero value
  // leaves *DevicePath untouched.
  if (AlreadyStarted_ != 0) {
    if (AlreadyStarted_ == 2) *DevicePath = Returned;
    return Finish(EFI_ALREADY_STARTED);
  }
  *DevicePath = Returned;
  return Finish(EFI_SUCCESS);
}

// Matching is by content, not by address, so a copy of the returned path works too.
EFI_STATUS RamDiskDriver::Unregister(EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  Call Record{false, EFI_SUCCESS, 0, 0, "", false};
  auto Finish = [&](EFI_STATUS Status) {
    Record.Status = Status;
    Calls_.push_back(Record);
    return Status;
  };
  if (DevicePath == nullptr) return Finish(EFI_INVALID_PARAMETER);
  Bytes Given = DevicePathBytes(DevicePath);
  Record.PathText = DevicePathToText(Given);
  for (auto It = Disks_.begin(); It != Disks_.end(); ++It) {
    if ((*It)->Path == Given) {
      Record.Base = (*It)->Base;
      Record.Size = (*It)->Size;
      Record.BackingLive = M_.Pool().IsLive(reinterpret_cast<void *>((*It)->Base));
      // Memory freed too early is recorded as a fault, but the disk is still removed and the call
      // succeeds.
      if (!Record.BackingLive) {
        M_.RecordFault("ramdisk", "RAM disk unregistered after its memory was freed");
      }
      // The file system goes with the disk: its handle loses both protocols and so disappears.
      if (Volume *Fs = (*It)->FileSystem) {
        M_.UninstallProtocol(Fs->Handle(), gEfiSimpleFileSystemProtocolGuid);
        M_.UninstallProtocol(Fs->Handle(), gEfiDevicePathProtocolGuid);
      }
      M_.UninstallProtocol((*It)->DiskHandle, gEfiDevicePathProtocolGuid);
      // Erasing destroys the disk and invalidates It, so this follows the last use of its fields
      // and the loop is left at once.
      Disks_.erase(It);
      return Finish(EFI_SUCCESS);
    }
  }
  // A path that was already unregistered ends here too; its record keeps the path text with base
  // and size 0.
  return Finish(EFI_NOT_FOUND);
}

}  // namespace sim
