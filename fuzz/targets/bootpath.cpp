// Fuzz target: the boot-path search over the file systems the firmware lists (GetBootDevicePath):
// the handle list LocateHandle gives, each handle's device path and the text the firmware makes
// of it, and the RAM disk's text that is searched for.
//
// Input: a flags byte (bit 0 debug logging; bit 1 the first allocation fails: the handle buffer's,
// or with logging a log entry's; bits 2-4 how LocateHandle behaves: 0 as firmware does, 1 the size
// query succeeds, 2 the list grows between the two calls, 3 it shrinks, 4 the size query fails,
// 5 the second call fails, 6 the size is not a multiple of a handle), the searched text (a length
// byte and bytes, one character each), a handle count byte, then per handle a kind byte (bits 0-1:
// 0 a handle with a device path, 1 one without, 2 a NULL entry, 3 a handle that is gone; bits 2-4
// its text: 0-1 from the input, 2 the searched text between two texts of the input, 3 none (the
// conversion fails), 4 the searched text repeated past the output's size) and the texts the kind
// asks for.
//
// Everything the product reads is pool memory of its exact size (handle buffer, texts, the
// searched text) and so is the 200-cell output, so any read or write past one is an ASan report.
// Checked: the verdict and the text found against a reference search over the same list, every
// text the firmware gave freed, nothing else left allocated.
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Protocol/DevicePathToText.h"
#include "Protocol/SimpleFileSystem.h"
#include "app/DebugLog.h"
#include "boot/RamDisk.h"

namespace {

constexpr const char *kTarget = "bootpath";

using Text = std::u16string;

enum class Listing { Firmware, SizeQuerySucceeds, Grows, Shrinks, SizeQueryFails, SecondCallFails, OddSize };

struct World {
  sim::Machine *M = nullptr;
  EFI_LOCATE_HANDLE OriginalLocateHandle = nullptr;
  Listing How = Listing::Firmware;
  std::vector<EFI_HANDLE> List;     // what LocateHandle answers for file systems
  EFI_HANDLE Extra = nullptr;       // the handle that appears between the two calls
  std::map<const void *, std::optional<Text>> Texts;  // device path -> its text, none: conversion fails
  unsigned Calls = 0;
  unsigned TextsGiven = 0;
};
World *gWorld = nullptr;

EFI_STATUS EFIAPI FakeLocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                                   UINTN *BufferSize, EFI_HANDLE *Buffer) {
  World &W = *gWorld;
  if (SearchType != ByProtocol || Protocol == nullptr || !CompareGuid(Protocol, &gEfiSimpleFileSystemProtocolGuid)) {
    return W.OriginalLocateHandle(SearchType, Protocol, SearchKey, BufferSize, Buffer);
  }
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  const unsigned Call = ++W.Calls;
  std::vector<EFI_HANDLE> List = W.List;
  if (Call > 1 && W.How == Listing::Grows) List.push_back(W.Extra);
  if (Call > 1 && W.How == Listing::Shrinks && !List.empty()) List.pop_back();
  if (Call == 1 && W.How == Listing::SizeQueryFails) return EFI_NOT_FOUND;
  if (Call == 1 && W.How == Listing::SizeQuerySucceeds) return EFI_SUCCESS;
  if (Call > 1 && W.How == Listing::SecondCallFails) return EFI_DEVICE_ERROR;
  if (List.empty()) return EFI_NOT_FOUND;
  UINTN Needed = List.size() * sizeof(EFI_HANDLE) + (W.How == Listing::OddSize ? 3 : 0);
  if (*BufferSize < Needed || Buffer == nullptr) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, List.data(), List.size() * sizeof(EFI_HANDLE));
  *BufferSize = Needed;
  return EFI_SUCCESS;
}

CHAR16 *EFIAPI FakePathToText(const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN, BOOLEAN) {
  World &W = *gWorld;
  auto It = W.Texts.find(Path);
  if (It == W.Texts.end() || !It->second) return nullptr;
  const Text &T = *It->second;
  void *Out = nullptr;
  if (W.M->BootServices()->AllocatePool(EfiBootServicesData, (T.size() + 1) * sizeof(CHAR16), &Out) != EFI_SUCCESS) {
    return nullptr;
  }
  std::memcpy(Out, T.c_str(), (T.size() + 1) * sizeof(CHAR16));
  W.TextsGiven++;
  return static_cast<CHAR16 *>(Out);
}

CHAR16 *EFIAPI FakeNodeToText(const EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN, BOOLEAN) { return nullptr; }

EFI_DEVICE_PATH_TO_TEXT_PROTOCOL gFakeToText = {FakeNodeToText, FakePathToText};

Text ReadText(fuzzsupport::Reader &In) {
  std::string B = In.Text();
  return Text(B.begin(), B.end());
}

// The string as the product sees it: up to the first NUL.
Text AsString(const Text &T) { return T.substr(0, T.find(u'\0')); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzzsupport::Reader In(Data, Size);
  const uint8_t Flags = In.U8();
  gDebugLogging = (Flags & 1) != 0 ? TRUE : FALSE;
  const Text Key = ReadText(In);

  sim::MachineOptions Options;
  Options.DevicePathToText = false;
  sim::Machine M(Options);
  fuzzsupport::Attach(M);
  World W;
  W.M = &M;
  W.How = static_cast<Listing>(((Flags >> 2) & 7) % 7);
  gWorld = &W;
  EFI_HANDLE ToTextHandle = nullptr;
  M.InstallProtocol(ToTextHandle, gEfiDevicePathToTextProtocolGuid, &gFakeToText);

  static EFI_SIMPLE_FILE_SYSTEM_PROTOCOL FileSystem = {};  // never called by the search
  auto AddFileSystem = [&](bool WithPath, std::optional<Text> PathText) {
    EFI_HANDLE H = nullptr;
    M.InstallProtocol(H, gEfiSimpleFileSystemProtocolGuid, &FileSystem);
    if (WithPath) {
      // Any bytes serve: the search hands the path to the firmware's converter and nowhere else.
      void *Path = M.Keep(sim::Bytes{0x04, 0x01, 0x04, 0x00, 0x7f, 0xff, 0x04, 0x00});
      M.InstallProtocol(H, gEfiDevicePathProtocolGuid, Path);
      W.Texts[Path] = std::move(PathText);
    }
    return H;
  };

  const unsigned Count = In.U8() % 17;
  for (unsigned I = 0; I < Count; ++I) {
    const uint8_t Kind = In.U8();
    std::optional<Text> PathText;
    switch ((Kind >> 2) & 7) {
      case 2: {
        Text Before = ReadText(In);
        Text After = ReadText(In);
        PathText = Before + Key + After;
        break;
      }
      case 3:
        break;
      case 4: {
        Text Long;
        while (Long.size() < TEXT_BOOT_DEVICE_NODE_LENGTH) Long += Key.empty() ? Text(u"x") : Key;
        PathText = Long;
        break;
      }
      default:
        PathText = ReadText(In);
        break;
    }
    switch (Kind & 3) {
      case 0:
        W.List.push_back(AddFileSystem(true, PathText));
        break;
      case 1:
        W.List.push_back(AddFileSystem(false, std::nullopt));
        break;
      case 2:
        W.List.push_back(nullptr);
        break;
      default: {
        EFI_HANDLE Gone = AddFileSystem(false, std::nullopt);
        M.Handles().Uninstall(Gone, gEfiSimpleFileSystemProtocolGuid);
        W.List.push_back(Gone);
        break;
      }
    }
  }
  W.Extra = AddFileSystem(true, Key);  // a match that only the grown list holds
  W.OriginalLocateHandle = M.BootServices()->LocateHandle;
  M.BootServices()->LocateHandle = &FakeLocateHandle;

  // The searched text and the output, each in pool memory of its own size.
  auto *KeyCopy = static_cast<CHAR16 *>(M.Pool().AllocateForProduct((Key.size() + 1) * sizeof(CHAR16)));
  std::memcpy(KeyCopy, Key.c_str(), (Key.size() + 1) * sizeof(CHAR16));
  auto *Output = static_cast<CHAR16 *>(M.Pool().AllocateForProduct(TEXT_BOOT_DEVICE_NODE_LENGTH * sizeof(CHAR16)));
  std::memset(Output, 0, TEXT_BOOT_DEVICE_NODE_LENGTH * sizeof(CHAR16));

  const fuzzsupport::Addresses Before = fuzzsupport::LiveAllocations(M);
  if ((Flags & 2) != 0) M.Pool().FailAllocation(1);
  EFI_STATUS Status = M.Run([&] { return GetBootDevicePath(KeyCopy, Output); });
  M.Pool().ClearFailures();

  // The reference: the first listed handle that is a live file system with a device path whose
  // text holds the searched text.
  const Text Wanted = AsString(Key);
  std::vector<EFI_HANDLE> Listed = W.List;
  bool ListOk = true;
  switch (W.How) {
    case Listing::Grows:
      ListOk = false;  // the buffer sized by the first answer is too small for the second
      break;
    case Listing::Shrinks:
      if (!Listed.empty()) Listed.pop_back();
      break;
    case Listing::SizeQuerySucceeds:
    case Listing::SizeQueryFails:
    case Listing::SecondCallFails:
      ListOk = false;
      break;
    default:
      break;
  }
  if (W.List.empty()) ListOk = false;
  std::optional<Text> Found;
  if (ListOk) {
    for (EFI_HANDLE H : Listed) {
      if (H == nullptr || M.Handles().Lookup(H) == nullptr) continue;
      void *Path = M.Handles().Find(H, gEfiDevicePathProtocolGuid);
      if (Path == nullptr) continue;
      const std::optional<Text> &T = W.Texts[Path];
      if (!T) continue;
      if (AsString(*T).find(Wanted) != Text::npos) {
        Found = AsString(*T);
        break;
      }
    }
  }

  // With logging on, the first allocation is a log entry's: the search itself goes on as usual.
  const bool AllocationFailed = (Flags & 2) != 0 && ListOk && !gDebugLogging;
  if (std::getenv("ORVANE_FUZZ_VERBOSE") != nullptr) {
    std::fprintf(stderr, "bootpath: %zu handles, status %llu, reference %s\n", W.List.size(),
                 static_cast<unsigned long long>(Status), !ListOk ? "list unread" : Found ? "found" : "not found");
  }
  if (Wanted.empty()) {
    if (Status != EFI_INVALID_PARAMETER) fuzzsupport::Broken(kTarget, "an empty searched text was not refused");
  } else if (AllocationFailed) {
    if (Status != EFI_OUT_OF_RESOURCES) fuzzsupport::Broken(kTarget, "a failed allocation not reported");
  } else if (!ListOk) {
    if (!EFI_ERROR(Status)) fuzzsupport::Broken(kTarget, "success from a handle list that was never read");
  } else if (!Found) {
    if (Status != EFI_NOT_FOUND) fuzzsupport::Broken(kTarget, "no match, yet status " + std::to_string(Status));
  } else if (Found->size() < TEXT_BOOT_DEVICE_NODE_LENGTH) {
    if (Status != EFI_SUCCESS || Text(Output) != *Found) {
      fuzzsupport::Broken(kTarget, "the match was not given back: status " + std::to_string(Status));
    }
  } else if (!EFI_ERROR(Status)) {
    fuzzsupport::Broken(kTarget, "a match too long for the output reported as found");
  }

  fuzzsupport::CheckClean(kTarget, M, Before);
  M.Pool().FreePool(KeyCopy);
  M.Pool().FreePool(Output);
  gWorld = nullptr;
  return 0;
}
