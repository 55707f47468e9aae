#pragma once

// Conversion of a stored frame into the direct form synthesis uses (CSMSFrame::ConvertComponents,
// declared in sms/frame.h).
//
// Stored frames are compact and relative: peak frequencies may be harmonic numbers of the pitch,
// magnitudes may be missing (the EpR model or the sine envelope describes them) or relative to level 10,
// envelope values relative to level 11, the residual normalised by level 12, and the sampled envelope may
// exist only as a curve. The conversion works in place, step by step, each step only when its request
// bit is set and the frame holds what it needs:
//
//   kScaleResidual        residual x level 12                       (level 12 leaves the mask)
//   kSampleEnvelope       envelope magnitudes sampled from the spectral envelope curve (the curve is freed)
//   kAddLevel11           envelope magnitudes + level 11             (level 11 leaves the mask)
//   kAbsoluteFrequencies  harmonic numbers x F0, missing harmonics filled in (the pitch leaves the mask)
//   kModelMagnitudes      magnitudes (and phases) from the EpR model, or from the sine envelope
//   kAddLevel10           real magnitudes + level 10                 (level 10 leaves the mask)
//
// The result is always 0, but 1 when storage for a derived array could not be allocated.

#include <cstdint>

namespace TKZ5 {

class CEnvelope;

namespace ConversionRequest {
inline constexpr uint64_t kModelMagnitudes = 0x1;
inline constexpr uint64_t kAddLevel10 = 0x2;
inline constexpr uint64_t kAbsoluteFrequencies = 0x4;
inline constexpr uint64_t kSampleEnvelope = 0x8;
inline constexpr uint64_t kAddLevel11 = 0x10;
inline constexpr uint64_t kScaleResidual = 0x20;
}  // namespace ConversionRequest

// How many harmonics a frame may have and how the sine envelope continues past its last inner point.
struct HarmonicLimits {
  int32_t maxHarmonics = 0;    // no limit when not above 0
  float slopeDbPerHz = 0.0f;   // above the last inner point of the sine envelope
  float offsetDb = 0.0f;       // added there
};

// Moves a band of frequencies (formants, say) before magnitudes are looked up: the source band
// [sourceCentre -/+ sourceWidth / 2] is mapped onto the target band through the mapping curve (position
// 0..1 across the source band, value 0..1 across the target band); frequencies below and above the band
// are scaled (or, with the shift flags, shifted) so that the spectrum stays continuous.
struct FrequencyWarp {
  float targetCentre = 0.0f;  // Hz
  float targetWidth = 0.0f;   // Hz
  float sourceCentre = 0.0f;  // Hz
  float sourceWidth = 0.0f;   // Hz
  const CEnvelope* mapping = nullptr;  // not owned; null maps the band straight across
  int32_t shiftBelow = 0;
  int32_t shiftAbove = 0;
};

}  // namespace TKZ5
