#pragma once

// A voice-effect processor with the curves, running phase, output spectrum and region bounds of a
// lead-voice call of the frame transformation core, shared by the core's tests and its benchmark.

#include <cmath>
#include <memory>
#include <vector>

#include "effects/voice_effect_processor.h"
#include "kliv/parameters/voice_effect_parameters.h"
#include "npw/base/envelope.h"
#include "npw/sms/frame.h"

namespace tkz_test {

// An empty linear point curve over -20000..20000.
inline void PointCurve(NPW::CEnvelope& e) {
  e.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -20000.0f, 20000.0f, 0.0f, 2, 0, 0);
}

// A point curve of one value everywhere.
inline void FlatCurve(NPW::CEnvelope& e, float value) {
  PointCurve(e);
  e.SetValue(VoiceEffectParameters::kWholeCurvePosition, value);
}

// The point curve y = x over 0..1.
inline void IdentityCurve(NPW::CEnvelope& e) {
  PointCurve(e);
  e.SetValue(0.0, 0.0f);
  e.SetValue(1.0, 1.0f);
}

struct CoreCallRig {
  // A lead-voice call of `source` (at sourceF0 Hz) against `reference`, transposed by pitchFactor, that
  // reads the rig's curves, running phase and all of its region bounds and writes outRe/outIm.
  CoreVoiceCall LeadCall(NPW::CSMSFrame& source, const NPW::CSMSFrame& reference, float sourceF0, float pitchFactor,
                         float nyquist) {
    CoreVoiceCall call;
    call.nyquist = nyquist;
    call.sourceF0 = sourceF0;
    call.pitchFactor = pitchFactor;
    call.source = &source;
    call.reference = &reference;
    call.outRe = outRe.data();
    call.outIm = outIm.data();
    call.amplitudeEnvelope = &shape;
    call.mapEnvelope = &processor->frequencyMap;
    call.frequencyWarp = &warp;
    call.levelOffsetEnvelope = &levelOffset;
    call.phaseAccumulator = &phase;
    call.regionBounds = bounds.data();
    call.regionBoundCount = static_cast<int32_t>(bounds.size());
    return call;
  }

  // The magnitude of output bin k.
  float Magnitude(int k) const { return std::hypot(outRe[static_cast<size_t>(k)], outIm[static_cast<size_t>(k)]); }

  VoiceEffectParameters params;
  std::unique_ptr<CVoiceEffectProcessor> processor;
  NPW::CEnvelope warp, levelOffset, shape;
  std::vector<float> outRe, outIm;
  std::vector<int32_t> bounds;
  double phase = 0.0;
};

}  // namespace tkz_test
