// qsort as a heap sort: no recursion and no scratch memory, O(n log n) in every case.
#include <stdlib.h>

namespace {

// Sorts in place by building a heap with the largest element at the root, then repeatedly swapping
// the root behind the shrinking heap. Equal elements may change their order.
void Swap(unsigned char *A, unsigned char *B, size_t Size) {
  for (size_t I = 0; I < Size; I++) {
    unsigned char T = A[I];
    A[I] = B[I];
    B[I] = T;
  }
}

void SiftDown(unsigned char *Base, size_t Root, size_t Count, size_t Size, int (*Compare)(const void *, const void *)) {
  for (;;) {
    size_t Child = 2 * Root + 1;
    if (Child >= Count) {
      return;
    }
    // Chooses the larger child, so that the swap below keeps the parent above both.
    if (Child + 1 < Count && Compare(Base + Child * Size, Base + (Child + 1) * Size) < 0) {
      Child++;
    }
    if (Compare(Base + Root * Size, Base + Child * Size) >= 0) {
      return;
    }
    Swap(Base + Root * Size, Base + Child * Size, Size);
    Root = Child;
  }
}

}  // namespace

extern "C" void qsort(void *Base, size_t Count, size_t Size, int (*Compare)(const void *, const void *)) {
  unsigned char *B = static_cast<unsigned char *>(Base);
  if (Count < 2 || Size == 0) {
    return;
  }
  for (size_t I = Count / 2; I-- > 0;) {
    SiftDown(B, I, Count, Size, Compare);
  }
  for (size_t End = Count - 1; End > 0; End--) {
    Swap(B, B + End * Size, Size);
    SiftDown(B, 0, End, Size, Compare);
  }
}
