// What the test-only EFI programs share (the QEMU launcher, the crypt vectors, the network
// download, the HTTP boot timer, the SHA-256 timer): taking the firmware's tables at entry, the
// generic timer, connecting every controller, reading the load options and reading a file of
// QEMU's loader file system.
// Header-only, as each program links differently; never part of the product.
#pragma once

#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiRuntimeServicesTableLib.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/SimpleFileSystem.h"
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

// The load options the program was started with (QEMU's -append), as CHAR16 text of *Length
// characters; nullptr (and 0) when there are none.
inline const CHAR16 *LoadOptions(UINTN *Length) {
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  *Length = 0;
  if (EFI_ERROR(gBS->HandleProtocol(gImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Image))) ||
      Image->LoadOptions == nullptr) {
    return nullptr;
  }
  *Length = Image->LoadOptionsSize / sizeof(CHAR16);
  return static_cast<const CHAR16 *>(Image->LoadOptions);
}

// The next blank-separated token of Text (Characters long, or shorter where a terminator comes
// first) from *At on, as *Token and *TokenLength; *At moves past it. FALSE at the end.
inline BOOLEAN NextToken(const CHAR16 *Text, UINTN Characters, UINTN *At, const CHAR16 **Token, UINTN *TokenLength) {
  UINTN Index = *At;
  while (Index < Characters && Text[Index] == u' ') {
    Index++;
  }
  const UINTN Start = Index;
  while (Index < Characters && Text[Index] != 0 && Text[Index] != u' ') {
    Index++;
  }
  *At = Index;
  *Token = Text + Start;
  *TokenLength = Index - Start;
  return Index != Start;
}

// Whether Token (Length characters) begins with the terminated text Prefix; *PrefixLength is its
// length when it does.
inline BOOLEAN TokenStartsWith(const CHAR16 *Token, UINTN Length, const CHAR16 *Prefix, UINTN *PrefixLength) {
  UINTN I = 0;
  while (Prefix[I] != 0) {
    if (I == Length || Token[I] != Prefix[I]) {
      return FALSE;
    }
    I++;
  }
  *PrefixLength = I;
  return TRUE;
}

// The first load option that begins with Prefix (the whole option where Whole): *Value is what
// follows Prefix in it, *ValueLength characters. FALSE where there is none.
inline BOOLEAN FindOption(const CHAR16 *Prefix, BOOLEAN Whole, const CHAR16 **Value, UINTN *ValueLength) {
  UINTN Characters = 0;
  const CHAR16 *Options = LoadOptions(&Characters);
  const CHAR16 *Token = nullptr;
  UINTN Length = 0;
  UINTN PrefixLength = 0;
  for (UINTN At = 0; Options != nullptr && NextToken(Options, Characters, &At, &Token, &Length);) {
    if (TokenStartsWith(Token, Length, Prefix, &PrefixLength) && (!Whole || PrefixLength == Length)) {
      *Value = Token + PrefixLength;
      *ValueLength = Length - PrefixLength;
      return TRUE;
    }
  }
  return FALSE;
}

// Whether the load options hold the option Want.
inline BOOLEAN HasOption(const CHAR16 *Want) {
  const CHAR16 *Rest = nullptr;
  UINTN RestLength = 0;
  return FindOption(Want, TRUE, &Rest, &RestLength);
}

// The value of the first load option Name=VALUE, Prefix being the name with its '=' (u"rounds=").
inline BOOLEAN OptionValue(const CHAR16 *Prefix, const CHAR16 **Value, UINTN *ValueLength) {
  return FindOption(Prefix, FALSE, Value, ValueLength);
}

// Reads the whole file Name (e.g. u"initrd", QEMU's -initrd) from the file system the program was
// loaded from (QEMU's loader file system for -kernel) into new pool memory at *Data, which the
// caller frees; *Size is what was read.
inline EFI_STATUS ReadImageVolumeFile(const CHAR16 *Name, UINT8 **Data, UINTN *Size) {
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_FILE_PROTOCOL *File = nullptr;
  *Data = nullptr;
  *Size = 0;
  EFI_STATUS Status = gBS->HandleProtocol(gImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Image));
  if (!EFI_ERROR(Status)) {
    Status = gBS->HandleProtocol(Image->DeviceHandle, &gEfiSimpleFileSystemProtocolGuid, reinterpret_cast<VOID **>(&Fs));
  }
  if (!EFI_ERROR(Status)) {
    Status = Fs->OpenVolume(Fs, &Root);
  }
  if (!EFI_ERROR(Status)) {
    Status = Root->Open(Root, &File, const_cast<CHAR16 *>(Name), EFI_FILE_MODE_READ, 0);
  }
  UINT64 End = 0;
  if (!EFI_ERROR(Status)) {
    Status = File->SetPosition(File, MAX_UINT64);  // to the end, to learn the size
  }
  if (!EFI_ERROR(Status)) {
    Status = File->GetPosition(File, &End);
  }
  if (!EFI_ERROR(Status)) {
    Status = File->SetPosition(File, 0);
  }
  if (!EFI_ERROR(Status)) {
    Status = gBS->AllocatePool(EfiBootServicesData, End == 0 ? 1 : static_cast<UINTN>(End),
                               reinterpret_cast<VOID **>(Data));
  }
  UINTN Done = 0;
  while (!EFI_ERROR(Status) && Done < End) {
    UINTN Chunk = static_cast<UINTN>(End) - Done;
    Status = File->Read(File, &Chunk, *Data + Done);
    if (!EFI_ERROR(Status) && Chunk == 0) {
      Status = EFI_END_OF_FILE;
    }
    Done += Chunk;
  }
  *Size = Done;
  if (File != nullptr) {
    File->Close(File);
  }
  if (Root != nullptr) {
    Root->Close(Root);
  }
  return Status;
}

}  // namespace testprogram
