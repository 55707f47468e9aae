#pragma once

// What the frame-at-time lookups of collections and tracks hand on to the frame operations: the
// arguments of the blend between two stored frames and of the conversion of a stored frame into the
// direct form that synthesis uses.

#include <cstdint>

namespace TKZ5 {

class CSMSFrame;
struct FrequencyWarp;
struct HarmonicLimits;

struct FrameLookupArguments {
  int32_t sampleRate = 44100;   // Hz; half of it normalises resonance frequencies in a blend
  float residualRate = 1.0f;    // resampling factor of a taken residual; 1 = unchanged
  int32_t crossFade = 0;        // resonance cross-fade mode of a blend (the engine passes 0)
  // Conversion into direct form (used only when a lookup is given evaluation flags).
  int32_t envelopePoints = 0;   // point count minus one of an envelope sampled from its curve
  float harmonicSnap = 0.0f;
  const HarmonicLimits* limits = nullptr;  // not owned
  float topFrequency = 22050.0f;  // Hz at position 1 of the sine envelope's axis
  float nyquist = 22050.0f;       // Hz; magnitudes at or above it are missing
  float frequencyOffset = 0.0f;   // Hz subtracted before magnitudes are looked up
  const FrequencyWarp* warp = nullptr;  // not owned
  float pitchFactor = 0.0f;
  int32_t nearestPoint = 0;
  int32_t keepStorage = 1;
};

// The blend options of a frame-at-time lookup: fade one-sided peaks and envelope values, and take the
// residual of the nearer frame.
inline constexpr uint8_t kLookupBlendOptions = 3;
// Components that a lookup without full interpolation takes from the earlier frame instead of blending:
// sine envelope, spectral envelope curve, pitch and levels 10 to 12.
inline constexpr uint64_t kLookupUnblended = 0x1f80;

// Converts a frame in place into direct form under the evaluation flags.
int EvaluateLookupFrame(CSMSFrame& frame, uint64_t flags, const FrameLookupArguments& args);
// Blends a and b at factor t into out (components of mask, blend options kLookupBlendOptions).
int BlendLookupFrames(CSMSFrame& a, CSMSFrame& b, CSMSFrame& out, uint64_t mask, float t,
                      const FrameLookupArguments& args);

}  // namespace TKZ5
