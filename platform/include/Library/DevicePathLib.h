// Walking, measuring and building device paths.
#pragma once

#include "Uefi.h"

// Declares helpers for device paths, which are packed runs of variable-length nodes closed by an
// end node. A walk starts at the first node and steps with NextDevicePathNode until
// IsDevicePathEnd holds.
EFI_DEVICE_PATH_PROTOCOL *DevicePathFromHandle(EFI_HANDLE Handle);
UINT8 DevicePathType(const VOID *Node);
UINT8 DevicePathSubType(const VOID *Node);
UINTN DevicePathNodeLength(const VOID *Node);
EFI_DEVICE_PATH_PROTOCOL *NextDevicePathNode(const VOID *Node);
// Also matches the end of one instance, after which a multi-instance path continues;
// IsDevicePathEnd matches only the final node.
BOOLEAN IsDevicePathEndType(const VOID *Node);
BOOLEAN IsDevicePathEnd(const VOID *Node);
VOID SetDevicePathNodeLength(VOID *Node, UINTN Length);
VOID SetDevicePathEndNode(VOID *Node);
UINTN GetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);  // end node included
EFI_DEVICE_PATH_PROTOCOL *DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
EFI_DEVICE_PATH_PROTOCOL *AppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL *First,
                                           const EFI_DEVICE_PATH_PROTOCOL *Second);
EFI_DEVICE_PATH_PROTOCOL *AppendDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                               const EFI_DEVICE_PATH_PROTOCOL *DevicePathNode);
