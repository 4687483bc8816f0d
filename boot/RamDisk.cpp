// Virtual-CD RAM disk over the downloaded ISO: registration, boot-path search, boot, removal.
#include "boot/RamDisk.h"

#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DevicePathLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/ScopeGuard.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Protocol/DevicePathToText.h"
#include "Protocol/DevicePathUtilities.h"
#include "Protocol/RamDisk.h"
#include "Protocol/SimpleFileSystem.h"
#include "app/DebugLog.h"
#include "ui/Console.h"

// Turns the ISO buffer into a firmware disk, starts the boot loader found on it, and takes the
// disk away again. CreateRamDisk stores the disk's device path as text in gTextBootDeviceNode;
// BootIsoImage passes that text to GetBootDevicePath, which finds the file system on the disk, and
// loads the loader from there. RemoveRamDisk uses the same text, or the path kept from Register,
// to unregister. The calls have to come in that order, and the ISO buffer must stay allocated
// until RemoveRamDisk has run, because it backs the disk.
CHAR16 gTextBootDeviceNode[TEXT_BOOT_DEVICE_NODE_LENGTH];
// TRUE from a successful Register on, even if storing the text fails afterwards, so that
// RemoveRamDisk still knows there is a disk to remove.
BOOLEAN gRamDiskCreated = FALSE;

namespace {

// The removable-media boot loader of an ARM64 image.
constexpr const CHAR16 *kBootFilePath = u"EFI\\BOOT\\BOOTAA64.efi";

// The device path Register gave back for the disk now registered, and whether
// gTextBootDeviceNode describes that disk. The text is the normal way back to
// the disk; the pointer lets a disk whose text could not be stored (or cannot
// be turned back into a path) still be unregistered before its memory goes.
EFI_DEVICE_PATH_PROTOCOL *mRegisteredDevicePath = nullptr;
BOOLEAN mTextDescribesDisk = FALSE;

template <typename T>
EFI_STATUS Locate(EFI_GUID &Guid, T **Interface) {
  *Interface = nullptr;
  return gBS->LocateProtocol(&Guid, nullptr, reinterpret_cast<VOID **>(Interface));
}

BOOLEAN IsEmpty(const CHAR16 *Text) { return Text == nullptr || Text[0] == 0; }

}  // namespace

// Registers the buffer in place and then records how to find the disk again. An error does not
// mean there is no disk: if the text copy failed, the disk is registered and the caller still has
// to call RemoveRamDisk.
EFI_STATUS CreateRamDisk(DOWNLOAD_FILE_DATA *IsoImageFile) {
  EFI_STATUS Status = EFI_SUCCESS;
  // The guard reads Status by reference when the function returns, so a failure has to be stored
  // in Status before returning or this line is not logged.
  auto LogFailure = ScopeExit([&] {
    if (EFI_ERROR(Status)) {
      DEBUG_LOG(u"DEBUG: DownloadFile(): ERROR: CreateRamDisk() IsoImageFile Write Failed\n");
    }
  });

  DEBUG_LOG(u"DEBUG: DownloadFile(): ISOBOOT Creating Ramdisk with downloaded content, Size of Ramdisk = %d\n",
            (UINT32)IsoImageFile->ContentLength);

  EFI_RAM_DISK_PROTOCOL *RamDisk;
  Status = Locate(gEfiRamDiskProtocolGuid, &RamDisk);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: CreateRamDisk(): ERROR: RAM Disk Protocol Not found\n");
    return Status;
  }
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *ToText;
  // Looked up before Register, so that a missing protocol returns with nothing to undo.
  Status = Locate(gEfiDevicePathToTextProtocolGuid, &ToText);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: CreateRamDisk(): ERROR: Device2TextProtocol Not Found.\n");
    return Status;
  }

  EFI_DEVICE_PATH_PROTOCOL *DevicePath = nullptr;
  Status = RamDisk->Register(reinterpret_cast<UINT64>(IsoImageFile->FileBuffer), IsoImageFile->ContentLength,
                             &gEfiVirtualCdGuid, nullptr, &DevicePath);
  // The firmware already has a disk with this path; it is taken over as if just registered, and
  // RemoveRamDisk will try to remove it too.
  if (Status == EFI_ALREADY_STARTED) {
    Status = EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: CreateRamDisk(): ERROR: RAMDisk Register Failed.\n");
    return Status;
  }
  // Recorded before the text is stored, because the steps below can fail and cleanup depends on
  // these three values. The flag goes to FALSE first since gTextBootDeviceNode may still hold the
  // text of an earlier disk.
  mRegisteredDevicePath = DevicePath;
  mTextDescribesDisk = FALSE;
  gRamDiskCreated = TRUE;

  // A registration that answered "already started" may give no path back.
  CHAR16 *Text = DevicePath != nullptr ? ToText->ConvertDevicePathToText(DevicePath, FALSE, TRUE) : nullptr;
  DEBUG_LOG(u"DEBUG: CreateRamDisk(): RAMDisk Created: DevicePath=%s\n", Text);
  DEBUG_LOG(u"DEBUG: CreateRamDisk(): Disk Size =%d Bytes\n", (UINT32)IsoImageFile->ContentLength);

  // Length = the buffer size, so that a text of 200 characters or more fails
  // instead of being cut to a prefix that names some other path.
  Status = StrnCpyS(gTextBootDeviceNode, TEXT_BOOT_DEVICE_NODE_LENGTH, Text, TEXT_BOOT_DEVICE_NODE_LENGTH);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: CreateRamDisk(): ERROR: StrnCpyS failed [%d]\n", (UINT32)Status);
  } else {
    mTextDescribesDisk = TRUE;
  }
  DEBUG_LOG(u"DEBUG: CreateRamDisk(): RAMDisk Created: gTextBootDeviceNode=%s\n", gTextBootDeviceNode);
  if (Text != nullptr) {
    FreePool(Text);
  }
  return Status;
}

// Lists the handles that carry a file system and returns the text of the first whose device path
// text contains the disk's text. A file system inside the disk has a longer path than the disk
// itself: with disk text A/B, a handle A/B/C matches and A/D does not. The output buffer must hold
// TEXT_BOOT_DEVICE_NODE_LENGTH characters.
EFI_STATUS GetBootDevicePath(const CHAR16 *RamDiskDevicePath, CHAR16 *NewTextBootDevicePath) {
  if (IsEmpty(RamDiskDevicePath)) {
    DEBUG_LOG(u"DEBUG: GetBootDevicePath(): ERROR: RamDiskDevicePath is invalid\n");
    return EFI_INVALID_PARAMETER;
  }
  DEBUG_LOG(u"DEBUG: GetBootDevicePath() Start : Device Path Text of Input Boot Device Node: \n");
  DEBUG_LOG(u"%s\n", RamDiskDevicePath);

  EFI_HANDLE *Handles = nullptr;
  auto FreeHandles = ScopeExit([&] {
    if (Handles != nullptr) {
      FreePool(Handles);
    }
  });

  UINTN BufferSize = 0;
  // This first call with size 0 only asks for the number of bytes needed, so EFI_BUFFER_TOO_SMALL
  // is the good answer. With no matching handle the call gives EFI_NOT_FOUND, which is returned
  // below.
  EFI_STATUS Status = gBS->LocateHandle(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &BufferSize, nullptr);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Handles = static_cast<EFI_HANDLE *>(AllocateZeroPool(BufferSize));
    if (Handles == nullptr) {
      DEBUG_LOG(u"DEBUG: GetBootDevicePath(): ERROR: Out of Resources\n");
      return EFI_OUT_OF_RESOURCES;
    }
    Status = gBS->LocateHandle(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &BufferSize, Handles);
  } else if (!EFI_ERROR(Status)) {
    // A size query cannot succeed without a buffer; treat it as "no file system".
    Status = EFI_NOT_FOUND;
  }
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: GetBootDevicePath(): ERROR: LocateHandle SimpleFileSystemProtocol Failed.\n");
    return Status;
  }

  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *ToText;
  Status = Locate(gEfiDevicePathToTextProtocolGuid, &ToText);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: GetBootDevicePath(): ERROR: Device2TextProtocol Not Found.\n");
    return Status;
  }

  // BufferSize is in bytes and was updated by the second call: 24 bytes of 8-byte handles make 3
  // entries.
  UINTN Count = BufferSize / sizeof(EFI_HANDLE);
  for (UINTN Index = 0; Index < Count; Index++) {
    // This pointer belongs to the handle and is not freed here; the converted text is a new
    // allocation and is freed whether it matches or not.
    EFI_DEVICE_PATH_PROTOCOL *DevicePath = DevicePathFromHandle(Handles[Index]);
    if (DevicePath == nullptr) {
      continue;
    }
    CHAR16 *Text = ToText->ConvertDevicePathToText(DevicePath, FALSE, FALSE);
    if (Text == nullptr) {
      continue;
    }
    DEBUG_LOG(u"DEBUG: GetBootDevicePath(): GetFileIO Loop : Device Path Text of Device Node [%d]:\n", (UINT32)Index);
    DEBUG_LOG(u"%s\n", Text);
    if (StrStr(Text, RamDiskDevicePath) != nullptr) {
      DEBUG_LOG(u"DEBUG: GetBootDevicePath(): Found devce LoopVar [%d]\n", (UINT32)Index);
      // A text that does not fit gives an error, not a shortened path, and the search does not go
      // on to later handles.
      Status = StrnCpyS(NewTextBootDevicePath, TEXT_BOOT_DEVICE_NODE_LENGTH, Text, TEXT_BOOT_DEVICE_NODE_LENGTH);
      FreePool(Text);
      return Status;
    }
    FreePool(Text);
  }
  DEBUG_LOG(u"DEBUG: GetBootDevicePath(): ERROR: Boot Device Path Not Found\n");
  return EFI_NOT_FOUND;
}

// Writes the firmware memory map to the log and has no other result; on a failure it logs a line
// and returns, so booting goes on.
VOID DebugMemoryMapOut(VOID) {
  UINTN MapSize = 0;
  UINTN MapKey = 0;
  UINTN DescriptorSize = 0;
  UINT32 DescriptorVersion = 0;
  EFI_STATUS Status = gBS->GetMemoryMap(&MapSize, nullptr, &MapKey, &DescriptorSize, &DescriptorVersion);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    DEBUG_LOG(u"DEBUG: DebugMemoryMapOut(): ERROR: GetMemoryMap failed #1 [%d]\n", (UINT32)Status);
    return;
  }
  EFI_MEMORY_DESCRIPTOR *Map = nullptr;
  Status = gBS->AllocatePool(EfiBootServicesData, MapSize, reinterpret_cast<VOID **>(&Map));
  if (EFI_ERROR(Status) || Map == nullptr) {
    DEBUG_LOG(u"DEBUG: DebugMemoryMapOut(): ERROR: AllocatePool failed [%d]\n", (UINT32)Status);
    return;
  }
  Status = gBS->GetMemoryMap(&MapSize, Map, &MapKey, &DescriptorSize, &DescriptorVersion);
  // A zero DescriptorSize would break the division below, so it is treated like an error.
  if (EFI_ERROR(Status) || DescriptorSize == 0) {
    gBS->FreePool(Map);
    DEBUG_LOG(u"DEBUG: DebugMemoryMapOut(): ERROR: GetMemoryMap failed #2 [%d]\n", (UINT32)Status);
    return;
  }

  UINTN Count = MapSize / DescriptorSize;
  DEBUG_LOG(u"DEBUG_MEMORY_MAP: DescriptorVersion[%d] Count[%d]\n", DescriptorVersion, (UINT32)Count);
  DEBUG_LOG(u"___________START______________PAGE_______________END_TYPE_ATTRIB\n");
  constexpr UINT64 k4GiB = 0x100000000ULL;
  UINT64 ConventionalBelow4G = 0;
  // Step by the size the firmware reports: its descriptors may be larger than ours.
  const UINT8 *Cursor = reinterpret_cast<const UINT8 *>(Map);
  for (UINTN Index = 0; Index < Count; Index++, Cursor += DescriptorSize) {
    const EFI_MEMORY_DESCRIPTOR *D = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(Cursor);
    // The third column is the address just past the region: start 0x1000 with 2 pages of 4096
    // bytes gives 0x3000.
    DEBUG_LOG(u"%16lx  %16lx  %16lx    %2x      %2x\n", D->PhysicalStart, D->NumberOfPages,
              D->PhysicalStart + D->NumberOfPages * EFI_PAGE_SIZE, D->Type, (UINT32)D->Attribute);
    if (D->Type == EfiConventionalMemory && D->PhysicalStart < k4GiB) {
      ConventionalBelow4G += D->NumberOfPages * EFI_PAGE_SIZE;
    }
  }
  DEBUG_LOG(u"DEBUG_MEMORY_MAP: Available ConventionalMemory Total (<4GB)[%u]\n", (UINT32)ConventionalBelow4G);
  gBS->FreePool(Map);
}

// Builds the loader's full path in steps: disk text, text of the file system on it, device path,
// then the file name appended. Each step needs the result of the one before, and a failure ends
// the function. CreateRamDisk must have stored its text first.
EFI_STATUS BootIsoImage(VOID) {
  EFI_STATUS Status = EFI_SUCCESS;
  CHAR16 *BootPathText = nullptr;
  EFI_HANDLE Image = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *FileNode = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *BootDevicePath = nullptr;
  BOOLEAN Started = FALSE;
  // Frees what is allocated below, whichever return is taken. The pointers start as null so that
  // steps not reached are skipped, and Status must be set before each return because the closing
  // log lines read it.
  auto Leave = ScopeExit([&] {
    if (BootPathText != nullptr) {
      FreePool(BootPathText);
    }
    if (BootDevicePath != nullptr) {
      FreePool(BootDevicePath);
    }
    if (FileNode != nullptr) {
      FreePool(FileNode);
    }
    if (DevicePath != nullptr) {
      FreePool(DevicePath);
    }
    if (Image != nullptr) {
      gBS->UnloadImage(Image);
    }
    // A failed start has logged its own lines.
    if (!(Started && EFI_ERROR(Status))) {
      DEBUG_LOG(u"DEBUG: BootIsoImage() returns [%d]\n", (UINT32)Status);
      if (EFI_ERROR(Status)) {
        DEBUG_LOG(u"DEBUG: RunISOBootSequence(): ERROR: BootImage Failed. Status = %d\n", (UINT32)Status);
      }
    }
  });

  RestoreStartupTextMode();
  DEBUG_LOG(u"Finally, boot from iso contents\n");

  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *FromText;
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *ToText;
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL *Utilities;
  Status = Locate(gEfiDevicePathFromTextProtocolGuid, &FromText);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: BootIsoImage(): ERROR: DevicePathFromTextProtocol Not Found.\n");
    return Status;
  }
  Status = Locate(gEfiDevicePathToTextProtocolGuid, &ToText);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: BootIsoImage(): ERROR: DevicePathtoTextProtocol Not Found.\n");
    return Status;
  }
  Status = Locate(gEfiDevicePathUtilitiesProtocolGuid, &Utilities);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: BootIsoImage(): ERROR: DevicePathUtilitiesProtocol Not Found.\n");
    return Status;
  }

  CHAR16 RamDiskText[TEXT_BOOT_DEVICE_NODE_LENGTH];
  CHAR16 NewTextBootDevicePath[TEXT_BOOT_DEVICE_NODE_LENGTH];
  ZeroMem(RamDiskText, sizeof(RamDiskText));
  ZeroMem(NewTextBootDevicePath, sizeof(NewTextBootDevicePath));
  StrnCpyS(RamDiskText, TEXT_BOOT_DEVICE_NODE_LENGTH, gTextBootDeviceNode, TEXT_BOOT_DEVICE_NODE_LENGTH);
  if (IsEmpty(RamDiskText)) {
    DEBUG_LOG(u"DEBUG: BootIsoImage(): ERROR: gTextBootDeviceNode is NULL\n");
    Status = EFI_NOT_FOUND;
    return Status;
  }
  DEBUG_LOG(u"DEBUG: BootIsoImage(): gTextBootDeviceNode is %s\n", RamDiskText);

  Status = GetBootDevicePath(RamDiskText, NewTextBootDevicePath);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: BootIsoImage(): ERROR: GetBootDevicePath returned Error.\n");
    return Status;
  }
  DEBUG_LOG(u"DEBUG: BootIsoImage(): NewTextBootDevicePath is %s\n", NewTextBootDevicePath);

  DevicePath = FromText->ConvertTextToDevicePath(NewTextBootDevicePath);
  if (DevicePath == nullptr) {
    DEBUG_LOG(u"DEBUG: BootIsoImage(): ERROR: DevicePath is not found.\n");
    Status = EFI_NOT_FOUND;
    return Status;
  }
  FileNode = FromText->ConvertTextToDevicePath(kBootFilePath);
  if (FileNode == nullptr) {
    DEBUG_LOG(u"DEBUG: BootIsoImage(): ERROR: DeviceNode is not found.\n");
    Status = EFI_NOT_FOUND;
    return Status;
  }
  // Makes a new path and leaves both inputs as they are, so all three need freeing.
  BootDevicePath = Utilities->AppendDeviceNode(DevicePath, FileNode);
  if (BootDevicePath == nullptr) {
    DEBUG_LOG(u"DEBUG: BootIsoImage(): ERROR: BootDevicePath is not found.\n");
    Status = EFI_OUT_OF_RESOURCES;
    return Status;
  }

  BootPathText = ToText->ConvertDevicePathToText(BootDevicePath, FALSE, FALSE);
  DEBUG_LOG(u"DEBUG: BootIsoImage(): Device Path Text of Boot Device Node: \n");
  DEBUG_LOG(u"%s\n", BootPathText);
  DEBUG_LOG(u"DEBUG: BootIsoImage(): LoadImage() start\n");

  // With no source buffer the firmware reads the file itself through BootDevicePath. FALSE says
  // that the request does not come from a boot manager's selection.
  Status = gBS->LoadImage(FALSE, gImageHandle, BootDevicePath, nullptr, 0, &Image);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: BootIsoImage(): ERROR: LoadImage Failed. Status = %d\n", (UINT32)Status);
    // Some firmware hands back a handle even for a refused image.
    return Status;
  }

  if (gDebugLogging) {
    DebugMemoryMapOut();
    DEBUG_LOG(u"DEBUG: BootIsoImage(): StartImage() start\n");
  }
  // Set before the call so that a failed start, which logs its own two lines, is not logged again
  // by the guard.
  Started = TRUE;
  // Comes back only if the loader exits or cannot be started; an operating system that takes over
  // the machine does not return here.
  Status = gBS->StartImage(Image, nullptr, nullptr);
  // A boot loader that returns may leave its watchdog armed; what follows runs at the user's pace.
  gBS->SetWatchdogTimer(0, 0, 0, nullptr);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: BootIsoImage(): ERROR: StartImage Failed. Status = %d\n", (UINT32)Status);
    DEBUG_LOG(u"DEBUG: RunISOBootSequence(): ERROR: BootImage Failed. Status = %d\n", (UINT32)Status);
  }
  return Status;
}

// Tries the stored text first and the registered path second. Without a disk it returns at once,
// so callers need not know how far the sequence got.
VOID RemoveRamDisk(VOID) {
  if (!gRamDiskCreated) {
    return;
  }
  // Clears the state on each way out below, so a second call does nothing.
  auto Done = ScopeExit([&] {
    gRamDiskCreated = FALSE;
    mRegisteredDevicePath = nullptr;
    mTextDescribesDisk = FALSE;
  });

  EFI_RAM_DISK_PROTOCOL *RamDisk;
  if (EFI_ERROR(Locate(gEfiRamDiskProtocolGuid, &RamDisk))) {
    DEBUG_LOG(u"ERROR: RAM Disk Protocol Not found\n");
    return;
  }

  EFI_DEVICE_PATH_PROTOCOL *FromStoredText = nullptr;
  if (mTextDescribesDisk) {
    EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *FromText;
    if (EFI_ERROR(Locate(gEfiDevicePathFromTextProtocolGuid, &FromText))) {
      DEBUG_LOG(u"ERROR: DevicePathFromTextProtocol Not Found.\n");
    } else {
      FromStoredText = FromText->ConvertTextToDevicePath(gTextBootDeviceNode);
      if (FromStoredText == nullptr) {
        DEBUG_LOG(u"ERROR: DeviceNode is not found.\n");
      }
    }
  }

  // The image buffer is released right after this: a disk left registered
  // would be backed by freed memory, so fall back to the path Register gave,
  // also when the path rebuilt from the text does not name the disk.
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (FromStoredText != nullptr) {
    Status = RamDisk->Unregister(FromStoredText);
  }
  // Also true when there was no text to try, because Status starts as EFI_NOT_FOUND.
  if (EFI_ERROR(Status) && mRegisteredDevicePath != nullptr) {
    if (FromStoredText != nullptr) {
      DEBUG_LOG(u"ERROR: RAM disk not found by its text [%d], using the registered path\n", (UINT32)Status);
    }
    RamDisk->Unregister(mRegisteredDevicePath);
  }
  if (FromStoredText != nullptr) {
    FreePool(FromStoredText);
  }
}
