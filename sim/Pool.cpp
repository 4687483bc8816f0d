// Boot-services pool and page memory with accounting, misuse detection and failure injection.
#include "sim/Pool.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Compilers with __has_feature announce the address sanitizer this way, others through
// __SANITIZE_ADDRESS__. The inner test stands on its own line because a preprocessor without
// __has_feature could not parse it.
#define SIM_POOL_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SIM_POOL_ASAN 1
#endif
#ifdef SIM_POOL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace sim {

namespace {

// Blocks from 256 KiB up can be kept for reuse, at most eight at a time; smaller ones go straight
// to malloc and free.
constexpr size_t kKeepFrom = 256 * 1024;
constexpr size_t kKeepCount = 8;

struct KeptBlock {
  void *Address;
  size_t Size;
};

// Never destroyed: blocks kept at exit stay reachable for the leak checker.
std::vector<KeptBlock> &KeptBlocks() {
  static std::vector<KeptBlock> *Blocks = new std::vector<KeptBlock>();
  return *Blocks;
}

// Kept blocks come in classes of a power of two, so that a file of another size still finds one:
// a block hands out its first Size bytes and the rest of it stays poisoned (a sanitizer build
// reports a step past Size as it would past an exact host allocation).
size_t ClassOf(size_t Size) {
  // Doubles from 256 KiB until the size fits: 300 KiB gives 512 KiB, while exactly 256 KiB stays
  // there. The size limit in AllocatePool keeps the doubling far from overflow.
  size_t Class = kKeepFrom;
  while (Class < Size) Class *= 2;
  return Class;
}

// Hands out the oldest kept block of exactly this class, or makes a new one. A block of a larger
// class is not used, so the class can later be worked out again from Size alone.
void *TakeKept(size_t Size) {
  const size_t Class = ClassOf(Size);
  std::vector<KeptBlock> &Blocks = KeptBlocks();
  for (size_t I = 0; I < Blocks.size(); ++I) {
    if (Blocks[I].Size == Class) {
      void *P = Blocks[I].Address;
      Blocks.erase(Blocks.begin() + static_cast<std::ptrdiff_t>(I));
#ifdef SIM_POOL_ASAN
      // A kept block is poisoned from end to end; only the bytes asked for are opened again.
      __asan_unpoison_memory_region(P, Size);
#endif
      return P;
    }
  }
  void *P = std::malloc(Class);
#ifdef SIM_POOL_ASAN
  // A new block starts out accessible, so here it is the tail that must be closed.
  if (P != nullptr) __asan_poison_memory_region(static_cast<uint8_t *>(P) + Size, Class - Size);
#endif
  return P;
}

// Frees the block, or keeps it for a later allocation of its class. Classed says the block was
// made by TakeKept.
void Release(void *P, size_t Size, bool Classed) {
  std::vector<KeptBlock> &Blocks = KeptBlocks();
  // Size alone cannot decide this: large blocks also come from plain malloc when reuse is off, and
  // those do not have the length of their class.
  if (!Classed) {
    std::free(P);
    return;
  }
  const size_t Class = ClassOf(Size);
  // The list is full: the oldest block makes room for the new one.
  if (Blocks.size() == kKeepCount) {
    void *Oldest = Blocks.front().Address;
#ifdef SIM_POOL_ASAN
    __asan_unpoison_memory_region(Oldest, Blocks.front().Size);
#endif
    std::free(Oldest);
    Blocks.erase(Blocks.begin());
  }
#ifdef SIM_POOL_ASAN
  // The whole block is closed while it is kept, so a use after FreePool is still reported although
  // the memory never went back to the host.
  __asan_poison_memory_region(P, Class);
#endif
  Blocks.push_back(KeptBlock{P, Class});
}

}  // namespace

Pool::~Pool() {
  // Whatever the product left behind is released here; the leak report was given before.
  for (auto &Entry : Live_) {
    if (Entry.second.Pages) {
      // Page blocks came from mmap and must go back through munmap; only pool blocks may reach
      // Release.
      munmap(const_cast<void *>(Entry.first), Entry.second.Size);
    } else {
      Release(const_cast<void *>(Entry.first), Entry.second.Size, Classed_.erase(Entry.first) != 0);
    }
  }
}

// Counts the attempt and decides whether it fails. The size is recorded before the decision, so
// failed attempts are in the list too. A number in FailAt_ is used up when it is met, while
// FailFrom_ keeps failing until it is cleared.
bool Pool::ShouldFail(size_t Size) {
  ++Attempts_;
  if (RecordSizes_) AttemptSizes_.push_back(Size);
  bool Fail = FailAt_.erase(Attempts_) != 0 || (FailFrom_ != 0 && Attempts_ >= FailFrom_);
  if (Fail) ++Failed_;
  return Fail;
}

void Pool::Fault(const std::string &Text) { Faults_.push_back(Text); }

void Pool::Took(size_t Size) {
  LiveBytes_ += Size;
  if (LiveBytes_ > PeakBytes_) PeakBytes_ = LiveBytes_;
}

// K counts from the next attempt: after 5 attempts, K = 1 fails the 6th. Zero sets nothing.
void Pool::FailAllocation(uint64_t K) {
  if (K > 0) FailAt_.insert(Attempts_ + K);
}

// Lets K more attempts through and fails all after them: after 5 attempts, K = 2 gives 8, so the
// 6th and 7th succeed. The result is never 0, which stands for no such limit.
void Pool::FailAllocationsAfter(uint64_t K) { FailFrom_ = Attempts_ + K + 1; }

void Pool::ClearFailures() {
  FailAt_.clear();
  FailFrom_ = 0;
}

// Bad arguments return before ShouldFail, so they do not count as attempts and do not shift the
// numbering of planned failures.
EFI_STATUS Pool::AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  if (Buffer == nullptr || Type >= EfiMaxMemoryType) {
    if (Buffer == nullptr) Fault("AllocatePool with a NULL Buffer pointer");
    return EFI_INVALID_PARAMETER;
  }
  // ShouldFail stands first so that a request over 16 GiB is counted as well.
  if (ShouldFail(Size) || Size > (1ULL << 34)) {
    *Buffer = nullptr;  // firmware leaves it alone; NULL makes a product that ignores the status crash early
    return EFI_OUT_OF_RESOURCES;
  }
  const bool Classed = ReuseLarge_ && Size >= kKeepFrom;
  // A size of 0 still gets one byte, so the product receives an address that it can free.
  void *P = Classed ? TakeKept(Size) : std::malloc(Size == 0 ? 1 : Size);
  if (P == nullptr) return EFI_OUT_OF_RESOURCES;
  if (Classed) Classed_.insert(P);
  // A recognisable fill instead of leftover contents shows up a product that reads memory it has
  // not set. The limit saves time on large blocks: bytes beyond it are not filled.
  std::memset(P, kFreshFill, Size < FreshFillLimit_ ? Size : FreshFillLimit_);
  // The host may return an address that was freed before; it is live again and must leave the list
  // of freed ones.
  Freed_.erase(P);
  Live_[P] = Allocation{P, static_cast<size_t>(Size), ++Sequence_, Type, false};
  Took(Size);
  // Successful allocations and frees change the key, so one obtained earlier from GetMemoryMap no
  // longer matches.
  ++MapKey_;
  *Buffer = P;
  return EFI_SUCCESS;
}

// For blocks that the modelled firmware makes and the product must free. They take the normal
// path, so injected failures and leak accounting apply to them.
void *Pool::AllocateForProduct(size_t Size) {
  void *P = nullptr;
  if (AllocatePool(EfiBootServicesData, Size, &P) != EFI_SUCCESS) return nullptr;
  return P;
}

// Accepts only the start address of a live pool block; page blocks are refused. A wrong call
// changes no block: it records a fault that tells null, double free and unknown address apart, and
// returns an error.
EFI_STATUS Pool::FreePool(VOID *Buffer) {
  auto It = Live_.find(Buffer);
  if (It == Live_.end() || It->second.Pages) {
    if (Buffer == nullptr) {
      Fault("FreePool(NULL)");
    } else if (Freed_.count(Buffer) != 0) {
      std::ostringstream S;
      S << "FreePool of " << Buffer << " twice (double free)";
      Fault(S.str());
    } else {
      std::ostringstream S;
      S << "FreePool of " << Buffer << ", which is not a pool allocation";
      Fault(S.str());
    }
    return EFI_INVALID_PARAMETER;
  }
  // Copied out because erasing the entry ends the life of the iterator.
  const size_t Size = It->second.Size;
  LiveBytes_ -= Size;
  Live_.erase(It);
  Freed_.insert(Buffer);
  Release(Buffer, Size, Classed_.erase(Buffer) != 0);
  ++MapKey_;
  return EFI_SUCCESS;
}

EFI_STATUS Pool::AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                               EFI_PHYSICAL_ADDRESS *Memory) {
  if (Memory == nullptr || Type >= MaxAllocateType || MemoryType >= EfiMaxMemoryType) return EFI_INVALID_PARAMETER;
  if (Type == AllocateAddress) return EFI_NOT_FOUND;  // a host process cannot promise a fixed address
  // At 4 KiB a page, 1 << 22 pages are 16 GiB, the same limit as for the pool. Unlike there, a
  // refused page count is not an attempt, as ShouldFail comes later.
  if (Pages == 0 || Pages > (1ULL << 22)) return EFI_OUT_OF_RESOURCES;
  size_t Size = static_cast<size_t>(Pages) * EFI_PAGE_SIZE;
  if (ShouldFail(Size)) return EFI_OUT_OF_RESOURCES;
  int Flags = MAP_PRIVATE | MAP_ANONYMOUS;
  // MAP_32BIT asks the host for a low address when the limit is below 4 GiB. It is only a request
  // for a range, so the result is still compared with the limit below.
  if (Type == AllocateMaxAddress && *Memory < (1ULL << 32)) Flags |= MAP_32BIT;
  void *P = mmap(nullptr, Size, PROT_READ | PROT_WRITE, Flags, -1, 0);
  if (P == MAP_FAILED) return EFI_OUT_OF_RESOURCES;
  // The last byte must not lie above the limit: a block at 0x1000 of 0x1000 bytes ends at 0x1FFF
  // and fits a limit of 0x1FFF. A block that does not fit is unmapped before anything is recorded.
  if (Type == AllocateMaxAddress && reinterpret_cast<uintptr_t>(P) + Size - 1 > *Memory) {
    munmap(P, Size);
    return EFI_NOT_FOUND;
  }
  Freed_.erase(P);
  Live_[P] = Allocation{P, Size, ++Sequence_, MemoryType, true};
  Took(Size);
  ++MapKey_;
  *Memory = reinterpret_cast<uintptr_t>(P);
  return EFI_SUCCESS;
}

EFI_STATUS Pool::FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  void *P = reinterpret_cast<void *>(static_cast<uintptr_t>(Memory));
  auto It = Live_.find(P);
  if (It == Live_.end() || !It->second.Pages) {
    std::ostringstream S;
    S << "FreePages of " << P << (Freed_.count(P) ? " twice (double free)" : ", which is not a page allocation");
    Fault(S.str());
    return EFI_NOT_FOUND;
  }
  // Pages are freed only as a whole: 4 pages given back as 2 record a fault, and the block stays
  // live.
  if (It->second.Size != Pages * EFI_PAGE_SIZE) {
    std::ostringstream S;
    S << "FreePages of " << P << " with " << Pages << " pages, allocated with " << It->second.Size / EFI_PAGE_SIZE;
    Fault(S.str());
    return EFI_INVALID_PARAMETER;
  }
  munmap(P, It->second.Size);
  LiveBytes_ -= It->second.Size;
  Live_.erase(It);
  Freed_.insert(P);
  ++MapKey_;
  return EFI_SUCCESS;
}

// Reports a fixed map, whatever has been allocated; only the key follows the allocations. The
// descriptor size and version are written before the length check, so a first call with size 0
// already learns them along with the space needed.
EFI_STATUS Pool::GetMemoryMap(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                              UINTN *DescriptorSize, UINT32 *DescriptorVersion) {
  // Descriptors are 48 bytes, larger than the structure, as on real firmware: callers must step
  // by DescriptorSize.
  constexpr UINTN kDescriptorSize = 48;
  struct Region {
    UINT32 Type;
    UINT64 Start, Pages, Attribute;
  };
  static const Region kMap[] = {
      {EfiMemoryMappedIO, 0x09000000, 1, 0x8000000000000001ULL},
      {EfiLoaderCode, 0x40000000, 0x100, 0xF},
      {EfiConventionalMemory, 0x40100000, 0x3F000, 0xF},
      {EfiBootServicesData, 0x7F100000, 0x800, 0xF},
      {EfiRuntimeServicesCode, 0x7F900000, 0x100, 0x800000000000000FULL},
      {EfiRuntimeServicesData, 0x7FA00000, 0x100, 0x800000000000000FULL},
      {EfiACPIReclaimMemory, 0x7FB00000, 0x20, 0xF},
  };
  // Seven regions of 48 bytes: 336.
  UINTN Needed = kDescriptorSize * (sizeof kMap / sizeof kMap[0]);
  if (MemoryMapSize == nullptr) return EFI_INVALID_PARAMETER;
  if (DescriptorSize != nullptr) *DescriptorSize = kDescriptorSize;
  if (DescriptorVersion != nullptr) *DescriptorVersion = 1;
  if (*MemoryMapSize < Needed) {
    *MemoryMapSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (MemoryMap == nullptr) return EFI_INVALID_PARAMETER;
  auto *Out = reinterpret_cast<uint8_t *>(MemoryMap);
  std::memset(Out, 0, Needed);
  for (const Region &R : kMap) {
    EFI_MEMORY_DESCRIPTOR D{};
    D.Type = R.Type;
    D.PhysicalStart = R.Start;
    D.VirtualStart = 0;
    D.NumberOfPages = R.Pages;
    D.Attribute = R.Attribute;
    // Only the structure is copied; the rest of each 48-byte step keeps the zeros from the memset.
    std::memcpy(Out, &D, sizeof D);
    Out += kDescriptorSize;
  }
  *MemoryMapSize = Needed;
  if (MapKey != nullptr) *MapKey = MapKey_;
  return EFI_SUCCESS;
}

void Pool::SaveState() {
  Saved_ = std::make_unique<SavedState>(SavedState{Live_, Sequence_, Attempts_, Failed_, MapKey_, LiveBytes_,
                                                   PeakBytes_, RecordSizes_, AttemptSizes_.size(), Faults_.size()});
}

// Resets counters and failure hooks. Blocks are not brought back or freed, so Live_ and LiveBytes_
// stay as they are and DescribeChanges reports the difference.
void Pool::RestoreState() {
  if (!Saved_) return;
  Freed_.clear();  // a later FreePool of these is a fault of its own: not a pool allocation
  Sequence_ = Saved_->Sequence;
  Attempts_ = Saved_->Attempts;
  Failed_ = Saved_->Failed;
  MapKey_ = Saved_->MapKey;
  PeakBytes_ = Saved_->PeakBytes;
  RecordSizes_ = Saved_->RecordSizes;
  if (AttemptSizes_.size() > Saved_->AttemptSizes) AttemptSizes_.resize(Saved_->AttemptSizes);
  FailAt_.clear();
  FailFrom_ = 0;
}

// Compares in both directions: blocks that are new or differ in size or kind, then saved blocks
// that are gone. It is meant to follow RestoreState; before it, the counters differ after any
// allocation.
void Pool::DescribeChanges(std::vector<std::string> &Out) const {
  if (!Saved_) return;
  for (const auto &E : Live_) {
    auto It = Saved_->Live.find(E.first);
    if (It == Saved_->Live.end() || It->second.Size != E.second.Size || It->second.Pages != E.second.Pages) {
      Out.push_back("pool: block of " + std::to_string(E.second.Size) + " bytes left allocated (allocation #" +
                    std::to_string(E.second.Sequence) + ")");
    }
  }
  for (const auto &E : Saved_->Live) {
    if (Live_.count(E.first) == 0) Out.push_back("pool: block of " + std::to_string(E.second.Size) + " bytes freed");
  }
  if (LiveBytes_ != Saved_->LiveBytes) Out.push_back("pool: live bytes counted differ");
  for (size_t I = Saved_->Faults; I < Faults_.size(); ++I) Out.push_back("pool: " + Faults_[I]);
  if (!Freed_.empty() || Sequence_ != Saved_->Sequence || Attempts_ != Saved_->Attempts || !FailAt_.empty() ||
      FailFrom_ != 0 || MapKey_ != Saved_->MapKey) {
    Out.push_back("pool: counters or failure hooks not back");
  }
}

// Added up from the live blocks themselves, independent of the running count in LiveBytes_.
size_t Pool::OutstandingBytes() const {
  size_t N = 0;
  for (const auto &E : Live_) N += E.second.Size;
  return N;
}

std::vector<Allocation> Pool::Live() const {
  std::vector<Allocation> Out;
  for (const auto &E : Live_) Out.push_back(E.second);
  return Out;
}

// Empty when nothing is live. Otherwise each block appears with its allocation number and size,
// such as "#5(pages)=4096"; the number can be given to FailAllocation's counting only if no
// attempt failed before it.
std::string Pool::LeakReport() const {
  if (Live_.empty()) return "";
  std::ostringstream S;
  S << Live_.size() << " allocation(s), " << OutstandingBytes() << " bytes not freed:";
  for (const auto &E : Live_) {
    S << " #" << E.second.Sequence << (E.second.Pages ? "(pages)" : "") << "=" << E.second.Size;
  }
  return S.str();
}

}  // namespace sim
