// The model's graphics output protocol: modes, the current mode and the information records.
#include "sim/GraphicsOutput.h"

#include <cstring>

#include "sim/Machine.h"

namespace sim {
namespace {

// The cast holds only while Protocol is the first member, so that the protocol's address is also
// the box's address. This local Box must keep the same layout as the Box_ member that the
// constructor fills. A null This gives null, which the thunks turn into EFI_INVALID_PARAMETER.
GraphicsOutput *OwnerOf(EFI_GRAPHICS_OUTPUT_PROTOCOL *This) {
  // The protocol is the first member of the box that also holds its owner.
  struct Box {
    EFI_GRAPHICS_OUTPUT_PROTOCOL Protocol;
    GraphicsOutput *Owner;
  };
  return This == nullptr ? nullptr : reinterpret_cast<Box *>(This)->Owner;
}

EFI_STATUS EFIAPI QueryModeThunk(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber, UINTN *SizeOfInfo,
                                 EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info) {
  GraphicsOutput *Owner = OwnerOf(This);
  return Owner == nullptr ? EFI_INVALID_PARAMETER : Owner->QueryMode(ModeNumber, SizeOfInfo, Info);
}

EFI_STATUS EFIAPI SetModeThunk(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber) {
  GraphicsOutput *Owner = OwnerOf(This);
  return Owner == nullptr ? EFI_INVALID_PARAMETER : Owner->SetMode(ModeNumber);
}

// The display is BltOnly and the product never draws pixels.
EFI_STATUS EFIAPI BltThunk(EFI_GRAPHICS_OUTPUT_PROTOCOL *, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *,
                           EFI_GRAPHICS_OUTPUT_BLT_OPERATION, UINTN, UINTN, UINTN, UINTN, UINTN, UINTN, UINTN) {
  return EFI_UNSUPPORTED;
}

// Entries are searched in the order they were added, so the first failure set for a mode wins over
// later ones. The result points into the vector and must be read before the vector changes.
const EFI_STATUS *FailureFor(const std::vector<std::pair<UINT32, EFI_STATUS>> &Failures, UINT32 Mode) {
  for (const auto &F : Failures) {
    if (F.first == Mode) return &F.second;
  }
  return nullptr;
}

}  // namespace

std::vector<std::optional<GraphicsMode>> GraphicsOutput::QemuModes() {
  return {
      GraphicsMode{640, 480},   GraphicsMode{800, 480},   GraphicsMode{800, 600},   GraphicsMode{832, 624},
      GraphicsMode{960, 640},   GraphicsMode{1024, 600},  GraphicsMode{1024, 768},  GraphicsMode{1280, 800},
      GraphicsMode{1280, 1024}, GraphicsMode{1360, 768},  GraphicsMode{1920, 1080}, GraphicsMode{8192, 4320},
  };
}

// A Count of 3 leaves 640x480, 800x480 and 800x600; a Count beyond the table returns the whole
// table rather than padding it with empty entries.
std::vector<std::optional<GraphicsMode>> GraphicsOutput::FirstModes(size_t Count) {
  auto All = QemuModes();
  if (Count < All.size()) All.resize(Count);
  return All;
}

// The protocol, its mode record and the owner pointer all refer to members of this object, so it
// must stay at one address for as long as the protocol is in use.
GraphicsOutput::GraphicsOutput(Machine &M, std::vector<std::optional<GraphicsMode>> Modes, UINT32 StartMode)
    : M_(M), Modes_(std::move(Modes)) {
  Box_.Protocol.QueryMode = QueryModeThunk;
  Box_.Protocol.SetMode = SetModeThunk;
  Box_.Protocol.Blt = BltThunk;
  Box_.Protocol.Mode = &ModeRecord_;
  Box_.Owner = this;
  ModeRecord_.MaxMode = static_cast<UINT32>(Modes_.size());
  // A start mode that is out of range or has no size falls back to mode 0. Mode 0 may itself be
  // missing, which is why the next lines test it again before dereferencing.
  if (StartMode >= Modes_.size() || !Modes_[StartMode]) StartMode = 0;
  ModeRecord_.Mode = StartMode;
  if (!Modes_.empty() && Modes_[StartMode]) CurrentInfo_ = InfoFor(*Modes_[StartMode]);
  ModeRecord_.Info = &CurrentInfo_;
  ModeRecord_.SizeOfInfo = sizeof(CurrentInfo_);
  Handle_ = M_.NewHandle("graphics-output");
  // Installed only after the mode record is complete, so a lookup of the protocol finds the
  // current mode and its information already in place.
  M_.InstallProtocol(Handle_, gEfiGraphicsOutputProtocolGuid, &Box_.Protocol);
  // The console lays its text out for the resolution the display starts in.
  M_.Console().LayOutOn(this);
}

// The console keeps a pointer to this display, which would dangle if it were not cleared here.
GraphicsOutput::~GraphicsOutput() { M_.Console().LayOutOn(nullptr); }

void GraphicsOutput::FailSetMode(UINT32 Mode, EFI_STATUS Status) { SetModeFailures_.emplace_back(Mode, Status); }
void GraphicsOutput::FailQueryMode(UINT32 Mode, EFI_STATUS Status) { QueryModeFailures_.emplace_back(Mode, Status); }

// Scan lines carry no padding, so PixelsPerScanLine equals the width: 800 for an 800x600 mode.
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION GraphicsOutput::InfoFor(const GraphicsMode &Mode) const {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Info{};
  Info.Version = 0;
  Info.HorizontalResolution = Mode.Horizontal;
  Info.VerticalResolution = Mode.Vertical;
  Info.PixelFormat = PixelBltOnly;
  Info.PixelsPerScanLine = Mode.Horizontal;
  return Info;
}

EFI_STATUS GraphicsOutput::QueryMode(UINT32 ModeNumber, UINTN *SizeOfInfo,
                                     EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info) {
  // Counted before any check, so rejected calls show up in the total too.
  QueryModeCalls_++;
  if (SizeOfInfo == nullptr || Info == nullptr || ModeNumber >= Modes_.size()) {
    return EFI_INVALID_PARAMETER;
  }
  // The hook comes before the test for a missing entry, so a mode without a size can still be made
  // to fail with a chosen status.
  if (const EFI_STATUS *Failure = FailureFor(QueryModeFailures_, ModeNumber)) return *Failure;
  if (!Modes_[ModeNumber]) return EFI_DEVICE_ERROR;
  // Each successful call hands out a fresh pool record that the caller has to free. The out
  // parameters are written only once the allocation has succeeded.
  auto *Record = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(
      M_.Pool().AllocateForProduct(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION)));
  if (Record == nullptr) return EFI_DEVICE_ERROR;
  *Record = InfoFor(*Modes_[ModeNumber]);
  *SizeOfInfo = sizeof(*Record);
  *Info = Record;
  return EFI_SUCCESS;
}

EFI_STATUS GraphicsOutput::SetMode(UINT32 ModeNumber) {
  // Recorded before validation, so the list holds refused mode numbers as well.
  SetModeCalls_.push_back(ModeNumber);
  if (ModeNumber >= Modes_.size() || !Modes_[ModeNumber]) return EFI_UNSUPPORTED;
  // Unlike in QueryMode, a mode without a size is refused before the hook is looked up, so a
  // failure set for such a mode has no effect here.
  if (const EFI_STATUS *Failure = FailureFor(SetModeFailures_, ModeNumber)) return *Failure;
  ModeRecord_.Mode = ModeNumber;
  // Overwritten in place: ModeRecord_.Info keeps its address, and a caller that held on to that
  // pointer sees the new resolution.
  CurrentInfo_ = InfoFor(*Modes_[ModeNumber]);
  return EFI_SUCCESS;
}

}  // namespace sim
