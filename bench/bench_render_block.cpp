// One engine's render loop on a small synthetic voice: RenderBlock and StepWithoutAudio per frame over
// a placed note, with allocations per call (none once the instance has started).
#include <benchmark/benchmark.h>

#include <memory>

#include "api/output_block.h"
#include "bench/allocation_counter.h"
#include "bench/held_vowel_rig.h"
#include "tests/support/nrpn_encoder.h"

namespace {

using namespace TKZ5;

// An instance with a note of `length` frames on the stationary "a" placed on its timeline.
std::unique_ptr<SynthInstance> StartedInstance(int length) {
  NoteEvent* event = nullptr;
  auto instance = tkz_bench::HeldVowelInstance("tkz_bench_render_block", length, &event);
  event->stationary = 1;
  TrackTimeline& timeline = *instance->GetTimeline();
  for (int f = 0; f < length; ++f) {
    timeline.FrameParamsAt(f)->pitch = 0.0f;
    timeline.FrameParamsAt(f)->noteTargetPitch = 0.0f;
  }
  return instance;
}

// A sequenced instance on the rig's voice, started, with nothing placed.
std::unique_ptr<SynthInstance> StartedSequencedInstance(tkz_bench::TestVoiceRig& rig) {
  auto instance = std::make_unique<SynthInstance>(&rig.registry, nullptr);
  VoiceSetup setup;
  setup.mode = 1;
  instance->LoadVoice(setup);
  instance->Start();
  return instance;
}

void BM_RenderBlock(benchmark::State& state) {
  auto instance = StartedInstance(12000);
  OutputBlock block;
  FrameInfo info{};
  const MidiEventList none{0, nullptr};
  instance->RenderBlock(none, &block, &info);  // the first frame sizes the work frames
  tkz_bench::AllocationCounter allocations(state);
  for (auto _ : state) {
    instance->RenderBlock(none, &block, &info);
    benchmark::DoNotOptimize(block.samples);
  }
}

void BM_StepWithoutAudio(benchmark::State& state) {
  auto instance = StartedInstance(12000);
  FrameInfo info{};
  const MidiEventList none{0, nullptr};
  tkz_bench::AllocationCounter allocations(state);
  for (auto _ : state) {
    instance->StepWithoutAudio(none, &info);
    benchmark::DoNotOptimize(info.rawPitch);
  }
}

// The held vowel with one voice-quality effect at the amount on its curve (19 growl, 21 tense, 13
// breathiness): the morph pass and the second output processor on every frame.
void BM_RenderBlockWithVoiceQuality(benchmark::State& state) {
  auto instance = StartedInstance(12000);
  instance->GetTimeline()->SetCurveDefault(static_cast<int>(state.range(0)), 1.0f);
  OutputBlock block;
  FrameInfo info{};
  const MidiEventList none{0, nullptr};
  // The first frames size the work frames (the effects' too).
  for (int n = 0; n < 8; ++n) instance->RenderBlock(none, &block, &info);
  tkz_bench::AllocationCounter allocations(state);
  for (auto _ : state) {
    instance->RenderBlock(none, &block, &info);
    benchmark::DoNotOptimize(block.samples);
  }
}

// A phrase of 12-frame notes alternating between two vowels: every 12 frames a join is prepared (its
// frames from the reserve made at start) and shaped.
void BM_RenderBlockOverJoins(benchmark::State& state) {
  tkz_bench::TestVoiceRig& rig = tkz_bench::TheTestVoiceRig("tkz_bench_render_block");
  auto instance = StartedSequencedInstance(rig);
  instance->GetSequencer().delay = 120;
  CDBSinger* singer = rig.registry.FindSingerById(0, 0);
  auto* voice = dynamic_cast<CDBVoice*>(singer->FindChild("voice"));
  auto* normal = dynamic_cast<CDBData*>(voice->stationary->FindChild("normal"));
  TrackTimeline& timeline = *instance->GetTimeline();
  for (int i = 0; i < 500; ++i) {
    const int phoneme = singer->GetDictionary()->FindPhoneme(i % 2 == 0 ? "a" : "i");
    NoteEvent& event = *timeline.PushNoteEvent(12);
    event.candidate.part = normal->FindPhU(phoneme)->PartAt(4);
    event.leftPhoneme = phoneme;
    event.rightPhoneme = -1;
    event.bank = 0;
    event.program = 0;
    event.stationary = 1;
    for (int f = event.startFrame; f < event.endFrame; ++f) {
      timeline.FrameParamsAt(f)->pitch = 0.0f;
      timeline.FrameParamsAt(f)->noteTargetPitch = 0.0f;
    }
  }
  OutputBlock block;
  FrameInfo info{};
  const MidiEventList none{0, nullptr};
  // The first joins size the work frames of the joins and transitions.
  for (int n = 0; n < 24 * 12; ++n) instance->RenderBlock(none, &block, &info);
  tkz_bench::AllocationCounter allocations(state);
  for (auto _ : state) {
    instance->RenderBlock(none, &block, &info);
    benchmark::DoNotOptimize(block.samples);
  }
}

// A sung score on the render path: every iteration renders 100 frames, the first of which carries a
// whole note (lyric "a", 580 ms, alternating keys and loudness). Each commit plans the note and fills
// its vowel with stationary units inside RenderBlock; "allocs" is per note. The first notes are sung
// before counting, so that what is sized on first use is in place.
void BM_RenderBlockOverNoteCommits(benchmark::State& state) {
  tkz_bench::TestVoiceRig& rig = tkz_bench::TheTestVoiceRig("tkz_bench_render_block");
  auto instance = StartedSequencedInstance(rig);
  tkz::test::NrpnEncoder notes[2];
  notes[0].Note(tkz::test::NoteSpec().Key(60).Velocity(110).Ms(580).Lyric({"a"}));
  notes[1].Note(tkz::test::NoteSpec().Key(67).Velocity(40).Ms(580).Lyric({"a"}));
  OutputBlock block;
  FrameInfo info{};
  const MidiEventList none{0, nullptr};
  int64_t sung = 0;
  const auto sing = [&] {
    instance->RenderBlock(notes[sung % 2].List(), &block, &info);
    for (int n = 1; n < 100; ++n) instance->RenderBlock(none, &block, &info);
    ++sung;
  };
  for (int n = 0; n < 8; ++n) sing();
  tkz_bench::AllocationCounter allocations(state);
  for (auto _ : state) {
    sing();
    benchmark::DoNotOptimize(block.samples);
  }
}

BENCHMARK(BM_RenderBlock)->Iterations(4000);
BENCHMARK(BM_RenderBlockWithVoiceQuality)->Arg(19)->Arg(21)->Arg(13)->Iterations(2000);
BENCHMARK(BM_RenderBlockOverJoins)->Iterations(4800);
BENCHMARK(BM_StepWithoutAudio)->Iterations(4000);
BENCHMARK(BM_RenderBlockOverNoteCommits)->Iterations(60)->Unit(benchmark::kMillisecond);

}  // namespace
