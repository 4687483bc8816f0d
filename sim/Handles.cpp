// The handle database: handles, the protocol interfaces on them, opens, and the configuration table.
#include "sim/Handles.h"

#include <algorithm>
#include <cstring>

#include "sim/DevicePath.h"
#include "sim/Machine.h"
#include "sim/Strings.h"

namespace sim {

// Keeps a table of handles with the protocol interfaces installed on them, and answers the
// firmware calls that install, open, close and locate those interfaces. A handle is the address of
// a HandleRecord the table owns; operations resolve it with Lookup, then pick the protocol with
// Entry. A handle that loses its last protocol is marked dead but stays in the table. SaveState
// takes a snapshot, RestoreState undoes the changes that are expected, and DescribeChanges then
// names what is still different. The configuration table is a separate list, copied for the system
// table after each change.
HandleDatabase::HandleDatabase(Machine &M) : M_(M) {}
HandleDatabase::~HandleDatabase() = default;

// The record sits behind a unique_ptr, so its address stays a valid handle when the vector grows.
// It has no protocols yet, and Search passes over it until Install adds one.
EFI_HANDLE HandleDatabase::NewHandle(const std::string &Name) {
  auto H = std::make_unique<HandleRecord>();
  H->Serial = ++Serial_;
  H->Name = Name;
  EFI_HANDLE Out = H.get();
  Handles_.push_back(std::move(H));
  return Out;
}

// Compares addresses without dereferencing the argument, so a stale or made-up handle simply finds
// nothing. Dead and unknown handles both give null.
HandleRecord *HandleDatabase::Lookup(EFI_HANDLE Handle) const {
  if (Handle == nullptr) return nullptr;
  for (auto &H : Handles_) {
    if (H.get() == Handle) return H->Alive ? H.get() : nullptr;
  }
  return nullptr;
}

// The result points into the handle's protocol list, so installing or removing a protocol on the
// same handle can invalidate it.
ProtocolEntry *HandleDatabase::Entry(HandleRecord &H, const EFI_GUID &Guid) const {
  for (auto &P : H.Protocols) {
    if (SameGuid(P.Guid, Guid)) return &P;
  }
  return nullptr;
}

EFI_STATUS HandleDatabase::Install(EFI_HANDLE &Handle, const EFI_GUID &Guid, void *Interface) {
  HandleRecord *H = nullptr;
  // A null handle asks for a new one, which is written back through the reference for the caller
  // to use in later installs.
  if (Handle == nullptr) {
    Handle = NewHandle();
    H = static_cast<HandleRecord *>(Handle);
  } else {
    H = Lookup(Handle);
    if (H == nullptr) {
      // A handle made by NewHandle but still without protocols is found here too.
      for (auto &R : Handles_) {
        if (R.get() == Handle && R->Alive) H = R.get();
      }
      if (H == nullptr) return EFI_INVALID_PARAMETER;
    }
  }
  // A handle holds at most one interface per GUID. Entry relies on this when it returns the first
  // match.
  if (Entry(*H, Guid) != nullptr) return EFI_INVALID_PARAMETER;
  // The serial counts installs across all handles, so it orders entries by age; LocateProtocol
  // depends on that.
  H->Protocols.push_back(ProtocolEntry{Guid, Interface, ++InstallSerial_, {}});
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::Uninstall(EFI_HANDLE Handle, const EFI_GUID &Guid) {
  HandleRecord *H = Lookup(Handle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  auto It = std::find_if(H->Protocols.begin(), H->Protocols.end(),
                         [&](const ProtocolEntry &P) { return SameGuid(P.Guid, Guid); });
  if (It == H->Protocols.end()) return EFI_NOT_FOUND;
  // The open records belong to the entry and go with it, whatever their counts.
  H->Protocols.erase(It);
  // Only the flag changes here. While the table still owns the record, its address cannot be given
  // to a new handle, so an old handle value keeps failing in Lookup.
  if (H->Protocols.empty()) H->Alive = false;
  return EFI_SUCCESS;
}

// Null can mean an unknown or dead handle, a protocol that is not there, or an interface that was
// installed as null; the caller cannot tell these apart.
void *HandleDatabase::Find(EFI_HANDLE Handle, const EFI_GUID &Guid) const {
  HandleRecord *H = Lookup(Handle);
  if (H == nullptr) return nullptr;
  ProtocolEntry *P = Entry(*H, Guid);
  return P == nullptr ? nullptr : P->Interface;
}

std::vector<EFI_HANDLE> HandleDatabase::HandlesWith(const EFI_GUID &Guid) const {
  return Search(ByProtocol, &Guid);
}

size_t HandleDatabase::OpenCount(EFI_HANDLE Handle, const EFI_GUID &Guid) const {
  HandleRecord *H = Lookup(Handle);
  if (H == nullptr) return 0;
  ProtocolEntry *P = Entry(*H, Guid);
  if (P == nullptr) return 0;
  size_t N = 0;
  // Adds up the counts rather than the records: one agent that opened twice with the same
  // attributes has one record but counts as 2.
  for (auto &O : P->Opens) N += O.Count;
  return N;
}

// Results come in table order, oldest handle first. Protocol is dereferenced for every type but
// AllHandles, so callers must rule out null before they ask by protocol.
std::vector<EFI_HANDLE> HandleDatabase::Search(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol) const {
  std::vector<EFI_HANDLE> Out;
  for (auto &H : Handles_) {
    if (!H->Alive || H->Protocols.empty()) continue;
    if (SearchType == AllHandles || Entry(*H, *Protocol) != nullptr) Out.push_back(H.get());
  }
  return Out;
}

// ---- Firmware operations ----------------------------------------------------

EFI_STATUS HandleDatabase::InstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type,
                                                    VOID *Interface) {
  if (Handle == nullptr || Protocol == nullptr || Type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  return Install(*Handle, *Protocol, Interface);
}

EFI_STATUS HandleDatabase::UninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface) {
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord *H = Lookup(Handle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  ProtocolEntry *P = Entry(*H, *Protocol);
  // The caller must name the interface pointer that is installed now; a matching GUID with another
  // pointer counts as not found.
  if (P == nullptr || P->Interface != Interface) return EFI_NOT_FOUND;
  return Uninstall(Handle, *Protocol);
}

EFI_STATUS HandleDatabase::ReinstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *OldInterface,
                                                      VOID *NewInterface) {
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord *H = Lookup(Handle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  ProtocolEntry *P = Entry(*H, *Protocol);
  if (P == nullptr || P->Interface != OldInterface) return EFI_NOT_FOUND;
  // The pointer is swapped in place, so the entry keeps its open records and its install serial,
  // and with them its rank in LocateProtocol.
  P->Interface = NewInterface;
  return EFI_SUCCESS;
}

// The open is recorded with the machine's own image as agent and no controller. Repeated calls
// raise the count of that one record.
EFI_STATUS HandleDatabase::HandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface) {
  return OpenProtocol(Handle, Protocol, Interface, M_.ImageHandle(), nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

EFI_STATUS HandleDatabase::OpenProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE Agent,
                                        EFI_HANDLE Controller, UINT32 Attributes) {
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  // A test open only asks whether the protocol is there, so it may pass a null Interface, and the
  // pointer is not written for it.
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL && Interface == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord *H = Lookup(Handle);
  if (H == nullptr) {
    // Clears the output on failure so the caller is not left with an old pointer that looks like a
    // result.
    if (Interface != nullptr && Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *Interface = nullptr;
    return EFI_INVALID_PARAMETER;
  }
  ProtocolEntry *P = Entry(*H, *Protocol);
  if (P == nullptr) {
    if (Interface != nullptr && Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *Interface = nullptr;
    return EFI_UNSUPPORTED;
  }
  // Returns before any record is made, so tests do not show up in OpenCount.
  if (Attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) return EFI_SUCCESS;
  *Interface = P->Interface;
  // The first three kinds must match exactly, while driver and exclusive are tested as bits
  // because they may be combined: 0x10 | 0x20 = 0x30 is accepted.
  if (Attributes == EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL || Attributes == EFI_OPEN_PROTOCOL_GET_PROTOCOL ||
      Attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER || (Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 ||
      (Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0) {
    for (auto &O : P->Opens) {
      // Agent, controller and attributes together identify a record. The same open made twice
      // gives one record with count 2; a change in any of the three gives a second record.
      if (O.Agent == Agent && O.Controller == Controller && O.Attributes == Attributes) {
        ++O.Count;
        return EFI_SUCCESS;
      }
    }
    P->Opens.push_back(OpenRecord{Agent, Controller, Attributes, 1});
    return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS HandleDatabase::CloseProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_HANDLE Agent,
                                         EFI_HANDLE Controller) {
  if (Protocol == nullptr || Agent == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord *H = Lookup(Handle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  ProtocolEntry *P = Entry(*H, *Protocol);
  if (P == nullptr) return EFI_NOT_FOUND;
  size_t Before = P->Opens.size();
  // One close removes each record of this agent and controller, whatever its attributes or count.
  // After three identical opens, a single close leaves none, and a second close returns
  // EFI_NOT_FOUND.
  P->Opens.erase(std::remove_if(P->Opens.begin(), P->Opens.end(),
                                [&](const OpenRecord &O) { return O.Agent == Agent && O.Controller == Controller; }),
                 P->Opens.end());
  return P->Opens.size() == Before ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::OpenProtocolInformation(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                                   EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
                                                   UINTN *EntryCount) {
  if (Protocol == nullptr || EntryBuffer == nullptr || EntryCount == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord *H = Lookup(Handle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  ProtocolEntry *P = Entry(*H, *Protocol);
  if (P == nullptr) return EFI_NOT_FOUND;
  size_t N = P->Opens.size();
  // Room for one entry is requested even when there are no opens, so the allocation is never for
  // zero bytes; the count reported is still 0. The outputs are written only after the allocation
  // has succeeded.
  auto *Buf = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *>(
      M_.Pool().AllocateForProduct(sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY) * (N == 0 ? 1 : N)));
  if (Buf == nullptr) return EFI_OUT_OF_RESOURCES;
  for (size_t I = 0; I < N; ++I) {
    Buf[I] = EFI_OPEN_PROTOCOL_INFORMATION_ENTRY{P->Opens[I].Agent, P->Opens[I].Controller, P->Opens[I].Attributes,
                                                 P->Opens[I].Count};
  }
  *EntryBuffer = Buf;
  *EntryCount = N;
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer,
                                              UINTN *ProtocolBufferCount) {
  if (ProtocolBuffer == nullptr || ProtocolBufferCount == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord *H = Lookup(Handle);
  if (H == nullptr || H->Protocols.empty()) return EFI_INVALID_PARAMETER;
  size_t N = H->Protocols.size();
  auto **Buf = static_cast<EFI_GUID **>(M_.Pool().AllocateForProduct(sizeof(EFI_GUID *) * N));
  if (Buf == nullptr) return EFI_OUT_OF_RESOURCES;
  // These point at the GUIDs inside the table, not at copies. They hold only until the handle's
  // protocol list changes.
  for (size_t I = 0; I < N; ++I) Buf[I] = &H->Protocols[I].Guid;
  *ProtocolBuffer = Buf;
  *ProtocolBufferCount = N;
  return EFI_SUCCESS;
}

// Meant to be called twice: first to learn the size, then to fetch. With three matches and 8-byte
// handles, a *BufferSize of 16 becomes 24 and the call returns EFI_BUFFER_TOO_SMALL.
EFI_STATUS HandleDatabase::LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                                        UINTN *BufferSize, EFI_HANDLE *Buffer) {
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (SearchType == ByRegisterNotify) return EFI_NOT_FOUND;  // no registrations in this model
  if (SearchType != AllHandles && SearchType != ByProtocol) return EFI_INVALID_PARAMETER;
  if (SearchType == ByProtocol && Protocol == nullptr) return EFI_INVALID_PARAMETER;
  auto Found = Search(SearchType, Protocol);
  // Checked before the size, so a search without matches leaves *BufferSize as it was.
  if (Found.empty()) return EFI_NOT_FOUND;
  UINTN Needed = Found.size() * sizeof(EFI_HANDLE);
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Tested only once the size is large enough, so that a size query may pass a null Buffer.
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(Buffer, Found.data(), Needed);
  *BufferSize = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol,
                                              VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer) {
  // After this check both outputs are cleared, so each later failure leaves a count of 0 and a
  // null buffer.
  if (NoHandles == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  *NoHandles = 0;
  *Buffer = nullptr;
  if (SearchType == ByRegisterNotify) return EFI_NOT_FOUND;
  if (SearchType != AllHandles && SearchType != ByProtocol) return EFI_INVALID_PARAMETER;
  if (SearchType == ByProtocol && Protocol == nullptr) return EFI_INVALID_PARAMETER;
  auto Found = Search(SearchType, Protocol);
  if (Found.empty()) return EFI_NOT_FOUND;
  // The list is copied into pool memory that is handed to the caller, since Found is destroyed on
  // return.
  auto *Buf = static_cast<EFI_HANDLE *>(M_.Pool().AllocateForProduct(Found.size() * sizeof(EFI_HANDLE)));
  if (Buf == nullptr) return EFI_OUT_OF_RESOURCES;
  std::memcpy(Buf, Found.data(), Found.size() * sizeof(EFI_HANDLE));
  *Buffer = Buf;
  *NoHandles = Found.size();
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::LocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  const ProtocolEntry *Best = nullptr;
  for (auto &H : Handles_) {
    if (!H->Alive) continue;
    for (auto &P : H->Protocols) {
      // The oldest install wins, not the first handle in the table. If the first handle has the
      // protocol with serial 7 and the second with serial 4, the second one's interface is
      // returned.
      if (SameGuid(P.Guid, *Protocol) && (Best == nullptr || P.InstallSerial < Best->InstallSerial)) Best = &P;
    }
  }
  if (Best == nullptr) {
    *Interface = nullptr;
    return EFI_NOT_FOUND;
  }
  *Interface = Best->Interface;
  return EFI_SUCCESS;
}

// Finds the handle that carries Protocol and whose device path is the longest prefix of the given
// one, then moves *DevicePath on to the part that is left. With handles for A and A/B, the path
// A/B/C gives the handle of A/B and leaves C.
EFI_STATUS HandleDatabase::LocateDevicePath(EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                            EFI_HANDLE *Device) {
  if (Protocol == nullptr || DevicePath == nullptr || *DevicePath == nullptr) return EFI_INVALID_PARAMETER;
  size_t Size = DevicePathSize(*DevicePath);
  if (Size == 0) return EFI_INVALID_PARAMETER;
  const auto *Given = reinterpret_cast<const uint8_t *>(*DevicePath);
  HandleRecord *Best = nullptr;
  size_t BestLen = 0;
  for (auto &H : Handles_) {
    if (!H->Alive || Entry(*H, *Protocol) == nullptr) continue;
    ProtocolEntry *Dp = Entry(*H, gEfiDevicePathProtocolGuid);
    if (Dp == nullptr || Dp->Interface == nullptr) continue;
    size_t HSize = DevicePathSize(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Dp->Interface));
    // Without this the unsigned subtraction below would wrap to a huge length.
    if (HSize < END_DEVICE_PATH_LENGTH) continue;
    size_t Len = HSize - END_DEVICE_PATH_LENGTH;  // the handle's nodes without its end node
    // A longer path cannot be a prefix, and the check keeps memcmp inside the given path.
    if (Len > Size - END_DEVICE_PATH_LENGTH) continue;
    if (std::memcmp(Given, Dp->Interface, Len) != 0) continue;
    // The match must end at a node boundary of the given path.
    size_t Off = 0;
    bool Boundary = false;
    // Steps node by node until it lands on Len or passes it. With nodes of 12 and 6 bytes the
    // offsets are 0, 12 and 18, so a Len of 18 is accepted and a Len of 15 is not.
    while (Off <= Len) {
      if (Off == Len) { Boundary = true; break; }
      // The node length is little-endian in bytes 2 and 3: 0x2C, 0x01 gives 0x012C = 300.
      size_t NodeLen = Given[Off + 2] | (Given[Off + 3] << 8);
      // A node is at least its 4-byte header. A length of 0 would keep the loop in place forever.
      if (NodeLen < 4) break;
      Off += NodeLen;
    }
    // Equal lengths keep the earlier handle. A handle whose path is only an end node matches with
    // length 0, so it wins only when nothing longer fits.
    if (Boundary && (Best == nullptr || Len > BestLen)) {
      Best = H.get();
      BestLen = Len;
    }
  }
  if (Best == nullptr) return EFI_NOT_FOUND;
  // Comes after the search, so a path without a match returns EFI_NOT_FOUND even when Device is
  // null.
  if (Device == nullptr) return EFI_INVALID_PARAMETER;
  *Device = Best;
  *DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(Given + BestLen));
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::ConnectController(EFI_HANDLE Controller, EFI_HANDLE *DriverImageHandle,
                                             EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive) {
  ControllerCalls_.push_back(
      ControllerCall{true, Controller, DriverImageHandle != nullptr ? DriverImageHandle[0] : nullptr, Recursive != 0});
  if (Lookup(Controller) == nullptr) return EFI_INVALID_PARAMETER;
  ConnectHeld(Controller, Recursive != 0);
  return EFI_SUCCESS;
}

void HandleDatabase::InstallWhenConnected(EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface,
                                          EFI_HANDLE Controller) {
  Held_.push_back(HeldProtocol{Handle, Guid, Interface, Controller});
}

void HandleDatabase::ConnectHeld(EFI_HANDLE Controller, bool Recursive) {
  std::vector<EFI_HANDLE> Children;
  std::vector<HeldProtocol> Remaining;
  std::vector<HeldProtocol> Now;
  for (const HeldProtocol &P : Held_) {
    if (P.Handle == Controller) {
      Now.push_back(P);
    } else {
      if (Recursive && P.Controller == Controller &&
          std::find(Children.begin(), Children.end(), P.Handle) == Children.end()) {
        Children.push_back(P.Handle);
      }
      Remaining.push_back(P);
    }
  }
  Held_ = Remaining;
  for (HeldProtocol &P : Now) {
    EFI_HANDLE H = P.Handle;
    Install(H, P.Guid, P.Interface);
  }
  for (EFI_HANDLE Child : Children) ConnectHeld(Child, true);
}

// Recorded like a connect, with the first field false to tell the two apart. Child is not stored.
EFI_STATUS HandleDatabase::DisconnectController(EFI_HANDLE Controller, EFI_HANDLE DriverImageHandle, EFI_HANDLE Child) {
  ControllerCalls_.push_back(ControllerCall{false, Controller, DriverImageHandle, false});
  if (Lookup(Controller) == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

// ---- Machine reuse --------------------------------------------------------------

namespace {

// Opens a product makes without a close to go with them.
bool NeedsNoClose(const OpenRecord &O) {
  return O.Attributes == EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL || O.Attributes == EFI_OPEN_PROTOCOL_GET_PROTOCOL;
}

// Order counts: the same records in another order are different. The size test must come first
// because std::equal is given no end for B.
bool SameOpens(const std::vector<OpenRecord> &A, const std::vector<OpenRecord> &B) {
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](const OpenRecord &X, const OpenRecord &Y) {
           return X.Agent == Y.Agent && X.Controller == Y.Controller && X.Attributes == Y.Attributes &&
                  X.Count == Y.Count;
         });
}

std::string ProtocolNames(const HandleRecord &H) {
  std::string Out;
  for (const ProtocolEntry &P : H.Protocols) Out += (Out.empty() ? "" : ", ") + GuidToString(P.Guid);
  return Out.empty() ? "no protocol" : Out;
}

}  // namespace

// Copies each record by value next to its address, so later changes to the live record leave the
// copy alone. Interfaces are saved as pointers, not their contents. For controller calls the
// length is enough, as new ones are appended. A second save replaces the first.
void HandleDatabase::SaveState() {
  Saved_ = std::make_unique<SavedState>();
  for (const auto &H : Handles_) Saved_->Handles.push_back(SavedHandle{H.get(), *H});
  Saved_->Serial = Serial_;
  Saved_->InstallSerial = InstallSerial_;
  Saved_->ControllerCalls = ControllerCalls_.size();
  Saved_->Config = Config_;
}

// Puts back open records, counters and the call list, and drops dead handles made since the save.
// Changed protocols on older handles and the configuration table are not touched, so
// DescribeChanges can report them.
void HandleDatabase::RestoreState() {
  if (!Saved_) return;
  const size_t Kept = Saved_->Handles.size();
  size_t Out = Kept;
  // New handles are appended, so those from index Kept on were made after the save. With Kept = 3
  // and only index 4 of 3 to 5 alive, that one moves to 3, Out becomes 4 and the resize drops the
  // rest. Moving the unique_ptr does not change the handle's address.
  for (size_t I = Kept; I < Handles_.size(); ++I) {
    if (Handles_[I]->Alive) {
      if (Out != I) Handles_[Out] = std::move(Handles_[I]);  // left for DescribeChanges to name
      ++Out;
    }
  }
  Handles_.resize(Out);
  for (size_t I = 0; I < Kept && I < Handles_.size(); ++I) {
    HandleRecord &H = *Handles_[I];
    const HandleRecord &S = Saved_->Handles[I].Copy;
    // The loop below pairs protocols by index, which needs lists of equal length.
    if (H.Protocols.size() != S.Protocols.size()) continue;
    for (size_t P = 0; P < H.Protocols.size(); ++P) {
      std::vector<OpenRecord> &Opens = H.Protocols[P].Opens;
      if (SameOpens(Opens, S.Protocols[P].Opens)) continue;
      // Opens that need no close go; driver opens the product left stay, to be named.
      std::vector<OpenRecord> Left;
      for (const OpenRecord &O : Opens) {
        // The count is left out on purpose of this match: a saved open whose count rose from 1 to
        // 3 is treated as known and set back to 1.
        const bool WasThere = std::any_of(S.Protocols[P].Opens.begin(), S.Protocols[P].Opens.end(), [&](const OpenRecord &X) {
          return X.Agent == O.Agent && X.Controller == O.Controller && X.Attributes == O.Attributes;
        });
        if (!WasThere && !NeedsNoClose(O)) Left.push_back(O);
      }
      // The saved list returns as a whole, including opens closed since. A single new driver open
      // keeps the current list unchanged instead.
      if (Left.empty()) Opens = S.Protocols[P].Opens;
    }
  }
  // With the counters back, the next handles and installs get the same serials as those after the
  // save did.
  Serial_ = Saved_->Serial;
  InstallSerial_ = Saved_->InstallSerial;
  if (ControllerCalls_.size() > Saved_->ControllerCalls) ControllerCalls_.resize(Saved_->ControllerCalls);
}

// Appends one line per difference and changes nothing. Call it after RestoreState; before that,
// dead new handles and opens that need no close would be reported as well.
void HandleDatabase::DescribeChanges(std::vector<std::string> &Out) const {
  if (!Saved_) return;
  const size_t Kept = Saved_->Handles.size();
  for (size_t I = Kept; I < Handles_.size(); ++I) {
    Out.push_back("handles: a handle left with " + ProtocolNames(*Handles_[I]) +
                  (Handles_[I]->Name.empty() ? "" : " (" + Handles_[I]->Name + ")"));
  }
  if (Handles_.size() < Kept) Out.push_back("handles: handles that were there before are gone");
  for (size_t I = 0; I < Kept && I < Handles_.size(); ++I) {
    const HandleRecord &H = *Handles_[I];
    const HandleRecord &S = Saved_->Handles[I].Copy;
    auto Name = [&] { return S.Name.empty() ? std::string("a handle") : "handle " + S.Name; };
    // A saved handle that lost its last protocol ends up here through Alive. The continue keeps it
    // from being reported again by the checks below.
    if (Handles_[I].get() != Saved_->Handles[I].Handle || H.Serial != S.Serial || H.Alive != S.Alive ||
        H.Magic != S.Magic) {
      Out.push_back("handles: " + Name() + " is not the one there before");
      continue;
    }
    bool SameProtocols = H.Protocols.size() == S.Protocols.size();
    for (size_t P = 0; SameProtocols && P < H.Protocols.size(); ++P) {
      // Comparing the serial catches a protocol that was removed and installed again with the same
      // pointer.
      SameProtocols = SameGuid(H.Protocols[P].Guid, S.Protocols[P].Guid) &&
                      H.Protocols[P].Interface == S.Protocols[P].Interface &&
                      H.Protocols[P].InstallSerial == S.Protocols[P].InstallSerial;
    }
    if (!SameProtocols) {
      // Both lists can read the same, because a changed interface pointer or serial also leads
      // here.
      Out.push_back("handles: " + Name() + " carries " + ProtocolNames(H) + ", before " + ProtocolNames(S));
      continue;
    }
    for (size_t P = 0; P < H.Protocols.size(); ++P) {
      if (!SameOpens(H.Protocols[P].Opens, S.Protocols[P].Opens)) {
        Out.push_back("handles: " + GuidToString(H.Protocols[P].Guid) + " on " + Name() + " left open by a driver");
      }
    }
  }
  if (Serial_ != Saved_->Serial || InstallSerial_ != Saved_->InstallSerial ||
      ControllerCalls_.size() != Saved_->ControllerCalls) {
    Out.push_back("handles: counters or records not back");
  }
  // The order of the tables counts too: an entry removed and added again moves to the end and is
  // reported.
  if (Config_.size() != Saved_->Config.size() ||
      !std::equal(Config_.begin(), Config_.end(), Saved_->Config.begin(),
                  [](const EFI_CONFIGURATION_TABLE &A, const EFI_CONFIGURATION_TABLE &B) {
                    return SameGuid(A.VendorGuid, B.VendorGuid) && A.VendorTable == B.VendorTable;
                  })) {
    Out.push_back("handles: the configuration table changed");
  }
}

// ---- Configuration table ------------------------------------------------------

EFI_STATUS HandleDatabase::InstallConfigurationTable(const EFI_GUID &Guid, void *Table) {
  // A null Table removes the entry, a known GUID gets its pointer replaced in place, and a new
  // GUID is appended.
  auto It = std::find_if(Config_.begin(), Config_.end(),
                         [&](const EFI_CONFIGURATION_TABLE &C) { return SameGuid(C.VendorGuid, Guid); });
  if (Table == nullptr) {
    if (It == Config_.end()) return EFI_NOT_FOUND;
    Config_.erase(It);
  } else if (It != Config_.end()) {
    It->VendorTable = Table;
  } else {
    Config_.push_back(EFI_CONFIGURATION_TABLE{Guid, Table});
  }
  // The system table shows a copy, so a change to Config_ is not visible there until this runs.
  SyncSystemTable();
  return EFI_SUCCESS;
}

void *HandleDatabase::ConfigurationTable(const EFI_GUID &Guid) const {
  for (auto &C : Config_) {
    if (SameGuid(C.VendorGuid, Guid)) return C.VendorTable;
  }
  return nullptr;
}

// The system table points straight into PublishedConfig_. The assignment may move that storage, so
// pointer and count are both set anew each time; an empty list is published as null.
void HandleDatabase::SyncSystemTable() {
  PublishedConfig_ = Config_;
  EFI_SYSTEM_TABLE *St = M_.SystemTable();
  St->NumberOfTableEntries = PublishedConfig_.size();
  St->ConfigurationTable = PublishedConfig_.empty() ? nullptr : PublishedConfig_.data();
}

}  // namespace sim
