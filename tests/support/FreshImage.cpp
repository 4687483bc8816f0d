// Before every test, the product's writable data goes back to what the loaded
// image holds, so that a test program run as a whole (in any order, repeated)
// gives each test what the firmware gives each load: no test sees the module
// globals another one left behind. The linker gathers that data into ranges of
// its own (tests/support/ProductImage.ld); the built values are copied once,
// before the first test.
#include "tests/support/FreshImage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Library/UefiBootServicesTableLib.h"
#include "app/DebugLog.h"

extern "C" {
extern char __orvane_product_data_start[];
extern char __orvane_product_data_end[];
extern char __orvane_product_bss_start[];
extern char __orvane_product_bss_end[];
}

namespace {

// Never destroyed: a test program's last test may still run after static destructors started.
std::vector<char> &LoadTimeData() {
  static std::vector<char> *Copy = new std::vector<char>();
  return *Copy;
}
bool gLoadTimeDataTaken = false;

// Byte by byte and uninstrumented: under AddressSanitizer the product's globals
// lie between red zones, which a copy of the whole range crosses.
__attribute__((no_sanitize_address)) void CopyBytes(volatile char *To, const volatile char *From, size_t Count) {
  for (size_t Index = 0; Index < Count; ++Index) {
    To[Index] = From[Index];
  }
}

__attribute__((no_sanitize_address)) void ClearBytes(volatile char *To, size_t Count) {
  for (size_t Index = 0; Index < Count; ++Index) {
    To[Index] = 0;
  }
}

bool Within(const void *Address, const char *Start, const char *End) {
  const char *At = static_cast<const char *>(Address);
  return At >= Start && At < End;
}

// A link that gathered nothing (another archive name, another linker) would
// leave every test with its predecessors' globals again, silently.
void CheckTheRangesHoldTheProduct() {
  if (!Within(&gDebugLogging, __orvane_product_data_start, __orvane_product_data_end) ||
      !Within(&gBS, __orvane_product_bss_start, __orvane_product_bss_end)) {
    std::fprintf(stderr, "FreshImage: the product's globals are not in the ranges ProductImage.ld gathers\n");
    std::abort();
  }
}

void TakeLoadTimeData() {
  CheckTheRangesHoldTheProduct();
  std::vector<char> &Copy = LoadTimeData();
  Copy.resize(static_cast<size_t>(__orvane_product_data_end - __orvane_product_data_start));
  CopyBytes(Copy.data(), __orvane_product_data_start, Copy.size());
  gLoadTimeDataTaken = true;
}

class FreshImageListener : public ::testing::EmptyTestEventListener {
  // After static initialisation, before any test: the state a load leaves.
  void OnTestProgramStart(const ::testing::UnitTest &) override {
    if (!gLoadTimeDataTaken) {
      TakeLoadTimeData();
    }
  }
  void OnTestStart(const ::testing::TestInfo &) override { testsupport::ReturnToLoadTimeImage(); }
};

[[maybe_unused]] const bool gListenerAdded = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshImageListener);
  return true;
}();

}  // namespace

namespace testsupport {

void ReturnToLoadTimeImage() {
  if (!gLoadTimeDataTaken) {
    TakeLoadTimeData();
  }
  std::vector<char> &Copy = LoadTimeData();
  CopyBytes(__orvane_product_data_start, Copy.data(), Copy.size());
  ClearBytes(__orvane_product_bss_start, static_cast<size_t>(__orvane_product_bss_end - __orvane_product_bss_start));
}

}  // namespace testsupport
