// Pool and page memory: accounting, failure injection, misuse, the memory map.
#include <gtest/gtest.h>

#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "Protocol/SimpleTextOut.h"
#include "sim/Sim.h"

namespace {

using sim::Machine;

// Allocates and frees through the boot services and compares the outcome with the counters, the
// fault list and the leak report of M.Pool(). Pool blocks and pages share the byte total, the peak
// and the failure injection. Misuse such as a double free is answered with an error status and
// recorded as a fault, so a test can go on and inspect it afterwards. Injected failures count from
// the call that sets them, so their place among the allocations matters.
struct Memory : ::testing::Test {
  Machine M;
  EFI_BOOT_SERVICES *Bs = M.BootServices();
  // Returns null when the expected failure happens, since P starts out null, so callers that
  // expect one can ignore the result.
  VOID *Alloc(UINTN Size, EFI_STATUS Expect = EFI_SUCCESS) {
    VOID *P = nullptr;
    EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, Size, &P), Expect);
    return P;
  }
};

TEST_F(Memory, LiveAllocationsAreCountedWithSizesAndOrder) {
  size_t Base = M.Pool().OutstandingAllocations();
  VOID *A = Alloc(10), *B = Alloc(20), *C = Alloc(30);
  EXPECT_EQ(M.Pool().OutstandingAllocations(), Base + 3);
  ASSERT_EQ(Bs->FreePool(B), EFI_SUCCESS);
  EXPECT_EQ(M.Pool().OutstandingAllocations(), Base + 2);
  // 10 and 30 remain once the 20 bytes of B are gone.
  EXPECT_EQ(M.Pool().OutstandingBytes(), 40u);
  auto Live = M.Pool().Live();
  ASSERT_EQ(Live.size(), 2u);
  // The smaller is below the larger only if the two sequence numbers differ.
  EXPECT_LT(std::min(Live[0].Sequence, Live[1].Sequence), std::max(Live[0].Sequence, Live[1].Sequence));
  EXPECT_NE(M.Pool().LeakReport().find("40 bytes"), std::string::npos);
  Bs->FreePool(A);
  Bs->FreePool(C);
  EXPECT_EQ(M.Pool().OutstandingAllocations(), 0u);
  EXPECT_TRUE(M.Pool().LeakReport().empty());
}

TEST_F(Memory, PeakIsTheHighestOutstandingTotalOfPoolAndPagesUntilReset) {
  size_t Base = M.Pool().OutstandingBytes();
  // Allocations made while the machine was set up may have peaked higher than what is live now.
  M.Pool().ResetPeak();
  EXPECT_EQ(M.Pool().PeakBytes(), Base);
  VOID *A = Alloc(1000);
  VOID *B = Alloc(3000);
  ASSERT_EQ(Bs->FreePool(A), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS Pages = 0;
  ASSERT_EQ(Bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Pages), EFI_SUCCESS);
  // 4000 at once before A went; then 3000 + 4096, the highest.
  EXPECT_EQ(M.Pool().PeakBytes(), Base + 3000 + EFI_PAGE_SIZE);
  ASSERT_EQ(Bs->FreePages(Pages, 1), EFI_SUCCESS);
  // Failed and refused requests take nothing; frees of unknown memory give nothing back.
  M.Pool().FailAllocation(1);
  // One MiB is far above the peak so far, so it would show at once if the failed request were
  // counted.
  Alloc(1 << 20, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Bs->FreePool(A), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->FreePages(Pages, 1), EFI_NOT_FOUND);
  EXPECT_EQ(M.Pool().PeakBytes(), Base + 3000 + EFI_PAGE_SIZE);
  // A reset starts from what is live now, and the count of live bytes stayed right.
  M.Pool().ResetPeak();
  // Only B's 3000 bytes are still live, and the 10 bytes of C then raise the peak to 3010.
  EXPECT_EQ(M.Pool().PeakBytes(), Base + 3000);
  VOID *C = Alloc(10);
  EXPECT_EQ(M.Pool().PeakBytes(), Base + 3010);
  Bs->FreePool(B);
  Bs->FreePool(C);
  EXPECT_EQ(M.Pool().OutstandingBytes(), Base);
  M.Pool().ResetPeak();
  EXPECT_EQ(M.Pool().PeakBytes(), Base);
}

TEST_F(Memory, FreshPoolMemoryIsNotZeroed) {
  auto *P = static_cast<uint8_t *>(Alloc(16));
  // Reads the block before anything writes to it, to see the fill a caller would meet if it relied
  // on zeroes.
  for (int I = 0; I < 16; ++I) EXPECT_EQ(P[I], sim::Pool::kFreshFill);
  Bs->FreePool(P);
  // With the fill limited, a block still starts with it.
  M.Pool().LimitFreshFill(8);
  P = static_cast<uint8_t *>(Alloc(16));
  // Only the first 8 of the 16 bytes are sure to hold the fill now.
  for (int I = 0; I < 8; ++I) EXPECT_EQ(P[I], sim::Pool::kFreshFill);
  Bs->FreePool(P);
}

TEST_F(Memory, TheKthAllocationFromNowFails) {
  // Hits one allocation only: the first succeeds, the second fails, the third succeeds again.
  M.Pool().FailAllocation(2);
  VOID *A = Alloc(8);
  Alloc(8, EFI_OUT_OF_RESOURCES);
  VOID *C = Alloc(8);
  EXPECT_EQ(M.Pool().FailedAllocations(), 1u);
  Bs->FreePool(A);
  Bs->FreePool(C);
}

TEST_F(Memory, AllocationsFailForGoodAfterK) {
  // One more allocation succeeds, then pool and page requests alike fail until ClearFailures.
  M.Pool().FailAllocationsAfter(1);
  VOID *A = Alloc(8);
  Alloc(8, EFI_OUT_OF_RESOURCES);
  EFI_PHYSICAL_ADDRESS Pages = 0;
  EXPECT_EQ(Bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Pages), EFI_OUT_OF_RESOURCES);
  // The model's own hand-outs fail too, as firmware's would.
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EXPECT_EQ(Bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles), EFI_OUT_OF_RESOURCES);
  M.Pool().ClearFailures();
  // A size of zero still yields a real block, which has to be freed like the others.
  VOID *Z = Alloc(0);
  EXPECT_NE(Z, nullptr);
  Bs->FreePool(Z);
  Bs->FreePool(A);
}

TEST_F(Memory, FreeingWhatWasNotAllocatedOrTwiceIsAFault) {
  int OnStack = 0;
  EXPECT_EQ(Bs->FreePool(&OnStack), EFI_INVALID_PARAMETER);
  VOID *P = Alloc(4);
  EXPECT_EQ(Bs->FreePool(P), EFI_SUCCESS);
  EXPECT_EQ(Bs->FreePool(P), EFI_INVALID_PARAMETER);
  // Faults are listed in the order they happened: the stack address first, then the second free of
  // P.
  auto Faults = M.PoolFaults();
  ASSERT_EQ(Faults.size(), 2u);
  EXPECT_NE(Faults[0].find("not a pool allocation"), std::string::npos);
  EXPECT_NE(Faults[1].find("double free"), std::string::npos);
}

// Kept large blocks come back for a size of their class only (a power of two), filled again, with
// the bytes past the size asked for poisoned in a sanitizer build; a second FreePool of one is
// still a double free, and a block made before reuse was switched on is not taken for a class.
TEST_F(Memory, ReusedLargeBlocksKeepTheirClassFillGuardAndMisuseChecks) {
  auto *Exact = static_cast<uint8_t *>(Alloc(300 * 1024));
  M.Pool().ReuseLargeBlocks();
  EXPECT_EQ(Bs->FreePool(Exact), EFI_SUCCESS);
  // The freed block has 300 KiB and would be too small for this request.
  VOID *NotExact = Alloc(400 * 1024);
  EXPECT_NE(NotExact, Exact) << "a block of its exact size is no block of a class";
  Bs->FreePool(NotExact);

  const UINTN Size = 1u << 20;
  auto *A = static_cast<uint8_t *>(Alloc(Size));
  // Overwrites the fill, so that finding it again in B proves the block was filled anew.
  A[0] = 0;
  EXPECT_EQ(Bs->FreePool(A), EFI_SUCCESS);
  // Eight bytes over 1 MiB falls into the 2 MiB class.
  VOID *Other = Alloc(Size + 8);
  EXPECT_NE(Other, A) << "a size of the next class is not handed the kept block";
  // 1047573 bytes, still more than 512 KiB, so the request belongs to the 1 MiB class and gets A's
  // block back.
  const UINTN Smaller = Size - 1000 - 3;
  auto *B = static_cast<uint8_t *>(Alloc(Smaller));
  EXPECT_EQ(B, A);
  EXPECT_EQ(B[0], sim::Pool::kFreshFill);
  // The total counts the bytes asked for, not the size of the class.
  EXPECT_EQ(M.Pool().OutstandingBytes(), Size + 8 + Smaller);
#if defined(__SANITIZE_ADDRESS__)
  // A null result means that no byte of the region is poisoned, so the caller can use all it asked
  // for.
  EXPECT_EQ(__asan_region_is_poisoned(B, Smaller), nullptr);
  EXPECT_EQ(__asan_address_is_poisoned(B + Smaller), 1) << "the class's slack guards the block";
#endif
  EXPECT_EQ(Bs->FreePool(B), EFI_SUCCESS);
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__asan_address_is_poisoned(B), 1) << "a kept block is poisoned while it waits";
#endif
  EXPECT_EQ(Bs->FreePool(B), EFI_INVALID_PARAMETER);
  auto Faults = M.PoolFaults();
  ASSERT_EQ(Faults.size(), 1u);
  EXPECT_NE(Faults[0].find("double free"), std::string::npos);
  Bs->FreePool(Other);
}

TEST_F(Memory, HandleBufferIsPoolMemoryTheCallerMustFree) {
  size_t Before = M.Pool().OutstandingAllocations();
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  ASSERT_EQ(Bs->LocateHandleBuffer(ByProtocol, &gEfiSimpleTextOutProtocolGuid, nullptr, &Count, &Handles),
            EFI_SUCCESS);
  EXPECT_EQ(Count, 1u);
  // The handle array is one allocation, whatever number of handles it lists.
  EXPECT_EQ(M.Pool().OutstandingAllocations(), Before + 1);
  EXPECT_EQ(Bs->FreePool(Handles), EFI_SUCCESS);
  EXPECT_EQ(M.Pool().OutstandingAllocations(), Before);
}

TEST_F(Memory, PagesAreAccountedAndMustBeFreedWithTheirCount) {
  EFI_PHYSICAL_ADDRESS A = 0;
  ASSERT_EQ(Bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 3, &A), EFI_SUCCESS);
  EXPECT_EQ(A % EFI_PAGE_SIZE, 0u);
  // Writes to all three pages, so the whole range must be backed by memory.
  std::memset(reinterpret_cast<void *>(A), 1, 3 * EFI_PAGE_SIZE);
  EXPECT_EQ(M.Pool().OutstandingBytes(), 3u * EFI_PAGE_SIZE);
  // A wrong count frees nothing: the pages stay live, the full free below succeeds, and this call
  // leaves the one fault.
  EXPECT_EQ(Bs->FreePages(A, 2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->FreePages(A, 3), EFI_SUCCESS);
  EXPECT_EQ(M.Pool().OutstandingAllocations(), 0u);
  EXPECT_EQ(M.PoolFaults().size(), 1u);
  // On input this is the highest address allowed; the call replaces it with the address of the
  // page.
  EFI_PHYSICAL_ADDRESS Low = 0xFFFFFFFF;
  ASSERT_EQ(Bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &Low), EFI_SUCCESS);
  EXPECT_LT(Low, 1ULL << 32);
  Bs->FreePages(Low, 1);
}

TEST_F(Memory, MemoryMapAsksForItsSizeFirst) {
  UINTN Size = 0, Key = 0, DescSize = 0;
  UINT32 Version = 0;
  ASSERT_EQ(Bs->GetMemoryMap(&Size, nullptr, &Key, &DescSize, &Version), EFI_BUFFER_TOO_SMALL);
  ASSERT_GT(Size, 0u);
  // Descriptors are spaced wider than the struct, so a caller has to step by DescSize and not by
  // sizeof.
  EXPECT_GT(DescSize, sizeof(EFI_MEMORY_DESCRIPTOR));
  EXPECT_EQ(Size % DescSize, 0u);
  // This buffer does not come from AllocatePool, so getting it does not add to the simulated pool
  // between the two calls.
  std::vector<uint8_t> Buf(Size);
  ASSERT_EQ(Bs->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Buf.data()), &Key, &DescSize, &Version),
            EFI_SUCCESS);
  bool Conventional = false;
  for (UINTN Off = 0; Off < Size; Off += DescSize) {
    auto *D = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Buf.data() + Off);
    Conventional |= D->Type == EfiConventionalMemory && D->NumberOfPages > 0;
  }
  EXPECT_TRUE(Conventional);
  EXPECT_EQ(Version, 1u);
}

}  // namespace
