// File-system volumes: EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and EFI_FILE_PROTOCOL over an in-memory tree.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Uefi.h"
#include "Protocol/SimpleFileSystem.h"

namespace sim {

class Machine;

// How the firmware left a USB stick (Machine::AddUsbStick): connected; its device there with no
// driver on it (the file system appears once the device is connected), as a fast-booting firmware
// leaves USB devices; or its host controller not connected at all (nothing of the stick is there
// until the controller is connected with its children).
enum class UsbConnection { Connected, DeviceOnly, HostController };

struct VolumeOptions {
  std::vector<std::string> Folders;               // "\\OrvaneLog" (parents made as needed)
  std::map<std::string, std::string> Files;       // path -> raw bytes
  bool WriteProtected = false;                    // Open with WRITE/CREATE and Write: EFI_WRITE_PROTECTED
  std::optional<uint64_t> CapacityBytes;          // total file bytes the volume holds
  // After this many file operations (OpenVolume, Open, Read, Write, GetInfo, SetPosition...)
  // the medium is gone: opens fail with EFI_NO_MEDIA, operations on handles already open with
  // EFI_MEDIA_CHANGED.
  std::optional<uint64_t> RemovedAfterOperations;
  std::string Label = "VOLUME";
  UsbConnection Connection = UsbConnection::Connected;  // USB sticks only
};

class Volume {
 public:
  struct Node {
    std::u16string Name;
    bool Directory = false;
    std::string Data;
    UINT64 Attributes = 0;
    std::vector<std::shared_ptr<Node>> Children;
    Node *Parent = nullptr;
    bool Deleted = false;
  };

  Volume(Machine &M, const std::vector<uint8_t> &DevicePath, const VolumeOptions &Options, std::string Name);
  ~Volume();

  EFI_HANDLE Handle() const { return Handle_; }
  const std::string &Name() const { return Name_; }
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Protocol() { return &Proto_.Protocol; }

  // Test access (paths "\\A\\b.txt", case-insensitive).
  std::optional<std::string> ReadFile(const std::string &Path) const;
  void WriteFile(const std::string &Path, const std::string &Bytes);  // parents made as needed
  void MakeFolder(const std::string &Path);
  bool Exists(const std::string &Path) const;
  bool Remove(const std::string &Path);

  // Hooks, changeable at any time.
  void SetWriteProtected(bool On) { Options_.WriteProtected = On; }
  void SetCapacity(std::optional<uint64_t> Bytes) { Options_.CapacityBytes = Bytes; }
  void RemoveAfterOperations(uint64_t Count) { Options_.RemovedAfterOperations = Operations_ + Count; }
  void RemoveMedium() { Removed_ = true; }
  // GetInfo fails with Status on the next Count calls (0: on every call).
  void FailGetInfo(EFI_STATUS Status, uint64_t Count = 0);
  void FailSetPosition(EFI_STATUS Status, uint64_t Count = 0);
  void FailWrite(EFI_STATUS Status, uint64_t Count = 0);
  void ClearFailures();

  size_t OpenFileHandles() const;
  uint64_t Operations() const { return Operations_; }
  uint64_t UsedBytes() const;
  // Misuse seen on this volume (closing twice, using a closed handle...).
  const std::vector<std::string> &Faults() const { return Faults_; }

  // Firmware side, public for the thunks.
  struct FileObject;
  EFI_STATUS OpenVolume(EFI_FILE_PROTOCOL **Root);
  EFI_STATUS Open(FileObject &From, EFI_FILE_PROTOCOL **New, const CHAR16 *FileName, UINT64 Mode, UINT64 Attributes);
  EFI_STATUS Close(FileObject &F);
  EFI_STATUS Delete(FileObject &F);
  EFI_STATUS Read(FileObject &F, UINTN *Size, VOID *Buffer);
  EFI_STATUS Write(FileObject &F, UINTN *Size, const VOID *Buffer);
  EFI_STATUS GetPosition(FileObject &F, UINT64 *Position);
  EFI_STATUS SetPosition(FileObject &F, UINT64 Position);
  EFI_STATUS GetInfo(FileObject &F, const EFI_GUID *Type, UINTN *Size, VOID *Buffer);
  EFI_STATUS SetInfo(FileObject &F, const EFI_GUID *Type, UINTN Size, const VOID *Buffer);
  EFI_STATUS Flush(FileObject &F);

 private:
  struct ProtocolBox {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Protocol;
    Volume *Owner;
  };
  struct Hook {
    std::optional<EFI_STATUS> Status;
    uint64_t Left = 0;  // 0: always
    std::optional<EFI_STATUS> Take();
  };
  bool Gone();           // counts one operation; true when the medium is gone
  FileObject *NewObject(std::shared_ptr<Node> N, UINT64 Mode);
  std::shared_ptr<Node> Resolve(const std::u16string &Path, Node *From, bool Parent,
                                std::u16string *Leaf) const;
  std::shared_ptr<Node> Lookup(const std::string &Path) const;
  std::shared_ptr<Node> MakeDirs(const std::u16string &Path);
  std::vector<uint8_t> FileInfoBytes(const Node &N) const;
  void Fault(const std::string &Text);

  Machine &M_;
  std::string Name_;
  VolumeOptions Options_;
  ProtocolBox Proto_;
  EFI_HANDLE Handle_ = nullptr;
  std::vector<uint8_t> DevicePath_;
  std::shared_ptr<Node> Root_;
  std::vector<std::unique_ptr<FileObject>> Objects_;  // never shrink: stale handles stay recognisable
  uint64_t Operations_ = 0;
  bool Removed_ = false;
  Hook GetInfoHook_, SetPositionHook_, WriteHook_;
  std::vector<std::string> Faults_;
};

}  // namespace sim
