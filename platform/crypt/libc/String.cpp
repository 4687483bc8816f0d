// The C string functions libcrypto calls (memcpy, memset and co. come from the image's runtime).
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <ctype.h>

extern "C" {

// Implements the string routines as simple byte loops over terminated strings. The unbounded
// comparisons call the bounded ones with the largest length, while the copying functions measure
// the source first and leave the transfer to memcpy. They do not check the destination's size, so
// the caller must provide room, and source and destination must not overlap.
void *memchr(const void *Buffer, int Value, size_t Length) {
  const unsigned char *B = static_cast<const unsigned char *>(Buffer);
  for (size_t I = 0; I < Length; I++) {
    if (B[I] == static_cast<unsigned char>(Value)) {
      return const_cast<unsigned char *>(B + I);
    }
  }
  return nullptr;
}

size_t strlen(const char *String) {
  size_t Length = 0;
  while (String[Length] != '\0') {
    Length++;
  }
  return Length;
}

size_t strnlen(const char *String, size_t Maximum) {
  size_t Length = 0;
  // The bound is tested before the byte is read, so a buffer without a terminator is not read past
  // Maximum.
  while (Length < Maximum && String[Length] != '\0') {
    Length++;
  }
  return Length;
}

int strncmp(const char *Left, const char *Right, size_t Length) {
  for (size_t I = 0; I < Length; I++) {
    // Compared as unsigned bytes, so 0x80 sorts after the letters.
    unsigned char L = static_cast<unsigned char>(Left[I]);
    unsigned char R = static_cast<unsigned char>(Right[I]);
    // At a terminator with both sides equal the expression below yields 0, which ends the
    // comparison before anything behind the strings is read.
    if (L != R || L == '\0') {
      return L < R ? -1 : (L > R ? 1 : 0);
    }
  }
  return 0;
}

int strcmp(const char *Left, const char *Right) { return strncmp(Left, Right, static_cast<size_t>(-1)); }

int strncasecmp(const char *Left, const char *Right, size_t Length) {
  for (size_t I = 0; I < Length; I++) {
    int L = tolower(static_cast<unsigned char>(Left[I]));
    int R = tolower(static_cast<unsigned char>(Right[I]));
    if (L != R || L == '\0') {
      return L < R ? -1 : (L > R ? 1 : 0);
    }
  }
  return 0;
}

int strcasecmp(const char *Left, const char *Right) { return strncasecmp(Left, Right, static_cast<size_t>(-1)); }

char *strchr(const char *String, int Character) {
  for (;; String++) {
    // Matching comes before the end test, so a search for the terminator returns its position.
    if (*String == static_cast<char>(Character)) {
      return const_cast<char *>(String);
    }
    if (*String == '\0') {
      return nullptr;
    }
  }
}

char *strrchr(const char *String, int Character) {
  const char *Last = nullptr;
  for (;; String++) {
    if (*String == static_cast<char>(Character)) {
      Last = String;
    }
    if (*String == '\0') {
      return const_cast<char *>(Last);
    }
  }
}

char *strstr(const char *Haystack, const char *Needle) {
  size_t NeedleLength = strlen(Needle);
  // An empty needle must enter the loop even for an empty haystack; comparing zero characters then
  // matches at once.
  for (; *Haystack != '\0' || NeedleLength == 0; Haystack++) {
    if (strncmp(Haystack, Needle, NeedleLength) == 0) {
      return const_cast<char *>(Haystack);
    }
  }
  return nullptr;
}

char *strcpy(char *Destination, const char *Source) {
  memcpy(Destination, Source, strlen(Source) + 1);
  return Destination;
}

char *strncpy(char *Destination, const char *Source, size_t Length) {
  size_t Copied = strnlen(Source, Length);
  memcpy(Destination, Source, Copied);
  // Fills the rest with zeros: "ab" with Length 5 gets three. A source of Length or more
  // characters leaves no terminator.
  memset(Destination + Copied, 0, Length - Copied);
  return Destination;
}

char *strcat(char *Destination, const char *Source) {
  strcpy(Destination + strlen(Destination), Source);
  return Destination;
}

char *strncat(char *Destination, const char *Source, size_t Length) {
  char *End = Destination + strlen(Destination);
  size_t Copied = strnlen(Source, Length);
  memcpy(End, Source, Copied);
  // Written even when Source was cut off, so up to Length + 1 bytes are needed behind the old
  // text.
  End[Copied] = '\0';
  return Destination;
}

size_t strspn(const char *String, const char *Accept) {
  size_t Length = 0;
  // The terminator is tested first because strchr would find it in Accept and the scan would run
  // on.
  while (String[Length] != '\0' && strchr(Accept, String[Length]) != nullptr) {
    Length++;
  }
  return Length;
}

size_t strcspn(const char *String, const char *Reject) {
  size_t Length = 0;
  // Stops at the first rejected character or the end: "key=1" with "=" gives 3.
  while (String[Length] != '\0' && strchr(Reject, String[Length]) == nullptr) {
    Length++;
  }
  return Length;
}

char *strpbrk(const char *String, const char *Accept) {
  String += strcspn(String, Accept);
  return *String != '\0' ? const_cast<char *>(String) : nullptr;
}

// The copy comes from malloc and belongs to the caller, who releases it with free; a failed
// allocation returns nullptr.
char *strdup(const char *String) {
  size_t Size = strlen(String) + 1;
  char *Copy = static_cast<char *>(malloc(Size));
  if (Copy != nullptr) {
    memcpy(Copy, String, Size);
  }
  return Copy;
}

char *strerror(int Error) {
  // libcrypto only puts the text into error records, which this build does not keep.
  static char Text[] = "error";
  return Text;
}

}  // extern "C"
