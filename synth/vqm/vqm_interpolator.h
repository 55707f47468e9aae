#pragma once

// The interpolator the voice-quality effects read their recorded samples through: the process-wide
// 16-tap, 16-phase polyphase filter bank (base/dsp/fractional_interpolation.h), built from our own
// windowed-sinc prototype the first time an effect asks for it.
//
//   const TKZ5::PolyphaseFilterBank& bank = TKZ5::VQMInterpolator();
//   bank.Interpolate(samples, s0 - 8 + 1, step, out, count);   // out[k] ~ samples[s0 + k * step]
//
// Guarantees: the bank is complete before any caller gets it, also when engines on several threads
// ask at once, and it is built only once. Every phase of the table sums to 1, so a constant signal
// reads back unchanged at any fractional position; a read started at q gives the signal at q + 7.
#include <array>

#include "base/dsp/fractional_interpolation.h"

namespace TKZ5 {

inline constexpr int kVQMInterpolatorTaps = 16;
inline constexpr int kVQMInterpolatorPhases = 16;
inline constexpr int kVQMPrototypeLength = kVQMInterpolatorTaps * kVQMInterpolatorPhases;  // 256
// The gain the bank is built with; the prototype is scaled so that gain x prototype has unit phases.
inline constexpr double kVQMInterpolatorGain = 524288.0;

// The 256 prototype coefficients: a Blackman-windowed sinc spanning +-8 input samples around
// coefficient 127 (symmetric about it; coefficient 255 is the window's zero edge), each phase scaled
// to sum to 1 / kVQMInterpolatorGain.
const std::array<double, kVQMPrototypeLength>& VQMInterpolatorPrototype();

// The process-wide bank, built on first use (thread-safe) and only read afterwards.
const PolyphaseFilterBank& VQMInterpolator();

}  // namespace TKZ5
