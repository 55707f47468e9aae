// Stand-ins for the output-frame and synthesis steps until their own files land: weak definitions that
// the real ones replace at link time. They make plain output frames (the source frame's pitch and
// harmonics, no modulation, no phases) and synthesise nothing, so a renderer built with them produces
// frames but no audio.

#include <algorithm>

#include "kliv/kliv_frame_helpers.h"
#include "kliv/kliv_renderer.h"
#include "npw/sms/frame.h"

#define KLIV_PENDING __attribute__((weak))

KLIV_PENDING void KLIVRenderer::PrepareOutputPitch(int, OutputFrameStep& step) { step.ratio = 1.0f; }

KLIV_PENDING void KLIVRenderer::ComputeInterpolationWeight(int, OutputFrameStep& step) { step.weight = 0.0f; }

KLIV_PENDING void KLIVRenderer::SetOutputPitch(int, OutputFrameStep& step) {
  const NPW::CSMSFrame& C = *step.current;
  NPW::CSMSFrame& O = *step.output;
  O.pitch = C.GetPitchCents();
  O.mask |= NPW::FrameBits::Pitch | NPW::FrameBits::PitchInCents;
  step.transposition = 1.0f;
  const int count = std::max(1, C.peakCount);
  O.AllocatePeaks(count, NPW::FrameBits::Peaks);
  for (int k = 0; k < C.peakCount; ++k) {
    if (C.Has(NPW::FrameBits::PeakFrequencies)) O.peakFrequencies[k] = C.peakFrequencies[k];
    if (C.Has(NPW::FrameBits::PeakMagnitudes)) O.peakMagnitudes[k] = C.peakMagnitudes[k];
  }
  tkz::kliv::EnsureFeatureBlock(O, 1);
}

KLIV_PENDING void KLIVRenderer::FillOutputHarmonics(int, OutputFrameStep&) {}

KLIV_PENDING void KLIVRenderer::SetOutputPhases(int, OutputFrameStep&) {}

KLIV_PENDING void KLIVRenderer::CrossfadePartnerMagnitudes(int, OutputFrameStep&) {}

KLIV_PENDING int KLIVRenderer::SynthesizeFrames(int, int) { return 0; }
