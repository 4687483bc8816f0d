// Images: the registry of images a scenario offers, LoadImage/StartImage/UnloadImage/Exit, and their records.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Uefi.h"
#include "Protocol/LoadedImage.h"

namespace sim {

class Machine;

using ImageEntry = std::function<EFI_STATUS(EFI_HANDLE Image, EFI_SYSTEM_TABLE *SystemTable)>;

// How a registered image is recognised.
struct ImageMatch {
  // Bytes of the source buffer: the image matches when the buffer starts with Prefix.
  static ImageMatch Prefix(const std::string &Prefix);
  // The whole buffer equals Bytes.
  static ImageMatch Exact(const std::string &Bytes);
  // The device path given to LoadImage (text form) contains Text (HTTP boot URIs, file paths).
  static ImageMatch PathContains(const std::string &Text);
  static ImageMatch Predicate(std::function<bool(const uint8_t *Data, size_t Size, const std::string &PathText)> P);

  std::function<bool(const uint8_t *Data, size_t Size, const std::string &PathText)> Test;
};

// How the firmware's image check (Secure Boot) refuses an image in LoadImage; the UEFI rules allow both.
enum class Refusal {
  // EFI_SECURITY_VIOLATION with a handle: the image is loaded, StartImage refuses it and the
  // caller must unload it.
  SecurityViolation,
  // EFI_ACCESS_DENIED and no handle, as AAVMF does for an image its db does not accept.
  AccessDenied,
};

struct RegisteredImage {
  ImageMatch Match;
  ImageEntry Entry;
  EFI_STATUS LoadStatus = EFI_SUCCESS;  // EFI_SECURITY_VIOLATION / EFI_ACCESS_DENIED: see Refusal
  std::string Name;
};

struct LoadRecord {
  std::string DevicePathText;  // "" when none was given
  size_t SourceSize;
  BOOLEAN BootPolicy;
  EFI_STATUS Status;
  EFI_HANDLE Image;            // nullptr when no handle was made
  std::string Name;            // the registered image's name
};

struct StartRecord {
  EFI_HANDLE Image;
  std::string Name;
  std::string DevicePathText;  // of the loaded-image device path ("" when none)
  std::string LoadOptions;     // UTF-8 of the UCS-2 options at StartImage time
  std::vector<uint8_t> LoadOptionBytes;
  EFI_STATUS Status;
  INT32 TextModeAtStart;       // ConOut mode when the image started
};

class ImageRegistry {
 public:
  explicit ImageRegistry(Machine &M);
  ~ImageRegistry();

  RegisteredImage &Register(const ImageMatch &Match, ImageEntry Entry, const std::string &Name = "");
  // An image the firmware's check refuses, the way How says.
  RegisteredImage &RegisterUntrusted(const ImageMatch &Match, const std::string &Name = "",
                                     Refusal How = Refusal::SecurityViolation);
  // LoadImage of anything unregistered returns this (default EFI_LOAD_ERROR).
  void SetUnknownImageStatus(EFI_STATUS Status) { UnknownStatus_ = Status; }
  void FailLoadImage(EFI_STATUS Status) { LoadFailure_ = Status; HasLoadFailure_ = true; }

  const std::vector<LoadRecord> &Loads() const { return Loads_; }
  const std::vector<StartRecord> &Starts() const { return Starts_; }
  std::vector<EFI_HANDLE> Unloaded() const { return Unloaded_; }
  size_t LoadedAndNotUnloaded() const;

  // The application's own loaded image (the image handle of EfiMain).
  void SetupOwnImage(EFI_HANDLE Handle);
  EFI_LOADED_IMAGE_PROTOCOL &OwnImage() { return *Own_->Loaded; }
  void SetLoadOptions(const std::u16string &Options);       // UCS-2 with terminator
  void SetLoadOptionBytes(const std::vector<uint8_t> &Bytes);
  // Device path of the loaded-image device path protocol; absent removes the protocol.
  void SetOwnDevicePath(const std::vector<uint8_t> &Path);
  void RemoveOwnDevicePath();
  void SetOwnDeviceHandle(EFI_HANDLE Device) { Own_->Loaded->DeviceHandle = Device; }

  EFI_STATUS LoadImage(BOOLEAN BootPolicy, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *Path, VOID *Source,
                       UINTN SourceSize, EFI_HANDLE *Image);
  EFI_STATUS StartImage(EFI_HANDLE Image, UINTN *ExitDataSize, CHAR16 **ExitData);
  EFI_STATUS UnloadImage(EFI_HANDLE Image);
  EFI_STATUS Exit(EFI_HANDLE Image, EFI_STATUS Status, UINTN ExitDataSize, CHAR16 *ExitData);
  // A run ended by a longjmp past running images forgets their frames.
  void AbandonFrames();

  // Machine reuse (Machine::SaveState): the images and records now are what the registry comes
  // back to. RestoreState drops the records of loads and starts since and a load failure hook;
  // DescribeChanges names images loaded since (unloaded or not: the registry keeps them) and
  // frames of images still running.
  void SaveState();
  void RestoreState();
  void DescribeChanges(std::vector<std::string> &Out) const;

 private:
  struct Loaded {
    EFI_HANDLE Handle = nullptr;
    std::unique_ptr<EFI_LOADED_IMAGE_PROTOCOL> Loaded;
    std::vector<uint8_t> Image;       // copy of the source bytes
    std::vector<uint8_t> FullPath;    // loaded-image device path
    std::vector<uint8_t> FilePath;    // the file part, for the loaded image's FilePath
    std::vector<uint8_t> Options;     // for the own image
    const RegisteredImage *Reg = nullptr;
    EFI_STATUS LoadStatus = EFI_SUCCESS;
    bool Started = false;
    bool Unloaded = false;
    bool Own = false;
  };
  struct Frame {
    Loaded *Image;
    std::jmp_buf Jump;
    EFI_STATUS ExitStatus;
  };
  Loaded *Find(EFI_HANDLE Handle);
  bool ReadFromVolume(EFI_DEVICE_PATH_PROTOCOL *Path, std::vector<uint8_t> &Out, EFI_HANDLE &Device,
                      std::vector<uint8_t> &FilePart);

  Machine &M_;
  std::vector<std::unique_ptr<RegisteredImage>> Registry_;
  std::vector<std::unique_ptr<Loaded>> Images_;
  Loaded *Own_ = nullptr;
  std::vector<Frame *> Frames_;
  std::vector<LoadRecord> Loads_;
  std::vector<StartRecord> Starts_;
  std::vector<EFI_HANDLE> Unloaded_;
  EFI_STATUS UnknownStatus_ = EFI_LOAD_ERROR;
  EFI_STATUS LoadFailure_ = EFI_SUCCESS;
  bool HasLoadFailure_ = false;

  struct SavedState {
    size_t Registry, Images, Loads, Starts, Unloaded;
    std::vector<uint8_t> OwnOptions, OwnPath;
    EFI_HANDLE OwnDevice;
    EFI_STATUS UnknownStatus, LoadFailure;
    bool HasLoadFailure;
  };
  std::unique_ptr<SavedState> Saved_;
};

}  // namespace sim
