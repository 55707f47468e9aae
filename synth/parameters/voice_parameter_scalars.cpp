/*
 * Holds the scalar parameters that configure an FFT frame processor, each with its limit enforced
 * by its setter. SetValue and GetValue reach the same fields by keyword number. ToWhole and the
 * Limited overloads do the conversion and clamping. Values arriving as floats are turned into
 * whole numbers before the integer setters limit them.
 */
#include "synth/parameters/voice_parameter_scalars.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace TKZ5 {

namespace {

// Saturating truncation toward zero. The float constant 2147483647.0f rounds to 2^31, so every
// value from 2^31 up saturates, and the final cast only ever sees values inside the int32 range.
int32_t ToWhole(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0f) return INT32_MAX;
  if (value <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// value limited to lowest .. highest; NaN takes the upper limit.
float Limited(float value, float lowest, float highest) {
  if (value < lowest) return lowest;
  return value <= highest ? value : highest;
}

int32_t Limited(int32_t value, int32_t lowest, int32_t highest) {
  // Integer limits have no NaN case, so this is a plain clamp.
  return value < lowest ? lowest : (value > highest ? highest : value);
}

}  // namespace

// Assigning a value-initialized object restores every member initializer, so new fields are reset
// without editing this line.
void VoiceParameterScalars::Reset() { *this = VoiceParameterScalars{}; }

void VoiceParameterScalars::SetWindowType(int32_t value) { windowType = Limited(value, 0, kMaxWindowType); }

void VoiceParameterScalars::SetWindowSize(float value) {
  windowSize = Limited(value, kMinWindowSize, kMaxWindowSize);
}

void VoiceParameterScalars::SetPulseSynthesis(int32_t value) { pulseSynthesis = Limited(value, 0, 1); }

void VoiceParameterScalars::SetFrameSize(int32_t value) {
  // The lower limit keeps the argument of std::bit_floor positive, so the result is never 0.
  // Examples: 1000 becomes 512, 3 becomes 4, and 100000 becomes 65536.
  frameSize = static_cast<int32_t>(std::bit_floor(static_cast<uint32_t>(Limited(value, kMinFrameSize, kMaxFrameSize))));
}

// Through the float Limited, a NaN overlap becomes 50.
void VoiceParameterScalars::SetOverlap(float value) { overlap = Limited(value, 0.0f, kMaxOverlap); }

// An unknown keyword returns 1 and leaves every scalar as it was.
int VoiceParameterScalars::SetValue(int32_t keyword, float value) {
  switch (keyword) {
    // The limits are whole numbers, so truncating before limiting gives the same value.
    case kWindowType: SetWindowType(ToWhole(value)); return 0;
    case kWindowSize: SetWindowSize(value); return 0;
    case kFrameSize: SetFrameSize(ToWhole(value)); return 0;
    case kOverlap: SetOverlap(value); return 0;
    // A value of 0.9 truncates to 0 and stays 0, while 1.5 truncates to 1, so only values of 1 or
    // more switch pulse synthesis on.
    case kPulseSynthesis: SetPulseSynthesis(ToWhole(value)); return 0;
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
    // The 0 for an unknown keyword is indistinguishable from a stored 0.
    default: return 0.0f;
  }
}

}  // namespace TKZ5
