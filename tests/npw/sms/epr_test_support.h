#pragma once

// Frames for the EpR model tests: a frame whose peaks sample a known model (excitation and
// resonances) at the harmonics of a pitch, so that estimation can be checked against the truth.

#include <cfloat>
#include <cmath>
#include <vector>

#include "npw/sms/frame.h"
#include "npw/sms/resonance.h"

namespace NPW::test {

struct KnownResonance {
  double centre;
  double amplitude;
  double bandwidth;
};

struct KnownModel {
  float gain = -10.0f;
  float depth = 90.0f;
  float slope = -0.0003f;
  std::vector<KnownResonance> resonances;
  // The excitation's own resonance, when the model has one.
  std::vector<KnownResonance> epR;
};

constexpr float kScale = 22050.0f;

// A vocal-tract model of four resonances (no resonance of the excitation's own).
inline KnownModel FourResonances() {
  KnownModel model;
  model.resonances = {{700.0, 12.0, 250.0}, {1250.0, 9.0, 300.0}, {2600.0, 7.0, 280.0}, {3400.0, 5.0, 320.0}};
  return model;
}

// Gives set 0 of `frame` the model's excitation (EpR bit, its EpR resonance if any) and resonance list.
inline void SetModel(CSMSFrame& frame, const KnownModel& model) {
  frame.AllocateEpR(0, 1);
  frame.sets[0].epRCount = model.epR.empty() ? 0 : 1;
  if (!model.epR.empty()) frame.sets[0].epR[0]->Set(model.epR[0].centre, model.epR[0].amplitude, model.epR[0].bandwidth);
  frame.sets[0].gain = model.gain;
  frame.sets[0].slopeDepth = model.depth;
  frame.sets[0].slope = model.slope;
  frame.AllocateResonanceList(0, static_cast<int32_t>(model.resonances.size()));
  for (size_t i = 0; i < model.resonances.size(); ++i) {
    const KnownResonance& r = model.resonances[i];
    frame.sets[0].list[i]->Set(r.centre, r.amplitude, r.bandwidth);
  }
}

// Peaks at the first `harmonics` multiples of pitchHz whose magnitudes are the model's level there;
// the pitch in Hz.
inline void SampleModel(CSMSFrame& frame, const KnownModel& model, float pitchHz, int harmonics) {
  CSMSFrame truth;
  SetModel(truth, model);
  frame.AllocatePeaks(harmonics, FrameBits::PeakMagnitudes | FrameBits::PeakFrequencies);
  for (int i = 0; i < harmonics; ++i) {
    const float f = pitchHz * static_cast<float>(i + 1);
    frame.peakFrequencies[i] = f;
    float level = 0.0f;
    float phase = 0.0f;
    truth.EvaluateEpR(f, kScale, &level, &phase, 0, nullptr);
    frame.peakMagnitudes[i] = level;
  }
  frame.mask |= FrameBits::Pitch;
  frame.mask &= ~FrameBits::PitchInCents;
  frame.pitch = pitchHz;
}

// A way a frame read from a file may be damaged, named for the trace.
struct FrameDamage {
  const char* name;
  void (*apply)(CSMSFrame&);
};

// The damages every EpR operation, on one frame or over a region, must come through: values a file
// may carry in the peaks, the pitch and the first set.
inline std::vector<FrameDamage> CommonFrameDamages() {
  return {
      {"NaN magnitudes",
       [](CSMSFrame& f) {
         for (int i = 0; i < f.peakCount; ++i) f.peakMagnitudes[i] = NAN;
       }},
      {"-FLT_MAX magnitudes",
       [](CSMSFrame& f) {
         for (int i = 0; i < f.peakCount; ++i) f.peakMagnitudes[i] = -FLT_MAX;
       }},
      {"NaN frequencies",
       [](CSMSFrame& f) {
         for (int i = 0; i < f.peakCount; ++i) f.peakFrequencies[i] = NAN;
       }},
      {"NaN pitch", [](CSMSFrame& f) { f.pitch = NAN; }},
      {"-FLT_MAX pitch in cents",
       [](CSMSFrame& f) {
         f.mask |= FrameBits::PitchInCents;
         f.pitch = -FLT_MAX;
       }},
      {"NaN excitation",
       [](CSMSFrame& f) {
         f.sets[0].gain = NAN;
         f.sets[0].slopeDepth = NAN;
         f.sets[0].slope = NAN;
       }},
      {"empty list under its bit", [](CSMSFrame& f) { f.sets[0].listCount = 0; }},
  };
}

}  // namespace NPW::test
