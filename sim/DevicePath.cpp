// Building device paths from readable nodes, and turning device paths into UEFI text form.
#include "sim/DevicePath.h"

#include <cstdio>
#include <cstring>

#include "sim/Strings.h"

namespace sim {

namespace {

// All multi-byte fields are written byte by byte, low byte first, so the result does not depend on
// the host's byte order or on struct padding. A node length of 12 becomes 0C 00.
void Put16(Bytes &B, uint16_t V) {
  B.push_back(static_cast<uint8_t>(V));
  B.push_back(static_cast<uint8_t>(V >> 8));
}
// The lowest byte goes first: 0x0A0341D0 is stored as D0 41 03 0A, which Get32 turns back into the
// same value.
void Put32(Bytes &B, uint32_t V) {
  for (int I = 0; I < 4; ++I) B.push_back(static_cast<uint8_t>(V >> (8 * I)));
}
void Put64(Bytes &B, uint64_t V) {
  for (int I = 0; I < 8; ++I) B.push_back(static_cast<uint8_t>(V >> (8 * I)));
}
void PutIp(Bytes &B, const std::string &Dotted) {
  unsigned A = 0, Bq = 0, C = 0, D = 0;
  std::sscanf(Dotted.c_str(), "%u.%u.%u.%u", &A, &Bq, &C, &D);
  B.push_back(static_cast<uint8_t>(A));
  B.push_back(static_cast<uint8_t>(Bq));
  B.push_back(static_cast<uint8_t>(C));
  B.push_back(static_cast<uint8_t>(D));
}
uint16_t Get16(const uint8_t *P) { return static_cast<uint16_t>(P[0] | (P[1] << 8)); }
// The top byte is widened to unsigned before the shift, because shifting a byte of 0x80 or more by
// 24 would run into the sign bit of int. The lower three bytes cannot reach that bit.
uint32_t Get32(const uint8_t *P) { return P[0] | (P[1] << 8) | (P[2] << 16) | (static_cast<uint32_t>(P[3]) << 24); }
uint64_t Get64(const uint8_t *P) { return Get32(P) | (static_cast<uint64_t>(Get32(P + 4)) << 32); }
// Node data has no alignment: a GUID inside it is copied out, never referenced in place.
EFI_GUID GuidAt(const uint8_t *P) {
  EFI_GUID G;
  std::memcpy(&G, P, sizeof G);
  return G;
}

// PciRoot() writes this value as the first four data bytes of its node, and DevicePathNodeToText
// compares those bytes with it to pick the short name.
constexpr uint32_t kPnp0A03 = 0x0A0341D0;  // EISA id of a PCI root bridge
constexpr uint32_t kPnp0A08 = 0x0A0841D0;  // PCI Express root bridge
const EFI_GUID kVirtualDisk = {0x77ab535a, 0x45fc, 0x624b, {0x55, 0x60, 0xf7, 0xb2, 0x81, 0xd1, 0xf9, 0x6e}};
const EFI_GUID kVirtualCd = {0x3d5abd30, 0x4175, 0x87ce, {0x6d, 0x64, 0xd2, 0xad, 0xe5, 0x23, 0xc4, 0xbb}};

}  // namespace

// Every node the builder makes itself goes through here: type, subtype, 16-bit length, data. A
// negative Length means "compute it", and the four header bytes count, so two data bytes give 6.
// Any other Length is written as given while Data is still appended whole, so the header may then
// disagree with the bytes that follow.
DevicePathBuilder &DevicePathBuilder::Raw(uint8_t Type, uint8_t SubType, const Bytes &Data, int Length) {
  uint16_t Len = Length < 0 ? static_cast<uint16_t>(4 + Data.size()) : static_cast<uint16_t>(Length);
  Bytes_.push_back(Type);
  Bytes_.push_back(SubType);
  Put16(Bytes_, Len);
  Bytes_.insert(Bytes_.end(), Data.begin(), Data.end());
  return *this;
}

DevicePathBuilder &DevicePathBuilder::PciRoot(uint32_t Uid) {
  Bytes D;
  Put32(D, kPnp0A03);
  Put32(D, Uid);
  return Raw(ACPI_DEVICE_PATH, 1, D);
}

// The node stores the function before the device, the reverse of the argument order. Pci(0x1f, 2)
// stores 02 1F, and the text form swaps them back to "Pci(0x1f,0x2)".
DevicePathBuilder &DevicePathBuilder::Pci(uint8_t Device, uint8_t Function) {
  return Raw(HARDWARE_DEVICE_PATH, HW_PCI_DP, Bytes{Function, Device});
}

DevicePathBuilder &DevicePathBuilder::Usb(uint8_t ParentPort, uint8_t Interface) {
  return Raw(MESSAGING_DEVICE_PATH, MSG_USB_DP, Bytes{ParentPort, Interface});
}

// The address field is 32 bytes wide whatever the address length, so the six bytes are followed by
// 26 zeros and the interface type sits at offset 32.
DevicePathBuilder &DevicePathBuilder::Mac(const uint8_t (&Address)[6], uint8_t IfType) {
  Bytes D(33, 0);
  std::memcpy(D.data(), Address, 6);
  D[32] = IfType;
  return Raw(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, D);
}

// Takes hex digits without separators, two per byte. Missing pairs leave zero bytes and an odd
// last digit is dropped: "525400123" fills four bytes and leaves two at zero. A pair that does not
// begin with a number makes std::stoul throw.
DevicePathBuilder &DevicePathBuilder::Mac(const std::string &Hex, uint8_t IfType) {
  uint8_t A[6] = {};
  for (size_t I = 0; I < 6 && 2 * I + 1 < Hex.size(); ++I) {
    A[I] = static_cast<uint8_t>(std::stoul(Hex.substr(2 * I, 2), nullptr, 16));
  }
  return Mac(A, IfType);
}

// Lays out 23 data bytes: local address at 0, remote at 4, two ports at 8 and 10, protocol at 12,
// static flag at 14, gateway at 15 and subnet mask at 19. Ports, gateway and mask are left at
// zero. DevicePathNodeToText reads by these same offsets, so both must change together.
DevicePathBuilder &DevicePathBuilder::Ipv4(const std::string &Local, const std::string &Remote, bool Static,
                                           uint16_t Protocol) {
  Bytes D;
  PutIp(D, Local);
  PutIp(D, Remote);
  Put16(D, 0);
  Put16(D, 0);
  Put16(D, Protocol);
  D.push_back(Static ? 1 : 0);
  PutIp(D, "0.0.0.0");
  PutIp(D, "0.0.0.0");
  return Raw(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, D);
}

// The text is stored without a terminator; the node length alone tells where it ends.
DevicePathBuilder &DevicePathBuilder::Uri(const std::string &U) {
  return Raw(MESSAGING_DEVICE_PATH, MSG_URI_DP, Bytes(U.begin(), U.end()));
}

// The SSID field is a fixed 32 bytes, zero padded, and longer names are cut. A name of exactly 32
// bytes has no terminating zero, which is why the reader also stops at 32.
DevicePathBuilder &DevicePathBuilder::WiFi(const std::string &Ssid) {
  Bytes D(32, 0);
  std::memcpy(D.data(), Ssid.data(), Ssid.size() < 32 ? Ssid.size() : 32);
  return Raw(MESSAGING_DEVICE_PATH, MSG_WIFI_DP, D);
}

// Makes the 38 data bytes of a partition node: number, start, size, a 16-byte signature and two
// format bytes. The signature is a fixed one, so these nodes differ only in number, start and
// size.
DevicePathBuilder &DevicePathBuilder::HardDrive(uint32_t Partition, uint64_t Start, uint64_t Size) {
  Bytes D;
  Put32(D, Partition);
  Put64(D, Start);
  Put64(D, Size);
  Bytes Sig(16, 0);
  // With a 32-bit signature only the first four of the 16 bytes count. Low byte first they read as
  // 0x12345678, which is what the text form shows.
  Sig[0] = 0x78; Sig[1] = 0x56; Sig[2] = 0x34; Sig[3] = 0x12;
  D.insert(D.end(), Sig.begin(), Sig.end());
  D.push_back(1);  // MBR partition table
  D.push_back(1);  // 32-bit MBR signature
  return Raw(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, D);
}

DevicePathBuilder &DevicePathBuilder::CdRom(uint32_t BootEntry, uint64_t Start, uint64_t Size) {
  Bytes D;
  Put32(D, BootEntry);
  Put64(D, Start);
  Put64(D, Size);
  return Raw(MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, D);
}

// The name is stored as 16-bit units with a closing zero, so a name of 5 units takes 12 data bytes
// and a node length of 16. An empty name still stores the terminator.
DevicePathBuilder &DevicePathBuilder::FilePath(const std::u16string &Path) {
  Bytes D;
  for (char16_t C : Path) Put16(D, C);
  Put16(D, 0);
  return Raw(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, D);
}

DevicePathBuilder &DevicePathBuilder::MemMap(uint32_t MemoryType, uint64_t Start, uint64_t End) {
  Bytes D;
  Put32(D, MemoryType);
  Put64(D, Start);
  Put64(D, End);
  return Raw(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, D);
}

// Type selects the vendor family (hardware, messaging or media). The GUID is copied in its memory
// layout, the same way GuidAt reads it, and Data follows directly.
DevicePathBuilder &DevicePathBuilder::Vendor(uint8_t Type, uint8_t SubType, const EFI_GUID &Guid, const Bytes &Data) {
  Bytes D(sizeof(EFI_GUID));
  std::memcpy(D.data(), &Guid, sizeof Guid);
  D.insert(D.end(), Data.begin(), Data.end());
  return Raw(Type, SubType, D);
}

// Separates two instances inside one path. It is a bare header of length 4, and DevicePathSize
// steps over it instead of stopping.
DevicePathBuilder &DevicePathBuilder::EndInstance() {
  return Raw(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, {});
}

// The bytes must be whole nodes without the closing end node: an end-entire node in the middle
// would make every walk in this file stop there and miss what comes after.
DevicePathBuilder &DevicePathBuilder::Append(const Bytes &PathWithoutEnd) {
  Bytes_.insert(Bytes_.end(), PathWithoutEnd.begin(), PathWithoutEnd.end());
  return *this;
}

// The end node is added to a copy, so the builder itself stays open and can be extended and built
// again.
Bytes DevicePathBuilder::Build() const {
  Bytes B = Bytes_;
  B.push_back(END_DEVICE_PATH_TYPE);
  B.push_back(END_ENTIRE_DEVICE_PATH_SUBTYPE);
  Put16(B, 4);
  return B;
}

// Returns the size including the end node, or 0 for null, for a malformed length and when no end
// node starts within Limit. For PciRoot (12 bytes), Pci (6) and the end node (4), the offset goes
// 0, 12, 18 and the result is 22.
size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path, size_t Limit) {
  if (Path == nullptr) return 0;
  const auto *P = reinterpret_cast<const uint8_t *>(Path);
  size_t Off = 0;
  // A header must fit completely below Limit before any of its four bytes are read.
  while (Off + 4 <= Limit) {
    size_t Len = Get16(P + Off + 2);
    // A node cannot be shorter than its own header. A length of 0 would also keep the offset in
    // place and loop forever.
    if (Len < 4) return 0;
    if (P[Off] == END_DEVICE_PATH_TYPE && P[Off + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return Off + Len;
    Off += Len;
  }
  return 0;
}

Bytes DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  size_t N = DevicePathSize(Path);
  const auto *P = reinterpret_cast<const uint8_t *>(Path);
  // A size of 0 covers the null path as well, so P is not used in that case.
  return N == 0 ? Bytes() : Bytes(P, P + N);
}

static std::string Hex(uint64_t V) {
  char B[24];
  std::snprintf(B, sizeof B, "0x%llx", static_cast<unsigned long long>(V));
  return B;
}

static std::string Ip(const uint8_t *P) {
  char B[20];
  std::snprintf(B, sizeof B, "%u.%u.%u.%u", P[0], P[1], P[2], P[3]);
  return B;
}

// Tries the known node kinds in turn and returns at the first match. Most branches also require
// the data length they read; a node too short for its kind falls through to the generic
// "Path(...)" form instead of being read past its end. Node must not be null, and its stated
// length must be backed by memory.
std::string DevicePathNodeToText(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const auto *P = reinterpret_cast<const uint8_t *>(Node);
  uint8_t Type = P[0], Sub = P[1];
  size_t Len = Get16(P + 2);
  const uint8_t *D = P + 4;
  // A length below 4 would wrap around in unsigned arithmetic, so it is treated as no data.
  size_t DLen = Len >= 4 ? Len - 4 : 0;
  if (Type == ACPI_DEVICE_PATH && Sub == 1 && DLen >= 8) {
    uint32_t Hid = Get32(D), Uid = Get32(D + 4);
    if (Hid == kPnp0A03) return "PciRoot(" + Hex(Uid) + ")";
    if (Hid == kPnp0A08) return "PcieRoot(" + Hex(Uid) + ")";
    return "Acpi(" + Hex(Hid) + "," + Hex(Uid) + ")";
  }
  if (Type == HARDWARE_DEVICE_PATH && Sub == HW_PCI_DP && DLen >= 2) return "Pci(" + Hex(D[1]) + "," + Hex(D[0]) + ")";
  if (Type == HARDWARE_DEVICE_PATH && Sub == HW_MEMMAP_DP && DLen >= 20) {
    return "MemoryMapped(" + Hex(Get32(D)) + "," + Hex(Get64(D + 4)) + "," + Hex(Get64(D + 12)) + ")";
  }
  if (Type == MESSAGING_DEVICE_PATH && Sub == MSG_USB_DP && DLen >= 2) return "USB(" + Hex(D[0]) + "," + Hex(D[1]) + ")";
  if (Type == MESSAGING_DEVICE_PATH && Sub == MSG_MAC_ADDR_DP && DLen >= 33) {
    std::string S = "MAC(";
    // Interface types 0 and 1 use six-byte addresses; for the others the real length is not known
    // from the node, so the whole 32-byte field is printed.
    size_t N = (D[32] == 0 || D[32] == 1) ? 6 : 32;
    char B[4];
    for (size_t I = 0; I < N; ++I) {
      std::snprintf(B, sizeof B, "%02x", D[I]);
      S += B;
    }
    return S + "," + Hex(D[32]) + ")";
  }
  if (Type == MESSAGING_DEVICE_PATH && Sub == MSG_IPv4_DP && DLen >= 23) {
    uint16_t Proto = Get16(D + 12);
    // 6 and 17 are the IP protocol numbers of TCP and UDP; others are shown in hex.
    std::string ProtoText = Proto == 6 ? "TCP" : Proto == 17 ? "UDP" : Hex(Proto);
    return "IPv4(" + Ip(D + 4) + "," + ProtoText + "," + (D[14] ? "Static" : "DHCP") + "," + Ip(D) + "," +
           Ip(D + 15) + "," + Ip(D + 19) + ")";
  }
  if (Type == MESSAGING_DEVICE_PATH && Sub == MSG_URI_DP) return "Uri(" + std::string(D, D + DLen) + ")";
  if (Type == MESSAGING_DEVICE_PATH && Sub == MSG_WIFI_DP && DLen >= 32) {
    size_t N = 0;
    while (N < 32 && D[N] != 0) ++N;
    return "Wi-Fi(" + std::string(D, D + N) + ")";
  }
  if (Type == MESSAGING_DEVICE_PATH && Sub == MSG_DNS_DP && DLen >= 1) {
    std::string S = "Dns(";
    // One IsIPv6 byte, then 16-byte EFI_IP_ADDRESS entries.
    for (size_t I = 0; 1 + 16 * (I + 1) <= DLen; ++I) {
      if (I > 0) S += ",";
      S += Ip(D + 1 + 16 * I);
    }
    return S + ")";
  }
  if (Type == MEDIA_DEVICE_PATH && Sub == MEDIA_HARDDRIVE_DP && DLen >= 38) {
    // The signature type at offset 37 decides how the 16 bytes are read: type 1 uses only the
    // first four as a number, the others take all 16 as a GUID.
    std::string Sig = D[37] == 1 ? Hex(Get32(D + 20)) : GuidToString(GuidAt(D + 20));
    return "HD(" + std::to_string(Get32(D)) + "," + (D[36] == 2 ? "GPT" : "MBR") + "," + Sig + "," +
           Hex(Get64(D + 4)) + "," + Hex(Get64(D + 12)) + ")";
  }
  if (Type == MEDIA_DEVICE_PATH && Sub == MEDIA_CDROM_DP && DLen >= 20) {
    return "CDROM(" + Hex(Get32(D)) + "," + Hex(Get64(D + 4)) + "," + Hex(Get64(D + 12)) + ")";
  }
  if (Type == MEDIA_DEVICE_PATH && Sub == MEDIA_RAM_DISK_DP && DLen >= 34) {
    // RAM disk node: start, end, type GUID, instance; the two volatile types have names of their own.
    static constexpr EFI_GUID kVirtualDisk = {0x77ab535a, 0x45fc, 0x624b, {0x55, 0x60, 0xf7, 0xb2, 0x81, 0xd1, 0xf9, 0x6e}};
    static constexpr EFI_GUID kVirtualCd = {0x3d5abd30, 0x4175, 0x87ce, {0x6d, 0x64, 0xd2, 0xad, 0xe5, 0x23, 0xc4, 0xbb}};
    const EFI_GUID Kind = GuidAt(D + 16);
    std::string Args = Hex(Get64(D)) + "," + Hex(Get64(D + 8)) + "," + std::to_string(Get16(D + 32));
    if (SameGuid(Kind, kVirtualCd)) return "VirtualCD(" + Args + ")";
    if (SameGuid(Kind, kVirtualDisk)) return "VirtualDisk(" + Args + ")";
    return "RamDisk(" + Args + "," + GuidToString(Kind) + ")";
  }
  if (Type == MEDIA_DEVICE_PATH && Sub == MEDIA_FILEPATH_DP) {
    std::u16string Name;
    // Needs both bytes of a unit, so an odd last byte is ignored, and a name without a terminator
    // ends with the node.
    for (size_t I = 0; I + 1 < DLen; I += 2) {
      char16_t C = static_cast<char16_t>(Get16(D + I));
      if (C == 0) break;
      Name += C;
    }
    // A file path is returned bare, without a name and brackets around it.
    return ToUtf8(Name);
  }
  if (Type == MEDIA_DEVICE_PATH && Sub == MEDIA_RAM_DISK_DP && DLen >= 34) {
    const EFI_GUID G = GuidAt(D + 16);
    std::string Range = Hex(Get64(D)) + "," + Hex(Get64(D + 8)) + "," + std::to_string(Get16(D + 32));
    if (SameGuid(G, kVirtualDisk)) return "VirtualDisk(" + Range + ")";
    if (SameGuid(G, kVirtualCd)) return "VirtualCD(" + Range + ")";
    return "RamDisk(" + Range + "," + GuidToString(G) + ")";
  }
  bool Vendor = (Type == HARDWARE_DEVICE_PATH && Sub == HW_VENDOR_DP) || (Type == MESSAGING_DEVICE_PATH && Sub == 10) ||
                (Type == MEDIA_DEVICE_PATH && Sub == MEDIA_VENDOR_DP);
  if (Vendor && DLen >= 16) {
    const char *Kind = Type == HARDWARE_DEVICE_PATH ? "VenHw(" : Type == MESSAGING_DEVICE_PATH ? "VenMsg(" : "VenMedia(";
    std::string S = Kind + GuidToString(GuidAt(D));
    // Bytes after the GUID are optional vendor data, added as one run of hex digits; without them
    // there is no trailing comma.
    if (DLen > 16) {
      S += ",";
      char B[4];
      for (size_t I = 16; I < DLen; ++I) {
        std::snprintf(B, sizeof B, "%02X", D[I]);
        S += B;
      }
    }
    return S + ")";
  }
  // The fallback keeps everything visible: type and subtype in decimal, then the raw data. Type 3,
  // subtype 99 with data 01 AB gives "Path(3,99,01AB)".
  std::string S = "Path(" + std::to_string(Type) + "," + std::to_string(Sub);
  if (DLen > 0) {
    S += ",";
    char B[4];
    for (size_t I = 0; I < DLen; ++I) {
      std::snprintf(B, sizeof B, "%02X", D[I]);
      S += B;
    }
  }
  return S + ")";
}

// Nodes of one instance are joined with "/" and instances with ",", as in
// "PciRoot(0x0)/Pci(0x1,0x0),PciRoot(0x1)". There is no byte limit here, only a cap of 4096 nodes,
// so the caller must pass a path that is properly ended.
std::string DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return "";
  const auto *P = reinterpret_cast<const uint8_t *>(Path);
  std::string Out;
  bool NeedSeparator = false;
  for (size_t Off = 0, Guard = 0; Guard < 4096; ++Guard) {
    uint8_t Type = P[Off], Sub = P[Off + 1];
    size_t Len = Get16(P + Off + 2);
    // A malformed length ends the walk, and the text gathered so far is still returned.
    if (Len < 4) break;
    if (Type == END_DEVICE_PATH_TYPE) {
      if (Sub == END_ENTIRE_DEVICE_PATH_SUBTYPE) break;
      Out += ",";
      // The comma already separates, so the first node of the next instance gets no slash.
      NeedSeparator = false;
    } else {
      if (NeedSeparator) Out += "/";
      Out += DevicePathNodeToText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(P + Off));
      NeedSeparator = true;
    }
    Off += Len;
  }
  return Out;
}

std::string DevicePathToText(const Bytes &Path) {
  // Fewer than four bytes cannot hold even one node header.
  if (Path.size() < 4) return "";
  return DevicePathToText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data()));
}

}  // namespace sim
