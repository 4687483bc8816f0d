// The verified ISO image as a virtual-CD RAM disk, and the start of its boot loader.
#pragma once

#include "Uefi.h"
#include "net/DownloadRecords.h"

#define TEXT_BOOT_DEVICE_NODE_LENGTH 200  // CHAR16 cells, terminator included

// Text of the registered RAM disk's device path; empty until the first registration,
// then kept across runs of the recovery action.
extern CHAR16 gTextBootDeviceNode[TEXT_BOOT_DEVICE_NODE_LENGTH];
// TRUE from the registration until RemoveRamDisk.
extern BOOLEAN gRamDiskCreated;

// Registers the record's buffer (ContentLength bytes) as a virtual CD. The buffer
// stays the record's; RemoveRamDisk must run before the record is released.
EFI_STATUS CreateRamDisk(DOWNLOAD_FILE_DATA *IsoImageFile);
// Loads and starts EFI\BOOT\BOOTAA64.efi from the file system on the RAM disk.
EFI_STATUS BootIsoImage(VOID);
// Writes into NewTextBootDevicePath (200 cells) the device-path text of the first
// file system whose text contains RamDiskDevicePath.
EFI_STATUS GetBootDevicePath(const CHAR16 *RamDiskDevicePath, CHAR16 *NewTextBootDevicePath);
// Writes the firmware memory map to the debug log.
VOID DebugMemoryMapOut(VOID);
// Unregisters the RAM disk if one is registered; safe to call at any time.
VOID RemoveRamDisk(VOID);
