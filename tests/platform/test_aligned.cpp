#include "platform/aligned.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define TKZ_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TKZ_TEST_ASAN 1
#endif
#endif
#if defined(TKZ_TEST_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace tkz::platform {
namespace {

// Writes and frees a block of `count` floats, so that the next block of that size may reuse memory
// that holds something other than zeros.
void LeaveWrittenMemory(size_t count) {
  auto* dirty = static_cast<float*>(AlignedAlloc16(count * sizeof(float)));
  ASSERT_NE(dirty, nullptr);
  for (size_t i = 0; i < count; ++i) dirty[i] = 1.0f;
  AlignedFree(dirty);
}

TEST(Aligned, BlocksStartOnSixteenByteBoundaries) {
  for (size_t bytes : {0u, 1u, 4u, 17u, 4096u, 131074u * 4u}) {
    void* block = AlignedAlloc16(bytes);
    ASSERT_NE(block, nullptr) << bytes;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % kBufferAlignment, 0u) << bytes;
    AlignedFree(block);
  }
  AlignedFree(nullptr);
}

TEST(Aligned, ArraysAreZeroedAndOverflowingRequestsRefused) {
  AlignedArray<float> values = MakeAlignedArray<float>(1000);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(values.get()) % 16, 0u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(values[i], 0.0f);
  EXPECT_EQ(AlignedCalloc16(std::numeric_limits<size_t>::max() / 2, 4), nullptr);
  EXPECT_EQ(AlignedCalloc16(std::numeric_limits<size_t>::max() - 8, 1), nullptr);
  EXPECT_EQ(AlignedAlloc16(std::numeric_limits<size_t>::max() - 8), nullptr);
  EXPECT_THROW(MakeAlignedArray<double>(std::numeric_limits<size_t>::max() / 4), std::bad_alloc);
}

// Zeroed arrays of every size are zero, also where the memory held written values before (small
// blocks reuse freed ones; large ones may come fresh from the system).
TEST(Aligned, ZeroedArraysAreZeroAfterReuse) {
  for (size_t count : {1u, 100u, 40000u, 65535u, 65536u, 65537u, 1u << 20}) {
    for (int round = 0; round < 2; ++round) {
      ASSERT_NO_FATAL_FAILURE(LeaveWrittenMemory(count));
      AlignedArray<float> values = MakeAlignedArray<float>(count);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(values.get()) % kBufferAlignment, 0u) << count;
      for (size_t i = 0; i < count; ++i) ASSERT_EQ(values[i], 0.0f) << count << " " << i;
    }
  }
}

// Zero pages of every size are zero after reuse as well, aligned, and refused when the size overflows;
// a vector on the zeroed allocator holds zeros where it grows, and what is written into it.
TEST(Aligned, ZeroPagesAndTheZeroedAllocatorHoldZeros) {
  for (size_t count : {1u, 100u, 4095u, 4096u, 4097u, 8194u, 65537u}) {
    for (int round = 0; round < 2; ++round) {
      ASSERT_NO_FATAL_FAILURE(LeaveWrittenMemory(count));
      auto* zeroed = static_cast<float*>(AlignedZeroPages(count, sizeof(float)));
      ASSERT_NE(zeroed, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(zeroed) % kBufferAlignment, 0u) << count;
      for (size_t i = 0; i < count; ++i) ASSERT_EQ(zeroed[i], 0.0f) << count << " " << i;
      zeroed[count - 1] = 2.0f;
      AlignedFree(zeroed);
    }
  }
  EXPECT_EQ(AlignedZeroPages(std::numeric_limits<size_t>::max() / 2, 4), nullptr);
  struct Slot {
    float level = 0.0f;
    int32_t mark = 0;
  };
  std::vector<Slot, ZeroedAllocator<Slot>> slots(5000);
  for (const Slot& s : slots) ASSERT_TRUE(s.level == 0.0f && s.mark == 0);
  slots[10] = Slot{1.5f, 3};
  slots.resize(20000);  // grown: the old elements move, the new ones are zero
  EXPECT_EQ(slots[10].level, 1.5f);
  EXPECT_EQ(slots[10].mark, 3);
  for (size_t i = 5000; i < slots.size(); ++i) ASSERT_TRUE(slots[i].level == 0.0f && slots[i].mark == 0) << i;
  std::vector<float, ZeroedAllocator<float>> filled(3000, 7.0f);  // made from a value: written
  for (float v : filled) ASSERT_EQ(v, 7.0f);
}

// Present zeroes are zero after reuse as well, aligned, and every page of them is resident before it
// is written (the system says so without a touch); a size that overflows is refused.
TEST(Aligned, PresentZeroesAreResidentBeforeTheyAreWritten) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (size_t count : {1u, 4097u, 65537u, 1u << 20}) {
    ASSERT_NO_FATAL_FAILURE(LeaveWrittenMemory(count));
    auto* zeroed = static_cast<float*>(AlignedPresentZeroes(count, sizeof(float)));
    ASSERT_NE(zeroed, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(zeroed) % kBufferAlignment, 0u) << count;
    const uintptr_t first = reinterpret_cast<uintptr_t>(zeroed) / page * page;
    const uintptr_t end = reinterpret_cast<uintptr_t>(zeroed + count);
    std::vector<unsigned char> resident((end - first + page - 1) / page);
    ASSERT_EQ(mincore(reinterpret_cast<void*>(first), end - first, resident.data()), 0);
    for (size_t i = 0; i < resident.size(); ++i) ASSERT_TRUE(resident[i] & 1) << count << " page " << i;
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(zeroed[i], 0.0f) << count << " " << i;
    AlignedFree(zeroed);
  }
  EXPECT_EQ(AlignedPresentZeroes(std::numeric_limits<size_t>::max() / 2, 4), nullptr);
}

// Prefaulting makes a fresh mapping's pages resident (where the system has the request) and changes no
// value: not in that mapping, not in a heap block that starts and ends inside pages; empty ranges are
// ignored.
TEST(Aligned, PrefaultedPagesAreResidentAndKeepTheirValues) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t length = 64 * page;
  void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* bytes = static_cast<unsigned char*>(mapped);
  bytes[5 * page + 7] = 42;
  std::vector<unsigned char> resident(64);
  ASSERT_EQ(mincore(mapped, length, resident.data()), 0);
  EXPECT_FALSE(resident[20] & 1);  // untouched so far
  PrefaultPages(bytes + 3, length - 10);
  ASSERT_EQ(mincore(mapped, length, resident.data()), 0);
#if defined(MADV_POPULATE_WRITE)
  int present = 0;
  for (unsigned char r : resident) present += r & 1;
  // A kernel without the request leaves the pages to their first writes.
  if (madvise(mapped, page, MADV_POPULATE_WRITE) == 0) { EXPECT_EQ(present, 64); }
#endif
  for (size_t i = 0; i < length; ++i) ASSERT_EQ(bytes[i], i == 5 * page + 7 ? 42 : 0) << i;
  munmap(mapped, length);

  std::vector<float> values(100000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  PrefaultPages(values.data() + 1, (values.size() - 2) * sizeof(float));
  for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], static_cast<float>(i)) << i;
  PrefaultPages(nullptr, 4096);
  PrefaultPages(values.data(), 0);
}

// Under AddressSanitizer a block's bounds are exact: the header and alignment room before it and the
// unused room after it are poisoned, so a one-off overrun of an aligned array is reported as it was
// when the blocks came from posix_memalign.
TEST(Aligned, BlocksKeptForReuseComeBackZeroed) {
  // Inside a cache's scope, mapped zeroed blocks freed are kept and a request of the same size takes
  // one back, zero wherever the earlier owner wrote (a page at the start, one in the middle, the
  // last); outside it, blocks go back to the system. Clear hands the kept blocks back.
  constexpr size_t kCount = 300000;  // floats: a mapped block of many pages
  ZeroedBlockCache cache(4);
  {
    ZeroedBlockCacheScope scope(&cache);
    for (int round = 0; round < 3; ++round) {
      AlignedArray<float> pages = MakeZeroPageArray<float>(kCount);
      AlignedArray<float> whole = MakeAlignedArray<float>(kCount);
      for (size_t i = 0; i < kCount; ++i) ASSERT_EQ(whole[i], 0.0f) << round << " " << i;
      for (size_t i : {size_t{0}, size_t{1}, kCount / 2, kCount - 1}) ASSERT_EQ(pages[i], 0.0f) << round << " " << i;
      for (size_t i = 0; i < kCount; i += 977) ASSERT_EQ(pages[i], 0.0f) << round << " " << i;
      for (size_t i = 0; i < 2000; ++i) pages[i] = 1.0f + static_cast<float>(round);
      for (size_t i = kCount / 2; i < kCount / 2 + 5; ++i) pages[i] = -3.0f;
      pages[kCount - 1] = 7.0f;
      for (size_t i = 0; i < kCount; ++i) whole[i] = 2.0f;
    }
  }
#if defined(TKZ_TEST_ASAN)
  EXPECT_EQ(cache.Count(), 0u);  // nothing is mapped under the sanitizer
#else
  EXPECT_EQ(cache.Count(), 2u);  // the last round's two blocks; the earlier ones were taken again
  // Outside the scope the cache is left alone.
  AlignedFree(AlignedZeroPages(kCount, sizeof(float)));
  EXPECT_EQ(cache.Count(), 2u);
#endif
  cache.Clear();
  EXPECT_EQ(cache.Count(), 0u);
  // A full cache lets further blocks go back to the system.
  ZeroedBlockCache small(1);
  {
    ZeroedBlockCacheScope scope(&small);
    void* first = AlignedZeroPages(kCount, sizeof(float));
    void* second = AlignedZeroPages(kCount, sizeof(float));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    AlignedFree(first);
    AlignedFree(second);
  }
  EXPECT_LE(small.Count(), 1u);
}

// Answers a system may give on the pages of a kept block: none held (all moved out to swap, as under
// memory pressure, whatever was written in them), every other one held, and no answer at all. Under
// AddressSanitizer nothing is mapped nor kept, so nothing asks.
#if !defined(TKZ_TEST_ASAN)
size_t PageCount(size_t bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page;
}
bool NoneHeld(const void*, size_t bytes, unsigned char* present) {
  std::memset(present, 0, PageCount(bytes));
  return true;
}
bool EveryOtherHeld(const void* start, size_t bytes, unsigned char* present) {
  const size_t first = reinterpret_cast<uintptr_t>(start) / static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (size_t i = 0; i < PageCount(bytes); ++i) present[i] = (first + i) % 2 == 0 ? 1 : 0;
  return true;
}
bool NoAnswer(const void*, size_t, unsigned char*) { return false; }
#endif

// A block taken back from the cache is zero whatever the system says of its pages: one it reports not
// held may have been written and moved out, and would come back with what was written.
TEST(Aligned, KeptBlocksComeBackZeroedWhateverTheSystemSaysOfTheirPages) {
#if defined(TKZ_TEST_ASAN)
  GTEST_SKIP() << "nothing is mapped, nor kept, under AddressSanitizer";
#else
  constexpr size_t kCount = 300000;  // floats: a mapped block of many pages
  struct Case {
    const char* name;
    ZeroedBlockCache::PageResidency residency;
  };
  for (const Case& c : {Case{"none held", NoneHeld}, Case{"every other held", EveryOtherHeld},
                        Case{"no answer", NoAnswer}, Case{"the system's answer", nullptr}}) {
    ZeroedBlockCache cache(1, c.residency);
    ZeroedBlockCacheScope scope(&cache);
    for (int round = 0; round < 3; ++round) {
      AlignedArray<float> pages = MakeZeroPageArray<float>(kCount);
      for (size_t i = 0; i < kCount; ++i) ASSERT_EQ(pages[i], 0.0f) << c.name << ", round " << round << ", at " << i;
      // Written: the first pages whole, a value on every third page after them, and the last value.
      for (size_t i = 0; i < 5000; ++i) pages[i] = 1.0f + static_cast<float>(round);
      for (size_t i = 5000; i < kCount; i += 3 * 1024) pages[i] = -2.0f;
      pages[kCount - 1] = 9.0f;
    }
    EXPECT_EQ(cache.Count(), 1u) << c.name;  // the block went round the cache
  }
#endif
}

TEST(Aligned, SanitizedBlocksHaveExactBounds) {
#if defined(TKZ_TEST_ASAN)
  for (size_t bytes : {0u, 1u, 4u, 17u, 60u, 64u, 100u, 4096u, 262144u}) {
    for (int zeroed = 0; zeroed < 2; ++zeroed) {
      auto* block = static_cast<char*>(zeroed != 0 ? AlignedCalloc16(bytes, 1) : AlignedAlloc16(bytes));
      ASSERT_NE(block, nullptr) << bytes;
      EXPECT_EQ(__asan_region_is_poisoned(block, bytes), nullptr) << bytes;
      EXPECT_TRUE(__asan_address_is_poisoned(block + bytes)) << bytes << " " << zeroed;
      EXPECT_TRUE(__asan_address_is_poisoned(block - 1)) << bytes << " " << zeroed;
      EXPECT_TRUE(__asan_address_is_poisoned(block - 2 * sizeof(void*))) << bytes << " " << zeroed;
      AlignedFree(block);
    }
  }
#else
  GTEST_SKIP() << "needs AddressSanitizer";
#endif
}

}  // namespace
}  // namespace tkz::platform
