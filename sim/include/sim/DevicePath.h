// Building device paths from readable nodes, and turning device paths into UEFI text form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Uefi.h"

namespace sim {

using Bytes = std::vector<uint8_t>;

// Builds the bytes of a device path node by node; Build() appends the end node.
//   DevicePathBuilder().PciRoot(0).Pci(2, 0).Usb(0, 0).Build()
// gives the bytes of PciRoot(0x0)/Pci(0x2,0x0)/USB(0x0,0x0).
class DevicePathBuilder {
 public:
  DevicePathBuilder &PciRoot(uint32_t Uid);
  DevicePathBuilder &Pci(uint8_t Device, uint8_t Function);
  DevicePathBuilder &Usb(uint8_t ParentPort, uint8_t Interface);
  DevicePathBuilder &Mac(const uint8_t (&Address)[6], uint8_t IfType = 1);
  DevicePathBuilder &Mac(const std::string &HexAddress, uint8_t IfType = 1);  // "525400123456"
  // IPv4 node; Local/Remote as dotted text. Static false means DHCP.
  DevicePathBuilder &Ipv4(const std::string &Local = "0.0.0.0", const std::string &Remote = "0.0.0.0",
                          bool Static = false, uint16_t Protocol = 6);
  DevicePathBuilder &Uri(const std::string &Uri);  // no terminator, as firmware writes it
  DevicePathBuilder &WiFi(const std::string &Ssid);
  DevicePathBuilder &HardDrive(uint32_t Partition, uint64_t Start, uint64_t Size);
  DevicePathBuilder &CdRom(uint32_t BootEntry, uint64_t Start, uint64_t Size);
  DevicePathBuilder &FilePath(const std::u16string &Path);  // terminated, as firmware writes it
  DevicePathBuilder &MemMap(uint32_t MemoryType, uint64_t Start, uint64_t End);
  DevicePathBuilder &Vendor(uint8_t Type, uint8_t SubType, const EFI_GUID &Guid, const Bytes &Data = {});
  // Any node; Length defaults to 4 + Data.size() (give another value for malformed paths).
  DevicePathBuilder &Raw(uint8_t Type, uint8_t SubType, const Bytes &Data, int Length = -1);
  DevicePathBuilder &EndInstance();
  DevicePathBuilder &Append(const Bytes &PathWithoutEnd);

  // The nodes without the end node.
  const Bytes &Nodes() const { return Bytes_; }
  // The nodes and the end-of-entire-path node.
  Bytes Build() const;

 private:
  Bytes Bytes_;
};

// Size of a device path up to and including its end node (0 when the walk goes wrong).
size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path, size_t Limit = 1 << 20);
Bytes DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path);

// The text form the firmware's device-path-to-text protocol gives (DisplayOnly FALSE,
// AllowShortcuts FALSE) for the node kinds this model knows; other nodes are shown generically
// as Path(Type,SubType,HexData).
std::string DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *Path);
std::string DevicePathToText(const Bytes &Path);
std::string DevicePathNodeToText(const EFI_DEVICE_PATH_PROTOCOL *Node);

}  // namespace sim
