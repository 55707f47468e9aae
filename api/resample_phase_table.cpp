/*
 * Build turns a filter spec into `period` rows of float weights, one per output phase, with all
 * sums done in double. Apply then computes one output as a dot product of its row with the input
 * samples at that row's start, moved by whole periods. Build has to run before Apply. Clear resets
 * every field, and Build calls it first.
 */
#include "api/resample_phase_table.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

namespace TKZ5 {

namespace {

constexpr int32_t kRowAlignment = 8;

// Rounds toward negative infinity: FloorDiv(-7, 2) first gets q = -3, then sees a remainder with
// differing signs and returns -4.
int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
// CeilDiv(7, 2) = -FloorDiv(-7, 2) = 4.
int64_t CeilDiv(int64_t a, int64_t b) { return -FloorDiv(-a, b); }

// Four lanes of floats: the compiler maps them onto SSE registers.
using FloatLanes = float __attribute__((vector_size(16)));

FloatLanes LoadLanes(const float* values) {
  FloatLanes lanes;
  std::memcpy(&lanes, values, sizeof(lanes));
  return lanes;
}

}  // namespace

double InterpolatedTap(const float* taps, const float* terms, bool cubic, int32_t j, double e) {
  // In the linear case terms[j] holds the step to the next tap, so e scales that step.
  if (!cubic) return taps[j] + e * static_cast<double>(terms[j]);
  const double f = 1.0 - e;
  return f * f * f * terms[j] + e * e * e * terms[j + 1] + (static_cast<double>(taps[j]) - terms[j]) * f +
         (static_cast<double>(taps[j + 1]) - terms[j + 1]) * e;
}

void ResamplePhaseTable::Clear() {
  weights_.reset();
  rowStarts_.reset();
  period_ = inputShift_ = rowLength_ = historyLength_ = 0;
}

void ResamplePhaseTable::Build(const ResampleFilterSpec& spec) {
  Clear();
  const int32_t n = spec.tapCount;
  const int32_t h = spec.postTapCount;
  const int64_t c = spec.factor;
  const int64_t out = spec.outputChunk;
  const int64_t oversampledChunk = c * spec.inputChunk;
  const int32_t common = std::gcd(spec.inputChunk, spec.outputChunk);
  const int32_t period = spec.outputChunk / common;

  // Output m (any integer: negative ones belong to earlier chunks) sits at m x C / out zero-stuffed
  // samples from the chunk start: integer part q, fraction numerator r over out.
  const auto position = [&](int64_t m, int64_t& q, double& e) {
    // Example with c = 2, input chunk 441 and out 480: oversampledChunk is 882, and m = 1 gives q
    // = 1 and e = 402 / 480.
    q = FloorDiv(m * oversampledChunk, out);
    e = static_cast<double>(m * oversampledChunk - q * out) / static_cast<double>(out);
  };
  // The main filter at q reads x[q - 2 - j] for j = 0 .. n - 2; only x[s c] (input sample s) is non-zero.
  const auto firstInput = [&](int64_t q) { return CeilDiv(q - n, c); };
  // lastInput keeps the tap index at 0 or more. firstInput keeps it at n - 2 or less, so that
  // InterpolatedTap's read of j + 1 stays in range.
  const auto lastInput = [&](int64_t q) { return FloorDiv(q - 2, c); };

  std::vector<int32_t> starts(period);
  std::vector<std::vector<double>> rows(period);
  int32_t longest = 1;
  for (int32_t k = 0; k < period; ++k) {
    int64_t qFirst, qLast;
    double unused;
    // Positions grow with m, so the earliest main output k - (h - 1) gives the first input and
    // output k gives the last.
    position(k - (h - 1), qFirst, unused);
    position(k, qLast, unused);
    const int64_t start = firstInput(qFirst);
    const int64_t end = lastInput(qLast);
    std::vector<double>& row = rows[k];
    // The row keeps at least one entry even when the range is empty.
    row.assign(static_cast<size_t>(std::max<int64_t>(end - start + 1, 1)), 0.0);
    for (int32_t j = 0; j < h; ++j) {  // post tap j weighs main output k - j
      int64_t q;
      double e;
      position(k - j, q, e);
      for (int64_t s = firstInput(q); s <= lastInput(q); ++s) {
        const int32_t tap = static_cast<int32_t>(q - 2 - s * c);
        row[s - start] += static_cast<double>(spec.postTaps[j]) * InterpolatedTap(spec.taps, spec.terms, spec.cubic, tap, e);
      }
    }
    starts[k] = static_cast<int32_t>(start);
    longest = std::max(longest, static_cast<int32_t>(row.size()));
    // A negative start means the row reads samples before the chunk; the deepest such reach is the
    // history.
    historyLength_ = std::max<int32_t>(historyLength_, static_cast<int32_t>(-start));
  }

  // Apply consumes eight weights per step, so the length is rounded up: a longest row of 13
  // becomes 16.
  rowLength_ = (longest + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
  weights_ = tkz::platform::MakeAlignedArray<float>(static_cast<size_t>(period) * rowLength_);
  rowStarts_ = tkz::platform::MakeAlignedArray<int32_t>(period);
  for (int32_t k = 0; k < period; ++k) {
    rowStarts_[k] = starts[k];
    for (size_t i = 0; i < rows[k].size(); ++i)
      weights_[static_cast<size_t>(k) * rowLength_ + i] = static_cast<float>(rows[k][i] * static_cast<double>(c));
  }
  period_ = period;
  inputShift_ = spec.inputChunk / common;
}

float ResamplePhaseTable::Apply(const float* chunk, int32_t k) const {
  // With 441 in and 480 out, the period is 160 and inputShift_ is 147. So k = 170 uses row 10,
  // reading 147 samples further on.
  const int32_t row = k % period_;
  const float* weights = weights_.get() + static_cast<size_t>(row) * rowLength_;
  const float* samples = chunk + rowStarts_[row] + (k / period_) * inputShift_;
  FloatLanes sum0 = {}, sum1 = {};
  // The two four-lane accumulators cover eight weights per iteration.
  for (int32_t i = 0; i < rowLength_; i += kRowAlignment) {
    sum0 += LoadLanes(weights + i) * LoadLanes(samples + i);
    sum1 += LoadLanes(weights + i + 4) * LoadLanes(samples + i + 4);
  }
  const FloatLanes sum = sum0 + sum1;
  // The lanes are added in a fixed pairwise order.
  return (sum[0] + sum[1]) + (sum[2] + sum[3]);
}

}  // namespace TKZ5
