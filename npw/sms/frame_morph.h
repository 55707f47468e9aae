#pragma once

// Frame morphing: frame A becomes, in place, a hybrid of itself and frame B under one record of morph
// factors (pitch, peak level, peak frequencies and magnitudes, the two spectral curves, envelope level,
// magnitudes and phases, residual scale and samples), some shaped over frequency by pairs of weight
// curves. Components that only one of the two frames holds send both frames through the component
// conversions first; afterwards the same conversions rebuild A's explicit components from the morphed
// sources. The voice-effect transformer fills the record per frame and calls MorphFrames.
//
//   NPW::MorphParameters morph;
//   morph.HybSinePitch = 0.5f;              // halfway between the two pitches
//   morph.frequencyScale = 22050.0f;
//   morph.maxSineFrequency = 22050.0f;
//   NPW::MorphFrames(&a, &b, morph);          // a is the hybrid; b may have been converted
//
// Guarantees: always 0; nothing is read past any array; arrays A holds grow with its peak or envelope
// count; B is changed only by conversions.

#include <cstdint>

namespace NPW {

class CEnvelope;
class CSMSFrame;
struct SineEnhancement;
struct ShapeCompression;

// The morph factors (0 keeps A, 1 takes B) and the settings of the component conversions.
struct MorphParameters {
  float HybSineAmp = 0.0f;            // PeakMagnitudeOffset; PeakMagnitudes without sine weight curves; tilt
  float HybSineSpectralShape = 0.0f;  // PeakEnvelopeCurve; blend of the sine weight curves; tilt formula
  const CEnvelope* HybSineShapeWeight1 = nullptr;  // sine weight curves over normalised frequency,
  const CEnvelope* HybSineShapeWeight2 = nullptr;  // used only as a pair
  float HybSinePitch = 0.0f;          // Pitch
  float HybSineFreq = 0.0f;           // PeakFrequencies and PeakPhases
  float HybSpecAmp = 0.0f;            // EnvelopeMagnitudeOffset; EnvelopeMagnitudes without weight curves
  float HybSpecSpectralShape = 0.0f;  // EnvelopeCurve; blend of the envelope weight curves
  const CEnvelope* HybSpecShapeWeight1 = nullptr;  // envelope weight curves over normalised index,
  const CEnvelope* HybSpecShapeWeight2 = nullptr;  // used only as a pair
  float HybSpecPhase = 0.0f;          // below 0.5 A keeps its EnvelopePhases, otherwise takes B's
  float HybWaveAmp = 0.0f;            // ResidualScale
  float HybWaveform = 0.0f;           // Residual samples; the level ResidualScale is corrected against
  int32_t envelopePointCount = 0;     // conversion settings, in the order ConvertComponents takes them
  float perfectHarmonic = 0.0f;
  const SineEnhancement* enhancement = nullptr;
  float frequencyScale = 22050.0f;    // also turns a peak frequency (Hz) into a sine weight position
  float maxSineFrequency = 22050.0f;
  float shapeShift = 0.0f;
  float shapeShiftWithPitch = 0.0f;
  const ShapeCompression* compression = nullptr;
  int32_t HybTiltCorrection = 0;      // non-zero: correct the spectral tilt after a peak-level morph
  uint8_t HybOctaveCorrection = 0;    // 0 off, 1 moves B's pitch by an octave, other values A's
  float levelOffset = 0.0f;           // below 0: dB re A's PeakMagnitudeOffset for residual and envelope
  int32_t nearestPoint = 0;           // conversion setting
};

// Morphs frame a towards frame b in place (see above). Null frames do nothing. 0.
int MorphFrames(CSMSFrame* a, CSMSFrame* b, const MorphParameters& parameters);

}  // namespace NPW
