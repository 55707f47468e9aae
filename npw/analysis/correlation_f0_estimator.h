#pragma once

// F0 by spectral autocorrelation: a block of input centred on the newest frame is evened out in
// amplitude, its compressed power spectrum below about 2.2 kHz is reduced to what stands above a
// smoothed version, and that is turned into a lag function twice (inverse transform, half-wave
// rectification, autocorrelation). Each lag is weighted by spectral evidence at its frequency (a
// harmonic sum and a prominence ratio); the strongest gives the period, and a loudness-based clarity
// with hysteresis decides voicing.
//
//   CorrelationF0Estimator estimator(&parameters, 44100.0f);
//   // the driver copies BlockLength() samples starting CopyOffset() before the frame position
//   estimator.Process(slots, block);        // pitch and clarity (word 9) of slots[stageSlot]
//
// Buffers are made at construction (and the transform's on the first block); a block is read for
// BlockLength() samples. NaN or infinite samples give pitch 0 or a finite pitch.

#include <memory>
#include <vector>

#include "npw/base/envelope.h"
#include "npw/base/spectral_frame_processor.h"

class SynthesisParameterSet;
struct FrameSlot;

struct CorrelationF0Estimator {
  static constexpr int kCurveBufferFloats = 0x80000 / 4;

  CorrelationF0Estimator(const SynthesisParameterSet* parameterSet, float sampleRate);
  CorrelationF0Estimator(const CorrelationF0Estimator&) = delete;
  CorrelationF0Estimator& operator=(const CorrelationF0Estimator&) = delete;
  ~CorrelationF0Estimator();

  int Process(FrameSlot* slots, const float* block);

  int BlockLength() const { return blockLength; }
  int CopyOffset() const { return copyOffset; }

  std::unique_ptr<NPW::SpectralFrameProcessor> processor;
  const SynthesisParameterSet* parameters;
  int stageSlot = 0;
  float minF0 = 0.0f, defaultF0 = 0.0f, maxF0 = 0.0f;
  int blockLength;
  int halfBlock;
  int copyLength, copyOffset;
  float rate;
  float nyquist;
  float threshold = 0.485f;
  float hysteresis = 0.025f;
  int dropCount = 0;
  int voiced = 0;
  NPW::AnalysisArray power;      // P, then the evidence curve G
  NPW::AnalysisArray transform;  // the FFT buffer, then the lag functions
  int binCount = 0;
  std::vector<float> peaky;      // S
  std::vector<float> work;
  std::vector<float> harmonicSum;  // H
  std::vector<float> ratio;        // C, then R
  std::vector<float> weighted;     // Q
  NPW::CEnvelope* gainCurve = nullptr;
  NPW::CEnvelope* smoothCurve = nullptr;
  float oversampling = 1.0f;
  uint8_t windowType = 10;
  // The last analysis, for checks: the chosen lag, its clarity and the normalised peak level A.
  int lastLag = 0;
  float lastClarity = 0.0f;
};
