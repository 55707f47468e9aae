#pragma once

// The frame transformer of the voice-effect processor: applies the frame-level effect parameters of a
// VoiceEffectParameters set to one analysis frame before the processor resynthesises it (pitch and level
// overrides, an EpR residual fit, dB shape filters, hoarseness, the residual shape range mapping, the
// component conversions, sine and envelope scaling, periodic modulation), or morphs it with a second
// (hybrid) frame. Every parameter is read at the frame's time through the set's time mode.
//
//   VoiceEffectParameters params;
//   FrameTransformer transformer(&params, 256);
//   transformer.Apply(&frame, 22050.0f, nullptr, nullptr);   // the frame is transformed in place
//
// Guarantees: Apply always gives 0; a parameter set passed to Apply serves that call only; curves made
// for one call (filtered envelopes, interpolated weight curves) are owned for that call and freed; the
// three modulation phases stay in [0, 2 pi).

#include <cstdint>

#include "npw/sms/frame.h"
#include "npw/sms/frame_morph.h"

class VoiceEffectParameters;

class FrameTransformer {
 public:
  FrameTransformer(VoiceEffectParameters* parameters, int32_t hopSize);
  ~FrameTransformer() = default;
  FrameTransformer(const FrameTransformer&) = delete;
  FrameTransformer& operator=(const FrameTransformer&) = delete;

  // Transforms frame in place; nyquistArgument is the frequency (Hz) at normalised position 1 of the
  // frame's curves; hybrid may be null; parameters, when given, replaces the stored set for this call.
  int Apply(NPW::CSMSFrame* frame, float nyquistArgument, NPW::CSMSFrame* hybrid, VoiceEffectParameters* parameters);
  // Pitch and level overrides of one frame.
  void ApplyOverrides(NPW::CSMSFrame* frame);
  // Frequency and amplitude scaling of the current frame's sinusoids, scaling of its envelope.
  void ScaleSinesAndEnvelope();
  // Periodic amplitude and frequency modulation of the current frame.
  void ApplyModulation();

  VoiceEffectParameters* params = nullptr;
  int32_t hopSize = 0;
  float nyquist = 0.0f;  // Hz: half the set's sampling rate
  NPW::MorphParameters morph;
  NPW::CSMSFrame* currentFrame = nullptr;
  NPW::CSMSFrame* hybridFrame = nullptr;
  float sineAmplitudePhase = 0.0f;  // radians
  float sineFrequencyPhase = 0.0f;
  float envelopePhase = 0.0f;

 private:
  // A curve's value at the current frame's time.
  float ValueAtFrame(uint32_t id) const;
  bool Changed(uint32_t id) const;
  void FillMorphRecord(NPW::SineEnhancement* enhancement, NPW::ShapeCompression* compression);
  // The enhance record when Enhance is on (null otherwise), the expansion record when asked for.
  const NPW::SineEnhancement* MakeEnhancement(NPW::SineEnhancement* record) const;
  const NPW::ShapeCompression* MakeCompression(NPW::ShapeCompression* record) const;
  void FitResidualEnvelope(NPW::CSMSFrame* frame) const;
  void FilterShapes(NPW::CSMSFrame* frame) const;
  void MapResidualShapeRange(NPW::CSMSFrame* frame, float nyquistArgument) const;
};
