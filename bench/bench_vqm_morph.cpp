// The voice-quality morph pass: one active growl effect on the engine's 2049-bin frame with the
// voice at the sample's own pitch (h = 1): ProcessFrame then MixSpectrum per frame, with allocations
// per frame (none once the first frames have sized the work frames).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "bench/allocation_counter.h"
#include "base/curves/envelope.h"
#include "sms/frame.h"
#include "sms/pitch_units.h"
#include "sms/region.h"
#include "synth/vqm/vqm_effects.h"
#include "tests/support/vqm_sample_entry.h"
#include "voicedb/vqm_samples.h"

namespace {

using namespace TKZ5;

constexpr int32_t kN = 2048;
constexpr double kPeriod = 256.0 / 44100.0;
constexpr int kFrames = 200;

VQMSampleSet MakeToneSet() {
  VQMSampleSet set;
  set.kind = VQMSampleSet::kGrowl;
  const int32_t n = kFrames * 256;
  std::vector<int16_t> samples(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    double v = 0.0;
    for (int k = 1; k <= 20; ++k) v += std::sin(2.0 * M_PI * 200.0 * k * i / 44100.0) / k;
    samples[static_cast<size_t>(i)] = static_cast<int16_t>(4000.0 * v);
  }
  VQMSampleEntry entry = tkz::test::SampleEntry(200.0f, kFrames, samples);
  for (int f = 0; f < kFrames; ++f) {
    auto* frame = new CSMSFrame();
    frame->time = (128 + f) * kPeriod;
    frame->AllocatePeaks(100, FrameBits::kPeaks, 1);
    for (int i = 0; i < 100; ++i) {
      frame->peakFrequencies[i] = 200.0f * (i + 1);
      frame->peakMagnitudes[i] = -20.0f - i * 0.5f;
      frame->peakPhases[i] = 0.1f * i;
    }
    frame->pitch = static_cast<float>(HzToCents(200.0));
    frame->mask |= FrameBits::kPitch | FrameBits::kPitchInCents;
    entry.region->AddFrame(frame);
  }
  set.entries.push_back(std::move(entry));
  return set;
}

void BM_VQMMorphPass(benchmark::State& state) {
  VQMSampleSet set = MakeToneSet();
  std::unique_ptr<CVQMorph> effect(
      static_cast<CVQMorph*>(CreateVQMEffect(static_cast<int32_t>(state.range(0)), kN, kPeriod, 22050.0f, 10, 1)));
  effect->Attach(&set);
  effect->Activate();
  CSMSFrame frame;
  frame.AllocateEnvelope(kN + 1, FrameBits::kEnvelopeArrays, 1);
  frame.AllocatePeaks(100, FrameBits::kPeaks, 1);
  std::vector<float> phases(500, 0.0f);
  std::vector<float> weights(kN + 1, 1.0f);
  int run = 0;
  auto one = [&] {
    for (int i = 0; i < 100; ++i) {
      frame.peakFrequencies[i] = 200.0f * (i + 1);
      frame.peakMagnitudes[i] = -10.0f - i * 0.3f;
    }
    ++run;
    effect->ProcessFrame(frame, 200.0f, 0.001f, run, phases.data(), 1.0f);
    effect->MixSpectrum(frame.envelopeMagnitudes.data(), frame.envelopePhases.data(), 1.0f, 200.0f, frame,
                        weights.data());
  };
  for (int i = 0; i < 8; ++i) one();  // sizes the work frames and envelopes
  tkz_bench::AllocationCounter allocations(state);
  for (auto _ : state) {
    one();
    benchmark::DoNotOptimize(frame.envelopeMagnitudes.data());
  }
}
// By kind: growl and tense read the sample through the interpolator, breathiness unpitched through
// the pulse window.
BENCHMARK(BM_VQMMorphPass)
    ->Arg(VQMSampleSet::kGrowl)
    ->Arg(VQMSampleSet::kTense)
    ->Arg(VQMSampleSet::kBreathiness)
    ->Unit(benchmark::kMicrosecond);

// The envelope pass of the tense and breathy voices at full amount on a 100-harmonic envelope at
// 200 Hz, rebuilt from the same levels every frame.
void BM_VQMEnvelopePass(benchmark::State& state) {
  std::unique_ptr<CVQMorph> effect(
      static_cast<CVQMorph*>(CreateVQMEffect(static_cast<int32_t>(state.range(0)), kN, kPeriod, 22050.0f, 10, 1)));
  std::vector<float> frequencies(100), levels(100);
  CEnvelope envelope;
  auto one = [&] {
    envelope.Setup(tkz::kEnvelopePoints, 1, 1, -20000.0f, 20000.0f, 0.0f, 1, 0, 0);
    for (int i = 0; i < 100; ++i) {
      frequencies[i] = 200.0f * (i + 1);
      levels[i] = -10.0f - 6.0f * std::log2(i + 1.0f);
      envelope.SetValue(frequencies[i] / 22050.0f, levels[i]);
    }
    effect->ShapeEnvelope(&envelope, frequencies.data(), levels.data(), 100, 200.0f, 44100.0f, 1.0f);
  };
  for (int i = 0; i < 4; ++i) one();
  tkz_bench::AllocationCounter allocations(state);
  for (auto _ : state) {
    one();
    benchmark::DoNotOptimize(levels.data());
  }
}
BENCHMARK(BM_VQMEnvelopePass)->Arg(VQMSampleSet::kTense)->Arg(VQMSampleSet::kBreathiness)->Unit(benchmark::kMicrosecond);

}  // namespace
