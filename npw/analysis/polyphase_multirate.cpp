/*
 * Changes a stream's sample rate by an integer factor with one stored FIR low-pass filter. Only
 * when a filter is found does the constructor copy the taps and size the buffers, and the tap
 * count then gates every processing call. Decimation gathers factor inputs, shifts them into a
 * newest-first history and sums all taps once per block. Interpolate keeps its own shorter history
 * and uses interleaved subsets of the taps.
 */
#include "npw/analysis/polyphase_multirate.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "npw/analysis/decimation_filters.h"

namespace NPW {

CPolyphaseMultiRateProcessing::CPolyphaseMultiRateProcessing(int, int factor, double inputRate) : factor_(factor) {
  // The rate is checked to be finite and well inside the int range before the cast, because
  // converting an out-of-range double to int is undefined.
  const DecimationFilter* filter =
      factor >= 2 && std::isfinite(inputRate) && std::fabs(inputRate) < 2e9
          ? FindDecimationFilter(static_cast<int>(inputRate), factor)
          : nullptr;
  if (filter == nullptr) return;  // no filter: every call writes nothing
  tapCount_ = filter->tapCount;
  delay_ = filter->delay;
  halfLength_ = filter->halfLength;
  passEdge_ = filter->passEdge;
  taps_.assign(filter->taps, filter->taps + tapCount_);
  phaseLength_ = tapCount_ / factor;
  history_.assign(tapCount_, 0.0f);
  interpolationHistory_.assign(tapCount_, 0.0f);
  block_.assign(factor, 0.0f);
}

bool CPolyphaseMultiRateProcessing::PushForDecimation(float x, float* value) {
  block_[blockCount_++] = x;
  if (blockCount_ < factor_) return false;
  // Shift by one block; the newest sample lands at history[0].
  std::memmove(history_.data() + factor_, history_.data(), sizeof(float) * (tapCount_ - factor_));
  // The block is stored reversed: with factor 4 and block [a, b, c, d], the history begins d, c,
  // b, a.
  for (int i = 0; i < factor_; ++i) history_[factor_ - 1 - i] = block_[i];
  blockCount_ = 0;
  float sum = 0.0f;
  for (int k = 0; k < tapCount_; ++k) sum += history_[k] * taps_[k];
  *value = sum;
  return true;
}

bool CPolyphaseMultiRateProcessing::Decimate(int count, const float* in, float* out, int* outCount) {
  int produced = 0;
  if (HasFilter()) {
    for (int i = 0; i < count; ++i) {
      float value;
      if (PushForDecimation(in[i], &value)) out[produced++] = value;
    }
  }
  if (outCount != nullptr) *outCount = produced;
  return HasFilter();
}

bool CPolyphaseMultiRateProcessing::Decimate16(int count, const int16_t* in, int16_t* out, int* outCount) {
  int produced = 0;
  if (HasFilter()) {
    for (int i = 0; i < count; ++i) {
      float value;
      if (!PushForDecimation(static_cast<float>(in[i]), &value)) continue;
      // A filter's overshoot near full scale must not wrap around to the other sign.
      const double rounded = std::floor(static_cast<double>(value) + 0.5);
      out[produced++] = static_cast<int16_t>(std::clamp(std::isnan(rounded) ? 0.0 : rounded, -32768.0, 32767.0));
    }
  }
  if (outCount != nullptr) *outCount = produced;
  return HasFilter();
}

bool CPolyphaseMultiRateProcessing::Interpolate(int count, const float* in, float* out, int* outCount) {
  if (!HasFilter()) {
    if (outCount != nullptr) *outCount = 0;
    return false;
  }
  float* history = interpolationHistory_.data();
  for (int n = 0; n < count; ++n) {
    std::memmove(history + 1, history, sizeof(float) * (phaseLength_ - 1));
    history[0] = in[n];
    for (int phase = 0; phase < factor_; ++phase) {
      float sum = 0.0f;
      // Phase p reads taps p, p + factor, p + 2 factor and so on, so each output meets only one
      // interleaved slice of the filter.
      for (int j = 0; j < phaseLength_; ++j) sum += history[j] * taps_[phase + j * factor_];
      // Each phase sums only one tap in every factor, so multiplying by the factor restores unit
      // gain.
      out[n * factor_ + phase] = static_cast<float>(factor_) * sum;
    }
  }
  if (outCount != nullptr) *outCount = count * factor_;
  return true;
}

}  // namespace NPW
