#include "base/dsp/fractional_interpolation_core.h"

#include <cmath>
#include <cstddef>
#include <cstring>

namespace tkz {
namespace {

constexpr int kLanes = 4;
constexpr double kFixedOne = 4294967296.0;  // 2^32

// position x 2^32 truncated toward zero, held within the 64-bit range (a NaN counts as 0).
int64_t ToFixed(double position) {
  const double scaled = position * kFixedOne;
  if (!(scaled == scaled)) return 0;
  if (scaled >= 9223372036854775807.0) return INT64_MAX;
  if (scaled <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(scaled);
}

bool HasTable(const PolyphaseTableView& view) {
  return view.table != nullptr && view.taps >= 1 && view.phases >= 1;
}

// The two dot products of one output in plain tap order, for any number of taps (the float kernel,
// and the last outputs of a fixed-point read when fewer than four are left).
inline void PlainDots(const float* x, const float* rowA, const float* rowB, int taps, float* a, float* b) {
  float sumA = 0, sumB = 0;
  for (int k = 0; k < taps; ++k) {
    sumA += x[k] * rowA[k];
    sumB += x[k] * rowB[k];
  }
  *a = sumA;
  *b = sumB;
}

typedef float Float4 __attribute__((vector_size(16)));

inline Float4 Load4(const float* p) {
  Float4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The two dot products of an output are summed over the taps in four lanes (lane l takes taps l, l + 4,
// ..), and the lanes then added as (l0 + l1) + (l2 + l3). This adds them so for four outputs at once:
// the lanes are transposed so that each addition serves the four outputs.
inline Float4 SumLanes(const Float4 (&lanes)[kLanes]) {
  const Float4 low01 = __builtin_shufflevector(lanes[0], lanes[1], 0, 4, 1, 5);
  const Float4 low23 = __builtin_shufflevector(lanes[2], lanes[3], 0, 4, 1, 5);
  const Float4 high01 = __builtin_shufflevector(lanes[0], lanes[1], 2, 6, 3, 7);
  const Float4 high23 = __builtin_shufflevector(lanes[2], lanes[3], 2, 6, 3, 7);
  const Float4 lane0 = __builtin_shufflevector(low01, low23, 0, 1, 4, 5);
  const Float4 lane1 = __builtin_shufflevector(low01, low23, 2, 3, 6, 7);
  const Float4 lane2 = __builtin_shufflevector(high01, high23, 0, 1, 4, 5);
  const Float4 lane3 = __builtin_shufflevector(high01, high23, 2, 3, 6, 7);
  return (lane0 + lane1) + (lane2 + lane3);
}

// The fixed-point kernel behind the three fixed-point entry points (taps a multiple of 4): with
// kTaps 0 for a table of any such width, otherwise for tables of kTaps taps (their loops unrolled).
template <int kTaps>
void FixedPointKernel(const PolyphaseTableView& view, const float* source, double start, double step,
                      float* destination, int count) {
  const int taps = kTaps > 0 ? kTaps : view.taps;
  const uint64_t phases = static_cast<uint64_t>(view.phases);
  uint64_t position = static_cast<uint64_t>(ToFixed(start));
  const uint64_t increment = static_cast<uint64_t>(ToFixed(step));

  // Where the next output reads: the samples from its index, its phase's row and the weight toward
  // the next row; then the position moves on.
  auto next = [&](const float** x, const float** rowA, float* weight) {
    const int64_t index = static_cast<int64_t>(position) >> 32;
    const uint64_t scaledFraction = (position & 0xFFFFFFFFu) * phases;
    const int phase = static_cast<int>(scaledFraction >> 32);
    *weight = static_cast<float>(static_cast<uint32_t>(scaledFraction)) * (1.0f / 4294967296.0f);
    *rowA = view.table + static_cast<size_t>(phase) * taps;
    *x = source + index;
    position += increment;  // wraps like the 64-bit register it models; carry goes into the index
  };

  // Four outputs at a time: each output's lanes, then the four outputs' lane sums and blends side by
  // side (the same operations on each output as one at a time). The four outputs' lanes advance
  // together, tap group by tap group, so that no output's additions wait on one another.
  int k = 0;
  for (; k + kLanes <= count; k += kLanes) {
    const float *x0, *x1, *x2, *x3, *r0, *r1, *r2, *r3;
    float w0, w1, w2, w3;
    next(&x0, &r0, &w0);
    next(&x1, &r1, &w1);
    next(&x2, &r2, &w2);
    next(&x3, &r3, &w3);
    const Float4 weights = {w0, w1, w2, w3};
    Float4 a0 = {}, a1 = {}, a2 = {}, a3 = {}, b0 = {}, b1 = {}, b2 = {}, b3 = {};
    for (int t = 0; t < taps; t += kLanes) {
      const Float4 s0 = Load4(x0 + t), s1 = Load4(x1 + t), s2 = Load4(x2 + t), s3 = Load4(x3 + t);
      a0 += s0 * Load4(r0 + t);
      a1 += s1 * Load4(r1 + t);
      a2 += s2 * Load4(r2 + t);
      a3 += s3 * Load4(r3 + t);
      b0 += s0 * Load4(r0 + taps + t);
      b1 += s1 * Load4(r1 + taps + t);
      b2 += s2 * Load4(r2 + taps + t);
      b3 += s3 * Load4(r3 + taps + t);
    }
    const Float4 lanesA[kLanes] = {a0, a1, a2, a3};
    const Float4 lanesB[kLanes] = {b0, b1, b2, b3};
    const Float4 a = SumLanes(lanesA);
    const Float4 b = SumLanes(lanesB);
    const Float4 out = a + weights * (b - a);
    std::memcpy(destination + k, &out, sizeof out);
  }
  for (; k < count; ++k) {
    const float* x = nullptr;
    const float* rowA = nullptr;
    float weight = 0.0f;
    next(&x, &rowA, &weight);
    float a, b;
    PlainDots(x, rowA, rowA + taps, taps, &a, &b);
    destination[k] = a + weight * (b - a);
  }
}

}  // namespace

platform::AlignedArray<float> BuildPolyphaseTable(const double* prototype, int taps, int phases,
                                                  bool reversed, double gain) {
  if (prototype == nullptr || taps < 1 || phases < 1) return nullptr;
  const double g = gain == 0.0 ? static_cast<double>(phases) : gain;
  const size_t t = static_cast<size_t>(taps), p = static_cast<size_t>(phases);
  auto table = platform::MakeAlignedArray<float>((p + 1) * t);
  for (size_t phase = 0; phase < p; ++phase) {
    for (size_t tap = 0; tap < t; ++tap) {
      const size_t source = reversed ? tap * p + (p - 1 - phase) : phase * t + tap;
      table[phase * t + tap] = static_cast<float>(g * prototype[source]);
    }
  }
  // Row P: phase 0 of the tap before, which a prototype starting at tap 0 does not have.
  for (size_t tap = 1; tap < t; ++tap) {
    const size_t source = reversed ? tap * p - 1 : tap - 1;
    table[p * t + tap] = static_cast<float>(g * prototype[source]);
  }
  table[p * t] = 0.0f;
  return table;
}

bool InterpolatePolyphase16(const PolyphaseTableView& table, const float* source, double start,
                            double step, float* destination, int count) {
  if (!HasTable(table) || table.taps != 16 || table.phases != 16) return false;
  FixedPointKernel<16>(table, source, start, step, destination, count);
  return true;
}

bool InterpolatePolyphase8(const PolyphaseTableView& table, const float* source, double start,
                           double step, float* destination, int count) {
  if (!HasTable(table) || table.taps != 8 || table.phases != 16) return false;
  FixedPointKernel<8>(table, source, start, step, destination, count);
  return true;
}

bool InterpolatePolyphaseGeneric(const PolyphaseTableView& table, const float* source, double start,
                                 double step, float* destination, int count) {
  if (!HasTable(table) || table.taps % kLanes != 0) return false;
  FixedPointKernel<0>(table, source, start, step, destination, count);
  return true;
}

bool InterpolatePolyphaseFloat(const PolyphaseTableView& table, const float* source, double start,
                               double step, float* destination, int count) {
  if (!HasTable(table)) return false;
  const int taps = table.taps, phases = table.phases;
  double position = start;
  for (int k = 0; k < count; ++k) {
    const double index = std::floor(position);
    const double scaled = (position - index) * phases;
    int phase = static_cast<int>(scaled);
    if (phase >= phases) phase = phases - 1;  // (q - n) x P may round up to P
    const float weight = static_cast<float>(scaled - phase);
    const float* rowA = table.table + static_cast<size_t>(phase) * taps;
    float a, b;
    PlainDots(source + static_cast<ptrdiff_t>(index), rowA, rowA + taps, taps, &a, &b);
    destination[k] = a + weight * (b - a);
    position += step;
  }
  return true;
}

void InterpolateLinear(const float* source, double start, double step, float* destination, int count) {
  double position = start;
  for (int k = 0; k < count; ++k) {
    const double index = std::trunc(position);
    const ptrdiff_t n = static_cast<ptrdiff_t>(index);
    destination[k] = static_cast<float>(source[n] + (source[n + 1] - source[n]) * (position - index));
    position += step;
  }
}

}  // namespace tkz
