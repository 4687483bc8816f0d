// Memory primitives the compiler may call on its own in a freestanding image.
#include <stddef.h>

extern "C" {

// Supplies byte-by-byte versions of the four standard memory functions and the floating-point
// marker symbol, all under unmangled C names so the linker can resolve calls the compiler inserts.
// They keep no state, and a zero length touches no memory.
void *memcpy(void *Destination, const void *Source, size_t Length) {
  unsigned char *D = static_cast<unsigned char *>(Destination);
  const unsigned char *S = static_cast<const unsigned char *>(Source);
  while (Length-- != 0) {
    *D++ = *S++;
  }
  return Destination;
}

void *memmove(void *Destination, const void *Source, size_t Length) {
  unsigned char *D = static_cast<unsigned char *>(Destination);
  const unsigned char *S = static_cast<const unsigned char *>(Source);
  // Copying upwards is right when the destination starts lower, since each source byte is read
  // before it is overwritten.
  if (D < S) {
    while (Length-- != 0) {
      *D++ = *S++;
    }
  } else {
    while (Length-- != 0) {
      // Length is already decremented here, so three bytes are copied at indexes 2, 1, 0.
      D[Length] = S[Length];
    }
  }
  return Destination;
}

void *memset(void *Buffer, int Value, size_t Length) {
  unsigned char *B = static_cast<unsigned char *>(Buffer);
  while (Length-- != 0) {
    *B++ = static_cast<unsigned char>(Value);
  }
  return Buffer;
}

int memcmp(const void *Left, const void *Right, size_t Length) {
  const unsigned char *L = static_cast<const unsigned char *>(Left);
  const unsigned char *R = static_cast<const unsigned char *>(Right);
  for (size_t I = 0; I < Length; I++) {
    if (L[I] != R[I]) {
      // Bytes compare as unsigned, so 0x80 ranks above 0x7F.
      return L[I] < R[I] ? -1 : 1;
    }
  }
  return 0;
}

// The windows-style target references this symbol when floating point is used.
int _fltused = 0;
}
