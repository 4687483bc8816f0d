// Fetching HII strings in the language "PlatformLang" asks for.
#include "Library/HiiLib.h"
#include "Guid/GlobalVariable.h"
#include "Library/BaseMemoryLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiLib.h"
#include "Library/UefiRuntimeServicesTableLib.h"
#include "Library/ScopeGuard.h"

namespace {

// "PlatformLang" as a NUL-terminated copy, or an empty string when it is
// missing or unreadable; NULL only without memory.
CHAR8 *ReadPlatformLanguage(VOID) {
  UINTN Size = 0;
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (gRT != nullptr) {
    Status = gRT->GetVariable(const_cast<CHAR16 *>(u"PlatformLang"), &gEfiGlobalVariableGuid, nullptr, &Size,
                              nullptr);
  }
  if (Status != EFI_BUFFER_TOO_SMALL || Size == 0 || Size == MAX_UINTN) {
    return static_cast<CHAR8 *>(AllocateZeroPool(1));
  }
  // One byte more than the data, so the value is terminated even if the
  // variable's own terminator is missing.
  CHAR8 *Value = static_cast<CHAR8 *>(AllocateZeroPool(Size + 1));
  if (Value == nullptr) {
    return nullptr;
  }
  UINTN ReadSize = Size;
  Status = gRT->GetVariable(const_cast<CHAR16 *>(u"PlatformLang"), &gEfiGlobalVariableGuid, nullptr, &ReadSize,
                            Value);
  if (EFI_ERROR(Status)) {
    ZeroMem(Value, Size + 1);
  }
  return Value;
}

}  // namespace

CHAR8 *HiiGetSupportedLanguages(EFI_HII_HANDLE HiiHandle) {
  if (HiiHandle == nullptr || gHiiString == nullptr) {
    return nullptr;
  }
  // A small first guess saves the size query in the usual case.
  UINTN Size = 0;
  CHAR8 Probe = 0;
  EFI_STATUS Status = gHiiString->GetLanguages(gHiiString, HiiHandle, &Probe, &Size);
  if (Status != EFI_BUFFER_TOO_SMALL || Size == 0) {
    return nullptr;
  }
  CHAR8 *Languages = static_cast<CHAR8 *>(AllocateZeroPool(Size + 1));
  if (Languages == nullptr) {
    return nullptr;
  }
  Status = gHiiString->GetLanguages(gHiiString, HiiHandle, Languages, &Size);
  if (EFI_ERROR(Status)) {
    FreePool(Languages);
    return nullptr;
  }
  return Languages;
}

EFI_STRING HiiGetString(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, const CHAR8 *Language) {
  if (HiiHandle == nullptr || StringId == 0 || gHiiString == nullptr) {
    return nullptr;
  }

  CHAR8 *Supported = nullptr;
  CHAR8 *PlatformLanguage = nullptr;
  CHAR8 *Best = nullptr;
  EFI_STRING String = nullptr;
  auto Cleanup = ScopeExit([&] {
    FreePool(Best);
    FreePool(PlatformLanguage);
    FreePool(Supported);
  });

  Supported = HiiGetSupportedLanguages(HiiHandle);
  if (Supported == nullptr) {
    return nullptr;
  }
  if (Language == nullptr) {
    PlatformLanguage = ReadPlatformLanguage();
    if (PlatformLanguage == nullptr) {
      return nullptr;
    }
    const CHAR8 *Wanted[] = {PlatformLanguage, nullptr};
    Best = GetBestLanguage(Supported, Wanted);
  } else {
    const CHAR8 *Wanted[] = {Language, nullptr};
    Best = GetBestLanguage(Supported, Wanted);
  }
  if (Best == nullptr) {
    return nullptr;
  }

  UINTN Size = 0;
  CHAR16 Probe = 0;
  EFI_STATUS Status = gHiiString->GetString(gHiiString, Best, HiiHandle, StringId, &Probe, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL || Size < sizeof(CHAR16)) {
    return nullptr;
  }
  // Rounded up to whole characters, plus one for a terminator of our own.
  UINTN Cells = (Size + sizeof(CHAR16) - 1) / sizeof(CHAR16) + 1;
  String = static_cast<EFI_STRING>(AllocateZeroPool(Cells * sizeof(CHAR16)));
  if (String == nullptr) {
    return nullptr;
  }
  Status = gHiiString->GetString(gHiiString, Best, HiiHandle, StringId, String, &Size, nullptr);
  if (EFI_ERROR(Status)) {
    FreePool(String);
    return nullptr;
  }
  return String;
}
