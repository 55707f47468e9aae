#include "platform/aligned.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tkz::platform {
namespace {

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
  for (size_t count : {1u, 100u, 40000u, 1u << 20}) {
    for (int round = 0; round < 2; ++round) {
      auto* dirty = static_cast<float*>(AlignedAlloc16(count * sizeof(float)));
      ASSERT_NE(dirty, nullptr);
      for (size_t i = 0; i < count; ++i) dirty[i] = 1.0f;
      AlignedFree(dirty);
      AlignedArray<float> values = MakeAlignedArray<float>(count);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(values.get()) % kBufferAlignment, 0u) << count;
      for (size_t i = 0; i < count; ++i) ASSERT_EQ(values[i], 0.0f) << count << " " << i;
    }
  }
}

}  // namespace
}  // namespace tkz::platform
