// File-system volumes: EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and EFI_FILE_PROTOCOL over an in-memory tree.
#include "sim/Volume.h"

#include <algorithm>
#include <cstring>

#include "sim/Machine.h"
#include "sim/Strings.h"

namespace sim {

namespace {
// Serves the UEFI file protocols from a tree of nodes in memory. The product enters through
// OpenVolumeThunk, gets a FileObject for the root and opens further ones from it; the F functions
// turn each table call into a method of the owning Volume. FileObjects hold the position and mode
// of one handle, while nodes hold names, attributes and data and may be shared by several handles.
// Most operations first pass through Gone, which models removal of the medium. The path-based
// methods such as WriteFile and Lookup work on the same tree without handles.
EFI_GUID kFileSystemInfoGuid = {0x09576e93, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr uint32_t kFileMagic = 0x46494c45;  // 'FILE'
}  // namespace

// One opened handle. It stays in Objects_ after closing, so that late use by the product still
// meets valid memory and can be recorded as a fault.
struct Volume::FileObject {
  EFI_FILE_PROTOCOL Protocol;  // first: the product's handle points here
  Volume *Owner;
  uint32_t Magic;
  // Shared ownership keeps the node alive for this handle after the file was removed from the
  // tree.
  std::shared_ptr<Node> N;
  UINT64 Mode;
  UINT64 Position;
  bool Open;
  // Next entry to return when reading a folder, counted over the children that are not deleted.
  size_t DirIndex;
};

namespace {

// Finds the object behind a file handle; a handle that was closed is a product fault.
Volume::FileObject *Of(EFI_FILE_PROTOCOL *This) {
  if (This == nullptr) return nullptr;
  auto *F = reinterpret_cast<Volume::FileObject *>(This);
  // A pointer without the magic is refused quietly; no fault is recorded, as there is no known
  // owner to record it with.
  if (F->Magic != kFileMagic) return nullptr;
  if (!F->Open) {
    F->Owner->Close(*F);  // records the fault of using a closed handle
    return nullptr;
  }
  return F;
}

EFI_STATUS EFIAPI FOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **New, CHAR16 *Name, UINT64 Mode, UINT64 Attr) {
  auto *F = Of(This);
  return F ? F->Owner->Open(*F, New, Name, Mode, Attr) : EFI_INVALID_PARAMETER;
}
// Does not go through Of, because Close itself deals with a handle that is already closed: it
// records the fault and returns EFI_INVALID_PARAMETER.
EFI_STATUS EFIAPI FClose(EFI_FILE_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  auto *F = reinterpret_cast<Volume::FileObject *>(This);
  if (F->Magic != kFileMagic) return EFI_INVALID_PARAMETER;
  return F->Owner->Close(*F);
}
EFI_STATUS EFIAPI FDelete(EFI_FILE_PROTOCOL *This) {
  auto *F = Of(This);
  return F ? F->Owner->Delete(*F) : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI FRead(EFI_FILE_PROTOCOL *This, UINTN *Size, VOID *Buffer) {
  auto *F = Of(This);
  return F ? F->Owner->Read(*F, Size, Buffer) : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI FWrite(EFI_FILE_PROTOCOL *This, UINTN *Size, VOID *Buffer) {
  auto *F = Of(This);
  return F ? F->Owner->Write(*F, Size, Buffer) : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI FGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  auto *F = Of(This);
  return F ? F->Owner->GetPosition(*F, Position) : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI FSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  auto *F = Of(This);
  return F ? F->Owner->SetPosition(*F, Position) : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI FGetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *Type, UINTN *Size, VOID *Buffer) {
  auto *F = Of(This);
  return F ? F->Owner->GetInfo(*F, Type, Size, Buffer) : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI FSetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *Type, UINTN Size, VOID *Buffer) {
  auto *F = Of(This);
  return F ? F->Owner->SetInfo(*F, Type, Size, Buffer) : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI FFlush(EFI_FILE_PROTOCOL *This) {
  auto *F = Of(This);
  return F ? F->Owner->Flush(*F) : EFI_INVALID_PARAMETER;
}
// NewObject announces revision 2 of the protocol, which includes the token-based calls, so their
// entries are filled in and answer that they are unsupported.
EFI_STATUS EFIAPI FOpenEx(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **, CHAR16 *, UINT64, UINT64, EFI_FILE_IO_TOKEN *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FTokenOp(EFI_FILE_PROTOCOL *, EFI_FILE_IO_TOKEN *) { return EFI_UNSUPPORTED; }

// Recovers the Volume from the protocol pointer. Box must keep the layout of Proto_, protocol
// first and Owner next, because the constructor publishes the address of Proto_.Protocol.
EFI_STATUS EFIAPI OpenVolumeThunk(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  struct Box {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Protocol;
    Volume *Owner;
  };
  return reinterpret_cast<Box *>(This)->Owner->OpenVolume(Root);
}

// Empty pieces are dropped, so leading, doubled and trailing separators make no difference:
// "\EFI\\BOOT/" gives EFI and BOOT. The root alone gives an empty list.
std::vector<std::u16string> Split(const std::u16string &Path) {
  std::vector<std::u16string> Out;
  std::u16string Cur;
  for (char16_t C : Path) {
    if (C == u'\\' || C == u'/') {
      if (!Cur.empty()) Out.push_back(Cur);
      Cur.clear();
    } else {
      Cur += C;
    }
  }
  if (!Cur.empty()) Out.push_back(Cur);
  return Out;
}

bool ValidName(const std::u16string &Name) {
  for (char16_t C : Name) {
    if (C < 0x20 || C == u':' || C == u'*' || C == u'?' || C == u'"' || C == u'<' || C == u'>' || C == u'|') {
      return false;
    }
  }
  return true;
}

}  // namespace

// Gives the status to fail with, or nothing when the operation may go on. A count of 2 fails two
// calls and then clears itself; a count of 0 fails until the hook is replaced or cleared.
std::optional<EFI_STATUS> Volume::Hook::Take() {
  if (!Status) return std::nullopt;
  EFI_STATUS S = *Status;
  if (Left != 0 && --Left == 0) Status.reset();
  return S;
}

Volume::Volume(Machine &M, const std::vector<uint8_t> &DevicePath, const VolumeOptions &Options, std::string Name)
    : M_(M), Name_(std::move(Name)), Options_(Options), DevicePath_(DevicePath) {
  Root_ = std::make_shared<Node>();
  Root_->Directory = true;
  for (const auto &F : Options_.Folders) MakeFolder(F);
  for (const auto &F : Options_.Files) WriteFile(F.first, F.second);
  Proto_.Protocol.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
  Proto_.Protocol.OpenVolume = OpenVolumeThunk;
  Proto_.Owner = this;
  Handle_ = M_.NewHandle(Name_);
  // Decides what is visible at the start: path and file system, the path alone, or neither. The
  // postponed protocols are registered with the handle database, in the last case together with
  // the USB host controller they wait for.
  switch (Options_.Connection) {
    case UsbConnection::Connected:
      M_.InstallDevicePath(Handle_, DevicePath_);
      M_.InstallProtocol(Handle_, gEfiSimpleFileSystemProtocolGuid, &Proto_.Protocol);
      break;
    case UsbConnection::DeviceOnly:
      M_.InstallDevicePath(Handle_, DevicePath_);
      M_.Handles().InstallWhenConnected(Handle_, gEfiSimpleFileSystemProtocolGuid, &Proto_.Protocol);
      break;
    case UsbConnection::HostController: {
      EFI_HANDLE Host = M_.UsbHostController();
      // InstallDevicePath would make the kept copy itself; installing directly needs Keep here.
      M_.Handles().InstallWhenConnected(Handle_, gEfiDevicePathProtocolGuid, M_.Keep(DevicePath_), Host);
      M_.Handles().InstallWhenConnected(Handle_, gEfiSimpleFileSystemProtocolGuid, &Proto_.Protocol, Host);
      break;
    }
  }
}

Volume::~Volume() = default;

void Volume::Fault(const std::string &Text) {
  Faults_.push_back(Text);
  M_.RecordFault("volume " + Name_, Text);
}

// Counts one operation and tells whether the medium is gone. With a limit of 3, three operations
// pass and the fourth finds it removed, as do those after it. Callers test null arguments first,
// so such calls are not counted, and Close does not count at all.
bool Volume::Gone() {
  ++Operations_;
  if (Options_.RemovedAfterOperations && Operations_ > *Options_.RemovedAfterOperations) Removed_ = true;
  return Removed_;
}

void Volume::FailGetInfo(EFI_STATUS Status, uint64_t Count) { GetInfoHook_ = Hook{Status, Count}; }
void Volume::FailSetPosition(EFI_STATUS Status, uint64_t Count) { SetPositionHook_ = Hook{Status, Count}; }
void Volume::FailWrite(EFI_STATUS Status, uint64_t Count) { WriteHook_ = Hook{Status, Count}; }
void Volume::ClearFailures() {
  GetInfoHook_ = Hook{};
  SetPositionHook_ = Hook{};
  WriteHook_ = Hook{};
}

size_t Volume::OpenFileHandles() const {
  return static_cast<size_t>(std::count_if(Objects_.begin(), Objects_.end(),
                                           [](const std::unique_ptr<FileObject> &F) { return F->Open; }));
}

// Adds up file data only; names and empty folders take no space in the capacity check.
static uint64_t Used(const Volume::Node &N) {
  uint64_t U = N.Data.size();
  for (auto &C : N.Children) U += Used(*C);
  return U;
}

uint64_t Volume::UsedBytes() const { return Used(*Root_); }

// ---- Tree ------------------------------------------------------------------------

static std::shared_ptr<Volume::Node> Child(const Volume::Node &Dir, const std::u16string &Name) {
  // Names match without regard to ASCII case, as on FAT.
  for (auto &C : Dir.Children) {
    if (!C->Deleted && EqualsIgnoreCase(C->Name, Name)) return C;
  }
  return nullptr;
}

// Walks Path from the root if it starts with a separator, otherwise from From. With Parent set it
// stops one piece early: "\EFI\a.efi" gives the node of EFI and "a.efi" in Leaf. Null means a
// missing piece, a file used as a folder, or a step above the root.
std::shared_ptr<Volume::Node> Volume::Resolve(const std::u16string &Path, Node *From, bool Parent,
                                              std::u16string *Leaf) const {
  auto Parts = Split(Path);
  std::shared_ptr<Node> Cur;
  if (!Path.empty() && (Path[0] == u'\\' || Path[0] == u'/')) {
    Cur = Root_;
  } else if (From == Root_.get() || From == nullptr) {
    Cur = Root_;
  } else {
    // Find the shared pointer of From through its parent.
    for (auto &C : From->Parent->Children) {
      if (C.get() == From) Cur = C;
    }
    // From is no longer among its parent's children, so relative paths lead nowhere.
    if (!Cur) return nullptr;
  }
  size_t Count = Parts.size();
  if (Parent) {
    if (Count == 0) return nullptr;
    if (Leaf != nullptr) *Leaf = Parts.back();
    --Count;
  }
  for (size_t I = 0; I < Count; ++I) {
    const auto &P = Parts[I];
    if (P == u".") continue;
    if (P == u"..") {
      if (Cur == Root_) return nullptr;
      Node *Up = Cur->Parent;
      // Parent links are raw pointers, so the shared pointer of the upper folder is looked up
      // among its own parent's children. The root has no parent, hence the default.
      std::shared_ptr<Node> Next = Root_;
      if (Up != Root_.get()) {
        for (auto &C : Up->Parent->Children) {
          if (C.get() == Up) Next = C;
        }
      }
      Cur = Next;
      continue;
    }
    // Tested before each step down, so a file may be the last piece but not an earlier one.
    if (!Cur->Directory) return nullptr;
    Cur = Child(*Cur, P);
    if (!Cur) return nullptr;
  }
  return Cur;
}

std::shared_ptr<Volume::Node> Volume::Lookup(const std::string &Path) const {
  return Resolve(ToUtf16(Path), Root_.get(), false, nullptr);
}

// Creates the folders that are missing and reuses the others, so repeating a path is harmless. An
// empty path gives the root.
std::shared_ptr<Volume::Node> Volume::MakeDirs(const std::u16string &Path) {
  std::shared_ptr<Node> Cur = Root_;
  for (const auto &P : Split(Path)) {
    auto Next = Child(*Cur, P);
    if (!Next) {
      Next = std::make_shared<Node>();
      Next->Name = P;
      Next->Directory = true;
      Next->Parent = Cur.get();
      Cur->Children.push_back(Next);
    }
    Cur = Next;
  }
  return Cur;
}

std::optional<std::string> Volume::ReadFile(const std::string &Path) const {
  auto N = Lookup(Path);
  if (!N || N->Directory) return std::nullopt;
  return N->Data;
}

// Replaces the whole content and creates missing folders. Write protection, capacity and the
// failure hooks apply to the product's writes, not to this one.
void Volume::WriteFile(const std::string &Path, const std::string &Bytes) {
  auto Parts = Split(ToUtf16(Path));
  if (Parts.empty()) return;
  std::u16string Dir;
  // For "\a\b\c" this builds "\a\b"; a single piece leaves Dir empty, which MakeDirs takes as the
  // root.
  for (size_t I = 0; I + 1 < Parts.size(); ++I) Dir += u"\\" + Parts[I];
  auto Parent = MakeDirs(Dir);
  auto N = Child(*Parent, Parts.back());
  if (!N) {
    N = std::make_shared<Node>();
    N->Name = Parts.back();
    N->Parent = Parent.get();
    Parent->Children.push_back(N);
  }
  N->Data = Bytes;
}

void Volume::MakeFolder(const std::string &Path) { MakeDirs(ToUtf16(Path)); }

bool Volume::Exists(const std::string &Path) const { return Lookup(Path) != nullptr; }

// Takes a folder out together with its contents, where Delete refuses one that is not empty. The
// root cannot be removed.
bool Volume::Remove(const std::string &Path) {
  auto N = Lookup(Path);
  if (!N || N == Root_) return false;
  auto &Siblings = N->Parent->Children;
  Siblings.erase(std::remove(Siblings.begin(), Siblings.end(), N), Siblings.end());
  // Handles still open on the node see this flag, and their reads and writes fail with
  // EFI_DEVICE_ERROR.
  N->Deleted = true;
  return true;
}

// ---- Firmware operations ---------------------------------------------------------

Volume::FileObject *Volume::NewObject(std::shared_ptr<Node> N, UINT64 Mode) {
  auto F = std::make_unique<FileObject>();
  F->Protocol.Revision = EFI_FILE_PROTOCOL_REVISION2;
  F->Protocol.Open = FOpen;
  F->Protocol.Close = FClose;
  F->Protocol.Delete = FDelete;
  F->Protocol.Read = FRead;
  F->Protocol.Write = FWrite;
  F->Protocol.GetPosition = FGetPosition;
  F->Protocol.SetPosition = FSetPosition;
  F->Protocol.GetInfo = FGetInfo;
  F->Protocol.SetInfo = FSetInfo;
  F->Protocol.Flush = FFlush;
  F->Protocol.OpenEx = FOpenEx;
  F->Protocol.ReadEx = FTokenOp;
  F->Protocol.WriteEx = FTokenOp;
  F->Protocol.FlushEx = FTokenOp;
  F->Owner = this;
  F->Magic = kFileMagic;
  F->N = std::move(N);
  F->Mode = Mode;
  F->Position = 0;
  F->Open = true;
  F->DirIndex = 0;
  // Taken before the move empties F. The object itself does not move when Objects_ grows, so the
  // product's pointer stays valid.
  FileObject *Raw = F.get();
  Objects_.push_back(std::move(F));
  return Raw;
}

EFI_STATUS Volume::OpenVolume(EFI_FILE_PROTOCOL **Root) {
  if (Root == nullptr) return EFI_INVALID_PARAMETER;
  if (Gone()) return EFI_NO_MEDIA;
  *Root = &NewObject(Root_, EFI_FILE_MODE_READ | (Options_.WriteProtected ? 0 : EFI_FILE_MODE_WRITE))->Protocol;
  return EFI_SUCCESS;
}

EFI_STATUS Volume::Open(FileObject &From, EFI_FILE_PROTOCOL **New, const CHAR16 *FileName, UINT64 Mode,
                        UINT64 Attributes) {
  if (New == nullptr || FileName == nullptr) return EFI_INVALID_PARAMETER;
  // UEFI allows just these three combinations; create without read and write is refused.
  if (Mode != EFI_FILE_MODE_READ && Mode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE) &&
      Mode != (EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Gone()) return EFI_MEDIA_CHANGED;
  if ((Mode & EFI_FILE_MODE_WRITE) != 0 && Options_.WriteProtected) return EFI_WRITE_PROTECTED;
  if (!From.N->Directory) return EFI_NOT_FOUND;
  std::u16string Path(FileName);
  auto N = Resolve(Path, From.N.get(), false, nullptr);
  if (!N) {
    if ((Mode & EFI_FILE_MODE_CREATE) == 0) return EFI_NOT_FOUND;
    std::u16string Leaf;
    // Only the last piece is created: the folders before it must exist.
    auto Parent = Resolve(Path, From.N.get(), true, &Leaf);
    if (!Parent || !Parent->Directory || Leaf == u"." || Leaf == u"..") return EFI_NOT_FOUND;
    if (!ValidName(Leaf)) return EFI_INVALID_PARAMETER;
    N = std::make_shared<Node>();
    N->Name = Leaf;
    N->Directory = (Attributes & EFI_FILE_DIRECTORY) != 0;
    // The folder bit lives in Directory and is added again by FileInfoBytes.
    N->Attributes = Attributes & ~EFI_FILE_DIRECTORY;
    N->Parent = Parent.get();
    Parent->Children.push_back(N);
  } else if (!N->Directory && (N->Attributes & EFI_FILE_READ_ONLY) != 0 && (Mode & EFI_FILE_MODE_WRITE) != 0) {
    // Applies to files that already exist; creating a read-only file still yields a handle that
    // can write its content.
    return EFI_ACCESS_DENIED;
  }
  *New = &NewObject(N, Mode)->Protocol;
  return EFI_SUCCESS;
}

// Works after the medium is gone too, so the product can still give back its handles.
EFI_STATUS Volume::Close(FileObject &F) {
  if (!F.Open) {
    Fault("a file handle used or closed after it was closed");
    return EFI_INVALID_PARAMETER;
  }
  F.Open = false;
  return EFI_SUCCESS;
}

EFI_STATUS Volume::Delete(FileObject &F) {
  F.Open = false;  // Delete always closes the handle
  // Gone comes first so that the operation counts even if another condition refuses it. A refusal
  // is a warning status, and the handle is closed all the same.
  if (Gone() || Options_.WriteProtected || (F.Mode & EFI_FILE_MODE_WRITE) == 0 || F.N == Root_) {
    return EFI_WARN_DELETE_FAILURE;
  }
  if (F.N->Directory && std::any_of(F.N->Children.begin(), F.N->Children.end(),
                                    [](const std::shared_ptr<Node> &C) { return !C->Deleted; })) {
    return EFI_WARN_DELETE_FAILURE;
  }
  auto &Siblings = F.N->Parent->Children;
  Siblings.erase(std::remove(Siblings.begin(), Siblings.end(), F.N), Siblings.end());
  F.N->Deleted = true;
  return EFI_SUCCESS;
}

// Builds the variable-length record: a fixed part of 80 bytes, then the name with terminator.
// "a.txt" makes 80 + 12 = 92 bytes. The three times are all the model's present time.
std::vector<uint8_t> Volume::FileInfoBytes(const Node &N) const {
  size_t Size = SIZE_OF_EFI_FILE_INFO + (N.Name.size() + 1) * sizeof(CHAR16);
  std::vector<uint8_t> B(Size, 0);
  auto *Info = reinterpret_cast<EFI_FILE_INFO *>(B.data());
  Info->Size = Size;
  Info->FileSize = N.Directory ? 0 : N.Data.size();
  // Rounds up to whole 512-byte blocks: 1 gives 512, 513 gives 1024, 0 stays 0.
  Info->PhysicalSize = (Info->FileSize + 511) / 512 * 512;
  EFI_TIME T = M_.Clock().WallClock();
  Info->CreateTime = T;
  Info->LastAccessTime = T;
  Info->ModificationTime = T;
  Info->Attribute = N.Attributes | (N.Directory ? EFI_FILE_DIRECTORY : EFI_FILE_ARCHIVE);
  std::memcpy(B.data() + SIZE_OF_EFI_FILE_INFO, N.Name.c_str(), (N.Name.size() + 1) * sizeof(CHAR16));
  return B;
}

EFI_STATUS Volume::Read(FileObject &F, UINTN *Size, VOID *Buffer) {
  if (Size == nullptr) return EFI_INVALID_PARAMETER;
  if (Gone()) return EFI_MEDIA_CHANGED;
  if (F.N->Deleted) return EFI_DEVICE_ERROR;
  if (F.N->Directory) {
    std::vector<std::shared_ptr<Node>> Live;
    for (auto &C : F.N->Children) {
      if (!C->Deleted) Live.push_back(C);
    }
    // A folder's end is reported as success with size 0.
    if (F.DirIndex >= Live.size()) {
      *Size = 0;
      return EFI_SUCCESS;
    }
    auto Info = FileInfoBytes(*Live[F.DirIndex]);
    // DirIndex does not move, so a retry with a larger buffer gets the same entry.
    if (*Size < Info.size()) {
      *Size = Info.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
    std::memcpy(Buffer, Info.data(), Info.size());
    *Size = Info.size();
    ++F.DirIndex;
    return EFI_SUCCESS;
  }
  const std::string &D = F.N->Data;
  if (F.Position > D.size()) return EFI_DEVICE_ERROR;
  // With 10 bytes of data and Position 8, a request for 5 gives 2. At the very end it gives 0 with
  // success; a position beyond the end was refused above.
  UINTN N = std::min<UINTN>(*Size, D.size() - F.Position);
  if (N > 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (N > 0) std::memcpy(Buffer, D.data() + F.Position, N);
  F.Position += N;
  *Size = N;
  return EFI_SUCCESS;
}

EFI_STATUS Volume::Write(FileObject &F, UINTN *Size, const VOID *Buffer) {
  if (Size == nullptr) return EFI_INVALID_PARAMETER;
  if (Gone()) return EFI_MEDIA_CHANGED;
  if (F.N->Deleted) return EFI_DEVICE_ERROR;
  if (F.N->Directory) return EFI_UNSUPPORTED;
  if (Options_.WriteProtected) return EFI_WRITE_PROTECTED;
  if ((F.Mode & EFI_FILE_MODE_WRITE) == 0) return EFI_ACCESS_DENIED;
  // Placed after the access checks, so a write refused by those does not use up a planned failure.
  if (auto S = WriteHook_.Take()) {
    *Size = 0;
    return *S;
  }
  if (*Size > 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::string &D = F.N->Data;
  uint64_t End = F.Position + *Size;
  // Only growth counts against the capacity: writing 30 bytes at position 90 of a 100-byte file
  // needs 20 more.
  if (Options_.CapacityBytes && End > D.size() && UsedBytes() + (End - D.size()) > *Options_.CapacityBytes) {
    // A full volume takes nothing of the write.
    *Size = 0;
    return EFI_VOLUME_FULL;
  }
  // If Position lies past the end, the gap is filled with zeros.
  if (End > D.size()) D.resize(End, '\0');
  if (*Size > 0) std::memcpy(&D[F.Position], Buffer, *Size);
  F.Position = End;
  return EFI_SUCCESS;
}

EFI_STATUS Volume::GetPosition(FileObject &F, UINT64 *Position) {
  if (Position == nullptr) return EFI_INVALID_PARAMETER;
  if (Gone()) return EFI_MEDIA_CHANGED;
  if (F.N->Directory) return EFI_UNSUPPORTED;
  *Position = F.Position;
  return EFI_SUCCESS;
}

EFI_STATUS Volume::SetPosition(FileObject &F, UINT64 Position) {
  if (Gone()) return EFI_MEDIA_CHANGED;
  if (auto S = SetPositionHook_.Take()) return *S;
  if (F.N->Directory) {
    // Folders can only be rewound, which makes the next read start at the first entry.
    if (Position != 0) return EFI_UNSUPPORTED;
    F.DirIndex = 0;
    return EFI_SUCCESS;
  }
  // All ones means the end of the file. Other values are taken as they are, even past the end;
  // what that means is left to the next Read or Write.
  F.Position = Position == 0xFFFFFFFFFFFFFFFFULL ? F.N->Data.size() : Position;
  return EFI_SUCCESS;
}

EFI_STATUS Volume::GetInfo(FileObject &F, const EFI_GUID *Type, UINTN *Size, VOID *Buffer) {
  if (Type == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  if (Gone()) return EFI_MEDIA_CHANGED;
  if (auto S = GetInfoHook_.Take()) return *S;
  std::vector<uint8_t> Info;
  if (SameGuid(*Type, gEfiFileInfoGuid)) {
    Info = FileInfoBytes(*F.N);
  } else if (SameGuid(*Type, kFileSystemInfoGuid)) {
    std::u16string Label = ToUtf16(Options_.Label);
    // Laid out by byte offsets because the label begins at 36, right after the block size. The
    // label "ESP" gives 36 + 8 = 44 bytes.
    Info.assign(36 + (Label.size() + 1) * 2, 0);
    uint64_t Capacity = Options_.CapacityBytes.value_or(64ULL << 20);
    // Files placed by WriteFile may exceed the capacity, so free space is held at 0 instead of
    // wrapping.
    uint64_t Free = Capacity > UsedBytes() ? Capacity - UsedBytes() : 0;
    uint64_t InfoSize = Info.size();
    std::memcpy(&Info[0], &InfoSize, 8);
    Info[8] = Options_.WriteProtected ? 1 : 0;
    std::memcpy(&Info[16], &Capacity, 8);
    std::memcpy(&Info[24], &Free, 8);
    uint32_t Block = 512;
    std::memcpy(&Info[32], &Block, 4);
    std::memcpy(&Info[36], Label.c_str(), (Label.size() + 1) * 2);
  } else {
    return EFI_UNSUPPORTED;
  }
  // Checked before Buffer, so a caller can pass size 0 with a null buffer to learn the size it
  // needs.
  if (*Size < Info.size()) {
    *Size = Info.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(Buffer, Info.data(), Info.size());
  *Size = Info.size();
  return EFI_SUCCESS;
}

EFI_STATUS Volume::SetInfo(FileObject &F, const EFI_GUID *Type, UINTN Size, const VOID *Buffer) {
  if (Type == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (Gone()) return EFI_MEDIA_CHANGED;
  if (Options_.WriteProtected) return EFI_WRITE_PROTECTED;
  if (!SameGuid(*Type, gEfiFileInfoGuid)) return EFI_UNSUPPORTED;
  if (Size < SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16)) return EFI_BAD_BUFFER_SIZE;
  if ((F.Mode & EFI_FILE_MODE_WRITE) == 0) return EFI_ACCESS_DENIED;
  const auto *Info = static_cast<const EFI_FILE_INFO *>(Buffer);
  if (!F.N->Directory && Info->FileSize != F.N->Data.size()) F.N->Data.resize(Info->FileSize, '\0');
  // Both bits are derived from the node type in FileInfoBytes, so they are not stored.
  F.N->Attributes = Info->Attribute & ~(EFI_FILE_DIRECTORY | EFI_FILE_ARCHIVE);
  // The name is bounded by the buffer and need not be terminated: a Size of 92 leaves (92 - 80) /
  // 2 = 6 characters.
  std::u16string Name(Info->FileName, Utf16Length(Info->FileName, (Size - SIZE_OF_EFI_FILE_INFO) / 2));
  // An empty name, or one that differs only in case, counts as no renaming.
  if (!Name.empty() && F.N != Root_ && !EqualsIgnoreCase(Name, F.N->Name)) {
    if (!ValidName(Name) || Child(*F.N->Parent, Name)) return EFI_ACCESS_DENIED;
    F.N->Name = Name;
  }
  return EFI_SUCCESS;
}

// Nothing needs writing back, as writes go straight into the node; only the checks remain.
EFI_STATUS Volume::Flush(FileObject &F) {
  if (Gone()) return EFI_MEDIA_CHANGED;
  if ((F.Mode & EFI_FILE_MODE_WRITE) == 0) return EFI_ACCESS_DENIED;
  if (Options_.WriteProtected) return EFI_WRITE_PROTECTED;
  return EFI_SUCCESS;
}

}  // namespace sim
