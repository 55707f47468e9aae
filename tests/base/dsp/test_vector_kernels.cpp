/*
 * Checks the float vector kernels against values the test computes itself: dot products, RMS, a
 * table of element-wise kernels run through one loop, the plain copy, clipping, and 16-bit
 * conversions. Each kernel is called with explicit strides. Output buffers are pre-filled with a
 * guard value, so any write outside the n strided elements shows up. Where a fast and a plain
 * variant exist, both must meet the same expectation: exactly for integer data and within a
 * tolerance for random data.
 */
#include "base/dsp/vector_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/random.h"

namespace TKZ5 {
namespace {

// Sentinel for output slots a kernel must not touch; it lies far outside every value the cases
// produce, so a surviving guard shows there was no stray write.
constexpr float kGuard = -777.0f;

TEST(VectorKernels, DotProductOverStridesAndPaths) {
  const float a[] = {1, 2, 3};
  const float b[] = {4, 5, 6};
  const float strided[] = {1, 9, 2, 9, 3};
  float result = 0;
  // 1 x 4 + 2 x 5 + 3 x 6 = 32.
  VectorDotProduct(a, 1, b, 1, &result, 3);
  EXPECT_EQ(result, 32.0f);
  // Stride 2 reads strided[0], [2], [4] = 1, 2, 3 and skips the 9s, so the result equals the
  // contiguous one.
  VectorDotProduct(strided, 2, b, 1, &result, 3);
  EXPECT_EQ(result, 32.0f);
  VectorDotProductPlain(strided, 2, b, 1, &result, 3);
  EXPECT_EQ(result, 32.0f);
  // With n = 0 the kernel must write 0 and not leave the previous 32 in result.
  VectorDotProduct(a, 1, b, 1, &result, 0);
  EXPECT_EQ(result, 0.0f);

  // Lengths around the eight-element block, with the block and the remainder both in play; integer
  // values keep every partial sum exact, so both orders must agree bit for bit.
  for (int n : {7, 8, 9, 16, 23}) {
    std::vector<float> x(n), y(n);
    float expected = 0;
    for (int k = 0; k < n; ++k) {
      x[k] = static_cast<float>(k + 1);
      // y cycles -1, 0, 1, so every product is a small integer and the largest partial sum stays
      // far below 2^24, where floats stop holding integers exactly.
      y[k] = static_cast<float>((k % 3) - 1);
      expected += x[k] * y[k];
    }
    float fast = 0, plain = 0;
    VectorDotProduct(x.data(), 1, y.data(), 1, &fast, n);
    VectorDotProductPlain(x.data(), 1, y.data(), 1, &plain, n);
    EXPECT_EQ(fast, expected) << n;
    EXPECT_EQ(plain, expected) << n;
  }

  // Random values: the fast order differs only by rounding.
  tkz::platform::SeedRandom(11);
  std::vector<float> x(1001), y(1001);
  for (int k = 0; k < 1001; ++k) {
    x[k] = tkz::platform::NextRandom() / 32767.0f - 0.5f;
    y[k] = tkz::platform::NextRandom() / 32767.0f - 0.5f;
  }
  // Both kernels get the same inputs, so only the summation order can separate them.
  float fast = 0, plain = 0;
  VectorDotProduct(x.data(), 1, y.data(), 1, &fast, 1001);
  VectorDotProductPlain(x.data(), 1, y.data(), 1, &plain, 1001);
  EXPECT_NEAR(fast, plain, 1e-4f);
}

TEST(VectorKernels, RmsOfValuesAndOfNothing) {
  const float a[] = {3, 100, -4, 100};
  float result = -1;
  // Stride 2 picks 3 and -4 and skips the 100s: (9 + 16) / 2 = 12.5. The returned value equals the
  // element count in both calls.
  EXPECT_EQ(VectorRms(a, 2, &result, 2), 2);
  EXPECT_FLOAT_EQ(result, std::sqrt(12.5f));
  EXPECT_EQ(VectorRms(a, 1, &result, 0), 0);
  EXPECT_EQ(result, 0.0f) << "an empty vector must not give 0 / 0";
}

// Element-wise kernels over one input set, once contiguous (fast paths) and once with strides 2 / 3
// into a guarded output; each row names the kernel and the expected value per input pair.
struct ElementCase {
  const char* name;
  // Adapts each kernel to one seven-argument shape; kernels that need fewer inputs ignore the
  // extra pointers and strides.
  void (*run)(const float* a, int sa, const float* b, int sb, float* c, int sc, int n);
  // Reference value for one element, given the a and b at the same index.
  float (*expected)(float a, float b);
};

// Kernels take the scalar by address. It lives at namespace scope so that both lambdas can reach
// it without captures, and captureless lambdas convert to the function pointers in ElementCase.
const float kScalar = 2.5f;

const ElementCase kElementCases[] = {
    {"add", [](const float* a, int sa, const float* b, int sb, float* c, int sc, int n) {
       VectorAdd(a, sa, b, sb, c, sc, n);
     }, [](float a, float b) { return a + b; }},
    {"add plain", [](const float* a, int sa, const float* b, int sb, float* c, int sc, int n) {
       VectorAddPlain(a, sa, b, sb, c, sc, n);
     }, [](float a, float b) { return a + b; }},
    {"copy", [](const float* a, int sa, const float*, int, float* c, int sc, int n) {
       VectorCopy(a, sa, c, sc, n);
     }, [](float a, float) { return a; }},
    {"fill", [](const float*, int, const float*, int, float* c, int sc, int n) {
       VectorFill(&kScalar, c, sc, n);
     }, [](float, float) { return kScalar; }},
    {"clear", [](const float*, int, const float*, int, float* c, int sc, int n) {
       VectorClear(c, sc, n);
     }, [](float, float) { return 0.0f; }},
    {"scale", [](const float* a, int sa, const float*, int, float* c, int sc, int n) {
       VectorScale(a, sa, &kScalar, c, sc, n);
     }, [](float a, float) { return kScalar * a; }},
    {"scale add", [](const float* a, int sa, const float* b, int sb, float* c, int sc, int n) {
       VectorScaleAdd(a, sa, &kScalar, b, sb, c, sc, n);
     }, [](float a, float b) { return a * kScalar + b; }},
    {"divide", [](const float* a, int sa, const float*, int, float* c, int sc, int n) {
       VectorDivideScalar(a, sa, &kScalar, c, sc, n);
     }, [](float a, float) { return a / kScalar; }},
};

TEST(VectorKernels, ElementWiseKernelsKeepToTheirElements) {
  constexpr int n = 11;  // one block of eight plus a remainder
  for (const ElementCase& kernel : kElementCases) {
    for (int stride : {1, 2, 3}) {
      // Output gets 4 slots past the last strided element, so a write beyond the end lands on a
      // guard.
      std::vector<float> a(n * stride, kGuard), b(n * stride, kGuard), c(n * stride + 4, kGuard);
      for (int k = 0; k < n; ++k) {
        // a runs -2 to 3 in steps of 0.5 and b runs 3 down to -7, giving negatives, zeros and
        // fractions that floats hold exactly.
        a[k * stride] = 0.5f * k - 2.0f;
        b[k * stride] = 3.0f - k;
      }
      kernel.run(a.data(), stride, b.data(), stride, c.data(), stride, n);
      for (size_t e = 0; e < c.size(); ++e) {
        // Element slots are the multiples of stride below n x stride. For stride 3, e = 30 is k =
        // 10, while e = 33 gives k = 11 and is a guard.
        const bool element = e % stride == 0 && static_cast<int>(e / stride) < n;
        if (element) {
          const int k = static_cast<int>(e / stride);
          EXPECT_EQ(c[e], kernel.expected(a[k * stride], b[k * stride])) << kernel.name << " k=" << k;
        } else {
          EXPECT_EQ(c[e], kGuard) << kernel.name << " wrote between or past its elements at " << e;
        }
      }
    }
  }
}

TEST(VectorKernels, CopyFloatsCopiesExactlyN) {
  const float source[] = {1, 2, 3, 4};
  float destination[] = {kGuard, kGuard, kGuard, kGuard};
  // Copying 3 must leave the fourth slot as the guard.
  CopyFloats(source, destination, 3);
  EXPECT_EQ(destination[2], 3.0f);
  EXPECT_EQ(destination[3], kGuard);
  // A zero count is exercised with no expectation afterwards; the call only has to return.
  CopyFloats(source, destination, 0);
}

TEST(VectorKernels, ClipLimitsAndPassesValuesThrough) {
  const float a[] = {-5.0f, 0.5f, 5.0f, std::numeric_limits<float>::quiet_NaN()};
  const float low = -1.0f, high = 1.0f;
  float c[4];
  // The limits are passed by address: -5 becomes -1, 5 becomes 1, and 0.5 passes unchanged.
  VectorClip(a, 1, &low, &high, c, 1, 4);
  EXPECT_EQ(c[0], -1.0f);
  EXPECT_EQ(c[1], 0.5f);
  EXPECT_EQ(c[2], 1.0f);
  EXPECT_TRUE(std::isnan(c[3])) << "no comparison holds for a NaN, so it is copied";
}

TEST(VectorKernels, SixteenBitConversions) {
  const float saturating[] = {1.0f, -1.0f, 0.5f, 0.99999f, -2.0f, 1e30f, -1e30f, -0.00001f,
                              std::numeric_limits<float>::quiet_NaN()};
  int16_t out[9];
  FloatToInt16Saturate(saturating, out, 9);
  // ±1 map to the ends of the 16-bit range, values beyond them are held there, tiny negatives give
  // 0, and NaN gives 0.
  const int16_t expectedSaturated[] = {32767, -32768, 16384, 32767, -32768, 32767, -32768, 0, 0};
  for (int k = 0; k < 9; ++k) EXPECT_EQ(out[k], expectedSaturated[k]) << k;

  // Truncation toward zero, then only the low 16 bits: no saturation.
  const float wrapping[] = {40000.7f, -1.9f, 32767.9f, 65536.0f + 5.0f, 1e20f,
                            std::numeric_limits<float>::quiet_NaN()};
  int16_t wrapped[12];
  // The -1 fill marks the odd slots that the stride-2 output must skip.
  std::fill(std::begin(wrapped), std::end(wrapped), int16_t{-1});
  VectorToInt16(wrapping, 1, wrapped, 2, 6);
  // 40000.7 truncates to 40000, whose low 16 bits read as 40000 - 65536 = -25536. -1.9 gives -1,
  // 32767.9 gives 32767 and 65541 wraps to 5; 1e20 and NaN give 0.
  const int16_t expectedWrapped[] = {40000 - 65536, -1, 32767, 5, 0, 0};
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(wrapped[2 * k], expectedWrapped[k]) << k;
    EXPECT_EQ(wrapped[2 * k + 1], -1) << "stride 2 leaves the gaps alone";
  }

  const int16_t samples[] = {-32768, 0, 32767};
  float back[3];
  // The back conversion is unscaled: each int16 becomes the same value as a float.
  Int16ToVector(samples, 1, back, 1, 3);
  EXPECT_EQ(back[0], -32768.0f);
  EXPECT_EQ(back[2], 32767.0f);
}

}  // namespace
}  // namespace TKZ5
