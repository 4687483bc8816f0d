// The handle database: handles, the protocol interfaces on them, opens, and the configuration table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Uefi.h"

namespace sim {

class Machine;

struct OpenRecord {
  EFI_HANDLE Agent;
  EFI_HANDLE Controller;
  UINT32 Attributes;
  UINT32 Count;
};

struct ProtocolEntry {
  EFI_GUID Guid;
  void *Interface;
  uint64_t InstallSerial;  // global installation order (LocateProtocol picks the lowest)
  std::vector<OpenRecord> Opens;
};

struct HandleRecord {
  uint32_t Magic = 0x48414e44;  // 'HAND'
  uint64_t Serial = 0;          // creation order
  bool Alive = true;            // false once its last protocol is gone
  std::string Name;             // for diagnostics ("image", "usb0", ...)
  std::vector<ProtocolEntry> Protocols;
};

struct ControllerCall {
  bool Connect;
  EFI_HANDLE Controller;
  EFI_HANDLE Driver;  // DriverImageHandle[0] for connect, DriverImageHandle for disconnect
  bool Recursive;
};

class HandleDatabase {
 public:
  explicit HandleDatabase(Machine &M);
  ~HandleDatabase();

  // ---- Model API ----------------------------------------------------------
  // A new handle with no protocol yet (it becomes visible once a protocol is installed).
  EFI_HANDLE NewHandle(const std::string &Name = "");
  // Installs Interface under Guid; a null Handle gets a new handle. EFI_INVALID_PARAMETER when
  // the handle already carries Guid.
  EFI_STATUS Install(EFI_HANDLE &Handle, const EFI_GUID &Guid, void *Interface);
  EFI_STATUS Uninstall(EFI_HANDLE Handle, const EFI_GUID &Guid);
  // nullptr when absent.
  void *Find(EFI_HANDLE Handle, const EFI_GUID &Guid) const;
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &Guid) const;
  HandleRecord *Lookup(EFI_HANDLE Handle) const;  // nullptr when not a live handle
  size_t OpenCount(EFI_HANDLE Handle, const EFI_GUID &Guid) const;

  const std::vector<ControllerCall> &ControllerCalls() const { return ControllerCalls_; }

  // A controller the firmware left unconnected: Guid's Interface appears on Handle only when a
  // ConnectController reaches it, one on Handle itself or a recursive one on Controller (the
  // handle whose driver makes Handle's), and so on up. A handle whose protocols are all held is
  // not there yet. Held protocols are not part of the saved state (SaveState).
  void InstallWhenConnected(EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface, EFI_HANDLE Controller = nullptr);
  size_t HeldProtocols() const { return Held_.size(); }

  // Configuration table (the system table's array follows every change).
  EFI_STATUS InstallConfigurationTable(const EFI_GUID &Guid, void *Table);
  void *ConfigurationTable(const EFI_GUID &Guid) const;

  // ---- Firmware operations -------------------------------------------------
  EFI_STATUS InstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type,
                                      VOID *Interface);
  EFI_STATUS UninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface);
  EFI_STATUS ReinstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *OldInterface,
                                        VOID *NewInterface);
  EFI_STATUS HandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface);
  EFI_STATUS OpenProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE Agent,
                          EFI_HANDLE Controller, UINT32 Attributes);
  EFI_STATUS CloseProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_HANDLE Agent, EFI_HANDLE Controller);
  EFI_STATUS OpenProtocolInformation(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                     EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer, UINTN *EntryCount);
  EFI_STATUS ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer, UINTN *ProtocolBufferCount);
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                          UINTN *BufferSize, EFI_HANDLE *Buffer);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                                UINTN *NoHandles, EFI_HANDLE **Buffer);
  EFI_STATUS LocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
  EFI_STATUS LocateDevicePath(EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Device);
  EFI_STATUS ConnectController(EFI_HANDLE Controller, EFI_HANDLE *DriverImageHandle,
                               EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive);
  EFI_STATUS DisconnectController(EFI_HANDLE Controller, EFI_HANDLE DriverImageHandle, EFI_HANDLE Child);

  // Machine reuse (Machine::SaveState): the handles there are now, with their protocols and opens,
  // and the configuration table are what the database comes back to. RestoreState forgets the
  // handles that are gone since, the opens that need no close (HandleProtocol, GET_PROTOCOL) and
  // the records; DescribeChanges lists every way the database still differs (handles or protocols
  // left installed or removed, driver opens left, the configuration table).
  void SaveState();
  void RestoreState();
  void DescribeChanges(std::vector<std::string> &Out) const;

 private:
  std::vector<EFI_HANDLE> Search(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol) const;
  ProtocolEntry *Entry(HandleRecord &H, const EFI_GUID &Guid) const;
  void SyncSystemTable();
  void ConnectHeld(EFI_HANDLE Controller, bool Recursive);

  Machine &M_;
  std::vector<std::unique_ptr<HandleRecord>> Handles_;  // creation order; dead ones stay
  uint64_t Serial_ = 0;
  uint64_t InstallSerial_ = 0;
  std::vector<ControllerCall> ControllerCalls_;
  struct HeldProtocol {
    EFI_HANDLE Handle;
    EFI_GUID Guid;
    void *Interface;
    EFI_HANDLE Controller;
  };
  std::vector<HeldProtocol> Held_;  // installation order
  std::vector<EFI_CONFIGURATION_TABLE> Config_;
  std::vector<EFI_CONFIGURATION_TABLE> PublishedConfig_;  // the copy the system table points at

  struct SavedHandle {
    const HandleRecord *Handle;
    HandleRecord Copy;
  };
  struct SavedState {
    std::vector<SavedHandle> Handles;  // Handles_ in order
    uint64_t Serial, InstallSerial;
    size_t ControllerCalls;
    std::vector<EFI_CONFIGURATION_TABLE> Config;
  };
  std::unique_ptr<SavedState> Saved_;
};

}  // namespace sim
