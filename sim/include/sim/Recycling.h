// An allocator for the nodes of the model's own maps and sets (the pool's records of live and
// freed blocks, the events it knows): a freed node is kept for the next insertion instead of going
// back to the host allocator. The model makes and drops such nodes for every pool block and event
// of the product; a fuzz target that runs thousands of short scenarios a second spent more in the
// host allocator's bookkeeping of these nodes than in the model's own work.
//
// In a sanitizer build a kept node is poisoned until it is handed out again, so a use of it after
// its erase is still a report. The lists are never given back, so their nodes stay reachable for
// the leak checker; like the rest of the model they are used from one thread.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_RECYCLING_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SIM_RECYCLING_ASAN 1
#endif
#ifdef SIM_RECYCLING_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace sim {

template <class T>
class RecyclingAllocator {
 public:
  using value_type = T;

  RecyclingAllocator() = default;
  template <class U>
  RecyclingAllocator(const RecyclingAllocator<U> &) {}

  T *allocate(std::size_t Count) {
    if (Count != 1) return static_cast<T *>(::operator new(Count * sizeof(T)));
    std::vector<void *> &Free = Kept();
    if (Free.empty()) return static_cast<T *>(::operator new(sizeof(T)));
    void *P = Free.back();
    Free.pop_back();
#ifdef SIM_RECYCLING_ASAN
    __asan_unpoison_memory_region(P, sizeof(T));
#endif
    return static_cast<T *>(P);
  }

  void deallocate(T *P, std::size_t Count) {
    if (Count != 1) {
      ::operator delete(P);
      return;
    }
#ifdef SIM_RECYCLING_ASAN
    __asan_poison_memory_region(P, sizeof(T));
#endif
    Kept().push_back(P);
  }

  template <class U>
  bool operator==(const RecyclingAllocator<U> &) const {
    return true;
  }
  template <class U>
  bool operator!=(const RecyclingAllocator<U> &) const {
    return false;
  }

 private:
  static_assert(alignof(T) <= alignof(std::max_align_t), "nodes come from the plain operator new");

  // The kept nodes are listed outside them: the leak checker follows no pointer in poisoned bytes.
  static std::vector<void *> &Kept() {
    static std::vector<void *> *List = new std::vector<void *>();  // never destroyed: nodes outlive the model
    return *List;
  }
};

}  // namespace sim
