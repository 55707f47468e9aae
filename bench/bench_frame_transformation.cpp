// The voice-effect processor's frame transformation core per call: one voice of a 200 Hz frame of 110
// harmonics and 1025 spectrum bins, at the unchanged pitch, transposed up a fifth, with the per-bin
// rule 4, as the six stereo choir voices, with three resonances, on the pulse path (regular harmonics,
// pulse phases and the shaped noise block, at 44.1 kHz) and as the choir template's pulse train.
// Reports allocations per call ("allocs").

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "allocation_counter.h"
#include "effects/voice_effect_processor.h"
#include "kliv/parameters/voice_effect_parameters.h"
#include "npw/base/envelope.h"
#include "npw/sms/region.h"
#include "npw/sms/resonance.h"
#include "tests/effects/core_call_rig.h"

namespace {

constexpr int kBins = 1025;
constexpr float kNyquist = 22050.0f;
constexpr float kPitch = 200.0f;

void Fill(NPW::CSMSFrame& frame, int peaks, int bins, float pitch) {
  frame.AllocatePeaks(peaks, NPW::FrameBits::Peaks);
  for (int i = 0; i < peaks; ++i) {
    frame.peakFrequencies[i] = pitch * static_cast<float>(i + 1);
    frame.peakMagnitudes[i] = -20.0f - 0.4f * static_cast<float>(i);
    frame.peakPhases[i] = static_cast<float>(std::fmod(0.3 + 0.9 * i, 2.0 * M_PI));
  }
  frame.AllocateEnvelope(bins, NPW::FrameBits::EnvelopeArrays, 1);
  for (int k = 0; k < bins; ++k) {
    const double h = k * (kNyquist / (bins - 1)) / pitch;
    const double d = h - std::round(h);
    frame.envelopeMagnitudes[k] = static_cast<float>(-20.0 - 0.4 * h - 40.0 * d * d);
    frame.envelopePhases[k] = static_cast<float>(std::fmod(0.05 * k, 2.0 * M_PI));
  }
}

struct Rig : tkz_test::CoreCallRig {
  Rig(float binRule, float stereo, bool resonances, float pulse = 0.0f, float templatePulses = 0.0f) {
    params.SetValue(VoiceEffectParameters::kSPPSynthesis, 1.0f, 0.0);
    if (pulse != 0.0f || templatePulses != 0.0f) {
      params.SetValue(VoiceEffectParameters::kSamplingRate, 44100.0f, 0.0);
      params.SetValue(VoiceEffectParameters::kPulseSynthesis, pulse, 0.0);
      params.SetValue(VoiceEffectParameters::kChoirTemplateSynthesis, templatePulses, 0.0);
    }
    params.SetValue(VoiceEffectParameters::kStereoSynthesis, stereo, 0.0);
    params.SetValue(VoiceEffectParameters::kSwitch271, binRule > 0.0f ? 1.0f : 0.0f, 0.0);
    if (binRule > 0.0f) params.SetValue(VoiceEffectParameters::kSwitch270, binRule, 0.0);
    processor = std::make_unique<CVoiceEffectProcessor>(
        &params, EffectTemplateFolders{"/nonexistent/templates", "/nonexistent/templates/second"});
    const int peaks = static_cast<int>(kNyquist / kPitch) - 1;
    Fill(frame, peaks, kBins, kPitch);
    if (resonances) {
      frame.AllocateResonanceList(0, 3);
      frame.Set(0).list[0]->Set(700.0, -6.0, 130.0);
      frame.Set(0).list[1]->Set(1220.0, -12.0, 150.0);
      frame.Set(0).list[2]->Set(2600.0, -24.0, 250.0);
    }
    tkz_test::PointCurve(shape);
    for (int i = 0; i < peaks; ++i) shape.SetValue((i + 1) * kPitch / kNyquist, frame.peakMagnitudes[i]);
    tkz_test::PointCurve(warp);
    warp.SetValue(1.0, 1.0f);
    tkz_test::PointCurve(levelOffset);
    outRe.assign(kBins, 0.0f);
    outIm.assign(kBins, 0.0f);
    bounds.assign(static_cast<size_t>(peaks), -1);
    for (int i = 0; i + 1 < peaks; ++i) {
      bounds[static_cast<size_t>(i)] = static_cast<int32_t>((i + 1.5) * kPitch / kNyquist * (kBins - 1) + 0.5);
    }
    std::fill(processor->histories[0].begin(), processor->histories[0].end(), kPitch);
    processor->voicedCount = 25;
    processor->frameCounter = 25;
    processor->currentFrame = &frame;
    if (stereo != 0.0f) {
      // A looping template of 420 frames at the first template's pitch.
      for (int f = 0; f < 420; ++f) {
        auto* t = new NPW::CSMSFrame;
        Fill(*t, 40, kBins, CVoiceEffectProcessor::kChoirPitchA);
        choirTemplate.AddFrame(t);
      }
      processor->choirRegionA = &choirTemplate;
    }
  }

  void Run(float factor) {
    const CoreVoiceCall call = LeadCall(frame, frame, kPitch, factor, kNyquist);
    frame.time += processor->framePeriod;
    processor->TransformFrameCore(call);
    processor->lastFrameTime = frame.time;  // as the spectrum stage keeps it
    processor->previousPulseRate = processor->pulseRate;  // as the frame driver keeps it
    ++processor->frameCounter;
  }

  NPW::CSMSFrame frame;
  NPW::CSMSRegion choirTemplate;
};

void Core(benchmark::State& state, float factor, float binRule, float stereo, bool resonances = false,
          float pulse = 0.0f, float templatePulses = 0.0f) {
  Rig rig(binRule, stereo, resonances, pulse, templatePulses);
  rig.Run(factor);
  tkz_bench::AllocationCounter allocations(state);
  for (auto _ : state) {
    rig.Run(factor);
    benchmark::DoNotOptimize(rig.outRe.data());
  }
}

void BM_CoreUnchangedPitch(benchmark::State& state) { Core(state, 1.0f, 0.0f, 0.0f); }
void BM_CoreFifthUp(benchmark::State& state) { Core(state, 1.5f, 0.0f, 0.0f); }
void BM_CorePerBinRule4(benchmark::State& state) { Core(state, 1.5f, 4.0f, 0.0f); }
void BM_CoreStereoChoir(benchmark::State& state) { Core(state, 1.0f, 0.0f, 1.0f); }
void BM_CoreWithResonances(benchmark::State& state) { Core(state, 1.5f, 0.0f, 0.0f, true); }
void BM_CorePulsePath(benchmark::State& state) { Core(state, 1.5f, 0.0f, 0.0f, false, 1.0f); }

// The first pulse-path call of a fresh processor (built outside the timing): its allocations are those
// of first use only (the noise table), the core's work having been reserved at construction.
void BM_CorePulsePathFirstCall(benchmark::State& state) {
  long allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto rig = std::make_unique<Rig>(0.0f, 0.0f, false, 1.0f, 0.0f);
    const long before = tkz_bench::allocationCount.load();
    state.ResumeTiming();
    rig->Run(1.5f);
    allocations += tkz_bench::allocationCount.load() - before;
    state.PauseTiming();
    rig.reset();
    state.ResumeTiming();
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
void BM_CoreChoirTemplatePulses(benchmark::State& state) { Core(state, 1.0f, 0.0f, 0.0f, false, 0.0f, 1.0f); }

BENCHMARK(BM_CoreUnchangedPitch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CoreFifthUp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CorePerBinRule4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CoreStereoChoir)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CoreWithResonances)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CorePulsePath)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CorePulsePathFirstCall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CoreChoirTemplatePulses)->Unit(benchmark::kMicrosecond);

}  // namespace
