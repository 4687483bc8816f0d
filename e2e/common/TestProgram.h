// What the test-only EFI programs share (the QEMU launcher, the crypt vectors, the network
// download, the HTTP boot timer): taking the firmware's tables at entry, the generic timer and
// connecting every controller.
// Header-only, as each program links differently; never part of the product.
#pragma once

#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiRuntimeServicesTableLib.h"
#include "Uefi.h"

namespace testprogram {

// Records the firmware's tables where the kit looks for them, and stops the watchdog: a run is
// bounded by the host's time-out, not by the firmware's.
inline VOID TakeFirmware(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  gBS->SetWatchdogTimer(0, 0, 0, nullptr);
}

// The generic timer's count (CNTVCT_EL0, which QEMU runs in real time); the isb keeps the read
// from being taken early, ahead of the work it times.
inline UINT64 Counter() {
  UINT64 Value;
  __asm__ volatile("isb; mrs %0, cntvct_el0" : "=r"(Value));
  return Value;
}

inline UINT64 CounterFrequency() {
  UINT64 Value;
  __asm__ volatile("mrs %0, cntfrq_el0" : "=r"(Value));
  return Value;
}

inline UINT64 MillisecondsSince(UINT64 Start) {
  const UINT64 Frequency = CounterFrequency();
  return Frequency == 0 ? 0 : (Counter() - Start) * 1000 / Frequency;
}

// Connects every controller, Passes times over all handles: QEMU's firmware connects only the
// consoles and the boot device by itself, and a second pass reaches the devices found on the
// buses the first one brought up. Returns the number of handles of the last pass (0 when they
// could not be listed).
inline UINTN ConnectAllControllers(UINT32 Passes) {
  UINTN Count = 0;
  for (UINT32 Pass = 0; Pass < Passes; Pass++) {
    EFI_HANDLE *Handles = nullptr;
    if (EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles))) {
      Count = 0;
      continue;
    }
    for (UINTN Index = 0; Index < Count; Index++) {
      gBS->ConnectController(Handles[Index], nullptr, nullptr, TRUE);
    }
    gBS->FreePool(Handles);
  }
  return Count;
}

}  // namespace testprogram
