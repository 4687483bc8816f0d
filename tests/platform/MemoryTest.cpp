// Memory copy with overlap, compare, GUIDs and the pool wrappers.
#include <cstring>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/KitFakes.h"
#include "Library/BaseMemoryLib.h"
#include "Library/MemoryAllocationLib.h"

namespace {

// Checks the memory routines against fixed byte arrays and against the C library. The copy and
// fill sweeps keep two equal buffers, run the tested routine on one and memmove or memset on the
// other, then compare them whole, so a stray write outside the range fails as well. The pool tests
// use a fixture whose shared state gives the last pool type, a settable limit and a count of
// frees; the last test runs without boot services.
TEST(Memory, CopyHandlesOverlapBothWays) {
  UINT8 Forward[10];
  std::iota(std::begin(Forward), std::end(Forward), 0);
  // The destination starts inside the source, so a plain ascending copy would reread bytes it had
  // already replaced and repeat 0, 1. Bytes 0 to 5 must land at indexes 2 to 7, with 8 and 9 left
  // alone.
  EXPECT_EQ(CopyMem(Forward + 2, Forward, 6), Forward + 2);
  const UINT8 ForwardExpected[10] = {0, 1, 0, 1, 2, 3, 4, 5, 8, 9};
  EXPECT_EQ(std::memcmp(Forward, ForwardExpected, 10), 0);

  UINT8 Backward[10];
  std::iota(std::begin(Backward), std::end(Backward), 0);
  // Now the destination lies below the source, and a descending copy would be the one to fail:
  // index 6 becomes 9 before it is read for index 3.
  CopyMem(Backward, Backward + 3, 7);
  const UINT8 BackwardExpected[10] = {3, 4, 5, 6, 7, 8, 9, 7, 8, 9};
  EXPECT_EQ(std::memcmp(Backward, BackwardExpected, 10), 0);
}

// Every alignment of both sides, lengths around the word paths, and overlaps either way: the
// result is what memmove gives.
TEST(Memory, CopyMatchesMemmoveForEveryAlignmentLengthAndOverlap) {
  std::vector<UINT8> Pattern(512);
  // The step 7 is odd, so the values repeat only after 256 bytes and a copy from a slightly wrong
  // offset shows up.
  for (size_t I = 0; I < Pattern.size(); I++) Pattern[I] = static_cast<UINT8>(I * 7 + 3);
  for (size_t Length : {0u, 1u, 7u, 8u, 9u, 31u, 32u, 33u, 63u, 64u, 100u, 257u}) {
    for (size_t To = 0; To < 16; To++) {
      for (size_t From = 0; From < 16; From++) {
        // The furthest byte touched is 15 + 257 = 272, so at least 28 bytes of 0xEE remain behind
        // the range to reveal an overrun.
        std::vector<UINT8> Source(Pattern.begin(), Pattern.begin() + 300);
        std::vector<UINT8> Got(300, 0xEE);
        std::vector<UINT8> Want(300, 0xEE);
        CopyMem(Got.data() + To, Source.data() + From, Length);
        std::memmove(Want.data() + To, Source.data() + From, Length);
        ASSERT_EQ(Got, Want) << Length << " " << To << " " << From;
      }
    }
    for (int Shift = -17; Shift <= 17; Shift++) {
      std::vector<UINT8> Got(Pattern);
      std::vector<UINT8> Want(Pattern);
      const size_t From = 100;
      // To runs from 83 to 117, and the longest copy ends at 117 + 257 = 374, inside the 512
      // bytes. Shift 0 copies the range onto itself.
      const size_t To = static_cast<size_t>(static_cast<int>(From) + Shift);
      CopyMem(Got.data() + To, Got.data() + From, Length);
      std::memmove(Want.data() + To, Want.data() + From, Length);
      ASSERT_EQ(Got, Want) << Length << " shift " << Shift;
    }
  }
}

// The fill takes words once aligned: every start alignment and lengths around the word paths
// touch exactly their bytes, with the value in each.
TEST(Memory, FillTouchesExactlyItsBytesForEveryAlignmentAndLength) {
  for (size_t Length : {0u, 1u, 7u, 8u, 9u, 31u, 32u, 33u, 63u, 64u, 100u, 257u}) {
    for (size_t At = 0; At < 16; At++) {
      std::vector<UINT8> Got(300, 0xEE);
      std::vector<UINT8> Want(300, 0xEE);
      EXPECT_EQ(SetMem(Got.data() + At, Length, 0x5A), Got.data() + At);
      std::memset(Want.data() + At, 0x5A, Length);
      ASSERT_EQ(Got, Want) << Length << " at " << At;
      // The range still holds 0x5A from the fill, so a byte that the zeroing skips stays visible.
      ZeroMem(Got.data() + At, Length);
      std::memset(Want.data() + At, 0, Length);
      ASSERT_EQ(Got, Want) << Length << " at " << At << " (zero)";
    }
  }
}

TEST(Memory, FillCompareAndGuids) {
  UINT8 Buffer[6] = {1, 2, 3, 4, 5, 6};
  SetMem(Buffer + 1, 4, 0x7E);
  const UINT8 Filled[6] = {1, 0x7E, 0x7E, 0x7E, 0x7E, 6};
  EXPECT_EQ(CompareMem(Buffer, Filled, 6), 0);
  ZeroMem(Buffer, 3);
  EXPECT_EQ(Buffer[2], 0);
  EXPECT_EQ(Buffer[3], 0x7E);

  const UINT8 Low[2] = {1, 0x10};
  const UINT8 High[2] = {1, 0xF0};
  EXPECT_LT(CompareMem(Low, High, 2), 0) << "bytes compare unsigned";
  EXPECT_GT(CompareMem(High, Low, 2), 0);
  EXPECT_EQ(CompareMem(Low, High, 1), 0);

  EFI_GUID A = gEfiDevicePathProtocolGuid;
  EFI_GUID B = {};
  EXPECT_FALSE(CompareGuid(&A, &B));
  EXPECT_EQ(CopyGuid(&B, &A), &B);
  EXPECT_TRUE(CompareGuid(&A, &B));
  // One flipped bit in the last of the 16 bytes catches a comparison that stops early.
  B.Data4[7] ^= 1;
  EXPECT_FALSE(CompareGuid(&A, &B));
}

class Pool : public kit_fakes::KitTest {};

TEST_F(Pool, AllocatesBootServicesDataAndZeroFills) {
  UINT8 *Zeroed = static_cast<UINT8 *>(AllocateZeroPool(64));
  ASSERT_NE(Zeroed, nullptr);
  EXPECT_EQ(kit_fakes::State().LastPoolType, EfiBootServicesData);
  for (int I = 0; I < 64; I++) {
    ASSERT_EQ(Zeroed[I], 0) << I;
  }
  const char Text[] = "record";
  char *Copy = static_cast<char *>(AllocateCopyPool(sizeof(Text), Text));
  ASSERT_NE(Copy, nullptr);
  EXPECT_STREQ(Copy, "record");
  FreePool(Copy);
  FreePool(Zeroed);
}

TEST_F(Pool, ExhaustedPoolGivesNull) {
  // The limit is inclusive: 17 bytes are refused and 16 succeed. The zeroing and copying forms
  // must hand the null on instead of writing through it.
  kit_fakes::State().PoolLimit = 16;
  EXPECT_EQ(AllocatePool(17), nullptr);
  EXPECT_EQ(AllocateZeroPool(1 << 20), nullptr);
  EXPECT_EQ(AllocateCopyPool(32, "0123456789abcdef0123456789abcdef"), nullptr);
  VOID *Small = AllocatePool(16);
  EXPECT_NE(Small, nullptr);
  FreePool(Small);
}

TEST_F(Pool, FreeingNullDoesNothing) {
  FreePool(nullptr);
  EXPECT_EQ(kit_fakes::State().FreeCalls, 0u);
}

TEST(PoolWithoutFirmware, NoBootServicesGivesNull) {
  // With no table to call through, allocation has to return null rather than dereference gBS.
  gBS = nullptr;
  EXPECT_EQ(AllocatePool(8), nullptr);
  FreePool(nullptr);
}

}  // namespace
