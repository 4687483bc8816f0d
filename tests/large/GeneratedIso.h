// A recovery ISO of several gigabytes that exists only as a function of the offset: the head of a
// small real ISO (volume descriptors, El Torito boot catalog, the FAT boot image), optionally with
// the boot image moved to a sector far out, and fixed pseudo-random bytes everywhere else. The
// test server sends it piece by piece, the test hashes it piece by piece: no file, no second copy.
#pragma once

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/Published.h"
#include "sim/IsoImage.h"

namespace largetest {

constexpr uint64_t k4GiB = 1ULL << 32;
constexpr uint64_t kIsoSector = 2048;

class GeneratedIso {
 public:
  // Head: a small ISO made by the publisher's tools. BootImageAt, when set, is a byte offset (a
  // multiple of the sector) past the head where the FAT boot image is placed instead, and the
  // boot catalog's entry points there.
  GeneratedIso(std::string Head, uint64_t Size, std::optional<uint64_t> BootImageAt = std::nullopt)
      : Head_(std::move(Head)), Size_(Size) {
    auto Boot = sim::FindEfiBootImage(reinterpret_cast<const uint8_t *>(Head_.data()), Head_.size());
    if (!Boot) return;
    BootImage_ = Head_.substr(Boot->Offset, Boot->Size);
    BootImageAt_ = Boot->Offset;
    if (BootImageAt) {
      if (!MoveBootImage(Boot->LoadRba, *BootImageAt)) return;
      BootImageAt_ = *BootImageAt;
    }
    Ok_ = Size_ > Head_.size() && BootImageAt_ + BootImage_.size() <= Size_;
  }

  bool Ok() const { return Ok_; }
  uint64_t Size() const { return Size_; }
  uint64_t BootImageAt() const { return BootImageAt_; }
  const std::string &BootImage() const { return BootImage_; }

  // The bytes [Offset, Offset + Length): the head, the boot image where it was placed, and the
  // filler (each 8-byte word a mix of its index, so that no two places past the head repeat: a
  // piece stored at a wrong offset, or an offset cut to 32 bits, changes the digest).
  void Fill(uint64_t Offset, char *Out, size_t Length) const {
    FillPattern(Offset, Out, Length);
    Overlay(Offset, Out, Length, 0, Head_);
    Overlay(Offset, Out, Length, BootImageAt_, BootImage_);
  }

  // SHA-256 of the whole image, hashed piece by piece as it is generated.
  std::string Digest() const {
    EVP_MD_CTX *Context = EVP_MD_CTX_new();
    bool Ok = Context != nullptr && EVP_DigestInit_ex(Context, EVP_sha256(), nullptr) == 1;
    std::vector<char> Piece(8u << 20);
    for (uint64_t At = 0; Ok && At < Size_; At += Piece.size()) {
      const size_t N = static_cast<size_t>(std::min<uint64_t>(Piece.size(), Size_ - At));
      Fill(At, Piece.data(), N);
      Ok = EVP_DigestUpdate(Context, Piece.data(), N) == 1;
    }
    unsigned char D[EVP_MAX_MD_SIZE];
    unsigned int Length = 0;
    Ok = Ok && EVP_DigestFinal_ex(Context, D, &Length) == 1;
    EVP_MD_CTX_free(Context);
    return Ok ? std::string(reinterpret_cast<char *>(D), Length) : std::string();
  }

 private:
  static uint64_t Mix(uint64_t Word) {
    uint64_t Z = Word + 0x9E3779B97F4A7C15ULL;
    Z = (Z ^ (Z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    Z = (Z ^ (Z >> 27)) * 0x94D049BB133111EBULL;
    return Z ^ (Z >> 31);
  }

  static void FillPattern(uint64_t Offset, char *Out, size_t Length) {
    size_t I = 0;
    while (I < Length && ((Offset + I) & 7) != 0) {
      Out[I] = static_cast<char>(Mix((Offset + I) >> 3) >> (8 * ((Offset + I) & 7)));
      I++;
    }
    for (; I + 8 <= Length; I += 8) {
      const uint64_t W = Mix((Offset + I) >> 3);
      std::memcpy(Out + I, &W, 8);  // little-endian host: byte k of the word is at offset 8w + k
    }
    for (; I < Length; I++) {
      Out[I] = static_cast<char>(Mix((Offset + I) >> 3) >> (8 * ((Offset + I) & 7)));
    }
  }

  static void Overlay(uint64_t Offset, char *Out, size_t Length, uint64_t At, const std::string &Bytes) {
    const uint64_t Begin = std::max(Offset, At);
    const uint64_t End = std::min<uint64_t>(Offset + Length, At + Bytes.size());
    if (Begin < End) std::memcpy(Out + (Begin - Offset), Bytes.data() + (Begin - At), End - Begin);
  }

  // The catalog entry that names the boot image at OldRba now names the sector at NewOffset.
  bool MoveBootImage(uint64_t OldRba, uint64_t NewOffset) {
    if (NewOffset % kIsoSector != 0 || NewOffset / kIsoSector > UINT32_MAX || NewOffset < Head_.size()) return false;
    const uint32_t NewRba = static_cast<uint32_t>(NewOffset / kIsoSector);
    for (size_t Sector = 16; (Sector + 1) * kIsoSector <= Head_.size(); Sector++) {
      const char *Vd = Head_.data() + Sector * kIsoSector;
      if (std::memcmp(Vd + 1, "CD001", 5) != 0 || static_cast<uint8_t>(Vd[0]) == 0xFF) break;
      if (Vd[0] != 0 || std::memcmp(Vd + 7, "EL TORITO ", 10) != 0) continue;
      uint32_t Catalog;
      std::memcpy(&Catalog, Vd + 0x47, 4);
      if ((static_cast<uint64_t>(Catalog) + 1) * kIsoSector > Head_.size()) return false;
      char *Cat = &Head_[static_cast<size_t>(Catalog) * kIsoSector];
      for (size_t Entry = 32; Entry + 32 <= kIsoSector; Entry += 32) {
        uint32_t Rba;
        std::memcpy(&Rba, Cat + Entry + 8, 4);
        if (static_cast<uint8_t>(Cat[Entry]) == 0x88 && Rba == OldRba) {
          std::memcpy(Cat + Entry + 8, &NewRba, 4);
          return true;
        }
      }
      return false;
    }
    return false;
  }

  std::string Head_;
  uint64_t Size_;
  std::string BootImage_;
  uint64_t BootImageAt_ = 0;
  bool Ok_ = false;
};

// The publisher's .RSIG for a digest computed elsewhere: RSASSA-PKCS1-v1_5 over the SHA-256
// DigestInfo, the same bytes `openssl dgst -sha256 -sign` makes from the whole file.
inline std::string SignDigest(const std::string &Digest) {
  EVP_PKEY *Key = testsupport::LoadKey(testsupport::TestsKeyPath());
  std::string Sig;
  EVP_PKEY_CTX *Ctx = Key != nullptr ? EVP_PKEY_CTX_new(Key, nullptr) : nullptr;
  size_t Len = 0;
  const auto *In = reinterpret_cast<const unsigned char *>(Digest.data());
  if (Ctx != nullptr && EVP_PKEY_sign_init(Ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(Ctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_CTX_set_signature_md(Ctx, EVP_sha256()) == 1 && EVP_PKEY_sign(Ctx, nullptr, &Len, In, Digest.size()) == 1) {
    Sig.resize(Len);
    if (EVP_PKEY_sign(Ctx, reinterpret_cast<unsigned char *>(&Sig[0]), &Len, In, Digest.size()) == 1) {
      Sig.resize(Len);
    } else {
      Sig.clear();
    }
  }
  EVP_PKEY_CTX_free(Ctx);
  EVP_PKEY_free(Key);
  return Sig;
}

}  // namespace largetest
