// Boot-services pool and page memory with accounting, misuse detection and failure injection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Uefi.h"
#include "sim/Recycling.h"

namespace sim {

struct Allocation {
  void *Address;
  size_t Size;          // bytes asked for (pages: Pages * 4096)
  uint64_t Sequence;    // 1-based order of all allocations of this machine
  EFI_MEMORY_TYPE Type;
  bool Pages;
};

class Pool {
 public:
  Pool() = default;
  ~Pool();
  Pool(const Pool &) = delete;
  Pool &operator=(const Pool &) = delete;

  // Firmware operations (the boot-services thunks forward here).
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer);
  EFI_STATUS FreePool(VOID *Buffer);
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                           EFI_PHYSICAL_ADDRESS *Memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  EFI_STATUS GetMemoryMap(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                          UINTN *DescriptorSize, UINT32 *DescriptorVersion);

  // Pool memory the model hands to the product (LocateHandleBuffer, device-path text...):
  // counted like any other allocation, so a product that forgets to free it shows a leak.
  // Returns nullptr when failure injection hits.
  void *AllocateForProduct(size_t Size);

  // The K-th allocation from now (1-based, pool and pages alike) fails with EFI_OUT_OF_RESOURCES.
  void FailAllocation(uint64_t K);
  // After K more successful allocations, every allocation fails.
  void FailAllocationsAfter(uint64_t K);
  void ClearFailures();

  // The size asked for by every allocation attempt from now on, in order (pages: Pages * 4096),
  // so a sweep can tell which attempts belong to which part of the product.
  void RecordAttemptSizes() { RecordSizes_ = true; }
  const std::vector<size_t> &AttemptSizes() const { return AttemptSizes_; }

  size_t OutstandingAllocations() const { return Live_.size(); }
  size_t OutstandingBytes() const;
  uint64_t AllocationCount() const { return Sequence_; }
  uint64_t FailedAllocations() const { return Failed_; }
  // High-water mark of OutstandingBytes() (pool and pages) since the machine started or the
  // last ResetPeak(), which starts it again from what is allocated now.
  size_t PeakBytes() const { return PeakBytes_; }
  void ResetPeak() { PeakBytes_ = LiveBytes_; }
  std::vector<Allocation> Live() const;
  // Visit(const Allocation &) for every live block, in address order, without a copy of the list.
  template <class F>
  void ForEachLive(F Visit) const {
    for (const auto &E : Live_) Visit(E.second);
  }
  bool IsLive(const void *Address) const { return Live_.count(Address) != 0; }
  // FreePool of an unknown pointer, double free, FreePages size mismatch...
  const std::vector<std::string> &Faults() const { return Faults_; }
  std::string LeakReport() const;

  // Fresh pool memory is filled with this byte (firmware does not clear pool memory), so a
  // product that relies on AllocatePool returning zeros fails visibly.
  static constexpr uint8_t kFreshFill = 0xAF;
  // Only the first Bytes of each fresh block get the fill from now on (default: all of it). For
  // runs that make very many machines, such as a fuzz target, where filling megabytes nobody
  // reads would cost more than the run itself; the start of a block still shows a product that
  // expects zeros.
  void LimitFreshFill(size_t Bytes) { FreshFillLimit_ = Bytes; }
  // Pool blocks of a quarter megabyte and more are made from now on in classes of a power of two,
  // kept when freed (a few, process-wide) and handed out again for an allocation of the same class,
  // by this or a later machine: the host allocator maps and unmaps such blocks each time, which
  // costs more than a short run. In a sanitizer build the bytes of a block past the size asked for
  // stay poisoned, a guard as exact as that of a host allocation of that size, and a kept block is
  // poisoned while it waits, so a use after FreePool is still a report.
  void ReuseLargeBlocks() { ReuseLarge_ = true; }

  // Machine reuse (Machine::SaveState): the blocks live now and the counters are what the pool
  // comes back to. RestoreState puts back the counters, the failure hooks and the record of
  // freed blocks; DescribeChanges lists every way the pool still differs (blocks left allocated
  // or freed, faults), one text each.
  void SaveState();
  void RestoreState();
  void DescribeChanges(std::vector<std::string> &Out) const;

 private:
  bool ShouldFail(size_t Size);
  void Fault(const std::string &Text);
  void Took(size_t Size);

  template <class T>
  using AddressSet = std::set<T, std::less<T>, RecyclingAllocator<T>>;
  using LiveMap = std::map<const void *, Allocation, std::less<const void *>,
                           RecyclingAllocator<std::pair<const void *const, Allocation>>>;

  LiveMap Live_;
  AddressSet<const void *> Freed_;  // addresses freed and not handed out again: double frees
  uint64_t Sequence_ = 0;
  uint64_t Attempts_ = 0;
  bool RecordSizes_ = false;
  std::vector<size_t> AttemptSizes_;
  uint64_t Failed_ = 0;
  AddressSet<uint64_t> FailAt_;   // attempt numbers that fail
  uint64_t FailFrom_ = 0;         // 0: off; otherwise attempts >= this fail
  uint64_t MapKey_ = 1;
  size_t LiveBytes_ = 0;
  size_t PeakBytes_ = 0;
  size_t FreshFillLimit_ = SIZE_MAX;
  bool ReuseLarge_ = false;
  AddressSet<const void *> Classed_;  // live blocks made in a class, to be kept when freed
  std::vector<std::string> Faults_;

  struct SavedState {
    LiveMap Live;
    uint64_t Sequence, Attempts, Failed, MapKey;
    size_t LiveBytes, PeakBytes;
    bool RecordSizes;
    size_t AttemptSizes;
    size_t Faults;
  };
  std::unique_ptr<SavedState> Saved_;
};

}  // namespace sim
