// Device path walking, measuring and building. Paths come from firmware and
// from downloaded data, so a malformed one is measured as 0 instead of being
// followed past its end.
#include "Library/DevicePathLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiBootServicesTableLib.h"

namespace {

// Reads, measures and joins device paths: runs of variable-length nodes, each starting with a
// type, a subtype and its own length, closed by an end node. Walking means adding each node's
// length to its address. GetDevicePathSize checks the nodes as it goes, and the duplicate and
// append functions measure through it before copying a path, turning a size of 0 into null. What
// they return is a new pool buffer that the caller frees; their inputs stay unchanged.
const EFI_DEVICE_PATH_PROTOCOL *AsNode(const VOID *Node) { return static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Node); }

constexpr EFI_DEVICE_PATH_PROTOCOL kEndNode = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE,
                                              {END_DEVICE_PATH_LENGTH, 0}};

}  // namespace

EFI_DEVICE_PATH_PROTOCOL *DevicePathFromHandle(EFI_HANDLE Handle) {
  if (gBS == nullptr) {
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&DevicePath));
  // This is the pointer installed on the handle, not a copy, so the caller must not free it.
  return EFI_ERROR(Status) ? nullptr : DevicePath;
}

UINT8 DevicePathType(const VOID *Node) { return AsNode(Node)->Type; }

UINT8 DevicePathSubType(const VOID *Node) { return AsNode(Node)->SubType; }

UINTN DevicePathNodeLength(const VOID *Node) {
  // The length is stored low byte first: bytes 0x2C, 0x01 give 0x12C, or 300.
  return static_cast<UINTN>(AsNode(Node)->Length[0]) | (static_cast<UINTN>(AsNode(Node)->Length[1]) << 8);
}

EFI_DEVICE_PATH_PROTOCOL *NextDevicePathNode(const VOID *Node) {
  const UINT8 *Bytes = static_cast<const UINT8 *>(Node);
  // The stored length is used as it stands, and a length of 0 returns the same node, so a loop has
  // to check the length before stepping.
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<UINT8 *>(Bytes + DevicePathNodeLength(Node)));
}

BOOLEAN IsDevicePathEndType(const VOID *Node) { return DevicePathType(Node) == END_DEVICE_PATH_TYPE ? TRUE : FALSE; }

BOOLEAN IsDevicePathEnd(const VOID *Node) {
  // An end-type node with another subtype closes just one instance of a multi-instance path, so
  // the type alone does not finish a walk.
  return IsDevicePathEndType(Node) && DevicePathSubType(Node) == END_ENTIRE_DEVICE_PATH_SUBTYPE ? TRUE : FALSE;
}

VOID SetDevicePathNodeLength(VOID *Node, UINTN Length) {
  EFI_DEVICE_PATH_PROTOCOL *Header = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Node);
  // Length must be below 0x10000, since only its low 16 bits are stored.
  Header->Length[0] = static_cast<UINT8>(Length & 0xFF);
  Header->Length[1] = static_cast<UINT8>((Length >> 8) & 0xFF);
}

VOID SetDevicePathEndNode(VOID *Node) { CopyMem(Node, &kEndNode, sizeof(kEndNode)); }

UINTN GetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (DevicePath == nullptr) {
    return 0;
  }
  UINTN Size = 0;
  const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath;
  while (true) {
    UINTN Length = DevicePathNodeLength(Node);
    // End nodes have a fixed length, including those between instances, so any other value marks
    // the path as malformed.
    if (IsDevicePathEndType(Node) && Length != END_DEVICE_PATH_LENGTH) {
      return 0;
    }
    // A node shorter than its header would make the walk stand still or run
    // backwards; a path that large is not a path.
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Size + Length > MAX_UINT32) {
      return 0;
    }
    // Adding before the end test makes the size include the end node: a 12-byte node and its
    // 4-byte end give 16.
    Size += Length;
    if (IsDevicePathEnd(Node)) {
      return Size;
    }
    Node = NextDevicePathNode(Node);
  }
}

EFI_DEVICE_PATH_PROTOCOL *DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  UINTN Size = GetDevicePathSize(DevicePath);
  if (Size == 0) {
    return nullptr;
  }
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocateCopyPool(Size, DevicePath));
}

EFI_DEVICE_PATH_PROTOCOL *AppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL *First,
                                           const EFI_DEVICE_PATH_PROTOCOL *Second) {
  // Two nulls give a path holding just the end node, which keeps a null result for failure.
  if (First == nullptr && Second == nullptr) {
    return DuplicateDevicePath(&kEndNode);
  }
  if (First == nullptr) {
    return DuplicateDevicePath(Second);
  }
  if (Second == nullptr) {
    return DuplicateDevicePath(First);
  }
  UINTN FirstSize = GetDevicePathSize(First);
  UINTN SecondSize = GetDevicePathSize(Second);
  if (FirstSize == 0 || SecondSize == 0) {
    return nullptr;
  }
  // The first path's end node gives way to the second path.
  UINTN Size = FirstSize - END_DEVICE_PATH_LENGTH + SecondSize;
  // Paths of 16 and 20 bytes need 16 - 4 + 20 = 32, as one end node is dropped.
  UINT8 *Path = static_cast<UINT8 *>(AllocatePool(Size));
  if (Path == nullptr) {
    return nullptr;
  }
  CopyMem(Path, First, FirstSize - END_DEVICE_PATH_LENGTH);
  // The second path is copied with its end node, which closes the joined path.
  CopyMem(Path + FirstSize - END_DEVICE_PATH_LENGTH, Second, SecondSize);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
}

EFI_DEVICE_PATH_PROTOCOL *AppendDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                               const EFI_DEVICE_PATH_PROTOCOL *DevicePathNode) {
  if (DevicePathNode == nullptr) {
    return DevicePath == nullptr ? DuplicateDevicePath(&kEndNode) : DuplicateDevicePath(DevicePath);
  }
  UINTN NodeLength = DevicePathNodeLength(DevicePathNode);
  if (NodeLength < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    return nullptr;
  }
  // The node is wrapped as a one-node path of its own, so AppendDevicePath can do the measuring
  // and joining.
  UINT8 *Single = static_cast<UINT8 *>(AllocatePool(NodeLength + END_DEVICE_PATH_LENGTH));
  if (Single == nullptr) {
    return nullptr;
  }
  CopyMem(Single, DevicePathNode, NodeLength);
  SetDevicePathEndNode(Single + NodeLength);
  EFI_DEVICE_PATH_PROTOCOL *SinglePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Single);
  if (DevicePath == nullptr) {
    return SinglePath;
  }
  EFI_DEVICE_PATH_PROTOCOL *Result = AppendDevicePath(DevicePath, SinglePath);
  // The joined path is a separate copy, so the temporary one is released whether or not the append
  // succeeded.
  FreePool(Single);
  return Result;
}
