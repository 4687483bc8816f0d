// Device-path from-text and utilities protocols of the model firmware.
#include <cstring>
#include <string>
#include <vector>

#include "Protocol/RamDisk.h"
#include "sim/Machine.h"
#include "sim/RamDisk.h"
#include "sim/Strings.h"

namespace sim {
namespace {

// Splits at '/' outside parentheses (a Uri() node holds slashes of its own).
std::vector<std::u16string> SplitNodes(const std::u16string &Text) {
  std::vector<std::u16string> Out;
  std::u16string Cur;
  int Depth = 0;
  for (char16_t C : Text) {
    if (C == u'(') Depth++;
    // A stray ')' must not push the depth below zero, or the slashes after it would no longer
    // split.
    if (C == u')' && Depth > 0) Depth--;
    if (C == u'/' && Depth == 0) {
      Out.push_back(Cur);
      Cur.clear();
      continue;
    }
    Cur.push_back(C);
  }
  // The last piece has no slash behind it and is added here. Empty pieces are kept, so "/A" gives
  // an empty piece and "A"; DevicePathFromText drops the empty ones.
  Out.push_back(Cur);
  return Out;
}

// Cuts at commas and drops all spaces, so "0x1, 0x2" gives "0x1" and "0x2". Empty input gives one
// empty argument, which Number then refuses.
std::vector<std::string> Args(const std::string &Inner) {
  std::vector<std::string> Out;
  std::string Cur;
  for (char C : Inner) {
    if (C == ',') {
      Out.push_back(Cur);
      Cur.clear();
    } else if (C != ' ') {
      Cur.push_back(C);
    }
  }
  Out.push_back(Cur);
  return Out;
}

// Accepts decimal or 0x numbers, and only if the whole text is used: "0x1F" gives 31, while "12ab"
// stops after two characters and is refused. Overflow and text without digits make stoull throw,
// which also ends as no value.
std::optional<uint64_t> Number(const std::string &S) {
  if (S.empty()) return std::nullopt;
  try {
    size_t Used = 0;
    uint64_t V;
    if (S.size() > 2 && S[0] == '0' && (S[1] == 'x' || S[1] == 'X')) {
      V = std::stoull(S.substr(2), &Used, 16);
      // Used counts from behind the prefix, so the two prefix characters are added before the
      // comparison with the full size.
      Used += 2;
    } else {
      V = std::stoull(S, &Used, 10);
    }
    if (Used != S.size()) return std::nullopt;
    return V;
  } catch (...) {
    return std::nullopt;
  }
}

// Two digits make one byte, so "0A1b" gives 0x0A and 0x1B. An odd length is refused; empty text is
// valid and gives no bytes.
std::optional<Bytes> Hex(const std::string &S) {
  if (S.size() % 2 != 0) return std::nullopt;
  Bytes Out;
  for (size_t I = 0; I < S.size(); I += 2) {
    auto V = Number("0x" + S.substr(I, 2));
    if (!V) return std::nullopt;
    Out.push_back(static_cast<uint8_t>(*V));
  }
  return Out;
}

// Turns one text node into a binary node. Names are case-sensitive, and a missing or unreadable
// required number drops through to the final refusal. On false, nothing has been added to B.
bool AppendNode(DevicePathBuilder &B, const std::u16string &Node16) {
  std::string Node = ToUtf8(Node16);
  size_t Open = Node.find('(');
  if (Open == std::string::npos) {
    // Text without parentheses is a file path, passed on in its original UTF-16 form.
    B.FilePath(Node16);
    return true;
  }
  if (Node.back() != ')') return false;
  std::string Name = Node.substr(0, Open);
  // Drops the name and both parentheses: for "Pci(1,0)" Open is 3 and the size 8, so three
  // characters remain, "1,0".
  std::string Inner = Node.substr(Open + 1, Node.size() - Open - 2);
  std::vector<std::string> A = Args(Inner);
  auto N = [&](size_t I) { return I < A.size() ? Number(A[I]) : std::nullopt; };

  if (Name == "PciRoot" && N(0)) {
    B.PciRoot(static_cast<uint32_t>(*N(0)));
  } else if (Name == "Pci" && N(0) && N(1)) {
    B.Pci(static_cast<uint8_t>(*N(0)), static_cast<uint8_t>(*N(1)));
  } else if (Name == "USB" && N(0) && N(1)) {
    B.Usb(static_cast<uint8_t>(*N(0)), static_cast<uint8_t>(*N(1)));
  } else if (Name == "MAC" && !A.empty() && A[0].size() == 12) {
    // The interface type is optional and defaults to 1.
    B.Mac(A[0], static_cast<uint8_t>(N(1).value_or(1)));
  } else if ((Name == "VirtualCD" || Name == "VirtualDisk") && N(0) && N(1)) {
    const EFI_GUID Type = Name == "VirtualCD" ? gEfiVirtualCdGuid : gEfiVirtualDiskGuid;
    // The node body without its header: start at 0, end at 8, type GUID at 16 and instance at 32,
    // together 34 bytes. A missing instance number becomes 0.
    Bytes Data(34, 0);
    uint64_t Start = *N(0), End = *N(1);
    uint16_t Instance = static_cast<uint16_t>(N(2).value_or(0));
    std::memcpy(Data.data(), &Start, 8);
    std::memcpy(Data.data() + 8, &End, 8);
    std::memcpy(Data.data() + 16, &Type, 16);
    std::memcpy(Data.data() + 32, &Instance, 2);
    B.Raw(MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP, Data);
  } else if (Name == "CDROM" && N(0) && N(1) && N(2)) {
    B.CdRom(static_cast<uint32_t>(*N(0)), *N(1), *N(2));
  } else if (Name == "MemoryMapped" && N(0) && N(1) && N(2)) {
    B.MemMap(static_cast<uint32_t>(*N(0)), *N(1), *N(2));
  } else if (Name == "Uri") {
    // Takes the raw text instead of A, because Args would remove spaces and cut the URI at its
    // commas.
    B.Uri(Inner);
  } else if (Name == "Wi-Fi") {
    B.WiFi(Inner);
  } else if (Name == "Path" && N(0) && N(1)) {
    // The hex data is optional and may be left out for an empty body, but data that is present and
    // malformed refuses the node.
    auto Data = A.size() > 2 ? Hex(A[2]) : std::optional<Bytes>(Bytes{});
    if (!Data) return false;
    B.Raw(static_cast<uint8_t>(*N(0)), static_cast<uint8_t>(*N(1)), *Data);
  } else {
    return false;
  }
  return true;
}

// Copies a finished path into pool memory of the current machine, which the caller then holds.
// Gives null when there is no current machine or the allocation fails.
EFI_DEVICE_PATH_PROTOCOL *ToProduct(const Bytes &Path) {
  Machine *M = Machine::Current();
  void *P = M == nullptr ? nullptr : M->Pool().AllocateForProduct(Path.size());
  if (P != nullptr) std::memcpy(P, Path.data(), Path.size());
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(P);
}

// The nodes of a path without its end node (empty when it is malformed).
Bytes NodesOf(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return {};
  size_t Size = DevicePathSize(Path);
  if (Size < END_DEVICE_PATH_LENGTH) return {};
  const uint8_t *P = reinterpret_cast<const uint8_t *>(Path);
  // Only the first instance: stop at the first end node of either kind.
  size_t Off = 0;
  while (Off + 4 <= Size) {
    // The node length is little-endian in bytes 2 and 3 and includes the 4-byte header. A smaller
    // value stops the walk, since a length of 0 would never advance.
    size_t Len = P[Off + 2] | (P[Off + 3] << 8);
    if (P[Off] == END_DEVICE_PATH_TYPE || Len < 4) break;
    Off += Len;
  }
  // With nodes of 12 and 8 bytes before the end node, Off stops at 20 and those 20 bytes are
  // returned.
  return Bytes(P, P + Off);
}

// Treats the whole text as a single node, so slashes are not split here as they are in
// FromTextPath.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI FromTextNode(const CHAR16 *Text) {
  if (Text == nullptr) return nullptr;
  DevicePathBuilder B;
  if (!AppendNode(B, std::u16string(Text))) return nullptr;
  return ToProduct(B.Build());
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI FromTextPath(const CHAR16 *Text) {
  if (Text == nullptr) return nullptr;
  auto Path = DevicePathFromText(std::u16string(Text));
  return Path ? ToProduct(*Path) : nullptr;
}

UINTN EFIAPI UtilGetSize(const EFI_DEVICE_PATH_PROTOCOL *Path) { return Path == nullptr ? 0 : DevicePathSize(Path); }

EFI_DEVICE_PATH_PROTOCOL *EFIAPI UtilDuplicate(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return nullptr;
  size_t Size = DevicePathSize(Path);
  if (Size == 0) return nullptr;
  const uint8_t *P = reinterpret_cast<const uint8_t *>(Path);
  return ToProduct(Bytes(P, P + Size));
}

// Joins the nodes without their end nodes, so no end marker is left between the two parts. A null
// path adds nothing; of a multi-instance path only the first instance is used.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI UtilAppendPath(const EFI_DEVICE_PATH_PROTOCOL *First,
                                                const EFI_DEVICE_PATH_PROTOCOL *Second) {
  DevicePathBuilder B;
  B.Append(NodesOf(First));
  B.Append(NodesOf(Second));
  return ToProduct(B.Build());
}

// Takes exactly one node, by the length in its own header. A null or end node adds nothing, so the
// result is then just the copied path.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI UtilAppendNode(const EFI_DEVICE_PATH_PROTOCOL *Path,
                                                const EFI_DEVICE_PATH_PROTOCOL *Node) {
  DevicePathBuilder B;
  B.Append(NodesOf(Path));
  if (Node != nullptr) {
    const uint8_t *N = reinterpret_cast<const uint8_t *>(Node);
    size_t Len = N[2] | (N[3] << 8);
    if (Len < 4) return nullptr;
    if (N[0] != END_DEVICE_PATH_TYPE) B.Append(Bytes(N, N + Len));
  }
  return ToProduct(B.Build());
}

// A null Path starts a new path from Instance alone; a null Instance is an error. Otherwise an
// instance end node goes between the two.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI UtilAppendInstance(const EFI_DEVICE_PATH_PROTOCOL *Path,
                                                    const EFI_DEVICE_PATH_PROTOCOL *Instance) {
  if (Instance == nullptr) return nullptr;
  if (Path == nullptr) return UtilDuplicate(Instance);
  DevicePathBuilder B;
  B.Append(NodesOf(Path));
  B.EndInstance();
  B.Append(NodesOf(Instance));
  return ToProduct(B.Build());
}

// Returns a copy of the current instance and moves *Instance to the next one, or to null after the
// last, so callers can loop until null. The walk has no size to go by and needs an end node in the
// path.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI UtilNextInstance(EFI_DEVICE_PATH_PROTOCOL **Instance, UINTN *Size) {
  if (Instance == nullptr || *Instance == nullptr) return nullptr;
  const uint8_t *P = reinterpret_cast<const uint8_t *>(*Instance);
  size_t Off = 0;
  for (;;) {
    size_t Len = P[Off + 2] | (P[Off + 3] << 8);
    if (Len < 4) return nullptr;
    if (P[Off] == END_DEVICE_PATH_TYPE) {
      bool Last = P[Off + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
      DevicePathBuilder B;
      B.Append(Bytes(P, P + Off));
      // Size counts the end node too: with 20 bytes of nodes it is 24.
      if (Size != nullptr) *Size = Off + END_DEVICE_PATH_LENGTH;
      *Instance = Last ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(P + Off + Len));
      return ToProduct(B.Build());
    }
    Off += Len;
  }
}

// The first end node decides: an instance end means that another instance follows, an entire end
// means there is just one.
BOOLEAN EFIAPI UtilIsMultiInstance(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return FALSE;
  const uint8_t *P = reinterpret_cast<const uint8_t *>(Path);
  for (size_t Off = 0;;) {
    size_t Len = P[Off + 2] | (P[Off + 3] << 8);
    if (Len < 4) return FALSE;
    if (P[Off] == END_DEVICE_PATH_TYPE) return P[Off + 1] == END_INSTANCE_DEVICE_PATH_SUBTYPE;
    Off += Len;
  }
}

// Length includes the 4-byte header, so smaller values are refused. The body is zeroed for the
// caller to fill in. A Length of 0x0126 is stored as 0x26, then 0x01.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI UtilCreateNode(UINT8 Type, UINT8 SubType, UINT16 Length) {
  if (Length < 4) return nullptr;
  Bytes Node(Length, 0);
  Node[0] = Type;
  Node[1] = SubType;
  Node[2] = static_cast<uint8_t>(Length & 0xFF);
  Node[3] = static_cast<uint8_t>(Length >> 8);
  return ToProduct(Node);
}

}  // namespace

std::optional<Bytes> DevicePathFromText(const std::u16string &Text) {
  DevicePathBuilder B;
  for (const std::u16string &Node : SplitNodes(Text)) {
    // Leading, trailing and doubled slashes yield empty pieces, which would otherwise become empty
    // file path nodes.
    if (Node.empty()) continue;
    // One node that cannot be read fails the whole text; no partial path is returned.
    if (!AppendNode(B, Node)) return std::nullopt;
  }
  return B.Build();
}

// The functions in the table keep no state of their own. They allocate from Machine::Current(),
// not from M, so M has to be the current machine when they are called if the results are to come
// from its pool.
EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *InstallDevicePathFromText(Machine &M) {
  auto &P = M.Make<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL>();
  P.ConvertTextToDeviceNode = FromTextNode;
  P.ConvertTextToDevicePath = FromTextPath;
  EFI_HANDLE H = M.NewHandle("device-path-from-text");
  M.InstallProtocol(H, gEfiDevicePathFromTextProtocolGuid, &P);
  return &P;
}

EFI_DEVICE_PATH_UTILITIES_PROTOCOL *InstallDevicePathUtilities(Machine &M) {
  auto &P = M.Make<EFI_DEVICE_PATH_UTILITIES_PROTOCOL>();
  P.GetDevicePathSize = UtilGetSize;
  P.DuplicateDevicePath = UtilDuplicate;
  P.AppendDevicePath = UtilAppendPath;
  P.AppendDeviceNode = UtilAppendNode;
  P.AppendDevicePathInstance = UtilAppendInstance;
  P.GetNextDevicePathInstance = UtilNextInstance;
  P.IsDevicePathMultiInstance = UtilIsMultiInstance;
  P.CreateDeviceNode = UtilCreateNode;
  EFI_HANDLE H = M.NewHandle("device-path-utilities");
  M.InstallProtocol(H, gEfiDevicePathUtilitiesProtocolGuid, &P);
  return &P;
}

}  // namespace sim
