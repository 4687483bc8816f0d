// Images: the registry of images a scenario offers, LoadImage/StartImage/UnloadImage/Exit, and their records.
#include "sim/Images.h"

#include <cstring>

#include "Protocol/SimpleFileSystem.h"
#include "sim/DevicePath.h"
#include "sim/Machine.h"
#include "sim/Strings.h"

namespace sim {

// Decides which registered image a load request gets, runs its entry function and records each
// load, start and unload. LoadImage takes bytes from the caller or a volume, asks the matchers in
// order and installs the loaded-image protocol on a new handle. StartImage runs the entry under a
// Frame, through which Exit can jump back. SetupOwnImage must come before the option and device
// path setters and SaveState, which all use Own_. Unloaded images stay in the list, only marked.
ImageMatch ImageMatch::Prefix(const std::string &Prefix) {
  return ImageMatch{[Prefix](const uint8_t *Data, size_t Size, const std::string &) {
    return Data != nullptr && Size >= Prefix.size() && std::memcmp(Data, Prefix.data(), Prefix.size()) == 0;
  }};
}

ImageMatch ImageMatch::Exact(const std::string &Bytes) {
  return ImageMatch{[Bytes](const uint8_t *Data, size_t Size, const std::string &) {
    // LoadImage passes null when it found no bytes, so a content match has to reject that first.
    // Comparing the sizes before memcmp keeps the read within both buffers.
    return Data != nullptr && Size == Bytes.size() && std::memcmp(Data, Bytes.data(), Size) == 0;
  }};
}

ImageMatch ImageMatch::PathContains(const std::string &Text) {
  return ImageMatch{[Text](const uint8_t *, size_t, const std::string &Path) {
    // Looks only at the text form of the path, so it can match an image for which there are no
    // bytes. An empty path does not match, even for an empty Text.
    return !Path.empty() && Path.find(Text) != std::string::npos;
  }};
}

ImageMatch ImageMatch::Predicate(std::function<bool(const uint8_t *, size_t, const std::string &)> P) {
  return ImageMatch{std::move(P)};
}

ImageRegistry::ImageRegistry(Machine &M) : M_(M) {}
ImageRegistry::~ImageRegistry() = default;

// Entries are tried in the order they were registered, so a broad match placed first hides later
// ones. Each entry has its own allocation, which keeps the returned reference valid as the
// registry grows.
RegisteredImage &ImageRegistry::Register(const ImageMatch &Match, ImageEntry Entry, const std::string &Name) {
  Registry_.push_back(std::make_unique<RegisteredImage>(RegisteredImage{Match, std::move(Entry), EFI_SUCCESS, Name}));
  return *Registry_.back();
}

RegisteredImage &ImageRegistry::RegisterUntrusted(const ImageMatch &Match, const std::string &Name, Refusal How) {
  RegisteredImage &R = Register(Match, nullptr, Name);
  R.LoadStatus = How == Refusal::AccessDenied ? EFI_ACCESS_DENIED : EFI_SECURITY_VIOLATION;
  return R;
}

size_t ImageRegistry::LoadedAndNotUnloaded() const {
  size_t N = 0;
  for (auto &I : Images_) {
    if (!I->Own && !I->Unloaded) ++N;
  }
  return N;
}

// Finds unloaded images too, so callers check Unloaded themselves.
ImageRegistry::Loaded *ImageRegistry::Find(EFI_HANDLE Handle) {
  for (auto &I : Images_) {
    if (I->Handle == Handle) return I.get();
  }
  return nullptr;
}

void ImageRegistry::SetupOwnImage(EFI_HANDLE Handle) {
  auto L = std::make_unique<Loaded>();
  L->Handle = Handle;
  L->Own = true;
  L->Loaded = std::make_unique<EFI_LOADED_IMAGE_PROTOCOL>();
  EFI_LOADED_IMAGE_PROTOCOL &P = *L->Loaded;
  std::memset(&P, 0, sizeof P);
  P.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  P.SystemTable = M_.SystemTable();
  P.ImageCodeType = EfiLoaderCode;
  P.ImageDataType = EfiLoaderData;
  L->FilePath = DevicePathBuilder().Build();
  P.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(L->FilePath.data());
  L->Image.assign(4096, 0);
  P.ImageBase = L->Image.data();
  P.ImageSize = L->Image.size();
  // Taken before the move. The object stays where it is when its unique_ptr moves into the list,
  // so Own_ and the pointers in the protocol remain valid.
  Own_ = L.get();
  Images_.push_back(std::move(L));
  M_.InstallProtocol(Handle, gEfiLoadedImageProtocolGuid, Own_->Loaded.get());
  // As after an HTTP boot from the wired interface.
  SetOwnDevicePath(DevicePathBuilder()
                       .PciRoot(0)
                       .Pci(1, 0)
                       .Mac("525400123456")
                       .Ipv4("10.0.2.15", "10.0.2.2", false)
                       .Uri("http://10.0.2.2/OrvaneServices.efi")
                       .Build());
}

void ImageRegistry::SetLoadOptions(const std::u16string &Options) {
  // The extra element is the terminating zero: "ab" takes (2 + 1) * 2 = 6 bytes, and an empty
  // string still gives 2.
  std::vector<uint8_t> B((Options.size() + 1) * sizeof(char16_t), 0);
  std::memcpy(B.data(), Options.data(), Options.size() * sizeof(char16_t));
  SetLoadOptionBytes(B);
}

void ImageRegistry::SetLoadOptionBytes(const std::vector<uint8_t> &Bytes) {
  // The protocol only points at the options, so they are kept here. The assignment may move the
  // storage, hence pointer and size are set again.
  Own_->Options = Bytes;
  Own_->Loaded->LoadOptions = Own_->Options.empty() ? nullptr : Own_->Options.data();
  Own_->Loaded->LoadOptionsSize = static_cast<UINT32>(Own_->Options.size());
}

void ImageRegistry::SetOwnDevicePath(const std::vector<uint8_t> &Path) {
  // The installed interface points into FullPath, so it has to go before that vector is
  // overwritten.
  RemoveOwnDevicePath();
  Own_->FullPath = Path;
  M_.InstallProtocol(Own_->Handle, gEfiLoadedImageDevicePathProtocolGuid, Own_->FullPath.data());
}

void ImageRegistry::RemoveOwnDevicePath() {
  if (M_.Handles().Find(Own_->Handle, gEfiLoadedImageDevicePathProtocolGuid) != nullptr) {
    M_.UninstallProtocol(Own_->Handle, gEfiLoadedImageDevicePathProtocolGuid);
  }
}

// Looks for a volume whose device path starts the given one, joins the file nodes after it into a
// name and reads that file. The outputs are written only on success.
bool ImageRegistry::ReadFromVolume(EFI_DEVICE_PATH_PROTOCOL *Path, std::vector<uint8_t> &Out, EFI_HANDLE &Device,
                                   std::vector<uint8_t> &FilePart) {
  Bytes Given = DevicePathBytes(Path);
  if (Given.empty()) return false;
  for (auto &V : M_.Volumes()) {
    auto *Dp = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(M_.Handles().Find(V->Handle(), gEfiDevicePathProtocolGuid));
    Bytes VolPath = DevicePathBytes(Dp);
    if (VolPath.size() < 4) continue;
    size_t Len = VolPath.size() - 4;
    // Leaves out the volume's 4-byte end node and asks for at least one more node header in the
    // given path.
    if (Given.size() < Len + 4 || std::memcmp(Given.data(), VolPath.data(), Len) != 0) continue;
    // The rest must be file-path nodes.
    std::u16string Name;
    size_t Off = Len;
    bool Ok = true;
    while (Off + 4 <= Given.size()) {
      uint8_t Type = Given[Off], Sub = Given[Off + 1];
      size_t NodeLen = Given[Off + 2] | (Given[Off + 3] << 8);
      // A length below the header size or past the buffer makes the path unusable for this volume.
      if (NodeLen < 4 || Off + NodeLen > Given.size()) { Ok = false; break; }
      if (Type == END_DEVICE_PATH_TYPE) break;
      if (Type != MEDIA_DEVICE_PATH || Sub != MEDIA_FILEPATH_DP) { Ok = false; break; }
      std::u16string Part;
      // Characters are little-endian pairs. The I + 1 bound skips an odd last byte, and a zero
      // ends the name early.
      for (size_t I = Off + 4; I + 1 < Off + NodeLen; I += 2) {
        char16_t C = static_cast<char16_t>(Given[I] | (Given[I + 1] << 8));
        if (C == 0) break;
        Part += C;
      }
      // A separator is added only if neither side has one: "\EFI" and "BOOT" become "\EFI\BOOT".
      if (!Name.empty() && Name.back() != u'\\' && !Part.empty() && Part[0] != u'\\') Name += u'\\';
      Name += Part;
      Off += NodeLen;
    }
    if (!Ok || Name.empty()) continue;
    auto Data = V->ReadFile(ToUtf8(Name));
    // The first volume that fits decides; if the file is missing there, later volumes are not
    // tried.
    if (!Data) return false;
    Out.assign(Data->begin(), Data->end());
    Device = V->Handle();
    // Keeps the part after the volume's prefix, end node included, as the image's path relative to
    // its device.
    FilePart.assign(Given.begin() + static_cast<long>(Len), Given.end());
    return true;
  }
  return false;
}

EFI_STATUS ImageRegistry::LoadImage(BOOLEAN BootPolicy, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *Path,
                                    VOID *Source, UINTN SourceSize, EFI_HANDLE *Image) {
  LoadRecord Rec{Path != nullptr ? DevicePathToText(Path) : "", static_cast<size_t>(SourceSize), BootPolicy,
                 EFI_SUCCESS, nullptr, ""};
  auto Finish = [&](EFI_STATUS S) {
    Rec.Status = S;
    Loads_.push_back(Rec);
    return S;
  };
  if (Image == nullptr || M_.Handles().Find(Parent, gEfiLoadedImageProtocolGuid) == nullptr) {
    return Finish(EFI_INVALID_PARAMETER);
  }
  if (HasLoadFailure_) return Finish(LoadFailure_);
  std::vector<uint8_t> Data;
  EFI_HANDLE Device = nullptr;
  std::vector<uint8_t> FilePart;
  bool HaveData = false;
  if (Source != nullptr) {
    if (SourceSize == 0) return Finish(EFI_LOAD_ERROR);
    const auto *P = static_cast<const uint8_t *>(Source);
    Data.assign(P, P + SourceSize);
    HaveData = true;
  } else if (Path != nullptr) {
    HaveData = ReadFromVolume(Path, Data, Device, FilePart);
  } else {
    return Finish(EFI_NOT_FOUND);
  }
  const RegisteredImage *Reg = nullptr;
  for (auto &R : Registry_) {
    if (R->Match.Test && R->Match.Test(HaveData ? Data.data() : nullptr, Data.size(), Rec.DevicePathText)) {
      Reg = R.get();
      break;
    }
  }
  if (Reg == nullptr) return Finish(HaveData ? UnknownStatus_ : EFI_NOT_FOUND);
  Rec.Name = Reg->Name;
  if (Reg->LoadStatus == EFI_ACCESS_DENIED) return Finish(EFI_ACCESS_DENIED);  // refused before any handle exists

  auto L = std::make_unique<Loaded>();
  L->Reg = Reg;
  L->Image = Data.empty() ? std::vector<uint8_t>(1, 0) : Data;
  L->LoadStatus = Reg->LoadStatus;
  if (Path != nullptr) L->FullPath = DevicePathBytes(Path);
  if (Device == nullptr && Path != nullptr) {
    // The device is the handle whose path is the longest prefix of the given one.
    EFI_DEVICE_PATH_PROTOCOL *Rest = Path;
    EFI_HANDLE Found = nullptr;
    if (M_.Handles().LocateDevicePath(&gEfiDevicePathProtocolGuid, &Rest, &Found) == EFI_SUCCESS) {
      Device = Found;
      FilePart = DevicePathBytes(Rest);
    }
  }
  if (FilePart.empty()) FilePart = L->FullPath.empty() ? DevicePathBuilder().Build() : L->FullPath;
  L->FilePath = FilePart;
  L->Loaded = std::make_unique<EFI_LOADED_IMAGE_PROTOCOL>();
  EFI_LOADED_IMAGE_PROTOCOL &P = *L->Loaded;
  std::memset(&P, 0, sizeof P);
  P.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  P.ParentHandle = Parent;
  P.SystemTable = M_.SystemTable();
  P.DeviceHandle = Device;
  P.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(L->FilePath.data());
  P.ImageBase = L->Image.data();
  P.ImageSize = L->Image.size();
  P.ImageCodeType = EfiLoaderCode;
  P.ImageDataType = EfiLoaderData;
  L->Handle = M_.NewHandle("image:" + Reg->Name);
  M_.InstallProtocol(L->Handle, gEfiLoadedImageProtocolGuid, L->Loaded.get());
  if (!L->FullPath.empty()) M_.InstallProtocol(L->Handle, gEfiLoadedImageDevicePathProtocolGuid, L->FullPath.data());
  *Image = L->Handle;
  Rec.Image = L->Handle;
  Rec.Name = Reg->Name;
  EFI_STATUS S = L->LoadStatus;
  Images_.push_back(std::move(L));
  return Finish(S);
}

EFI_STATUS ImageRegistry::StartImage(EFI_HANDLE Handle, UINTN *ExitDataSize, CHAR16 **ExitData) {
  Loaded *L = Find(Handle);
  // An image can be started once; the machine's own image cannot be started at all.
  if (L == nullptr || L->Own || L->Unloaded || L->Started) return EFI_INVALID_PARAMETER;
  StartRecord Rec{Handle, L->Reg->Name, DevicePathToText(L->FullPath), "", {}, EFI_SUCCESS, M_.Console().Mode().Mode};
  const EFI_LOADED_IMAGE_PROTOCOL &P = *L->Loaded;
  if (P.LoadOptions != nullptr && P.LoadOptionsSize > 0) {
    const auto *B = static_cast<const uint8_t *>(P.LoadOptions);
    Rec.LoadOptionBytes.assign(B, B + P.LoadOptionsSize);
    std::u16string Text;
    for (UINT32 I = 0; I + 1 < P.LoadOptionsSize; I += 2) {
      char16_t C = static_cast<char16_t>(B[I] | (B[I + 1] << 8));
      if (C == 0) break;
      Text += C;
    }
    Rec.LoadOptions = ToUtf8(Text);
  }
  if (ExitDataSize != nullptr) *ExitDataSize = 0;
  if (ExitData != nullptr) *ExitData = nullptr;
  // A refused start is recorded but does not set Started, so a further attempt gets the same
  // answer.
  if (L->LoadStatus == EFI_SECURITY_VIOLATION || !L->Reg->Entry) {
    Rec.Status = EFI_SECURITY_VIOLATION;
    Starts_.push_back(Rec);
    return EFI_SECURITY_VIOLATION;
  }
  L->Started = true;
  // An index is kept because an image that starts another one appends to Starts_, which can move
  // the records.
  size_t Index = Starts_.size();
  Starts_.push_back(Rec);  // visible to the image while it runs
  // The frame lives on this stack and Frames_ holds only its address, so it must be popped before
  // returning.
  Frame F{L, {}, EFI_SUCCESS};
  Frames_.push_back(&F);
  EFI_STATUS Status;
  // Zero is the direct call; Exit's longjmp comes back here with 1. L and Index are not changed
  // after this point, so their values still hold after the jump.
  if (setjmp(F.Jump) == 0) {
    Status = L->Reg->Entry(Handle, M_.SystemTable());
  } else {
    Status = F.ExitStatus;
  }
  Frames_.pop_back();
  // An application is unloaded once it returns.
  M_.UninstallProtocol(Handle, gEfiLoadedImageProtocolGuid);
  // The device path protocol is there only if the image was loaded with a path, so its presence is
  // tested first.
  if (M_.Handles().Find(Handle, gEfiLoadedImageDevicePathProtocolGuid) != nullptr) {
    M_.UninstallProtocol(Handle, gEfiLoadedImageDevicePathProtocolGuid);
  }
  // Unloaded_ is left alone here; it lists only successful UnloadImage calls.
  L->Unloaded = true;
  Starts_[Index].Status = Status;
  return Status;
}

EFI_STATUS ImageRegistry::UnloadImage(EFI_HANDLE Handle) {
  Loaded *L = Find(Handle);
  if (L == nullptr || L->Unloaded) return EFI_INVALID_PARAMETER;
  if (L->Own) return EFI_UNSUPPORTED;
  M_.UninstallProtocol(Handle, gEfiLoadedImageProtocolGuid);
  if (M_.Handles().Find(Handle, gEfiLoadedImageDevicePathProtocolGuid) != nullptr) {
    M_.UninstallProtocol(Handle, gEfiLoadedImageDevicePathProtocolGuid);
  }
  L->Unloaded = true;
  Unloaded_.push_back(Handle);
  return EFI_SUCCESS;
}

EFI_STATUS ImageRegistry::Exit(EFI_HANDLE Handle, EFI_STATUS Status, UINTN ExitDataSize, CHAR16 *ExitData) {
  // Only the innermost running image can leave this way, since its frame is on top. The jump ends
  // inside StartImage and does not return here.
  if (!Frames_.empty() && Frames_.back()->Image->Handle == Handle) {
    Frames_.back()->ExitStatus = Status;
    std::longjmp(Frames_.back()->Jump, 1);
  }
  if (Handle == M_.ImageHandle()) M_.ExitRun(Status);
  return EFI_INVALID_PARAMETER;
}

// Forgets the frames without jumping to them, for when their stack has been left without
// StartImage popping them.
void ImageRegistry::AbandonFrames() { Frames_.clear(); }

void ImageRegistry::SaveState() {
  // The lists are appended to, so their lengths are enough to cut or compare them later; the own
  // image's settings are copied by value.
  Saved_ = std::make_unique<SavedState>(SavedState{Registry_.size(), Images_.size(), Loads_.size(), Starts_.size(),
                                                   Unloaded_.size(), Own_->Options, Own_->FullPath,
                                                   Own_->Loaded->DeviceHandle, UnknownStatus_, LoadFailure_,
                                                   HasLoadFailure_});
}

// Cuts the records back and resets the status settings. Images, registrations and the own image
// stay as they are, for DescribeChanges to report.
void ImageRegistry::RestoreState() {
  if (!Saved_) return;
  if (Loads_.size() > Saved_->Loads) Loads_.resize(Saved_->Loads);
  if (Starts_.size() > Saved_->Starts) Starts_.resize(Saved_->Starts);
  if (Unloaded_.size() > Saved_->Unloaded) Unloaded_.resize(Saved_->Unloaded);
  UnknownStatus_ = Saved_->UnknownStatus;
  LoadFailure_ = Saved_->LoadFailure;
  HasLoadFailure_ = Saved_->HasLoadFailure;
}

void ImageRegistry::DescribeChanges(std::vector<std::string> &Out) const {
  if (!Saved_) return;
  // Counts images that were unloaded again too, since they stay in the list: 2 at the save and 5
  // now gives 3.
  if (Images_.size() != Saved_->Images) {
    Out.push_back("images: " + std::to_string(Images_.size() - Saved_->Images) + " image(s) loaded");
  }
  if (!Frames_.empty()) Out.push_back("images: an image still running");
  if (Registry_.size() != Saved_->Registry || Loads_.size() != Saved_->Loads || Starts_.size() != Saved_->Starts ||
      Unloaded_.size() != Saved_->Unloaded || Own_->Options != Saved_->OwnOptions ||
      Own_->FullPath != Saved_->OwnPath || Own_->Loaded->DeviceHandle != Saved_->OwnDevice ||
      UnknownStatus_ != Saved_->UnknownStatus || LoadFailure_ != Saved_->LoadFailure ||
      HasLoadFailure_ != Saved_->HasLoadFailure) {
    Out.push_back("images: registrations, records or the own image changed");
  }
}

}  // namespace sim
