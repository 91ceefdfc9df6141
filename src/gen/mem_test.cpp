#include "gen/mem.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gen/test_helper.h"
#include "gtest/gtest.h"
#include "test_util.h"

namespace {

// Addresses for the registry alone: it compares them and never reads them.
char fake_blocks[1024];
void* Fake(size_t n) { return fake_blocks + n; }

class MemTest : public testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(MemAreasInUse(), 0) << "a test left blocks registered"; }
};

TEST_F(MemTest, TopComesDownPastHoles) {
  MemRegister(Fake(1));
  MemRegister(Fake(2));
  MemRegister(Fake(3));
  MemRelease(Fake(2));
  EXPECT_EQ(MemAreasInUse(), 3);  // a hole below the newest entry
  MemRelease(Fake(3));
  EXPECT_EQ(MemAreasInUse(), 1);  // past the third entry and the hole
  MemRelease(Fake(1));
  EXPECT_EQ(MemAreasInUse(), 0);
}

TEST_F(MemTest, NewestEqualEntryIsTakenFirst) {
  MemRegister(Fake(1));
  MemRegister(Fake(2));
  MemRegister(Fake(1));
  MemRelease(Fake(1));
  EXPECT_EQ(MemAreasInUse(), 2);
  MemRelease(Fake(1));
  EXPECT_EQ(MemAreasInUse(), 2);  // the first entry is now a hole
  MemRelease(Fake(2));
}

TEST_F(MemTest, HolesAreNeverReused) {
  ExpectExit(
      [] {
        for (int i = 0; i < kMemAreaCount; ++i) MemRegister(Fake(i));
        for (int i = 0; i < kMemAreaCount - 1; ++i) MemRelease(Fake(i));  // 199 holes
        MemRegister(Fake(1000));
      },
      70, "Not enough MemAreas");
}

TEST_F(MemTest, ReleasingTwiceOrFromAnEmptyRegistryIsFaulted) {
  ExpectExit([] { MemRelease(Fake(1)); }, 90, "MemRelease is faulted");
  ExpectExit(
      [] {
        MemRegister(Fake(1));
        MemRelease(Fake(1));
        MemRelease(Fake(1));
      },
      90, "MemRelease is faulted");
  ExpectExit(
      [] {
        void* block = MemAlloc(8);
        MemFree(block);
        MemFree(block);
      },
      90, "MemRelease is faulted");
}

TEST_F(MemTest, BlocksAreRegisteredWhileHeld) {
  char* small = static_cast<char*>(MemAlloc(100));
  char* large = static_cast<char*>(MemFarAlloc(32768));
  EXPECT_EQ(MemAreasInUse(), 2);
  std::memset(small, 0xAB, 100);  // every byte of a block is the caller's
  std::memset(large, 0xCD, 32768);
  EXPECT_EQ(heapcheck(), 0);
  EXPECT_EQ(farheapcheck(), 0);
  MemFree(small);
  MemFarFree(large);
  void* empty = MemAlloc(0);
  MemFree(empty);
}

// A read past the system's cache lands only on a sector's start; every large
// block of any size begins at one, and all of it stays the caller's.
TEST_F(MemTest, LargeBlocksStartAtTheAlignment) {
  char* blocks[5];
  const uint32_t sizes[5] = {1, 100, 4095, 32768, 100000};
  for (int i = 0; i < 5; ++i) {
    blocks[i] = static_cast<char*>(MemFarAlloc(sizes[i]));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks[i]) % kMemFarAlignment, 0u) << sizes[i];
    std::memset(blocks[i], 0xEF, sizes[i]);
  }
  EXPECT_EQ(farheapcheck(), 0);
  for (int i = 4; i >= 0; --i) MemFarFree(blocks[i]);
}

TEST_F(MemTest, EmptyHeapsCheckClean) {
  EXPECT_GE(heapcheck(), 0);
  EXPECT_GE(farheapcheck(), 0);
}

TEST_F(MemTest, WritePastTheEndIsCaughtAtTheNextAllocation) {
  ExpectExit(
      [] {
        char* block = static_cast<char*>(MemAlloc(10));
        block[10] = 0;
        MemAlloc(1);
      },
      112, "heapcheck detected heap corruption\n");
  ExpectExit(
      [] {
        char* block = static_cast<char*>(MemFarAlloc(32768));
        block[32768] ^= 1;
        MemFarFree(block);
      },
      148, "farheapcheck detected farheap corruption\n");
}

TEST_F(MemTest, WriteBeforeTheStartIsCaught) {
  ExpectExit(
      [] {
        char* block = static_cast<char*>(MemFarAlloc(64));
        block[-1] ^= 0x40;
        MemAlloc(1);
      },
      148, "farheapcheck detected farheap corruption\n");
}

TEST_F(MemTest, SmallHeapIsCheckedFirst) {
  ExpectExit(
      [] {
        char* large = static_cast<char*>(MemFarAlloc(16));
        char* small = static_cast<char*>(MemAlloc(16));
        large[16] = 0;
        small[16] = 0;
        MemFree(small);
      },
      112, "heapcheck detected heap corruption\n");
}

#ifndef _WIN32
// An address-space limit has no counterpart on Windows.

// Lowers the address-space limit to what the process already uses plus a
// margin, so that the heap refuses what lies beyond.
void LimitAddressSpace(size_t margin) {
  std::string statm = ReadFile("/proc/self/statm");
  char* end = nullptr;
  unsigned long pages = std::strtoul(statm.c_str(), &end, 10);
  if (end == statm.c_str()) std::abort();
  rlim_t bytes = static_cast<rlim_t>(pages) * 4096 + margin;
  rlimit limit = {bytes, bytes};
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::abort();
}

#if defined(__SANITIZE_ADDRESS__)
#define TORVIK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TORVIK_ASAN 1
#endif
#endif

TEST_F(MemTest, RefusedAllocationIsNotEnoughMemory) {
#ifdef TORVIK_ASAN
  GTEST_SKIP() << "the sanitizer's allocator reserves address space of its own";
#endif
  ExpectExit(
      [] {
        LimitAddressSpace(1 << 20);
        MemFarAlloc(0xFFFFFFF0u);
      },
      36, "Not enough memory");
  ExpectExit(
      [] {
        LimitAddressSpace(4 << 20);
        for (int i = 0; i < kMemAreaCount; ++i) MemAlloc(65535);
      },
      36, "Not enough memory");
}

#endif

}  // namespace
