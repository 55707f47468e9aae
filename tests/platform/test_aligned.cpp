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
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u) << bytes;
    AlignedFree(block);
  }
  AlignedFree(nullptr);
}

TEST(Aligned, ArraysAreZeroedAndOverflowingRequestsRefused) {
  AlignedArray<float> values = MakeAlignedArray<float>(1000);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(values.get()) % 16, 0u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(values[i], 0.0f);
  EXPECT_EQ(AlignedCalloc16(std::numeric_limits<size_t>::max() / 2, 4), nullptr);
  EXPECT_THROW(MakeAlignedArray<double>(std::numeric_limits<size_t>::max() / 4), std::bad_alloc);
}

}  // namespace
}  // namespace tkz::platform
