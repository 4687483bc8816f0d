// The display's graphics output protocol: a configurable mode list, the current mode, SetMode and
// QueryMode (whose information record is pool memory the product frees).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "Uefi.h"
#include "Protocol/GraphicsOutput.h"

namespace sim {

class Machine;

struct GraphicsMode {
  UINT32 Horizontal;
  UINT32 Vertical;
};

class GraphicsOutput {
 public:
  // Each entry a resolution, or nullopt for a mode QueryMode and SetMode refuse with
  // EFI_DEVICE_ERROR / EFI_UNSUPPORTED. Installs the protocol on a handle of its own; the
  // machine's console lays its text out for StartMode (Console::LayOutOn).
  GraphicsOutput(Machine &M, std::vector<std::optional<GraphicsMode>> Modes = QemuModes(), UINT32 StartMode = 7);
  ~GraphicsOutput();
  GraphicsOutput(const GraphicsOutput &) = delete;
  GraphicsOutput &operator=(const GraphicsOutput &) = delete;

  // What QEMU's virtio GPU offers in this respect: mode 5 is 1024x600, the start mode 1280x800.
  static std::vector<std::optional<GraphicsMode>> QemuModes();
  // The first Count modes of QemuModes() (a display with fewer modes).
  static std::vector<std::optional<GraphicsMode>> FirstModes(size_t Count);

  EFI_GRAPHICS_OUTPUT_PROTOCOL *Protocol() { return &Box_.Protocol; }
  EFI_HANDLE Handle() const { return Handle_; }
  UINT32 CurrentMode() const { return ModeRecord_.Mode; }
  const std::vector<UINT32> &SetModeCalls() const { return SetModeCalls_; }
  uint64_t QueryModeCalls() const { return QueryModeCalls_; }

  // SetMode of Mode fails with Status (nothing changes).
  void FailSetMode(UINT32 Mode, EFI_STATUS Status = EFI_DEVICE_ERROR);
  // QueryMode of Mode fails with Status.
  void FailQueryMode(UINT32 Mode, EFI_STATUS Status = EFI_DEVICE_ERROR);

  // Firmware side.
  EFI_STATUS QueryMode(UINT32 ModeNumber, UINTN *SizeOfInfo, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info);
  EFI_STATUS SetMode(UINT32 ModeNumber);

 private:
  struct ProtocolBox {
    EFI_GRAPHICS_OUTPUT_PROTOCOL Protocol;
    GraphicsOutput *Owner;
  };
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION InfoFor(const GraphicsMode &Mode) const;

  Machine &M_;
  ProtocolBox Box_{};
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE ModeRecord_{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION CurrentInfo_{};
  std::vector<std::optional<GraphicsMode>> Modes_;
  EFI_HANDLE Handle_ = nullptr;
  std::vector<UINT32> SetModeCalls_;
  uint64_t QueryModeCalls_ = 0;
  std::vector<std::pair<UINT32, EFI_STATUS>> SetModeFailures_;
  std::vector<std::pair<UINT32, EFI_STATUS>> QueryModeFailures_;
};

}  // namespace sim
