// Building a package list from length-prefixed packages and registering it.
#include "Library/HiiLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/MemoryAllocationLib.h"

namespace {

// The 32-bit length in front of a package in the image, itself included.
UINT32 PrefixedLength(const VOID *Prefixed) {
  UINT32 Length = 0;
  CopyMem(&Length, Prefixed, sizeof(Length));
  return Length;
}

// Largest list the 32-bit PackageLength can describe; anything near it is a
// corrupt prefix, not a package.
constexpr UINT64 kMaxListLength = 0xFFFFFFFFULL;

}  // namespace

EFI_HII_HANDLE HiiAddPackages(const EFI_GUID *PackageListGuid, EFI_HANDLE DeviceHandle, ...) {
  if (PackageListGuid == nullptr || gHiiDatabase == nullptr) {
    return nullptr;
  }

  // First pass: the size of the list. A prefix shorter than itself plus a
  // package header cannot hold a package.
  UINT64 Length = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + sizeof(EFI_HII_PACKAGE_HEADER);
  va_list Args;
  va_start(Args, DeviceHandle);
  for (const VOID *Package = va_arg(Args, const VOID *); Package != nullptr; Package = va_arg(Args, const VOID *)) {
    UINT32 Prefixed = PrefixedLength(Package);
    if (Prefixed < sizeof(UINT32) + sizeof(EFI_HII_PACKAGE_HEADER)) {
      va_end(Args);
      return nullptr;
    }
    Length += Prefixed - sizeof(UINT32);
    if (Length > kMaxListLength) {
      va_end(Args);
      return nullptr;
    }
  }
  va_end(Args);

  UINT8 *List = static_cast<UINT8 *>(AllocateZeroPool(static_cast<UINTN>(Length)));
  if (List == nullptr) {
    return nullptr;
  }
  auto Header = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List);
  CopyGuid(&Header->PackageListGuid, PackageListGuid);
  Header->PackageLength = static_cast<UINT32>(Length);

  // Second pass: the packages one after the other, then the end package.
  UINT8 *Cursor = List + sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  va_start(Args, DeviceHandle);
  for (const VOID *Package = va_arg(Args, const VOID *); Package != nullptr; Package = va_arg(Args, const VOID *)) {
    UINT32 Size = PrefixedLength(Package) - sizeof(UINT32);
    CopyMem(Cursor, static_cast<const UINT8 *>(Package) + sizeof(UINT32), Size);
    Cursor += Size;
  }
  va_end(Args);
  HiiSetPackageHeader(reinterpret_cast<EFI_HII_PACKAGE_HEADER *>(Cursor), sizeof(EFI_HII_PACKAGE_HEADER),
                      EFI_HII_PACKAGE_END);

  EFI_HII_HANDLE Handle = nullptr;
  EFI_STATUS Status = gHiiDatabase->NewPackageList(gHiiDatabase, Header, DeviceHandle, &Handle);
  FreePool(List);
  return EFI_ERROR(Status) ? nullptr : Handle;
}

VOID HiiRemovePackages(EFI_HII_HANDLE HiiHandle) {
  if (HiiHandle == nullptr || gHiiDatabase == nullptr) {
    return;
  }
  gHiiDatabase->RemovePackageList(gHiiDatabase, HiiHandle);
}
