#pragma once

// Small hand-made spectral-model frames for the KLIV renderer's tests.

#include <cfloat>
#include <memory>
#include <vector>

#include "kliv/kliv_frame_helpers.h"
#include "npw/base/numeric_routines.h"
#include "npw/sms/frame.h"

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

}  // namespace kliv_test
