#pragma once

// What one call of the frame transformation core works out once and its stages share: the output
// harmonic layout, the parameters read for the call, the warped resonance model of the source frame
// and the phase model's results. Internal to effects/frame_transformation.cpp and its stage files.

#include <cstdint>
#include <vector>

#include "effects/voice_effect_processor.h"
#include "npw/base/envelope.h"
#include "npw/sms/epr_model.h"

// Made at the first call and kept by the processor, so that its tables and curves keep their storage
// from call to call; Begin clears what one call works out.
struct CoreFrameState {
  void Begin(int32_t bins) {
    n = bins;
    count = 0;
    targetF0 = 0.0f;
    ratio = 0.0;
    regionWidth = 5.0;
    advanceFactor = 1.0f;
    choirMode = binMode = 0;
    gOdd = gEven = shapeShiftWithPitch = frequencyShift = 0.0f;
    hasResonances = false;
    resonanceCount = 0;
    firstListed = -1;
    resonanceLimit = 15000.0f;
  }

  int32_t n = 0;             // bins of the reference spectrum
  int32_t count = 0;         // output harmonics
  float targetF0 = 0.0f;     // Hz
  double ratio = 0.0;        // targetF0 / nyquist
  double regionWidth = 5.0;  // bins between output harmonics, at least 5
  float advanceFactor = 1.0f;  // the fundamental's phase-advance factor of the harmonic maps
  int32_t choirMode = 0;
  int32_t binMode = 0;
  float gOdd = 0.0f, gEven = 0.0f;  // dB
  float shapeShiftWithPitch = 0.0f;  // position shift per Hz of source pitch
  float frequencyShift = 0.0f;       // Hz

  // Resonance model of the source frame, warped to the output (only when it holds resonances).
  bool hasResonances = false;
  std::vector<NPW::CResonance*> resonances;
  int32_t resonanceCount = 0;
  int firstListed = -1;  // where the resonance list's first entry lies in `resonances`
  float resonanceLimit = 15000.0f;
  NPW::ResonanceSegmentTable segments;
  NPW::CEnvelope resonanceMap;  // warped -> original position of each moved resonance
  NPW::CEnvelope inverseMap, inverseWarp;  // the voice's two maps read backwards
};

namespace voice_core {

// Reads of a frame's peaks that stay inside its arrays: an index outside [0, peakCount) or a missing
// component gives frequency 0, magnitude -200 dB and phase 0.
float PeakFrequency(const NPW::CSMSFrame& frame, int32_t i);
float PeakMagnitude(const NPW::CSMSFrame& frame, int32_t i);
float PeakPhase(const NPW::CSMSFrame& frame, int32_t i);

// The target level rule of output harmonic i at the normalised frequency x: the envelopes at the warped
// position (or the resonance model below `resonanceBelowHz` at the harmonic's frequency), the odd or
// even gain, the voice's gain, capped at -2 dB.
float TargetLevel(const CoreVoiceCall& call, CoreFrameState& state, int32_t i,
                  float frequency, float referenceFrequency, float resonanceBelowHz, int32_t* cursor);
// Steps of the same rule without the resonance model and the odd/even gains: the level whose minimum
// phase the phase model derives.
float EnvelopeLevel(const CoreVoiceCall& call, const CoreFrameState& state, float frequency);

// The spread of phases (radians) about their circular mean: for six cuts at -pi, -2pi/3, .. 2pi/3 the
// values below the cut are moved up one turn, and the cut whose mean absolute distance from the mean
// (each value within pi of it) is smallest gives *deviation and its largest distance *largest
// (DBL_MAX both without values; at most 80 values are read).
void BestCutSpread(const float* values, int count, double* deviation, double* largest);

}  // namespace voice_core
