#pragma once

// Small hand-made spectral-model frames for the KLIV renderer's tests, and a renderer over a source
// region the test fills.

#include <cfloat>
#include <memory>
#include <vector>

#include "kliv/renderer/kliv_frame_helpers.h"
#include "kliv/renderer/kliv_renderer.h"
#include "kliv/parameters/synthesis_parameter_set.h"
#include "npw/base/numeric_routines.h"
#include "npw/sms/frame.h"
#include "npw/sms/region.h"
#include "npw/sms/sms_collection.h"

namespace kliv_test {

// A frame at time t with `count` peaks at multiples of f0 (f0 = 0: unvoiced, 100 Hz spacing), the
// given magnitudes (dB; missing ones -20), zero phases and a zeroed feature block.
inline std::unique_ptr<NPW::CSMSFrame> MakeFrame(double t, float f0, int count, std::vector<float> mags = {}) {
  namespace Bits = NPW::FrameBits;
  auto frame = std::make_unique<NPW::CSMSFrame>();
  frame->time = t;
  frame->AllocatePeaks(count, Bits::Peaks);
  const float spacing = f0 > 0.0f ? f0 : 100.0f;
  for (int k = 0; k < count; ++k) {
    frame->peakFrequencies[k] = k * spacing;
    frame->peakMagnitudes[k] = k < static_cast<int>(mags.size()) ? mags[k] : -20.0f;
    frame->peakPhases[k] = 0.0f;
  }
  frame->mask |= Bits::Pitch | Bits::PitchInCents;
  frame->pitch = f0 > 0.0f ? NPW::HzToCents(f0) : -FLT_MAX;
  tkz::kliv::EnsureFeatureBlock(*frame, 1);
  return frame;
}

// A renderer with the default parameters over the region `source`; the renderer makes its output
// collection, released here after the renderer.
struct RendererRig {
  RendererRig(float rate, int decomposition) {
    parameters.SetDefaults();
    renderer = std::make_unique<KLIVRenderer>(rate, &parameters, &output, decomposition);
    renderer->analysedRegion = &source;
  }
  ~RendererRig() {
    renderer.reset();
    delete output;
  }
  RendererRig(const RendererRig&) = delete;
  RendererRig& operator=(const RendererRig&) = delete;

  NPW::CSMSFrame* AddSource(std::unique_ptr<NPW::CSMSFrame> frame) {
    NPW::CSMSFrame* raw = frame.release();
    source.AppendFrame(raw);
    return raw;
  }
  NPW::CSMSFrame* AddOutput(std::unique_ptr<NPW::CSMSFrame> frame) {
    NPW::CSMSFrame* raw = frame.release();
    Out().AppendFrame(raw);
    return raw;
  }
  NPW::CSMSRegion& Out() { return *renderer->voices[0].outputRegion; }
  KLIVRenderer& R() { return *renderer; }

  SynthesisParameterSet parameters;
  NPW::CSMSCollection* output = nullptr;
  NPW::CSMSRegion source;
  std::unique_ptr<KLIVRenderer> renderer;
};

}  // namespace kliv_test
