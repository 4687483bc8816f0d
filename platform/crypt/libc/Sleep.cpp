// sleep() for libcrypto, whose OSSL_sleep waits with it on a system without threads: the firmware's
// Stall, a second at a time (Stall counts microseconds).
#include <unistd.h>

#include "Library/UefiBootServicesTableLib.h"

extern "C" unsigned int sleep(unsigned int Seconds) {
  constexpr UINTN kMicrosecondsPerSecond = 1000000;
  for (; Seconds > 0; --Seconds) {
    if (gBS == nullptr || gBS->Stall(kMicrosecondsPerSecond) != EFI_SUCCESS) {
      return Seconds;  // the seconds not slept, as POSIX has it
    }
  }
  return 0;
}
