/*
 * Stores a voice's analysis scalars (window type, window size, frame size, overlap, pulse
 * synthesis), limiting each value as it is set and reading and writing them by keyword, where
 * values arrive and leave as floats.
 */
#include "synth/voice_parameter_scalars.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace TKZ5 {

namespace {

// Converts to int32 by truncating toward zero (3.9 gives 3, -3.9 gives -3), saturating
// out-of-range values and mapping NaN to 0.
int32_t ToWhole(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0f) return INT32_MAX;
  if (value <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(value);
}

}  // namespace

void VoiceParameterScalars::Reset() { *this = VoiceParameterScalars{}; }

void VoiceParameterScalars::SetWindowSize(float value) {
  // Capped above only; NaN fails the comparison and becomes kMaxWindowSize.
  windowSize = value <= kMaxWindowSize ? value : kMaxWindowSize;
}

void VoiceParameterScalars::SetFrameSize(int32_t value) {
  const int32_t limited = value < kMinFrameSize ? kMinFrameSize : (value > kMaxFrameSize ? kMaxFrameSize : value);
  // Rounds the clamped value down to a power of two, so 1000 inside the limits becomes 512.
  frameSize = static_cast<int32_t>(std::bit_floor(static_cast<uint32_t>(limited)));
}

void VoiceParameterScalars::SetOverlap(float value) { overlap = value <= kMaxOverlap ? value : kMaxOverlap; }

int VoiceParameterScalars::SetValue(int32_t keyword, float value) {
  switch (keyword) {
    case kWindowType: SetWindowType(ToWhole(value)); return 0;
    case kWindowSize: SetWindowSize(value); return 0;
    case kFrameSize: SetFrameSize(ToWhole(value)); return 0;
    case kOverlap: SetOverlap(value); return 0;
    case kPulseSynthesis: SetPulseSynthesis(ToWhole(value)); return 0;
    // 1 marks an unknown keyword; nothing changes then.
    default: return 1;
  }
}

float VoiceParameterScalars::GetValue(int32_t keyword) const {
  switch (keyword) {
    case kWindowType: return static_cast<float>(windowType);
    case kWindowSize: return windowSize;
    case kFrameSize: return static_cast<float>(frameSize);
    case kOverlap: return overlap;
    case kPulseSynthesis: return static_cast<float>(pulseSynthesis);
    default: return 0.0f;
  }
}

}  // namespace TKZ5
