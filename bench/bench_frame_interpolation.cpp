// Frame blending on the render path: two typical unit frames (60 peaks, pitch, EpR with resonances and
// a residual envelope, a sampled envelope and a marked sine envelope) blended into a reused work frame,
// and a stored frame of harmonic numbers converted to direct form through its EpR model. The counter
// "allocs" gives the heap allocations per operation; a work frame of the same shape should need none.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>

#include "base/curves/envelope.h"
#include "bench/allocation_counter.h"
#include "sms/frame.h"
#include "sms/frame_conversion.h"
#include "sms/frame_interpolation.h"
#include "sms/resonance.h"

namespace {

using namespace TKZ5::FrameBits;

constexpr int kPeaks = 60;
constexpr int kEnvelopePoints = 257;
constexpr int kResidualSamples = 256;

using tkz_bench::AllocationCounter;

// A unit frame; `shift` moves its pitch, resonances and marked features a little, as between two
// neighbouring frames of different units.
void BuildTypicalFrame(TKZ5::CSMSFrame& frame, float shift) {
  TKZ5::FrameLayout layout;
  layout.mask = kPeakMagnitudes | kPeakFrequencies | kPeakPhases | kEnvelopeMagnitudes | kResidual | kPitch |
                kLevel10 | kResonanceList | kEpR | kEpRResidualEnvelope | kSineEnvelope | kWarpMarkers;
  layout.peaks = kPeaks;
  layout.envelopePoints = kEnvelopePoints;
  layout.residualSamples = kResidualSamples;
  layout.resonances = 6;
  layout.epRResonances = 1;
  frame.Allocate(layout, 1);
  frame.mask |= kPitchInCents;
  frame.pitch = -500.0f + 100.0f * shift;
  const float f0 = 440.0f * std::exp2(frame.pitch / 1200.0f);
  for (int i = 0; i < kPeaks; ++i) {
    frame.peakFrequencies[i] = f0 * (i + 1);
    frame.peakMagnitudes[i] = -0.8f * i - shift;
    frame.peakPhases[i] = 0.1f * i + shift;
  }
  for (int i = 0; i < kEnvelopePoints; ++i) frame.envelopeMagnitudes[i] = -0.2f * i + shift;
  for (int i = 0; i < kResidualSamples; ++i) frame.residual[i] = static_cast<int16_t>((i * 37 + 11) % 2000 - 1000);
  for (int i = 0; i < 6; ++i) frame.resonances[i]->Set(600.0 + 1400.0 * i + 80.0 * shift, -4.0 * i, 80.0 + 40.0 * i);
  frame.epRGain = -18.0f + shift;
  frame.epRSlopeDepth = 12.0f;
  frame.epRSlope = -0.0003f;
  frame.epRResonances[0]->Set(220.0, 2.0, 300.0);
  for (int i = 1; i < 20; ++i) frame.epRResidualEnvelope->SetValue(i / 20.0, -0.3f * i - shift);
  frame.sineEnvelope->Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -200.0f, 200.0f, 0.0f,
                            1, 0, 0);
  for (int i = 1; i < 40; ++i) frame.sineEnvelope->SetValue(i / 40.0, -1.0f * i - shift);
  frame.warpMarkers->Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, 0.0f, 100.0f, 0.0f, 1, 0,
                           0);
  for (int i = 1; i <= 4; ++i) frame.warpMarkers->SetValue(i * 0.18 + 0.01 * shift, static_cast<float>(i));
}

void BM_InterpolateTypicalFrames(benchmark::State& state) {
  TKZ5::CSMSFrame a;
  TKZ5::CSMSFrame b;
  TKZ5::CSMSFrame out;
  BuildTypicalFrame(a, 0.0f);
  BuildTypicalFrame(b, 1.0f);
  const uint8_t options = static_cast<uint8_t>(state.range(0));
  a.Interpolate(b, out, kAll, 0.37f, options, 44100, 1.0f, 0);  // shapes the work frame once
  AllocationCounter allocations(state);
  float t = 0.0f;
  for (auto _ : state) {
    t = t >= 1.0f ? 0.0f : t + 0.01f;
    a.Interpolate(b, out, kAll, t, options, 44100, 1.0f, 0);
    benchmark::DoNotOptimize(out.peakMagnitudes.data());
  }
}
BENCHMARK(BM_InterpolateTypicalFrames)
    ->Arg(0)
    ->Arg(TKZ5::InterpolationOptions::kFadeUnmatched | TKZ5::InterpolationOptions::kSelectResidual);

void BM_ConvertStoredFrame(benchmark::State& state) {
  TKZ5::CSMSFrame stored;
  BuildTypicalFrame(stored, 0.0f);
  stored.Free(kPeakMagnitudes | kSineEnvelope | kWarpMarkers, 1, 0);
  for (int i = 0; i < kPeaks; ++i) stored.peakFrequencies[i] = static_cast<float>(i + 1);
  stored.peakPhases.Fill(kPeaks, 0.0f);
  stored.level10 = -3.0f;
  TKZ5::CSMSFrame work;
  const uint64_t request = TKZ5::ConversionRequest::kAbsoluteFrequencies | TKZ5::ConversionRequest::kModelMagnitudes;
  stored.CopyTo(work, kAll, 1);
  work.ConvertComponents(request, 0, 0.0f, nullptr, 22050.0f, 22050.0f, 0.0f, nullptr, 0.0f, 0, 1);
  AllocationCounter allocations(state);
  for (auto _ : state) {
    stored.CopyTo(work, kAll, 1);
    work.ConvertComponents(request, 0, 0.0f, nullptr, 22050.0f, 22050.0f, 0.0f, nullptr, 0.0f, 0, 1);
    benchmark::DoNotOptimize(work.peakMagnitudes.data());
  }
}
BENCHMARK(BM_ConvertStoredFrame);

}  // namespace
