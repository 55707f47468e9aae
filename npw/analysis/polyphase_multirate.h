#pragma once

// Integer-factor sample-rate change with a stored linear-phase low-pass filter: decimation (one output
// per factor inputs, float or 16-bit) and polyphase interpolation (factor outputs per input). The
// filter is chosen by (input rate, factor) from decimation_filters.h. Decimation keeps its block and
// history between calls, so a stream may be fed in blocks of any length.
//
//   NPW::CPolyphaseMultiRateProcessing decimator(0, 4, 44100.0);   // the 110-tap filter
//   int produced = 0;
//   decimator.Decimate(count, in, out, &produced);   // out needs count / 4 + 1 floats
//   // out[m] corresponds to input sample 4 m + 3 - decimator.GetDelay()
//
// Guarantees: buffers are made at construction, the processing calls allocate nothing. A pair without
// a stored filter (or a factor below 2) has no filter: the calls then write nothing, set the count to
// 0 and return false. 16-bit outputs saturate at the 16-bit range instead of wrapping.

#include <cstdint>
#include <vector>

namespace NPW {

class CPolyphaseMultiRateProcessing {
 public:
  // The first argument is accepted for the callers' sake and not read.
  CPolyphaseMultiRateProcessing(int unused, int factor, double inputRate);
  virtual ~CPolyphaseMultiRateProcessing() = default;

  // True when a stored filter exists for the constructor's (rate, factor).
  bool HasFilter() const { return tapCount_ > 0; }

  bool Decimate(int count, const float* in, float* out, int* outCount);
  bool Decimate16(int count, const int16_t* in, int16_t* out, int* outCount);
  // *outCount = count x factor; each phase's sum is multiplied by the factor, so the level is kept.
  bool Interpolate(int count, const float* in, float* out, int* outCount);

  int GetFactor() const { return factor_; }
  int GetDelay() const { return delay_; }
  int HalfLength() const { return halfLength_; }
  float PassEdge() const { return passEdge_; }
  int TapCount() const { return tapCount_; }
  int PhaseLength() const { return phaseLength_; }
  const float* Taps() const { return taps_.data(); }

 private:
  // Takes one input; returns true and the filtered value when a decimated output is due.
  bool PushForDecimation(float x, float* value);

  int delay_ = 0;
  int halfLength_ = 0;
  float passEdge_ = 0.0f;
  std::vector<float> history_;               // tapCount inputs, newest first
  std::vector<float> interpolationHistory_;  // phaseLength inputs, newest first
  int factor_ = 0;
  std::vector<float> taps_;
  int phaseLength_ = 0;
  int tapCount_ = 0;
  std::vector<float> block_;  // inputs collected until an output is due
  int blockCount_ = 0;
};

}  // namespace NPW
