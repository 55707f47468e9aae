/*
 * Element-wise kernels over strided float vectors. VectorDotProduct and VectorAdd take an
 * eight-element fast path only when every stride is 1 and otherwise defer to their plain versions.
 * Both float-to-int16 conversions truncate toward zero.
 */
#include "base/dsp/vector_kernels.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

namespace TKZ5 {
namespace {

// Offset of element k of a vector with stride s.
inline std::ptrdiff_t At(int k, int s) { return static_cast<std::ptrdiff_t>(k) * s; }

// Truncation toward zero as the processor's conversion instruction does it: a value outside the
// 32-bit range, or a NaN, gives -2^31 (the "integer indefinite" value) instead of undefined behaviour.
inline int32_t TruncateToInt32(float value) {
  // The negated test also rejects NaN, which fails both comparisons. The lower bound is the float
  // just below -2^31, since floats there are 256 apart, so -2^31 itself still converts.
  if (!(value > -2147483904.0f && value < 2147483648.0f)) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// Eight elements per iteration, four lanes: the fast path of the element-wise kernels.
constexpr int kBlock = 8;
constexpr int kLanes = 4;

}  // namespace

void VectorDotProduct(const float* a, int sa, const float* b, int sb, float* result, int n) {
  if (sa != 1 || sb != 1) {
    VectorDotProductPlain(a, sa, b, sb, result, n);
    return;
  }
  // Lane l accumulates the products at k + l and k + 4 + l; with n <= 0 the loops are skipped and
  // the result is 0.
  float lanes[kLanes] = {0.0f, 0.0f, 0.0f, 0.0f};
  int k = 0;
  for (; k + kBlock <= n; k += kBlock) {
    for (int lane = 0; lane < kLanes; ++lane) lanes[lane] += a[k + lane] * b[k + lane];
    for (int lane = 0; lane < kLanes; ++lane) lanes[lane] += a[k + kLanes + lane] * b[k + kLanes + lane];
  }
  float sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  for (; k < n; ++k) sum += a[k] * b[k];
  *result = sum;
}

void VectorDotProductPlain(const float* a, int sa, const float* b, int sb, float* result, int n) {
  float sum = 0.0f;
  // At forms k x stride in ptrdiff_t, so large offsets do not overflow int and a negative stride
  // steps backward from the pointer.
  for (int k = 0; k < n; ++k) sum += a[At(k, sa)] * b[At(k, sb)];
  *result = sum;
}

int VectorRms(const float* a, int sa, float* result, int n) {
  if (n <= 0) {
    *result = 0.0f;
    // Returns n unchanged, even when it is negative.
    return n;
  }
  float sum = 0.0f;
  for (int k = 0; k < n; ++k) sum += a[At(k, sa)] * a[At(k, sa)];
  *result = std::sqrt(sum / static_cast<float>(n));
  return n;
}

void VectorAdd(const float* a, int sa, const float* b, int sb, float* c, int sc, int n) {
  if (sa != 1 || sb != 1 || sc != 1) {
    VectorAddPlain(a, sa, b, sb, c, sc, n);
    return;
  }
  int k = 0;
  // Each element is computed independently, so this blocked loop gives exactly the values of
  // VectorAddPlain.
  for (; k + kBlock <= n; k += kBlock)
    for (int e = 0; e < kBlock; ++e) c[k + e] = a[k + e] + b[k + e];
  for (; k < n; ++k) c[k] = a[k] + b[k];
}

void VectorAddPlain(const float* a, int sa, const float* b, int sb, float* c, int sc, int n) {
  for (int k = 0; k < n; ++k) c[At(k, sc)] = a[At(k, sa)] + b[At(k, sb)];
}

void VectorClip(const float* a, int sa, const float* low, const float* high, float* c, int sc, int n) {
  for (int k = 0; k < n; ++k) {
    const float value = a[At(k, sa)];
    // *high is tested first, so with low above high a value above high takes *high: with low 2 and
    // high 1, 1.5 becomes 1.
    const float* chosen = value > *high ? high : (value < *low ? low : &a[At(k, sa)]);
    std::memcpy(&c[At(k, sc)], chosen, sizeof(float));
  }
}

void VectorClear(float* c, int sc, int n) {
  for (int k = 0; k < n; ++k) c[At(k, sc)] = 0.0f;
}

void CopyFloats(const float* source, float* destination, int n) {
  if (n > 0) std::memcpy(destination, source, static_cast<std::size_t>(n) * sizeof(float));
}

void VectorCopy(const float* a, int sa, float* c, int sc, int n) {
  // Copies each element's bytes unchanged rather than assigning through a float.
  for (int k = 0; k < n; ++k) std::memcpy(&c[At(k, sc)], &a[At(k, sa)], sizeof(float));
}

void VectorFill(const float* scalar, float* c, int sc, int n) {
  for (int k = 0; k < n; ++k) c[At(k, sc)] = *scalar;
}

void VectorScale(const float* a, int sa, const float* scalar, float* c, int sc, int n) {
  // Read once before the loop, so a scalar lying inside c keeps its original value for every
  // element.
  const float factor = *scalar;
  for (int k = 0; k < n; ++k) c[At(k, sc)] = factor * a[At(k, sa)];
}

void VectorScaleAdd(const float* a, int sa, const float* scalar, const float* b, int sb, float* c,
                    int sc, int n) {
  const float factor = *scalar;
  for (int k = 0; k < n; ++k) c[At(k, sc)] = a[At(k, sa)] * factor + b[At(k, sb)];
}

void VectorDivideScalar(const float* a, int sa, const float* scalar, float* c, int sc, int n) {
  // A zero divisor follows IEEE rules: infinities, or NaN for 0 / 0.
  const float divisor = *scalar;
  for (int k = 0; k < n; ++k) c[At(k, sc)] = a[At(k, sa)] / divisor;
}

void VectorToInt16(const float* a, int sa, int16_t* c, int sc, int n) {
  for (int k = 0; k < n; ++k) {
    // Negative values keep their two's-complement low bits: -1.7 truncates to -1, whose low 16
    // bits give -1.
    const uint32_t bits = static_cast<uint32_t>(TruncateToInt32(a[At(k, sa)]));
    c[At(k, sc)] = static_cast<int16_t>(static_cast<uint16_t>(bits & 0xFFFFu));
  }
}

void Int16ToVector(const int16_t* a, int sa, float* c, int sc, int n) {
  for (int k = 0; k < n; ++k) c[At(k, sc)] = static_cast<float>(a[At(k, sa)]);
}

void FloatToInt16Saturate(const float* a, int16_t* c, int n) {
  for (int k = 0; k < n; ++k) {
    // Limits are applied to the scaled value itself, so that values far beyond full scale still
    // saturate on their own side.
    const float scaled = a[k] * 32768.0f;
    // Full scale 1.0 scales to 32768 and clips to 32767, while -1.0 maps exactly to -32768; NaN
    // falls through both tests to its own case.
    if (scaled >= 32767.0f) {
      c[k] = 32767;
    } else if (scaled <= -32768.0f) {
      c[k] = -32768;
    } else if (std::isnan(scaled)) {
      c[k] = 0;
    } else {
      // Truncation toward zero: -0.00002 scales to about -0.66 and becomes 0.
      c[k] = static_cast<int16_t>(static_cast<int32_t>(scaled));
    }
  }
}

}  // namespace TKZ5
