// Reading what a firmware's RAM disk driver sees in an ISO: the El Torito EFI boot image and its FAT files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// The EFI boot image an El Torito boot catalog names.
struct ElToritoImage {
  uint32_t BootEntry = 0;       // index of the entry among the catalog's boot entries
  uint64_t LoadRba = 0;         // first 2048-byte sector of the image in the ISO
  uint32_t SectorCount = 0;     // catalog's count of 512-byte virtual sectors
  size_t Offset = 0;            // byte offset of the image in the ISO
  size_t Size = 0;              // bytes of the image inside the ISO (the FAT's own size when known)
};

// The first entry for the EFI platform (0xEF) in the boot catalog of an ISO 9660 image;
// nullopt when the image has no El Torito boot record or no EFI entry.
std::optional<ElToritoImage> FindEfiBootImage(const uint8_t *Iso, size_t Size);

// The files and folders of a FAT12/16/32 volume, read-only. Paths are "\\EFI\\BOOT\\X.EFI" with
// the names as stored (long names where present). nullopt when the volume cannot be read.
struct FatContents {
  std::vector<std::string> Folders;
  std::map<std::string, std::string> Files;
};
std::optional<FatContents> ReadFatVolume(const uint8_t *Volume, size_t Size);

}  // namespace sim
