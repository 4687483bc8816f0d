// The firmware's RAM disk driver (EFI_RAM_DISK_PROTOCOL) and the device-path from-text and utilities
// protocols the RAM disk boot path relies on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Uefi.h"
#include "Protocol/DevicePath.h"
#include "Protocol/DevicePathToText.h"
#include "Protocol/DevicePathUtilities.h"
#include "Protocol/RamDisk.h"
#include "sim/DevicePath.h"
#include "sim/IsoImage.h"

namespace sim {

class Machine;
class Volume;

// EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL over the text forms the model's to-text protocol writes
// (PciRoot, Pci, USB, MAC, IPv4 kept as generic, VirtualCD, VirtualDisk, CDROM, MemoryMapped,
// Uri, Wi-Fi, Path(type,subtype,hex)); a node text without parentheses is a file-path node.
// Results are pool memory the product frees. Installed on a handle of its own.
EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *InstallDevicePathFromText(Machine &M);
// EFI_DEVICE_PATH_UTILITIES_PROTOCOL; results are pool memory the product frees.
EFI_DEVICE_PATH_UTILITIES_PROTOCOL *InstallDevicePathUtilities(Machine &M);
// Parses a device-path text (the model side of the from-text protocol); nullopt when it is not one.
std::optional<Bytes> DevicePathFromText(const std::u16string &Text);

// The RAM disk driver. Register of a virtual CD whose bytes hold an El Torito EFI boot image
// makes, at once, a handle for the disk (one RAM disk node, as firmware returns it) and a child
// handle with EFI_SIMPLE_FILE_SYSTEM_PROTOCOL over the FAT files of the boot image, whose device
// path is the disk's node followed by CDROM(entry, start, size) in 512-byte blocks.
class RamDiskDriver {
 public:
  struct Disk {
    uint64_t Base = 0;
    uint64_t Size = 0;
    EFI_GUID Type{};
    Bytes Path;                    // the RAM disk node and the end node
    EFI_HANDLE DiskHandle = nullptr;
    Volume *FileSystem = nullptr;  // machine-owned; null when the bytes hold no readable boot image
    std::string PathText;
  };
  struct Call {
    bool Register;
    EFI_STATUS Status;
    uint64_t Base;
    uint64_t Size;
    std::string PathText;          // path given (Unregister) or returned (Register)
    bool BackingLive;              // the memory was still allocated pool memory at the call
  };

  explicit RamDiskDriver(Machine &M);  // installs the protocol on a handle of its own
  ~RamDiskDriver();

  EFI_RAM_DISK_PROTOCOL *Protocol() { return &Proto_; }
  const std::vector<std::unique_ptr<Disk>> &Disks() const { return Disks_; }  // registered now
  const std::vector<Call> &Calls() const { return Calls_; }
  size_t RegisterCalls() const;
  size_t UnregisterCalls() const;

  // Hooks. Register fails with Status (nothing registered); or answers EFI_ALREADY_STARTED after
  // registering, with or without the path.
  void FailRegister(EFI_STATUS Status) { RegisterFailure_ = Status; }
  void AnswerAlreadyStarted(bool WithPath) { AlreadyStarted_ = WithPath ? 2 : 1; }
  // Registered disks get these nodes before their RAM disk node, as a firmware that places its
  // RAM disks below a controller does (a longer path, a longer text).
  void PlaceDisksBelow(const Bytes &NodesWithoutEnd) { Prefix_ = NodesWithoutEnd; }
  void ClearHooks();

  // Firmware side.
  EFI_STATUS Register(UINT64 Base, UINT64 Size, const EFI_GUID *Type, EFI_DEVICE_PATH_PROTOCOL *Parent,
                      EFI_DEVICE_PATH_PROTOCOL **DevicePath);
  EFI_STATUS Unregister(EFI_DEVICE_PATH_PROTOCOL *DevicePath);

 private:
  Machine &M_;
  EFI_RAM_DISK_PROTOCOL Proto_{};
  EFI_HANDLE Handle_ = nullptr;
  std::vector<std::unique_ptr<Disk>> Disks_;
  std::vector<Call> Calls_;
  std::optional<EFI_STATUS> RegisterFailure_;
  int AlreadyStarted_ = 0;
  Bytes Prefix_;
  uint16_t NextInstance_ = 0;
};

}  // namespace sim
