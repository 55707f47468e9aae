#pragma once

// The converter's precomputed filter bank. Converting a chunk zero-stuffs its input by the factor c,
// evaluates the main filter at the output positions p_k = k x C / out (C = c x input chunk, out = the
// output chunk), runs the post filter over those values and scales them by c. Every step is linear and
// the positions repeat exactly from chunk to chunk, so each output is a fixed weighted sum of a few
// input samples: the weights meeting the zero-stuffed gaps vanish and the post filter folds into the
// main one. The bank holds, per output position, the first input sample it reads and its weights.
//
//   ResamplePhaseTable bank;
//   bank.Build(spec);                                  // once, at set-up; allocates
//   float* work = ...;                                 // HistoryLength() + inputChunk + RowLength()
//   bank.Apply(work + bank.HistoryLength(), k);        // output k of the chunk; allocates nothing
//
// Output positions k and k + period (period = out / gcd(input chunk, out)) meet the same weights,
// shifted by input-chunk / gcd input samples, so only `period` rows are stored. Weights are computed
// in double precision and stored as floats padded with zeros to a multiple of eight.

#include <cstdint>

#include "platform/aligned.h"

namespace TKZ5 {

// The filter coefficient of tap j at fraction e in [0, 1) between stored taps: linear,
// tap[j] + e (tap[j + 1] - tap[j]) (terms[j] holding that difference), or cubic with f = 1 - e,
// f^3 terms[j] + e^3 terms[j + 1] + (tap[j] - terms[j]) f + (tap[j + 1] - terms[j + 1]) e.
double InterpolatedTap(const float* taps, const float* terms, bool cubic, int32_t j, double e);

struct ResampleFilterSpec {
  const float* taps = nullptr;      // n main taps
  const float* terms = nullptr;     // n differences (linear) or cubic terms
  int32_t tapCount = 0;             // n, at least 2
  bool cubic = false;
  const float* postTaps = nullptr;  // h post taps
  int32_t postTapCount = 0;         // h, at least 1
  int32_t factor = 1;               // c
  int32_t inputChunk = 441;
  int32_t outputChunk = 480;
};

class ResamplePhaseTable {
 public:
  // Computes the rows; throws std::bad_alloc when memory runs out. Replaces any earlier table.
  void Build(const ResampleFilterSpec& spec);
  void Clear();

  // Output k (0 <= k < the output chunk) of the chunk whose first input sample is chunk[0]; reads
  // chunk[-HistoryLength()] .. chunk[inputChunk + RowLength() - 1 - HistoryLength()] at most
  // (every value finite; those past the chunk meet zero weights).
  float Apply(const float* chunk, int32_t k) const;

  // Input samples before the chunk that outputs may reach.
  int32_t HistoryLength() const { return historyLength_; }
  // Weights per row (a multiple of 8).
  int32_t RowLength() const { return rowLength_; }
  int32_t Period() const { return period_; }

 private:
  tkz::platform::AlignedArray<float> weights_;      // period_ rows of rowLength_
  tkz::platform::AlignedArray<int32_t> rowStarts_;  // first input sample of each row, relative to the chunk
  int32_t period_ = 0;
  int32_t inputShift_ = 0;  // input samples between output k and output k + period_
  int32_t rowLength_ = 0;
  int32_t historyLength_ = 0;
};

}  // namespace TKZ5
