// A minimal firmware for the library kit's own tests: pool memory from the
// host heap, a console that records what it is given, one device-path handle.
// The full firmware model lives elsewhere; these tests only need the few
// services the kit calls.
#pragma once

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Uefi.h"
#include "Library/UefiBootServicesTableLib.h"

namespace kit_fakes {

struct FirmwareState {
  std::set<void *> Live;
  UINTN PoolCalls = 0;
  EFI_MEMORY_TYPE LastPoolType = EfiReservedMemoryType;
  UINTN FreeCalls = 0;
  UINTN PoolLimit = MAX_UINTN;  // allocations larger than this fail
  std::vector<std::u16string> ConsoleWrites;
  EFI_STATUS ConsoleStatus = EFI_SUCCESS;
  EFI_HANDLE PathHandle = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
};

inline FirmwareState &State() {
  static FirmwareState S;
  return S;
}

inline EFI_STATUS EFIAPI FakeAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  State().PoolCalls++;
  State().LastPoolType = Type;
  if (Size > State().PoolLimit) {
    *Buffer = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  *Buffer = std::malloc(Size == 0 ? 1 : Size);
  // Fill with garbage so that a missing zero-fill or terminator shows.
  std::memset(*Buffer, 0xA5, Size);
  State().Live.insert(*Buffer);
  return EFI_SUCCESS;
}

inline EFI_STATUS EFIAPI FakeFreePool(VOID *Buffer) {
  State().FreeCalls++;
  EXPECT_EQ(State().Live.erase(Buffer), 1u) << "freed memory the pool never handed out";
  std::free(Buffer);
  return EFI_SUCCESS;
}

inline EFI_STATUS EFIAPI FakeHandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface) {
  if (Handle == State().PathHandle && State().Path != nullptr &&
      std::memcmp(Protocol, &gEfiDevicePathProtocolGuid, sizeof(EFI_GUID)) == 0) {
    *Interface = State().Path;
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

inline EFI_STATUS EFIAPI FakeOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *String) {
  State().ConsoleWrites.emplace_back(String);
  return State().ConsoleStatus;
}

// Installs the fake tables into gST/gBS for the duration of a test.
class KitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    State() = FirmwareState{};
    std::memset(&BootServices, 0, sizeof(BootServices));
    std::memset(&ConOut, 0, sizeof(ConOut));
    std::memset(&SystemTable, 0, sizeof(SystemTable));
    BootServices.AllocatePool = FakeAllocatePool;
    BootServices.FreePool = FakeFreePool;
    BootServices.HandleProtocol = FakeHandleProtocol;
    ConOut.OutputString = FakeOutputString;
    SystemTable.ConOut = &ConOut;
    SystemTable.BootServices = &BootServices;
    gST = &SystemTable;
    gBS = &BootServices;
  }

  void TearDown() override {
    EXPECT_TRUE(State().Live.empty()) << State().Live.size() << " pool allocation(s) leaked";
    gST = nullptr;
    gBS = nullptr;
  }

  EFI_BOOT_SERVICES BootServices;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL ConOut;
  EFI_SYSTEM_TABLE SystemTable;
};

// Readable form of a UCS-2 string for failure messages.
inline std::string Show(const std::u16string &Text) {
  std::string Out;
  for (char16_t C : Text) {
    if (C == u'\r') {
      Out += "\\r";
    } else if (C == u'\n') {
      Out += "\\n";
    } else if (C >= 0x20 && C < 0x7F) {
      Out += static_cast<char>(C);
    } else {
      char Hex[12];
      std::snprintf(Hex, sizeof(Hex), "\\u%04X", static_cast<unsigned>(C));
      Out += Hex;
    }
  }
  return Out;
}

}  // namespace kit_fakes
