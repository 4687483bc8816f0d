// ISO 9660 / El Torito boot catalog walk and a read-only FAT reader, as a RAM disk driver needs them.
#include "sim/IsoImage.h"

#include <cctype>
#include <cstring>
#include <set>

namespace sim {
namespace {

// Finds the EFI boot image in an ISO 9660 image and reads the folders and files of a FAT volume
// into memory. FindEfiBootImage goes from the volume descriptors to the boot catalog and returns
// the place and size of the first usable entry. ReadFatVolume works on any FAT12, FAT16 or FAT32
// buffer through FatReader, which takes the geometry from the boot sector and then follows
// directories and cluster chains. Both work on the caller's buffer and give no value when the
// structures do not hold together.
constexpr size_t kIsoSector = 2048;

// Joins single bytes, so it works at any alignment and on any host byte order.
uint16_t Le16(const uint8_t *P) { return static_cast<uint16_t>(P[0] | (P[1] << 8)); }
uint32_t Le32(const uint8_t *P) {
  return static_cast<uint32_t>(P[0]) | (static_cast<uint32_t>(P[1]) << 8) | (static_cast<uint32_t>(P[2]) << 16) |
         (static_cast<uint32_t>(P[3]) << 24);
}

// Byte offset of the FAT volume's own end, when its boot sector reads as one.
std::optional<size_t> FatVolumeSize(const uint8_t *P, size_t Avail) {
  if (Avail < 512 || P[510] != 0x55 || P[511] != 0xAA) {
    return std::nullopt;
  }
  uint16_t BytesPerSector = Le16(P + 11);
  // The 16-bit total is zero when the count is kept in the 32-bit field. 2880 sectors of 512 bytes
  // give 1474560.
  uint32_t Total = Le16(P + 19) != 0 ? Le16(P + 19) : Le32(P + 32);
  if (BytesPerSector == 0 || Total == 0) {
    return std::nullopt;
  }
  return static_cast<size_t>(BytesPerSector) * Total;
}

}  // namespace

std::optional<ElToritoImage> FindEfiBootImage(const uint8_t *Iso, size_t Size) {
  // Volume descriptors from sector 16 up to the terminator.
  uint32_t CatalogSector = 0;
  // The bound asks for a whole descriptor, so the fixed offsets read below stay inside the image.
  for (size_t Sector = 16; (Sector + 1) * kIsoSector <= Size; Sector++) {
    const uint8_t *Vd = Iso + Sector * kIsoSector;
    if (std::memcmp(Vd + 1, "CD001", 5) != 0 || Vd[0] == 0xFF) {
      break;
    }
    // A boot record names its boot system from byte 7 on; the El Torito one starts with these words.
    constexpr char kElTorito[] = "EL TORITO ";
    if (Vd[0] == 0 && std::memcmp(Vd + 7, kElTorito, sizeof(kElTorito) - 1) == 0) {
      CatalogSector = Le32(Vd + 0x47);
      break;
    }
  }
  // Zero means that no El Torito record was found. The catalog needs a full sector, because the
  // walk below reads up to kIsoSector bytes of it.
  if (CatalogSector == 0 || (static_cast<size_t>(CatalogSector) + 1) * kIsoSector > Size) {
    return std::nullopt;
  }
  const uint8_t *Cat = Iso + static_cast<size_t>(CatalogSector) * kIsoSector;
  if (Cat[0] != 0x01 || Cat[30] != 0x55 || Cat[31] != 0xAA) {
    return std::nullopt;
  }
  // The 16 words of the validation entry must add up to 0 modulo 65536. If the other words sum to
  // 0xFF00, the checksum word has to be 0x0100.
  uint16_t Sum = 0;
  for (int I = 0; I < 32; I += 2) {
    Sum = static_cast<uint16_t>(Sum + Le16(Cat + I));
  }
  if (Sum != 0) {
    return std::nullopt;
  }

  // Turns a 32-byte catalog entry into an image, or gives no value if it is not bootable or starts
  // past the end; the search then goes on with the next entry.
  auto Take = [&](const uint8_t *Entry, uint32_t Index) -> std::optional<ElToritoImage> {
    if (Entry[0] != 0x88) {  // not bootable
      return std::nullopt;
    }
    ElToritoImage Image;
    Image.BootEntry = Index;
    Image.SectorCount = Le16(Entry + 6);
    Image.LoadRba = Le32(Entry + 8);
    Image.Offset = static_cast<size_t>(Image.LoadRba) * kIsoSector;
    if (Image.Offset >= Size) {
      return std::nullopt;
    }
    size_t Avail = Size - Image.Offset;
    // Large images carry a sector count of 0 or 1: the FAT's own size is the better measure.
    size_t Declared = static_cast<size_t>(Image.SectorCount) * 512;
    std::optional<size_t> Fat = FatVolumeSize(Iso + Image.Offset, Avail);
    Image.Size = Fat ? *Fat : Declared;
    // Neither size can be relied on to fit, so it is cut to what the image really holds.
    if (Image.Size > Avail) {
      Image.Size = Avail;
    }
    return Image;
  };

  uint32_t Index = 0;
  // The platform byte of the validation entry applies to the default entry at byte 32.
  if (Cat[1] == 0xEF) {
    if (auto Image = Take(Cat + 32, Index)) {
      return Image;
    }
  }
  // The default entry counts as 0 even when passed over, so the first section entry is 1. Entries
  // of other platforms are counted too, which keeps Index equal to the position in the catalog.
  Index++;
  // Section headers (0x90 more follow, 0x91 last) and their entries.
  for (size_t Off = 64; Off + 32 <= kIsoSector;) {
    const uint8_t *Header = Cat + Off;
    if (Header[0] != 0x90 && Header[0] != 0x91) {
      break;
    }
    uint8_t Platform = Header[1];
    uint16_t Entries = Le16(Header + 2);
    Off += 32;
    // Entries comes from the image, so the sector bound is checked as well.
    for (uint16_t E = 0; E < Entries && Off + 32 <= kIsoSector; E++, Off += 32, Index++) {
      if (Platform == 0xEF) {
        if (auto Image = Take(Cat + Off, Index)) {
          return Image;
        }
      }
    }
    if (Header[0] == 0x91) {
      break;
    }
  }
  return std::nullopt;
}

namespace {

// Reads a FAT volume in a buffer it does not own. Open must succeed before ReadAll, since it sets
// the offsets and the FAT width that the other methods use.
class FatReader {
 public:
  FatReader(const uint8_t *P, size_t Size) : P_(P), Size_(Size) {}

  bool Open() {
    if (Size_ < 512 || P_[510] != 0x55 || P_[511] != 0xAA) {
      return false;
    }
    BytesPerSector_ = Le16(P_ + 11);
    SectorsPerCluster_ = P_[13];
    uint16_t Reserved = Le16(P_ + 14);
    uint8_t Fats = P_[16];
    RootEntries_ = Le16(P_ + 17);
    uint32_t Total = Le16(P_ + 19) != 0 ? Le16(P_ + 19) : Le32(P_ + 32);
    uint32_t FatSectors = Le16(P_ + 22) != 0 ? Le16(P_ + 22) : Le32(P_ + 36);
    if (BytesPerSector_ < 512 || (BytesPerSector_ & (BytesPerSector_ - 1)) != 0 || SectorsPerCluster_ == 0 ||
        Fats == 0 || FatSectors == 0) {
      return false;
    }
    FatOffset_ = static_cast<size_t>(Reserved) * BytesPerSector_;
    RootOffset_ = FatOffset_ + static_cast<size_t>(Fats) * FatSectors * BytesPerSector_;
    size_t RootBytes = static_cast<size_t>(RootEntries_) * 32;
    // Rounds the root directory up to whole sectors: 100 entries take 3200 bytes, which become
    // 3584 with 512-byte sectors. Without root entries, the data area starts right after the FATs.
    DataOffset_ = RootOffset_ + (RootBytes + BytesPerSector_ - 1) / BytesPerSector_ * BytesPerSector_;
    size_t DataSectors = Total > DataOffset_ / BytesPerSector_ ? Total - DataOffset_ / BytesPerSector_ : 0;
    Clusters_ = DataSectors / SectorsPerCluster_;
    // The cluster count alone decides the width. With 2880 sectors, data from sector 33 and one
    // sector per cluster, there are 2847 clusters, hence FAT12.
    Bits_ = Clusters_ < 4085 ? 12 : (Clusters_ < 65525 ? 16 : 32);
    if (Bits_ == 32) {
      RootCluster_ = Le32(P_ + 44);
    }
    return FatOffset_ < Size_;
  }

  // On FAT32 the root is an ordinary cluster chain; on FAT12 and FAT16 it is a fixed area before
  // the data.
  bool ReadAll(FatContents &Out) { return Bits_ == 32 ? Walk(RootCluster_, "", Out, 0) : WalkRoot(Out); }

 private:
  size_t ClusterBytes() const { return static_cast<size_t>(SectorsPerCluster_) * BytesPerSector_; }

  // Gives no value at the end of a chain, and also when the table entry lies outside the buffer.
  std::optional<uint32_t> Next(uint32_t Cluster) const {
    size_t At;
    uint32_t V;
    if (Bits_ == 12) {
      // Entries are 1.5 bytes long: cluster 4 is the low 12 bits at offset 6, cluster 5 the high
      // 12 bits at offset 7.
      At = FatOffset_ + Cluster + Cluster / 2;
      if (At + 2 > Size_) return std::nullopt;
      V = Le16(P_ + At);
      V = (Cluster & 1) ? (V >> 4) : (V & 0xFFF);
      return V >= 0xFF8 ? std::nullopt : std::optional<uint32_t>(V);
    }
    if (Bits_ == 16) {
      At = FatOffset_ + static_cast<size_t>(Cluster) * 2;
      if (At + 2 > Size_) return std::nullopt;
      V = Le16(P_ + At);
      return V >= 0xFFF8 ? std::nullopt : std::optional<uint32_t>(V);
    }
    At = FatOffset_ + static_cast<size_t>(Cluster) * 4;
    if (At + 4 > Size_) return std::nullopt;
    // The top four bits are not part of the cluster number.
    V = Le32(P_ + At) & 0x0FFFFFFF;
    return V >= 0x0FFFFFF8 ? std::nullopt : std::optional<uint32_t>(V);
  }

  // The bytes of a cluster chain (bounded by Limit when given); false on a broken chain.
  bool Chain(uint32_t First, std::string &Out, std::optional<size_t> Limit) const {
    std::set<uint32_t> Seen;
    for (std::optional<uint32_t> C = First; C; C = Next(*C)) {
      // Cluster numbers start at 2, so a free entry inside a chain fails here. Seen stops a chain
      // that loops back on itself.
      if (*C < 2 || *C >= Clusters_ + 2 || !Seen.insert(*C).second) {
        return false;
      }
      size_t At = DataOffset_ + static_cast<size_t>(*C - 2) * ClusterBytes();
      if (At + ClusterBytes() > Size_) {
        return false;
      }
      Out.append(reinterpret_cast<const char *>(P_ + At), ClusterBytes());
      if (Limit && Out.size() >= *Limit) {
        Out.resize(*Limit);
        return true;
      }
    }
    // A file whose chain ends before its stated size is broken; a directory has no stated size, so
    // any length will do. A file of 5000 bytes in 2048-byte clusters reads three clusters and is
    // cut back from 6144.
    return !Limit || Out.size() >= *Limit;
  }

  bool WalkRoot(FatContents &Out) {
    size_t Bytes = static_cast<size_t>(RootEntries_) * 32;
    if (RootOffset_ + Bytes > Size_) {
      return false;
    }
    std::string Dir(reinterpret_cast<const char *>(P_ + RootOffset_), Bytes);
    return Entries(Dir, "", Out, 0);
  }

  bool Walk(uint32_t Cluster, const std::string &Path, FatContents &Out, int Depth) {
    std::string Dir;
    // Seen covers just one chain, so the depth limit is what ends folders that lead back to each
    // other.
    if (Depth > 16 || !Chain(Cluster, Dir, std::nullopt)) {
      return false;
    }
    return Entries(Dir, Path, Out, Depth);
  }

  // Builds the name from the space-padded 8 and 3 character fields. Byte 12 says separately
  // whether base and extension are lower case: "README  TXT" with both bits set gives
  // "readme.txt".
  static std::string ShortName(const uint8_t *E) {
    auto Part = [](const uint8_t *S, size_t N, bool Lower) {
      std::string R(reinterpret_cast<const char *>(S), N);
      while (!R.empty() && R.back() == ' ') R.pop_back();
      if (Lower) {
        for (char &C : R) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
      }
      return R;
    };
    std::string Base = Part(E, 8, (E[12] & 0x08) != 0);
    std::string Ext = Part(E + 8, 3, (E[12] & 0x10) != 0);
    // A first byte of 0xE5 marks a deleted entry, so a name that really begins with it is stored
    // with 0x05.
    if (!Base.empty() && static_cast<uint8_t>(Base[0]) == 0x05) Base[0] = static_cast<char>(0xE5);
    return Ext.empty() ? Base : Base + "." + Ext;
  }

  // Lists one directory and goes down into its folders. Long collects the long name until the
  // short entry it belongs to; a broken folder or file fails the whole read.
  bool Entries(const std::string &Dir, const std::string &Path, FatContents &Out, int Depth) {
    std::u16string Long;
    for (size_t Off = 0; Off + 32 <= Dir.size(); Off += 32) {
      const uint8_t *E = reinterpret_cast<const uint8_t *>(Dir.data() + Off);
      if (E[0] == 0x00) break;
      if (E[0] == 0xE5) {
        // Drops collected pieces, so they are not attached to the next live entry.
        Long.clear();
        continue;
      }
      uint8_t Attr = E[11];
      // Must come before the volume label test, because 0x0F contains the 0x08 bit too.
      if (Attr == 0x0F) {
        // Long-name pieces come last piece first; each holds 13 UCS-2 characters.
        static constexpr int kAt[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        std::u16string Piece;
        for (int At : kAt) {
          char16_t C = static_cast<char16_t>(Le16(E + At));
          if (C == 0 || C == 0xFFFF) break;
          Piece.push_back(C);
        }
        // Bit 0x40 marks the piece stored first and starts a new name. For "long-file-name.txt"
        // that is "e.txt", and the next piece, "long-file-nam", is put in front of it.
        if (E[0] & 0x40) Long.clear();
        Long = Piece + Long;
        continue;
      }
      if (Attr & 0x08) {  // volume label
        Long.clear();
        continue;
      }
      std::string Name;
      if (!Long.empty()) {
        for (char16_t C : Long) Name.push_back(C < 0x80 ? static_cast<char>(C) : '?');
      } else {
        Name = ShortName(E);
      }
      Long.clear();
      // These point to the folder itself and its parent; walking them would recurse.
      if (Name == "." || Name == "..") continue;
      // The high half of the cluster number is used on FAT32 only.
      uint32_t Cluster = Le16(E + 26) | (Bits_ == 32 ? static_cast<uint32_t>(Le16(E + 20)) << 16 : 0);
      std::string Full = Path + "\\" + Name;
      if (Attr & 0x10) {
        Out.Folders.push_back(Full);
        if (Cluster != 0 && !Walk(Cluster, Full, Out, Depth + 1)) return false;
      } else {
        uint32_t FileSize = Le32(E + 28);
        std::string Data;
        // An empty file has no chain to follow, so its cluster number is not looked at.
        if (FileSize != 0 && !Chain(Cluster, Data, FileSize)) return false;
        Out.Files[Full] = Data;
      }
    }
    return true;
  }

  const uint8_t *P_;
  size_t Size_;
  uint16_t BytesPerSector_ = 0;
  uint8_t SectorsPerCluster_ = 0;
  uint16_t RootEntries_ = 0;
  size_t FatOffset_ = 0, RootOffset_ = 0, DataOffset_ = 0, Clusters_ = 0;
  int Bits_ = 12;
  uint32_t RootCluster_ = 0;
};

}  // namespace

// All or nothing: one broken chain discards everything read so far.
std::optional<FatContents> ReadFatVolume(const uint8_t *Volume, size_t Size) {
  FatReader Reader(Volume, Size);
  FatContents Out;
  if (!Reader.Open() || !Reader.ReadAll(Out)) {
    return std::nullopt;
  }
  return Out;
}

}  // namespace sim
