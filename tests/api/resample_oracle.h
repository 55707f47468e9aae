#pragma once

// A plain double-precision transcription of the converter's chunk conversion, step by step: the
// zero-stuffed chunk after n history samples, the output positions carry + phase + k x step while
// below C (kept exact: an integer numerator over the output chunk), the interpolated filter sum over
// x[q - 2 - j], the post filter's delay line, times the factor, clipping and truncation. The fast
// converter is checked against it.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "api/resample.h"

namespace tkz_test {

class ResampleOracle {
 public:
  // Takes the filter of a converter that Init set up for conversion.
  explicit ResampleOracle(const TKZ5::CReSample& converter)
      : factor_(converter.GetOversamplingFactor()),
        inputChunk_(converter.GetInputChunk()),
        oversampledChunk_(converter.GetOversampledChunk()),
        outputChunk_(converter.GetOutputChunk()),
        cubic_(converter.IsCubic()),
        taps_(converter.Taps(), converter.Taps() + converter.GetTapCount()),
        postTaps_(converter.PostTaps(), converter.PostTaps() + converter.GetPostTapCount()),
        history_(taps_.size(), 0.0),
        delay_(postTaps_.size(), 0.0) {
    const size_t n = taps_.size();
    terms_.assign(n, 0.0);
    for (size_t k = 0; k + 1 < n; ++k) terms_[k] = taps_[k + 1] - taps_[k];
    if (cubic_) {
      for (size_t k = 1; k + 1 < n; ++k) terms_[k] = (taps_[k + 1] - 2.0 * taps_[k] + taps_[k - 1]) / 12.0;
      terms_[0] = terms_[n - 1] = 0.0;
    }
  }

  // One chunk of inputChunk samples; all its outputs, or the first keep of them when keep > 0.
  std::vector<int16_t> ConvertChunk(const int16_t* input, int32_t keep = 0) {
    const int64_t n = static_cast<int64_t>(taps_.size());
    const int64_t C = oversampledChunk_;
    const int64_t out = outputChunk_;
    std::vector<double> x(n + C, 0.0);  // x[n + i] is chunk position i; x[0 .. n) the history
    std::copy(history_.begin(), history_.end(), x.begin());
    for (int32_t i = 0; i < inputChunk_; ++i) x[n + static_cast<int64_t>(i) * factor_] = input[i];

    std::vector<double> values;
    for (int64_t k = 0;; ++k) {
      const int64_t position = carry_ * out + phase_ + k * C;  // in units of 1 / out
      if (k > 0 && position >= C * out) break;
      const int64_t q = position / out;
      const double e = static_cast<double>(position % out) / static_cast<double>(out);
      double sum = 0.0;
      for (int64_t j = 0; j <= n - 2; ++j) sum += Coefficient(j, e) * x[n + q - 2 - j];
      values.push_back(sum);
    }
    const int64_t end = carry_ * out + phase_ + static_cast<int64_t>(values.size()) * C;
    carry_ = end / out - C;
    phase_ = end % out;
    std::copy(x.end() - n, x.end(), history_.begin());

    std::vector<int16_t> samples;
    for (double& value : values) {
      delay_[0] = value;
      double filtered = 0.0;
      for (size_t j = 0; j < delay_.size(); ++j) filtered += delay_[j] * postTaps_[j];
      for (size_t j = delay_.size() - 1; j > 0; --j) delay_[j] = delay_[j - 1];
      value = filtered;
    }
    const size_t count = keep > 0 ? std::min<size_t>(keep, values.size()) : values.size();
    for (size_t k = 0; k < count; ++k) {
      const double scaled = std::clamp(values[k] * factor_, -32768.0, 32767.0);
      samples.push_back(static_cast<int16_t>(std::trunc(scaled)));
    }
    return samples;
  }

  int64_t Carry() const { return carry_; }
  int64_t PhaseNumerator() const { return phase_; }

 private:
  double Coefficient(int64_t j, double e) const {
    if (!cubic_) return taps_[j] + e * (taps_[j + 1] - taps_[j]);
    const double f = 1.0 - e;
    return f * f * f * terms_[j] + e * e * e * terms_[j + 1] + (taps_[j] - terms_[j]) * f +
           (taps_[j + 1] - terms_[j + 1]) * e;
  }

  int32_t factor_;
  int32_t inputChunk_;
  int32_t oversampledChunk_;
  int32_t outputChunk_;
  bool cubic_;
  std::vector<double> taps_;
  std::vector<double> terms_;
  std::vector<double> postTaps_;
  std::vector<double> history_;
  std::vector<double> delay_;
  int64_t carry_ = 0;
  int64_t phase_ = 0;  // numerator over the output chunk
};

}  // namespace tkz_test
