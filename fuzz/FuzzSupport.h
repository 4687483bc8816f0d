// What every fuzz target shares: a reader over the fuzz bytes, a model machine wired to the
// product's table globals, a pool with a firmware-sized limit, and the final clean-up checks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiRuntimeServicesTableLib.h"
#include "sim/Sim.h"

namespace fuzzsupport {

// Little-endian fields, strings and byte runs from the fuzz input; past its end everything reads 0.
class Reader {
 public:
  Reader(const uint8_t *Data, size_t Size) : Data_(Data), Size_(Size) {}

  bool Empty() const { return Pos_ >= Size_; }
  size_t Left() const { return Pos_ < Size_ ? Size_ - Pos_ : 0; }
  uint8_t U8() { return Pos_ < Size_ ? Data_[Pos_++] : 0; }
  uint16_t U16() {
    uint16_t Low = U8();
    return static_cast<uint16_t>(Low | (U8() << 8));
  }
  uint32_t U32() {
    uint32_t Low = U16();
    return Low | (static_cast<uint32_t>(U16()) << 16);
  }
  // Up to Count bytes (fewer at the end of the input).
  std::vector<uint8_t> Take(size_t Count) {
    size_t N = Count < Left() ? Count : Left();
    std::vector<uint8_t> Out(Data_ + Pos_, Data_ + Pos_ + N);
    Pos_ += N;
    return Out;
  }
  std::vector<uint8_t> Rest() { return Take(Left()); }
  // A length, mostly small: a byte up to 0xDF is the length itself; 0xE0-0xFC and the next byte
  // give (byte - 0xE0) * 256 + next, up to 7,423; 0xFD, 0xFE and 0xFF are followed by the length
  // as a u16, a u24 and a u32. Random bytes make a length past 7,423 one time in 85, so most runs
  // move few bytes, while any length stays one prefix byte away.
  uint32_t Length() {
    const uint8_t First = U8();
    if (First < 0xE0) return First;
    if (First < 0xFD) return (static_cast<uint32_t>(First - 0xE0) << 8) | U8();
    if (First == 0xFD) return U16();
    if (First == 0xFE) {
      const uint32_t Low = U16();
      return Low | (static_cast<uint32_t>(U8()) << 16);
    }
    return U32();
  }
  // A length byte and that many bytes.
  std::string Text() {
    std::vector<uint8_t> B = Take(U8());
    return std::string(B.begin(), B.end());
  }

 private:
  const uint8_t *Data_;
  size_t Size_;
  size_t Pos_ = 0;
};

[[noreturn]] inline void Broken(const char *Target, const std::string &What) {
  std::fprintf(stderr, "%s: invariant broken: %s\n", Target, What.c_str());
  std::abort();
}

// Points the product's table globals at M, as the image entry does.
inline void Attach(sim::Machine &M) {
  gImageHandle = M.ImageHandle();
  gST = M.SystemTable();
  gBS = gST->BootServices;
  gRT = gST->RuntimeServices;
}

// A firmware has a few megabytes of pool to spare, not the host's memory: larger requests fail
// the way firmware fails them, instead of the fuzzer's memory limit ending the run.
namespace detail {
inline EFI_ALLOCATE_POOL OriginalAllocatePool = nullptr;
inline UINTN PoolLimit = 0;
inline EFI_STATUS EFIAPI LimitedAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  if (Size > PoolLimit) {
    if (Buffer != nullptr) *Buffer = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  return OriginalAllocatePool(Type, Size, Buffer);
}
}  // namespace detail

inline void LimitPool(sim::Machine &M, UINTN MaxBytes) {
  EFI_BOOT_SERVICES *Bs = M.BootServices();
  if (Bs->AllocatePool != &detail::LimitedAllocatePool) detail::OriginalAllocatePool = Bs->AllocatePool;
  detail::PoolLimit = MaxBytes;
  Bs->AllocatePool = &detail::LimitedAllocatePool;
}

// Addresses of pool blocks, sorted: a run knows a handful.
class Addresses {
 public:
  Addresses() = default;
  Addresses(std::initializer_list<const void *> List) : List_(List) { std::sort(List_.begin(), List_.end()); }
  void Insert(const void *P) { List_.insert(std::lower_bound(List_.begin(), List_.end(), P), P); }
  bool Has(const void *P) const { return std::binary_search(List_.begin(), List_.end(), P); }

 private:
  std::vector<const void *> List_;
};

inline Addresses LiveAllocations(sim::Machine &M) {
  Addresses Out;
  M.Pool().ForEachLive([&](const sim::Allocation &A) { Out.Insert(A.Address); });
  return Out;
}

// No pool memory left behind except what Before held and Allowed lists, and no misuse of the
// firmware recorded by the model.
inline void CheckClean(const char *Target, sim::Machine &M, const Addresses &Before, const Addresses &Allowed = {}) {
  M.Pool().ForEachLive([&](const sim::Allocation &A) {
    if (!Before.Has(A.Address) && !Allowed.Has(A.Address)) {
      Broken(Target, "pool memory left allocated: " + std::to_string(A.Size) + " bytes, allocation #" +
                         std::to_string(A.Sequence) + "\n" + M.Pool().LeakReport());
    }
  });
  std::vector<std::string> Faults = M.Faults();
  if (!Faults.empty()) Broken(Target, "firmware misuse: " + Faults.front());
}

}  // namespace fuzzsupport
