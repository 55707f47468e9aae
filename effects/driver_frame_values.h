#pragma once

// Curve ids and small frame and sample value conversions that the voice-effect drivers
// (voice_effect_drivers.cpp) and the ensemble renderer (voice_effect_ensemble.cpp) share. Internal to
// effects/.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "npw/base/numeric_routines.h"
#include "npw/sms/frame.h"

namespace tkz::effects {

// Curves of the parameter set both read: the sine frequency, the resonant comb filter and the phase
// alignment of the frames to a track's analysis.
enum : uint32_t {
  kFreqSine = 15,
  kResCombFilter = 69,
  kPhaseAlign = 75,
  kPhaseAlignUseAnalysis = 76,
  kPhaseAlignFrequencyPhaseChange = 79,
  kPhaseAlignLeft = 80,
  kPhaseAlignLeftPhase = 81,
  kPhaseAlignRight = 82,
  kPhaseAlignRightPhase = 83,
  kPhaseAlignRightDeviationFactor = 84,
  kQuantizeTimeToFrame = 85,
};

// A value made an int32 by truncation, saturated to the int32 range; NaN gives 0.
inline int32_t ToInt(double x) {
  if (!(x == x)) return 0;
  if (x >= 2147483647.0) return INT32_MAX;
  if (x <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(x);
}

// A frame's pitch in Hz, 0 for none or for a value that is not a finite positive number.
inline float PitchHz(const NPW::CSMSFrame& frame) {
  const float f = frame.GetPitchHz();
  return f > 0.0f && std::isfinite(f) ? f : 0.0f;
}

// Scales a frame's pitch by a ratio, in whichever unit it is stored.
inline void ScalePitch(NPW::CSMSFrame& frame, double ratio) {
  if (frame.Has(NPW::FrameBits::PitchInCents)) {
    if (frame.pitch != NPW::kNoPitch) frame.pitch = static_cast<float>(frame.pitch + 1200.0 * std::log2(ratio));
  } else {
    frame.pitch = static_cast<float>(frame.pitch * ratio);
  }
}

// Limited to +-32765 and rounded half away from zero; NaN gives 0.
inline int16_t ToSample(float s) {
  constexpr float kSampleLimit = 32765.0f;
  if (!(s == s)) return 0;
  s = std::clamp(s, -kSampleLimit, kSampleLimit);
  return static_cast<int16_t>(s >= 0.0f ? static_cast<int>(s + 0.5f) : static_cast<int>(s - 0.5f));
}

}  // namespace tkz::effects
