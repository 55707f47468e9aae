#pragma once

#include <cfloat>
#include <cmath>

namespace TKZ5 {

// Pitches and resonance frequencies are blended in cents relative to 440 Hz. ln 2 is kept to the
// precision the stored frames were made with.
inline constexpr double kPitchReferenceHz = 440.0;
inline constexpr double kCentsPerOctave = 1200.0;
inline constexpr double kPitchLn2 = 0.6931471805599;

// Cents of a frequency; -FLT_MAX (no pitch) for a frequency at or below 0 Hz.
inline double HzToCents(double hz) {
  return hz > 0.0 ? kCentsPerOctave * std::log(hz / kPitchReferenceHz) / kPitchLn2 : -FLT_MAX;
}

// Frequency of a pitch in cents; 0 Hz for -FLT_MAX (and below).
inline double CentsToHz(double cents) {
  return cents <= -FLT_MAX ? 0.0 : kPitchReferenceHz * std::exp2(cents / kCentsPerOctave);
}

}  // namespace TKZ5
