// SMBIOS tables: structures built from a few values, published below 4 GiB with 2.x and/or 3.0 entry points.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Uefi.h"

namespace sim {

class Machine;

// Hostile-table knobs for SmbiosBuilder::Publish.
struct SmbiosOverrides {
  std::optional<uint16_t> TableLength;      // 2.x TableLength
  std::optional<uint16_t> StructureCount;   // 2.x NumberOfSmbiosStructures
  std::optional<uint32_t> TableAddress;     // 2.x TableAddress
  std::optional<uint32_t> MaximumSize;      // 3.0 TableMaximumSize
  std::optional<uint64_t> Table3Address;    // 3.0 TableAddress
  bool BadChecksum = false;
  bool NoEndStructure = false;
};

class SmbiosBuilder {
 public:
  explicit SmbiosBuilder(Machine &M);
  ~SmbiosBuilder();

  // Type 0 (BIOS information), length 0x18: vendor string 1, version string 2, date string 3.
  // An empty text gives string number 0 (no string), as firmware does for an absent value.
  SmbiosBuilder &AddType0(const std::string &Vendor, const std::string &BiosVersion,
                          const std::string &ReleaseDate = "01/15/2026");
  SmbiosBuilder &AddType1(const std::string &Manufacturer, const std::string &Product,
                          const std::string &Version = "", const std::string &Serial = "");
  SmbiosBuilder &AddType4(bool Populated);
  // Any structure: Formatted holds the bytes after the 4-byte header; Length defaults to
  // 4 + Formatted.size() (give another value for malformed tables). Strings follow as given;
  // no strings gives the double NUL.
  SmbiosBuilder &AddRaw(uint8_t Type, const std::vector<uint8_t> &Formatted,
                        const std::vector<std::string> &Strings = {}, int Length = -1);
  // Raw bytes appended as they are (for a structure without its terminator, say).
  SmbiosBuilder &AddBytes(const std::vector<uint8_t> &Bytes, int CountsAs = 1);
  // N structures of an OEM type (0x80) with one string each.
  SmbiosBuilder &AddPadding(int N);
  // End-of-table structure (type 127); Publish adds it unless already added or told not to.
  SmbiosBuilder &AddEnd();

  enum EntryPoints { None = 0, V2 = 1, V3 = 2, Both = 3 };
  using Overrides = SmbiosOverrides;
  // Copies the table and the entry points into memory below 4 GiB and installs them in the
  // configuration table (replacing an earlier publication).
  void Publish(EntryPoints Which = V2, const Overrides &O = {});

  const std::vector<uint8_t> &TableBytes() const { return Table_; }
  int StructureCount() const { return Count_; }
  // Addresses of what was published (nullptr when not).
  const void *EntryPoint2() const { return Ep2_; }
  const void *EntryPoint3() const { return Ep3_; }
  const void *PublishedTable() const { return TableCopy_; }

 private:
  void Release();
  void *Low(size_t Size);

  Machine &M_;
  std::vector<uint8_t> Table_;
  int Count_ = 0;
  uint16_t NextHandle_ = 0;
  bool HasEnd_ = false;
  size_t MaxStructure_ = 0;
  void *Region_ = nullptr;
  size_t RegionSize_ = 0;
  void *Ep2_ = nullptr;
  void *Ep3_ = nullptr;
  void *TableCopy_ = nullptr;
};

}  // namespace sim
