// The boot-services table: each entry forwards to the current machine's model area.
#include <cstdarg>
#include <cstring>
#include <vector>

#include "Tables.h"
#include "sim/Machine.h"

namespace sim {

namespace {

// Supplies the functions behind an EFI_BOOT_SERVICES table and fills that table in. The UEFI
// signatures carry no context pointer, so entries that need the model look up Machine::Current()
// at the time of the call and pass their arguments to its events, pool, handles, images or clock;
// a machine must therefore be current before they run. The CRC, the memory copy and fill and the
// variadic protocol calls do their own work here. FillBootServices stores the pointers first and
// the checksum last.
Machine &M() { return *Machine::Current(); }

EFI_TPL EFIAPI RaiseTpl(EFI_TPL New) { return M().Events().RaiseTpl(New); }
VOID EFIAPI RestoreTpl(EFI_TPL Old) { M().Events().RestoreTpl(Old); }
EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS *Memory) {
  return M().Pool().AllocatePages(Type, MemoryType, Pages, Memory);
}
EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) { return M().Pool().FreePages(Memory, Pages); }
EFI_STATUS EFIAPI GetMemoryMap(UINTN *Size, EFI_MEMORY_DESCRIPTOR *Map, UINTN *Key, UINTN *DescSize, UINT32 *Version) {
  return M().Pool().GetMemoryMap(Size, Map, Key, DescSize, Version);
}
EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  return M().Pool().AllocatePool(Type, Size, Buffer);
}
EFI_STATUS EFIAPI FreePool(VOID *Buffer) { return M().Pool().FreePool(Buffer); }
// Shares the model's CreateEvent with CreateEventEx; the null argument stands for "no event
// group".
EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Fn, VOID *Ctx, EFI_EVENT *Event) {
  return M().Events().CreateEvent(Type, Tpl, Fn, Ctx, nullptr, Event);
}
// Trigger is passed on unconverted. UEFI counts it in units of 100 ns, while the virtual clock
// counts microseconds.
EFI_STATUS EFIAPI SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 Trigger) {
  return M().Events().SetTimer(Event, Type, Trigger);
}
EFI_STATUS EFIAPI WaitForEvent(UINTN N, EFI_EVENT *Events, UINTN *Index) {
  return M().Events().WaitForEvent(N, Events, Index);
}
EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event) { return M().Events().SignalEvent(Event); }
EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event) { return M().Events().CloseEvent(Event); }
EFI_STATUS EFIAPI CheckEvent(EFI_EVENT Event) { return M().Events().CheckEvent(Event); }
EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type,
                                           VOID *Interface) {
  return M().Handles().InstallProtocolInterface(Handle, Protocol, Type, Interface);
}
EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Old, VOID *New) {
  return M().Handles().ReinstallProtocolInterface(Handle, Protocol, Old, New);
}
EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface) {
  return M().Handles().UninstallProtocolInterface(Handle, Protocol, Interface);
}
EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface) {
  return M().Handles().HandleProtocol(Handle, Protocol, Interface);
}
// The address of Token serves as a non-null registration value. It is the same for every caller,
// so it cannot tell two registrations apart.
EFI_STATUS EFIAPI RegisterProtocolNotify(EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration) {
  // Accepted but never notified: nothing in this model installs protocols on its own later.
  static int Token;
  if (Protocol == nullptr || Registration == nullptr) return EFI_INVALID_PARAMETER;
  *Registration = &Token;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE Type, EFI_GUID *Protocol, VOID *Key, UINTN *Size,
                               EFI_HANDLE *Buffer) {
  return M().Handles().LocateHandle(Type, Protocol, Key, Size, Buffer);
}
EFI_STATUS EFIAPI LocateDevicePath(EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **Path, EFI_HANDLE *Device) {
  return M().Handles().LocateDevicePath(Protocol, Path, Device);
}
EFI_STATUS EFIAPI InstallConfigurationTable(EFI_GUID *Guid, VOID *Table) {
  // The model takes the GUID by reference, so null has to be turned away before the dereference.
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
  return M().Handles().InstallConfigurationTable(*Guid, Table);
}
EFI_STATUS EFIAPI LoadImage(BOOLEAN BootPolicy, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *Path, VOID *Source,
                            UINTN Size, EFI_HANDLE *Image) {
  return M().Images().LoadImage(BootPolicy, Parent, Path, Source, Size, Image);
}
EFI_STATUS EFIAPI StartImage(EFI_HANDLE Image, UINTN *ExitDataSize, CHAR16 **ExitData) {
  return M().Images().StartImage(Image, ExitDataSize, ExitData);
}
EFI_STATUS EFIAPI Exit(EFI_HANDLE Image, EFI_STATUS Status, UINTN Size, CHAR16 *Data) {
  return M().Images().Exit(Image, Status, Size, Data);
}
EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE Image) { return M().Images().UnloadImage(Image); }
// Notes the call on the machine and succeeds for any Image and MapKey; neither argument is looked
// at.
EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE Image, UINTN MapKey) {
  M().RecordExitBootServices();
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64 *Count) {
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  *Count = M().NextMonotonicCount();
  return EFI_SUCCESS;
}
// Moves virtual time rather than waiting. Clock::Stall runs the idle hooks and fires the timers
// that come due, so other code of the program can run before this returns.
EFI_STATUS EFIAPI Stall(UINTN Microseconds) {
  M().Clock().Stall(Microseconds);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SetWatchdogTimer(UINTN Timeout, UINT64 Code, UINTN DataSize, CHAR16 *Data) {
  M().RecordWatchdog(Timeout, Code, DataSize, Data);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI ConnectController(EFI_HANDLE Controller, EFI_HANDLE *Driver, EFI_DEVICE_PATH_PROTOCOL *Remaining,
                                    BOOLEAN Recursive) {
  return M().Handles().ConnectController(Controller, Driver, Remaining, Recursive);
}
EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE Controller, EFI_HANDLE Driver, EFI_HANDLE Child) {
  return M().Handles().DisconnectController(Controller, Driver, Child);
}
EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE Agent,
                               EFI_HANDLE Controller, UINT32 Attributes) {
  return M().Handles().OpenProtocol(Handle, Protocol, Interface, Agent, Controller, Attributes);
}
EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_HANDLE Agent, EFI_HANDLE Controller) {
  return M().Handles().CloseProtocol(Handle, Protocol, Agent, Controller);
}
EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **Buffer, UINTN *Count) {
  return M().Handles().OpenProtocolInformation(Handle, Protocol, Buffer, Count);
}
EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***Buffer, UINTN *Count) {
  return M().Handles().ProtocolsPerHandle(Handle, Buffer, Count);
}
EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE Type, EFI_GUID *Protocol, VOID *Key, UINTN *Count,
                                     EFI_HANDLE **Buffer) {
  return M().Handles().LocateHandleBuffer(Type, Protocol, Key, Count, Buffer);
}
EFI_STATUS EFIAPI LocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  return M().Handles().LocateProtocol(Protocol, Registration, Interface);
}

// Installs all the pairs or none. The arguments are GUID and interface pairs, ended by a null
// GUID; they are collected first so that the rollback can walk back over them.
EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE *Handle, ...) {
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<std::pair<EFI_GUID *, VOID *>> Pairs;
  va_list Args;
  va_start(Args, Handle);
  for (;;) {
    auto *Guid = va_arg(Args, EFI_GUID *);
    // The closing null has no interface after it, so the GUID must be tested before the second
    // va_arg; reading on would go past the arguments passed.
    if (Guid == nullptr) break;
    Pairs.push_back({Guid, va_arg(Args, VOID *)});
  }
  va_end(Args);
  // Install receives *Handle itself, and under UEFI rules a null handle is replaced by a new one.
  // The value is kept so that a failed call can give the caller back what it passed in.
  EFI_HANDLE Original = *Handle;
  for (size_t I = 0; I < Pairs.size(); ++I) {
    EFI_STATUS S = M().Handles().Install(*Handle, *Pairs[I].first, Pairs[I].second);
    if (S != EFI_SUCCESS) {
      // Undoes in reverse, leaving out the entry that failed: a failure at I = 2 removes pairs 1
      // and 0, a failure at I = 0 removes nothing. Testing before the decrement keeps the unsigned
      // index from wrapping below zero.
      for (size_t J = I; J-- > 0;) M().Handles().Uninstall(*Handle, *Pairs[J].first);
      *Handle = Original;
      return S;
    }
  }
  return EFI_SUCCESS;
}

// Counterpart of the multiple install, with the same argument layout: if one removal fails, the
// pairs already removed are installed again.
EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
  std::vector<std::pair<EFI_GUID *, VOID *>> Pairs;
  va_list Args;
  va_start(Args, Handle);
  for (;;) {
    auto *Guid = va_arg(Args, EFI_GUID *);
    if (Guid == nullptr) break;
    Pairs.push_back({Guid, va_arg(Args, VOID *)});
  }
  va_end(Args);
  for (size_t I = 0; I < Pairs.size(); ++I) {
    // The interface pointer goes along with the GUID here, whereas the rollback of the install
    // names only the GUID.
    EFI_STATUS S = M().Handles().UninstallProtocolInterface(Handle, Pairs[I].first, Pairs[I].second);
    if (S != EFI_SUCCESS) {
      for (size_t J = I; J-- > 0;) {
        // Install takes its handle by reference, so each reinstall gets a fresh copy and starts
        // from the caller's handle.
        EFI_HANDLE H = Handle;
        M().Handles().Install(H, *Pairs[J].first, Pairs[J].second);
      }
      // The caller sees this one status whatever S was, as UEFI lays down for this service.
      return EFI_INVALID_PARAMETER;
    }
  }
  return EFI_SUCCESS;
}

// An empty range is an error at this level, although Crc32 itself would return 0 for it.
EFI_STATUS EFIAPI CalculateCrc32(VOID *Data, UINTN Size, UINT32 *Crc) {
  if (Data == nullptr || Size == 0 || Crc == nullptr) return EFI_INVALID_PARAMETER;
  *Crc = Crc32(Data, Size);
  return EFI_SUCCESS;
}
VOID EFIAPI CopyMem(VOID *Destination, VOID *Source, UINTN Length) {
  // memmove, because UEFI lets the two ranges overlap. A zero length returns early, so null
  // pointers with nothing to copy do not reach the library call.
  if (Length != 0) std::memmove(Destination, Source, Length);
}
VOID EFIAPI SetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  // The service takes size before value and memset takes value before size, so the two are swapped
  // here.
  if (Size != 0) std::memset(Buffer, Value, Size);
}
EFI_STATUS EFIAPI CreateEventEx(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Fn, const VOID *Ctx, const EFI_GUID *Group,
                                EFI_EVENT *Event) {
  return M().Events().CreateEvent(Type, Tpl, Fn, Ctx, Group, Event);
}

}  // namespace

// The common reflected CRC-32, one table lookup per byte; the text "123456789" gives 0xCBF43926.
// Also used directly for the table header below.
UINT32 Crc32(const void *Data, size_t Size) {
  static UINT32 Table[256];
  static bool Ready = false;
  // The table is built on the first call and kept for later ones.
  if (!Ready) {
    for (UINT32 I = 0; I < 256; ++I) {
      UINT32 C = I;
      // Divides one byte value bit by bit, low bit first. For I = 128, seven shifts bring C down
      // to 1 and the eighth step leaves 0xEDB88320 in Table[128].
      for (int K = 0; K < 8; ++K) C = (C & 1) ? 0xEDB88320U ^ (C >> 1) : C >> 1;
      Table[I] = C;
    }
    Ready = true;
  }
  // Starting from all ones makes leading zero bytes count; starting from 0 they would leave the
  // remainder unchanged. The inversion at the end brings an empty range to 0.
  UINT32 Crc = 0xFFFFFFFFU;
  const auto *P = static_cast<const uint8_t *>(Data);
  // The low byte of the remainder, mixed with the data byte, picks the entry; the other 24 bits
  // move down and are combined with it.
  for (size_t I = 0; I < Size; ++I) Crc = Table[(Crc ^ P[I]) & 0xFF] ^ (Crc >> 8);
  return Crc ^ 0xFFFFFFFFU;
}

void FillBootServices(EFI_BOOT_SERVICES &Bs) {
  // Clears padding, the reserved field and the checksum as well as the pointers, so the CRC covers
  // known bytes and an entry not assigned below stays null.
  std::memset(&Bs, 0, sizeof Bs);
  Bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  // The major revision sits in the upper 16 bits and the minor in the lower: 2 and 70 give
  // 0x00020046, which is UEFI 2.70.
  Bs.Hdr.Revision = (2U << 16) | 70U;
  // UEFI counts the whole table here, not just the EFI_TABLE_HEADER at its start.
  Bs.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  Bs.RaiseTPL = RaiseTpl;
  Bs.RestoreTPL = RestoreTpl;
  Bs.AllocatePages = AllocatePages;
  Bs.FreePages = FreePages;
  Bs.GetMemoryMap = GetMemoryMap;
  Bs.AllocatePool = AllocatePool;
  Bs.FreePool = FreePool;
  Bs.CreateEvent = CreateEvent;
  Bs.SetTimer = SetTimer;
  Bs.WaitForEvent = WaitForEvent;
  Bs.SignalEvent = SignalEvent;
  Bs.CloseEvent = CloseEvent;
  Bs.CheckEvent = CheckEvent;
  Bs.InstallProtocolInterface = InstallProtocolInterface;
  Bs.ReinstallProtocolInterface = ReinstallProtocolInterface;
  Bs.UninstallProtocolInterface = UninstallProtocolInterface;
  Bs.HandleProtocol = HandleProtocol;
  Bs.RegisterProtocolNotify = RegisterProtocolNotify;
  Bs.LocateHandle = LocateHandle;
  Bs.LocateDevicePath = LocateDevicePath;
  Bs.InstallConfigurationTable = InstallConfigurationTable;
  Bs.LoadImage = LoadImage;
  Bs.StartImage = StartImage;
  Bs.Exit = Exit;
  Bs.UnloadImage = UnloadImage;
  Bs.ExitBootServices = ExitBootServices;
  Bs.GetNextMonotonicCount = GetNextMonotonicCount;
  Bs.Stall = Stall;
  Bs.SetWatchdogTimer = SetWatchdogTimer;
  Bs.ConnectController = ConnectController;
  Bs.DisconnectController = DisconnectController;
  Bs.OpenProtocol = OpenProtocol;
  Bs.CloseProtocol = CloseProtocol;
  Bs.OpenProtocolInformation = OpenProtocolInformation;
  Bs.ProtocolsPerHandle = ProtocolsPerHandle;
  Bs.LocateHandleBuffer = LocateHandleBuffer;
  Bs.LocateProtocol = LocateProtocol;
  Bs.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces;
  Bs.UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfaces;
  Bs.CalculateCrc32 = CalculateCrc32;
  Bs.CopyMem = CopyMem;
  Bs.SetMem = SetMem;
  Bs.CreateEventEx = CreateEventEx;
  // Must stay last. The field is still 0 from the memset, as the UEFI checksum rule requires, and
  // an entry changed afterwards makes the stored value stale. To verify it, set the field to 0
  // again before computing.
  Bs.Hdr.CRC32 = Crc32(&Bs, sizeof Bs);
}

}  // namespace sim
