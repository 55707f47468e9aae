#pragma once

// Blending of two spectral frames (CSMSFrame::Interpolate, declared in sms/frame.h).
//
//   a.Interpolate(b, out, mask, t, options, sampleRate, residualRate, crossFade)
//
// blends the components of mask that a or b holds into out at the factor t (0 gives a, 1 gives b).
// Values in dB, Hz, cents and radians are blended where that makes sense (pitch and resonance
// frequencies in cents, phases around the circle), peaks and resonances that one frame lacks fade in or
// out, and the sine envelope and the EpR residual envelope are blended along a frequency warp that lines
// up marked features of the two frames. a and b are only read; out must be a third frame (status 5
// otherwise). The result is 0, or 1 when out's storage could not be allocated.

#include <cstdint>

namespace TKZ5 {

namespace InterpolationOptions {
// Peaks and envelope values that one frame lacks fade by 40 dB across the blend.
inline constexpr uint8_t kFadeUnmatched = 0x1;
// The residual of the nearer frame is taken (and resampled by residualRate) instead of a blend.
inline constexpr uint8_t kSelectResidual = 0x2;
}  // namespace InterpolationOptions

}  // namespace TKZ5
