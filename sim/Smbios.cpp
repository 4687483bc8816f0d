// SMBIOS tables: structures built from a few values, published below 4 GiB with 2.x and/or 3.0 entry points.
#include "sim/Smbios.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Guid/SmBios.h"
#include "sim/Machine.h"

namespace sim {

// Builds an SMBIOS table as a growing byte string and hands it to the machine as one or two
// configuration tables. The typed Add methods fill a formatted area and pass it to AddRaw, which
// puts the header and handle before it and the strings after it; AddBytes appends bytes as given.
// The structure count, the largest structure size and the end marker are tracked along the way,
// and Publish turns them into entry point fields. Publish first releases what it published before,
// so it can be called again with other entry points or overrides.
SmbiosBuilder::SmbiosBuilder(Machine &M) : M_(M) {}

SmbiosBuilder::~SmbiosBuilder() {
  if (Region_ != nullptr) munmap(Region_, RegionSize_);
}

// A negative Length stores the real size, the 4 header bytes plus Formatted, so 20 formatted bytes
// give 24 or 0x18. Any other value goes into the length byte as given and does not change how many
// bytes are appended.
SmbiosBuilder &SmbiosBuilder::AddRaw(uint8_t Type, const std::vector<uint8_t> &Formatted,
                                     const std::vector<std::string> &Strings, int Length) {
  std::vector<uint8_t> S;
  S.push_back(Type);
  S.push_back(static_cast<uint8_t>(Length < 0 ? 4 + Formatted.size() : Length));
  S.push_back(static_cast<uint8_t>(NextHandle_));
  S.push_back(static_cast<uint8_t>(NextHandle_ >> 8));
  ++NextHandle_;
  S.insert(S.end(), Formatted.begin(), Formatted.end());
  // A structure ends with two zero bytes. Without strings both are written here; with strings the
  // last string's own terminator is the first and the closing zero is the second.
  if (Strings.empty()) {
    S.push_back(0);
    S.push_back(0);
  } else {
    for (const auto &Str : Strings) {
      S.insert(S.end(), Str.begin(), Str.end());
      S.push_back(0);
    }
    S.push_back(0);
  }
  // The maximum covers strings and terminators too, so the structure from AddEnd measures 6 bytes:
  // 4 of header and 2 zeros.
  if (S.size() > MaxStructure_) MaxStructure_ = S.size();
  Table_.insert(Table_.end(), S.begin(), S.end());
  ++Count_;
  if (Type == 127) HasEnd_ = true;
  return *this;
}

// No handle is used up and no header or terminator is added. CountsAs alone decides the change in
// the structure count, and an end structure inside Bytes does not set HasEnd_.
SmbiosBuilder &SmbiosBuilder::AddBytes(const std::vector<uint8_t> &Bytes, int CountsAs) {
  Table_.insert(Table_.end(), Bytes.begin(), Bytes.end());
  Count_ += CountsAs;
  if (Bytes.size() > MaxStructure_) MaxStructure_ = Bytes.size();
  return *this;
}

namespace {
// Assigns string numbers to the non-empty texts, in order.
struct StringSet {
  std::vector<std::string> List;
  uint8_t Add(const std::string &S) {
    // Number 0 means no string, and an empty text takes no place in the list: adding "A", "" and
    // "B" returns 1, 0 and 2.
    if (S.empty()) return 0;
    List.push_back(S);
    return static_cast<uint8_t>(List.size());
  }
};
}  // namespace

SmbiosBuilder &SmbiosBuilder::AddType0(const std::string &Vendor, const std::string &BiosVersion,
                                       const std::string &ReleaseDate) {
  StringSet S;
  // AddRaw supplies the 4 header bytes, so F begins at structure offset 4 and each index is
  // written as the structure offset minus 4.
  std::vector<uint8_t> F(0x18 - 4, 0);
  F[0x04 - 4] = S.Add(Vendor);
  F[0x05 - 4] = S.Add(BiosVersion);
  F[0x08 - 4] = S.Add(ReleaseDate);
  // The field holds the number of 64 KiB units less one: (15 + 1) * 64 KiB.
  F[0x09 - 4] = 0x0F;                       // ROM size: 1 MiB
  F[0x0A - 4] = 0x80;                       // characteristics: PCI supported
  F[0x13 - 4] = 0x08;                       // extension byte 2: UEFI supported
  F[0x14 - 4] = 1;
  F[0x15 - 4] = 0;
  F[0x16 - 4] = 0xFF;
  F[0x17 - 4] = 0xFF;
  return AddRaw(0, F, S.List);
}

SmbiosBuilder &SmbiosBuilder::AddType1(const std::string &Manufacturer, const std::string &Product,
                                       const std::string &Version, const std::string &Serial) {
  StringSet S;
  std::vector<uint8_t> F(0x1B - 4, 0);
  F[0x04 - 4] = S.Add(Manufacturer);
  F[0x05 - 4] = S.Add(Product);
  F[0x06 - 4] = S.Add(Version);
  F[0x07 - 4] = S.Add(Serial);
  // The UUID is the fixed run 0x10 to 0x1F at offsets 0x08 to 0x17, ending just before the wake-up
  // type.
  for (int I = 0; I < 16; ++I) F[0x08 - 4 + I] = static_cast<uint8_t>(0x10 + I);
  F[0x18 - 4] = 6;  // wake-up type: power switch
  return AddRaw(1, F, S.List);
}

SmbiosBuilder &SmbiosBuilder::AddType4(bool Populated) {
  StringSet S;
  std::vector<uint8_t> F(0x2A - 4, 0);
  F[0x04 - 4] = S.Add("CPU0");
  F[0x05 - 4] = 3;     // central processor
  F[0x06 - 4] = 0xFE;  // family: see family 2
  F[0x07 - 4] = S.Add("Orvane Silicon");
  F[0x10 - 4] = S.Add("A64");
  // 0x41 is bit 6 for the populated socket plus 1 for the enabled state. An empty socket reports 0
  // here and in the three counts below, but keeps its strings and family.
  F[0x18 - 4] = Populated ? 0x41 : 0x00;  // socket populated, CPU enabled
  F[0x23 - 4] = Populated ? 8 : 0;
  F[0x24 - 4] = Populated ? 8 : 0;
  F[0x25 - 4] = Populated ? 8 : 0;
  F[0x28 - 4] = 0x01;
  F[0x29 - 4] = 0x01;  // family 2: ARMv8 (0x0101)
  return AddRaw(4, F, S.List);
}

SmbiosBuilder &SmbiosBuilder::AddPadding(int N) {
  // The first one takes 12 bytes: 4 of header, 1 of data, 6 for "pad 0" with its zero and 1
  // closing zero.
  for (int I = 0; I < N; ++I) AddRaw(0x80, {0x01}, {"pad " + std::to_string(I)});
  return *this;
}

SmbiosBuilder &SmbiosBuilder::AddEnd() { return AddRaw(127, {}, {}); }

void *SmbiosBuilder::Low(size_t Size) {
  // The 2.x entry point holds a 32-bit table address, so everything lives below 4 GiB.
  void *P = mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  // The end of the block is checked, not just its start. Failure aborts, so Publish can use the
  // result without a null check.
  if (P == MAP_FAILED || reinterpret_cast<uintptr_t>(P) + Size > (1ULL << 32)) {
    std::fprintf(stderr, "sim: SMBIOS table memory below 4 GiB is not available\n");
    std::abort();
  }
  return P;
}

void SmbiosBuilder::Release() {
  // The configuration tables are withdrawn while their entry points are still mapped. Null
  // pointers mark what was not published, so a second call does nothing.
  if (Ep2_ != nullptr) M_.Handles().InstallConfigurationTable(gEfiSmbiosTableGuid, nullptr);
  if (Ep3_ != nullptr) M_.Handles().InstallConfigurationTable(gEfiSmbios3TableGuid, nullptr);
  if (Region_ != nullptr) munmap(Region_, RegionSize_);
  Region_ = Ep2_ = Ep3_ = TableCopy_ = nullptr;
  RegionSize_ = 0;
}

// Returns the byte that brings the sum of the range to 0 modulo 256; a sum of 0xF0 gives 0x10. The
// checksum field must still be 0 when this runs.
static uint8_t Checksum(const uint8_t *P, size_t N) {
  uint8_t Sum = 0;
  for (size_t I = 0; I < N; ++I) Sum = static_cast<uint8_t>(Sum + P[I]);
  return static_cast<uint8_t>(0x100 - Sum);
}

void SmbiosBuilder::Publish(EntryPoints Which, const Overrides &O) {
  Release();
  if (!HasEnd_ && !O.NoEndStructure) AddEnd();
  // The first 0x40 bytes hold the 2.x entry point at 0 and the 3.0 one at 0x20, and the rest is
  // rounded up to whole pages. A 4032-byte table fits in 4096 bytes, one of 4033 takes 8192.
  RegionSize_ = (0x40 + Table_.size() + 4095) / 4096 * 4096;
  Region_ = Low(RegionSize_);
  auto *Base = static_cast<uint8_t *>(Region_);
  TableCopy_ = Base + 0x40;
  if (!Table_.empty()) std::memcpy(TableCopy_, Table_.data(), Table_.size());
  // The cast loses nothing because Low returns only memory below 4 GiB.
  uint32_t TableAddress = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(TableCopy_));

  if (Which & V2) {
    SMBIOS_TABLE_ENTRY_POINT Ep{};
    std::memcpy(Ep.AnchorString, "_SM_", 4);
    Ep.EntryPointLength = 0x1F;
    Ep.MajorVersion = 2;
    Ep.MinorVersion = 8;
    Ep.MaxStructureSize = static_cast<UINT16>(MaxStructure_);
    std::memcpy(Ep.IntermediateAnchorString, "_DMI_", 5);
    Ep.TableLength = O.TableLength.value_or(static_cast<uint16_t>(Table_.size()));
    Ep.TableAddress = O.TableAddress.value_or(TableAddress);
    Ep.NumberOfSmbiosStructures = O.StructureCount.value_or(static_cast<uint16_t>(Count_));
    Ep.SmbiosBcdRevision = 0x28;
    auto *B = reinterpret_cast<uint8_t *>(&Ep);
    // The inner checksum covers the 15 bytes from offset 0x10 and lies inside the range of the
    // outer one, so it has to be stored first.
    Ep.IntermediateChecksum = Checksum(B + 0x10, 0x0F);
    Ep.EntryPointStructureChecksum = Checksum(B, sizeof Ep);
    // One more than the right value makes the sum 1 instead of 0.
    if (O.BadChecksum) ++Ep.EntryPointStructureChecksum;
    Ep2_ = Base;
    std::memcpy(Ep2_, &Ep, sizeof Ep);
    M_.Handles().InstallConfigurationTable(gEfiSmbiosTableGuid, Ep2_);
  }
  if (Which & V3) {
    SMBIOS_TABLE_3_0_ENTRY_POINT Ep{};
    std::memcpy(Ep.AnchorString, "_SM3_", 5);
    Ep.EntryPointLength = 0x18;
    Ep.MajorVersion = 3;
    Ep.MinorVersion = 3;
    Ep.EntryPointRevision = 1;
    Ep.TableMaximumSize = O.MaximumSize.value_or(static_cast<uint32_t>(Table_.size()));
    Ep.TableAddress = O.Table3Address.value_or(reinterpret_cast<uintptr_t>(TableCopy_));
    Ep.EntryPointStructureChecksum = Checksum(reinterpret_cast<uint8_t *>(&Ep), sizeof Ep);
    if (O.BadChecksum) ++Ep.EntryPointStructureChecksum;
    Ep3_ = Base + 0x20;
    std::memcpy(Ep3_, &Ep, sizeof Ep);
    M_.Handles().InstallConfigurationTable(gEfiSmbios3TableGuid, Ep3_);
  }
}

}  // namespace sim
