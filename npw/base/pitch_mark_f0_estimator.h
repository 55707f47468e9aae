#pragma once

// The record of the spectral analysis's pitch-mark F0 estimator (its F0 modes 0 and 2): it works on
// the analysis's input ring of n samples and on a second ring of n doubles (the band-passed copy) in
// which it searches local maxima. The analysis builds it, calls its estimation once per frame and
// deletes it with itself; this is its construction and release. Fields are listed in the record's
// order.

#include <cstdint>
#include <memory>

class SynthesisParameterSet;
struct FrameSlot;

struct PitchMarkF0Estimator {
  static constexpr int32_t kHistoryLength = 10;
  static constexpr int kExtremaHistory = 30;

  // Keeps the set and the rings (none is owned); an owned mark buffer of ringLength cleared integers
  // and an owned F0 history of 10 cleared values; the mark-search state cleared except decayTime
  // 0.02, the three gains 1.0 and lastMarkPos -1.
  PitchMarkF0Estimator(const SynthesisParameterSet* parameters, const float* inputRing, const double* filteredRing,
                       int32_t ringLength, int32_t sampleRate);
  PitchMarkF0Estimator(const PitchMarkF0Estimator&) = delete;
  PitchMarkF0Estimator& operator=(const PitchMarkF0Estimator&) = delete;
  // Frees the mark buffer and the F0 history.
  ~PitchMarkF0Estimator();

  const SynthesisParameterSet* parameters;  // channels 12 and 14: lower and upper F0 limit
  FrameSlot* slots = nullptr;              // stored by the first estimation call
  const float* inputRing;
  std::unique_ptr<int32_t[]> marks;  // ringLength values
  const double* filtered;            // the ring searched for local maxima
  int32_t ringLength;
  int32_t scanPos = 0;
  int32_t readPos = 0;
  int32_t rate;  // Hz
  double time = 0.0;
  int32_t stageSlot = 0;  // index of the frame slot that receives the pitch
  // Working values of the estimation.
  float meanF0 = 0.0f;
  float deviation = 0.0f;
  float lastF0 = 0.0f;  // copy of the latest estimate
  float minF0 = 0.0f;
  float maxF0 = 0.0f;
  // Capped at maxF0, raised to minF0 when above 0 and below it, and written as the frame's pitch.
  float estimate = 0.0f;
  std::unique_ptr<float[]> history;  // the newest estimate last
  int32_t historyLength = kHistoryLength;
  // Mark search.
  int32_t histPos[kExtremaHistory] = {};
  double histHalf[kExtremaHistory] = {};
  double histSwing[kExtremaHistory] = {};
  int32_t peakPlateau = 0;
  int32_t troughPlateau = 0;
  double decayTime = 0.02;  // seconds for the threshold to fall to 0
  float gain = 1.0f;
  float heldGain = 1.0f;
  float spareGain = 1.0f;
  double slope = 0.0;
  float threshold = 0.0f;
  float period[kExtremaHistory] = {};
  int32_t lastMarkPos = -1;
  int32_t consistentCount = 0;
};
