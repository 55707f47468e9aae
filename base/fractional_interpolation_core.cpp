/*
 * Resamples a float signal at positions start + k x step, by straight-line interpolation or
 * through a polyphase table that BuildPolyphaseTable lays out from a prototype filter. The table
 * holds P + 1 rows of taps. Each output takes the dot products of the source run at its integer
 * position with the row of its phase and with the row after, then blends the two by what remains
 * of the fraction. The fixed-point entry points check the table's shape and share one 32.32
 * kernel, while the double-precision path takes any tap count.
 */
#include "base/fractional_interpolation_core.h"

#include <cmath>
#include <cstddef>

namespace tkz {
namespace {

constexpr int kLanes = 4;
constexpr double kFixedOne = 4294967296.0;  // 2^32

// position x 2^32 truncated toward zero, held within the 64-bit range (a NaN counts as 0).
int64_t ToFixed(double position) {
  const double scaled = position * kFixedOne;
  // A NaN fails the self-comparison; values past the 64-bit range saturate rather than convert,
  // since that conversion would be undefined.
  if (!(scaled == scaled)) return 0;
  if (scaled >= 9223372036854775807.0) return INT64_MAX;
  if (scaled <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(scaled);
}

bool HasTable(const PolyphaseTableView& view) {
  return view.table != nullptr && view.taps >= 1 && view.phases >= 1;
}

// The two dot products of one output: sums over the taps in four lanes (lane l takes taps l, l + 4,
// ..), as the grouped pass forms them.
inline void LaneDots(const float* x, const float* rowA, const float* rowB, int taps, float* a, float* b) {
  float laneA[kLanes] = {0, 0, 0, 0};
  float laneB[kLanes] = {0, 0, 0, 0};
  // Reads taps rounded up to a multiple of 4, so only such tap counts reach this.
  for (int k = 0; k < taps; k += kLanes) {
    for (int lane = 0; lane < kLanes; ++lane) {
      laneA[lane] += x[k + lane] * rowA[k + lane];
      laneB[lane] += x[k + lane] * rowB[k + lane];
    }
  }
  *a = (laneA[0] + laneA[1]) + (laneA[2] + laneA[3]);
  *b = (laneB[0] + laneB[1]) + (laneB[2] + laneB[3]);
}

// The same in plain tap order, for any number of taps.
inline void PlainDots(const float* x, const float* rowA, const float* rowB, int taps, float* a, float* b) {
  float sumA = 0, sumB = 0;
  for (int k = 0; k < taps; ++k) {
    sumA += x[k] * rowA[k];
    sumB += x[k] * rowB[k];
  }
  *a = sumA;
  *b = sumB;
}

// The fixed-point kernel behind the three fixed-point entry points (taps a multiple of 4).
void FixedPointKernel(const PolyphaseTableView& view, const float* source, double start, double step,
                      float* destination, int count) {
  const int taps = view.taps;
  const uint64_t phases = static_cast<uint64_t>(view.phases);
  uint64_t position = static_cast<uint64_t>(ToFixed(start));
  const uint64_t increment = static_cast<uint64_t>(ToFixed(step));

  auto output = [&](bool grouped) {
    // Upper 32 bits are the signed source index; the lower 32 bits times P put the phase in the
    // upper half and the blend weight in the lower. Example: P = 16, fraction 0.3 gives 4.8, so
    // phase 4, weight 0.8.
    const int64_t index = static_cast<int64_t>(position) >> 32;
    const uint64_t scaledFraction = (position & 0xFFFFFFFFu) * phases;
    const int phase = static_cast<int>(scaledFraction >> 32);
    const float weight = static_cast<float>(static_cast<uint32_t>(scaledFraction)) * (1.0f / 4294967296.0f);
    // rowA + taps is the next phase; for phase P - 1 it is row P, which BuildPolyphaseTable
    // appends for this.
    const float* rowA = view.table + static_cast<size_t>(phase) * taps;
    const float* x = source + index;
    float a, b;
    if (grouped) {
      LaneDots(x, rowA, rowA + taps, taps, &a, &b);
    } else {
      PlainDots(x, rowA, rowA + taps, taps, &a, &b);
    }
    position += increment;  // wraps like the 64-bit register it models; carry goes into the index
    return a + weight * (b - a);
  };

  int k = 0;
  // Whole groups of four outputs use lane sums and the leftover outputs plain order, so results
  // can differ in the last bits between the two and from the float path.
  for (; k + kLanes <= count; k += kLanes)
    for (int lane = 0; lane < kLanes; ++lane) destination[k + lane] = output(true);
  for (; k < count; ++k) destination[k] = output(false);
}

}  // namespace

platform::AlignedArray<float> BuildPolyphaseTable(const double* prototype, int taps, int phases,
                                                  bool reversed, double gain) {
  if (prototype == nullptr || taps < 1 || phases < 1) return nullptr;
  // A gain of 0 stands for P, the phase count.
  const double g = gain == 0.0 ? static_cast<double>(phases) : gain;
  const size_t t = static_cast<size_t>(taps), p = static_cast<size_t>(phases);
  auto table = platform::MakeAlignedArray<float>((p + 1) * t);
  for (size_t phase = 0; phase < p; ++phase) {
    for (size_t tap = 0; tap < t; ++tap) {
      // Reversed reads the prototype with stride P at phase P - 1 - phase; otherwise it reads P
      // consecutive rows of taps.
      const size_t source = reversed ? tap * p + (p - 1 - phase) : phase * t + tap;
      table[phase * t + tap] = static_cast<float>(g * prototype[source]);
    }
  }
  // Row P: phase 0 of the tap before, which a prototype starting at tap 0 does not have.
  for (size_t tap = 1; tap < t; ++tap) {
    // Extends each layout to phase P: reversed gives (tap - 1) x P + P - 1, plain gives row 0's
    // previous tap.
    const size_t source = reversed ? tap * p - 1 : tap - 1;
    table[p * t + tap] = static_cast<float>(g * prototype[source]);
  }
  table[p * t] = 0.0f;
  return table;
}

bool InterpolatePolyphase16(const PolyphaseTableView& table, const float* source, double start,
                            double step, float* destination, int count) {
  // Returns false without writing anything when the table is not 16 taps by 16 phases.
  if (!HasTable(table) || table.taps != 16 || table.phases != 16) return false;
  FixedPointKernel(table, source, start, step, destination, count);
  return true;
}

bool InterpolatePolyphase8(const PolyphaseTableView& table, const float* source, double start,
                           double step, float* destination, int count) {
  if (!HasTable(table) || table.taps != 8 || table.phases != 16) return false;
  FixedPointKernel(table, source, start, step, destination, count);
  return true;
}

bool InterpolatePolyphaseGeneric(const PolyphaseTableView& table, const float* source, double start,
                                 double step, float* destination, int count) {
  // Any multiple of 4 taps, as the lane sums require.
  if (!HasTable(table) || table.taps % kLanes != 0) return false;
  FixedPointKernel(table, source, start, step, destination, count);
  return true;
}

bool InterpolatePolyphaseFloat(const PolyphaseTableView& table, const float* source, double start,
                               double step, float* destination, int count) {
  if (!HasTable(table)) return false;
  const int taps = table.taps, phases = table.phases;
  double position = start;
  for (int k = 0; k < count; ++k) {
    // floor keeps the fraction in [0, 1) for negative positions too, matching the kernel's
    // arithmetic shift.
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
    // Reads source[n] and source[n + 1]. Example: position 2.25 gives source[2] + 0.25 x
    // (source[3] - source[2]).
    const double index = std::trunc(position);
    const ptrdiff_t n = static_cast<ptrdiff_t>(index);
    destination[k] = static_cast<float>(source[n] + (source[n + 1] - source[n]) * (position - index));
    position += step;
  }
}

}  // namespace tkz
