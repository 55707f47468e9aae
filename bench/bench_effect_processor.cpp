// Voice-effect processor costs: construction with the SPP group on (as every KLIV unit builds one on
// the render thread), the first in the process (templates read into the shared cache) and later ones
// (templates from the cache), with the generated templates; and one frame through the frame
// transformer; and one hop of the frame driver at 44.1 kHz (256 samples, 5.8 ms of sound), on the plain
// path and in SPP mode, with its allocations; and hops of the ensemble driver, with theirs.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "allocation_counter.h"
#include "tools/effect_template_writer.h"
#include "effects/effect_template_cache.h"
#include "effects/frame_transformer.h"
#include "effects/voice_effect_processor.h"
#include "kliv/parameters/voice_effect_parameters.h"
#include "npw/sms/generic_track.h"

namespace {

const EffectTemplateFolders& Templates() {
  static const EffectTemplateFolders folders = [] {
    const std::string root = (std::filesystem::temp_directory_path() / "tkz_bench_effect_templates").string();
    effect_template_writer::WriteEffectTemplates(root);
    return EffectTemplateFolders{root, root + "/second"};
  }();
  return folders;
}

void BM_ConstructFirst(benchmark::State& state) {
  VoiceEffectParameters params;
  params.SetValue(VoiceEffectParameters::kSPPSynthesis, 1.0f, 0.0);
  const EffectTemplateFolders& folders = Templates();
  for (auto _ : state) {
    state.PauseTiming();
    EffectTemplateCache::Instance().Clear();
    state.ResumeTiming();
    CVoiceEffectProcessor processor(&params, folders);
    benchmark::DoNotOptimize(processor.growlRegion);
  }
}
BENCHMARK(BM_ConstructFirst)->Unit(benchmark::kMillisecond);

void BM_ConstructLater(benchmark::State& state) {
  VoiceEffectParameters params;
  params.SetValue(VoiceEffectParameters::kSPPSynthesis, 1.0f, 0.0);
  const EffectTemplateFolders& folders = Templates();
  { CVoiceEffectProcessor warm(&params, folders); }
  for (auto _ : state) {
    CVoiceEffectProcessor processor(&params, folders);
    benchmark::DoNotOptimize(processor.growlRegion);
  }
}
BENCHMARK(BM_ConstructLater)->Unit(benchmark::kMillisecond);

void BM_TransformFrame(benchmark::State& state) {
  VoiceEffectParameters params;
  params.SetValue(0, 1.0f, VoiceEffectParameters::kWholeCurvePosition);
  params.SetValue(47, 1.5f, VoiceEffectParameters::kWholeCurvePosition);
  FrameTransformer transformer(&params, 256);
  NPW::CSMSFrame* source = effect_template_writer::AnalysedFrame(0.0, 162.5, 60);
  NPW::CSMSFrame frame;
  source->CopyTo(frame, NPW::FullComponentMask, 1);
  {
    // The frame's storage is reused from the first copy on, so the count is the transformer's own.
    tkz_bench::AllocationCounter counter(state);
    for (auto _ : state) {
      source->CopyTo(frame, NPW::FullComponentMask, 1);
      transformer.Apply(&frame, 22050.0f, nullptr, nullptr);
    }
  }
  delete source;
}
BENCHMARK(BM_TransformFrame);

// One hop of ProcessFrame: a 162.5 Hz harmonic frame of 60 partials copied into the driver's frame (its
// storage reused) and turned into 256 samples; arg 1 runs SPP mode, arg 2 SPP mode with the pulse path.
void BM_ProcessFrame(benchmark::State& state) {
  VoiceEffectParameters params;
  if (state.range(0) != 0) params.SetValue(VoiceEffectParameters::kSPPSynthesis, 1.0f, 0.0);
  if (state.range(0) == 2) {
    params.SetValue(VoiceEffectParameters::kSamplingRate, 44100.0f, 0.0);
    params.SetValue(VoiceEffectParameters::kPulseSynthesis, 1.0f, 0.0);
  }
  CVoiceEffectProcessor processor(&params, Templates());
  NPW::CSMSFrame* source = effect_template_writer::AnalysedFrame(0.0, 162.5, 60);
  // In SPP mode the frame carries its 257-bin spectrum too (the per-frame transformation renders it).
  std::unique_ptr<NPW::CSMSGenericTrack> spectra(
      effect_template_writer::WithSpectra(effect_template_writer::Harmonic(162.5, 0.05)));
  if (state.range(0) != 0) spectra->RegionAt(0)->FrameAt(0)->CopyTo(*source, NPW::FullComponentMask, 1);
  NPW::CSMSFrame frame;
  source->CopyTo(frame, NPW::FullComponentMask, 1);
  for (int i = 0; i < 4; ++i) processor.ProcessFrame(&frame, nullptr, 22050.0f, 0, nullptr);
  {
    tkz_bench::AllocationCounter counter(state);
    for (auto _ : state) {
      source->CopyTo(frame, NPW::FullComponentMask, 1);
      frame.time = processor.outputPosition / 44100.0;
      processor.ProcessFrame(&frame, nullptr, 22050.0f, 0, nullptr);
      benchmark::DoNotOptimize(processor.outputSamples.data());
    }
  }
  delete source;
}
BENCHMARK(BM_ProcessFrame)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// One hop of the ensemble driver with two 162.5 Hz voices looping 0.5 s tracks, after a warm-up run;
// arg 1 makes the alignment give every frame its phases (PhaseAlignUseAnalysis off).
void BM_EnsembleHop(benchmark::State& state) {
  VoiceEffectParameters params;
  if (state.range(0) != 0) params.SetValue(76, 0.0f, VoiceEffectParameters::kWholeCurvePosition);
  CVoiceEffectProcessor processor(&params, Templates());
  std::unique_ptr<NPW::CSMSGenericTrack> track(
      effect_template_writer::AnalysedTrack([](double) { return 162.5; }, 0.5, 60));
  NPW::CSMSGenericTrack* tracks[1] = {track.get()};
  const RenderEnsembleVoice voices[2] = {{nullptr, tracks, &params, 0}, {nullptr, tracks, &params, 0}};
  // Each iteration is a run of 64 hops; the counters are per hop.
  constexpr int64_t kHops = 64;
  processor.RunEnsemble(2, voices, {kHops, nullptr});
  {
    tkz_bench::AllocationCounter counter(state);
    for (auto _ : state) {
      processor.RunEnsemble(2, voices, {kHops, nullptr});
      benchmark::DoNotOptimize(processor.outputSamples.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kHops);
}
BENCHMARK(BM_EnsembleHop)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
