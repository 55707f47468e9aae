// The voice-quality passes' faster forms against the plain computations they replace: the same bits
// on varied inputs, including silent, infinite and NaN levels and zero, neutral and NaN amounts.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "base/envelope.h"
#include "synth/vqm_effects.h"
#include "voicedb/vqm_samples.h"

namespace TKZ5 {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Equal bits, or both NaN (a NaN's payload may come from either operand).
::testing::AssertionResult SameFloat(float a, float b) {
  if (std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b) || (std::isnan(a) && std::isnan(b))) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << a << " vs " << b;
}

// The kernel smoothing as one sum per point over the window's part inside the grid.
void ReferenceSmooth(const VQMFrameBuffers& k, const float* in, float* out) {
  const int32_t half = (k.kernelLength - 1) / 2;
  for (int32_t i = 0; i < k.gridSize; ++i) {
    double sum = 0.0;
    for (int32_t j = std::max(i - half, 0); j <= std::min(i + half, k.gridSize - 1); ++j) {
      sum += static_cast<double>(k.kernel[static_cast<size_t>(j - i + half)]) * in[j];
    }
    const float norm = k.sums[static_cast<size_t>(i)];
    out[i] = norm > 0.0f ? static_cast<float>(sum / norm) : in[i];
  }
}

TEST(VQMFastPaths, KernelSmoothingGivesThePlainSumsBits) {
  struct Case {
    int32_t grid;
    float bandwidth;
  };
  // The breathy voice's grid, grids that are no whole number of blocks, a window wider than the grid.
  const Case cases[] = {{512, 4000.0f}, {100, 4000.0f}, {37, 9000.0f}, {17, 1000.0f}, {8, 40000.0f}, {1, 4000.0f}};
  std::mt19937 random(7);
  std::uniform_real_distribution<float> level(-120.0f, 20.0f);
  for (const Case& c : cases) {
    VQMFrameBuffers k;
    k.Configure(c.grid, c.bandwidth, 44100.0f, 0);
    for (int variant = 0; variant < 6; ++variant) {
      std::vector<float> in(static_cast<size_t>(c.grid));
      for (float& v : in) v = level(random);
      if (variant == 1) std::fill(in.begin(), in.end(), 0.0f);
      if (variant == 2) std::fill(in.begin(), in.end(), -0.0f);
      if (variant == 3) in[in.size() / 2] = kNaN;
      if (variant == 4) in.front() = -kInf, in.back() = kInf;
      if (variant == 5) in[in.size() / 3] = -FLT_MAX;
      std::vector<float> fast(in.size()), plain(in.size());
      k.Smooth(in.data(), fast.data());
      ReferenceSmooth(k, in.data(), plain.data());
      for (size_t i = 0; i < in.size(); ++i) {
        EXPECT_TRUE(SameFloat(fast[i], plain[i])) << "grid " << c.grid << " variant " << variant << " point " << i;
      }
    }
  }
}

}  // namespace
}  // namespace TKZ5
