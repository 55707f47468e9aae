// Score input on the render path: decoding one frame's control changes (curve letters every frame, a
// whole note with its lyric every 50 frames) into a sequenced timeline, and a curve lookup on a full
// curve; the stationary fill of a long held note on a started engine. "allocs" gives the heap
// allocations per frame (per fill); decoding and filling must make none.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/allocation_counter.h"
#include "bench/test_voice_registry.h"
#include "score/note_sequencer.h"
#include "score/stationary_fill.h"
#include "score/track_timeline.h"
#include "score/unit_note_planner.h"
#include "synth/instance/synth_instance.h"
#include "tests/support/fake_synth_instance.h"
#include "tests/support/nrpn_encoder.h"

namespace {

using tkz_bench::AllocationCounter;

struct Score {
  explicit Score(TKZ5::TrackTimeline::Mode mode) { tkz::test::SetUpScore(instance, timeline, sequencer, mode); }
  tkz::test::FakeSynthInstance instance;
  TKZ5::TrackTimeline timeline;
  TKZ5::NoteSequencer sequencer;
};

void BM_DecodeFrame(benchmark::State& state) {
  Score score(static_cast<TKZ5::TrackTimeline::Mode>(state.range(0)));
  tkz::test::NrpnEncoder curves;
  curves.Field('c', 2, 90).Bend(9000).Quality('7', 20);
  tkz::test::NrpnEncoder note;
  note.Field('e', 2, 40).Note(tkz::test::NoteSpec().Key(64).Ms(200).Lyric({"s", "t", "a"}, {0, 0, 1}));
  const TKZ5::MidiEventList curveList = curves.List();
  const TKZ5::MidiEventList noteList = note.List();
  int frame = 0;
  // One pass through the decoder first so that lazily sized state is in place.
  score.sequencer.DecodeControlEvents(frame++, noteList);
  AllocationCounter allocations(state);
  for (auto _ : state) {
    score.sequencer.DecodeControlEvents(frame, frame % 50 == 0 ? noteList : curveList);
    ++frame;
  }
  state.counters["events"] = benchmark::Counter(static_cast<double>(curveList.count), benchmark::Counter::kDefaults);
}
BENCHMARK(BM_DecodeFrame)->Arg(TKZ5::TrackTimeline::kSequenced)->Arg(TKZ5::TrackTimeline::kRealtime);

void BM_CurveValueAt(benchmark::State& state) {
  Score score(TKZ5::TrackTimeline::kSequenced);
  const int points = score.timeline.CurvePointLimit();
  for (int f = 0; f < points; ++f) score.timeline.CurveAddPoint(2, 2 * f, static_cast<float>(f % 128) / 128.0f);
  int frame = 0;
  AllocationCounter allocations(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(score.timeline.CurveValueAt(2, frame));
    frame = (frame + 7919) % (2 * points);
  }
}
BENCHMARK(BM_CurveValueAt);

// One sequenced commit planned into units on the synthetic voice: a consonant-vowel-consonant note
// ("k a s") joined legato to the note before it, whose tail is planned again. The previous note is
// committed outside the timing for every iteration (timeline and sequencer restarted first).
struct VoiceScore {
  VoiceScore() {
    score.instance.registry = &voice.registry;
    score.sequencer.Bind(&score.instance, &score.timeline);
    score.sequencer.SetPlanner(&TKZ5::UnitNotePlanner::Instance());
  }
  tkz_bench::TestVoiceRegistry voice{"seq"};
  Score score{TKZ5::TrackTimeline::kSequenced};
};

void BM_SequencedLegatoCommit(benchmark::State& state) {
  VoiceScore voice;
  Score& score = voice.score;
  tkz::test::NrpnEncoder first;
  first.Delay(18000).Note(tkz::test::NoteSpec().Key(60).Ms(1000).Lyric({"a"}));  // frames 3101 .. 3273
  tkz::test::NrpnEncoder second;
  second.Note(tkz::test::NoteSpec().Key(62).Ms(500).Lyric({"k", "a", "s"}));  // from 3273, joined
  int64_t planned = 0;
  for (auto _ : state) {
    state.PauseTiming();
    score.timeline.Reset();
    score.sequencer.RestartPlanning();
    score.sequencer.DecodeControlEvents(0, first.List());
    state.ResumeTiming();
    score.sequencer.DecodeControlEvents(172, second.List());
    planned += score.sequencer.OtherSegments().notPlanned == 0 ? 1 : 0;
  }
  state.counters["planned"] = benchmark::Counter(static_cast<double>(planned), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SequencedLegatoCommit)->Unit(benchmark::kMicrosecond);

// The stationary fill of a held note on a started sequenced engine, as a note's commit runs it inside
// Render: 10 s (1,723 frames) of "a" whose pitch alternates between two of its part keys (kind 0), or
// whose loudness alternates between its two loudness groups (kind 1), every `period` frames. At 40
// frames that is 43 runs of one part (43 of one group); at 2 frames the runs are formed frame by frame
// before the short ones are absorbed. "allocs" counts the fill's allocations alone, each time on a fresh
// engine (a list that grew once keeps its room afterwards); "partRuns" and "runs" the lists' entries.
void BM_HeldNoteStationaryFill(benchmark::State& state) {
  constexpr int kFrames = 1723;
  const bool loudness = state.range(0) != 0;
  const int period = static_cast<int>(state.range(1));
  tkz_bench::TestVoiceRegistry voice{"fill"};
  long allocations = 0;
  double partRuns = 0.0, runs = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    auto instance = std::make_unique<TKZ5::SynthInstance>(&voice.registry, nullptr);
    TKZ5::VoiceSetup setup;
    setup.mode = 1;
    instance->LoadVoice(setup);
    instance->Start();
    TKZ5::TrackTimeline& timeline = *instance->GetTimeline();
    TKZ5::NoteSequencer& sequencer = instance->GetSequencer();
    const int start = timeline.PlannedFrameCount();
    for (int f = 0; f < kFrames; ++f) {
      TKZ5::FrameParams* p = timeline.FrameParamsAt(start + f);
      const bool second = (f / period) % 2 != 0;
      p->pitch = !loudness && second ? 0.0f : -1200.0f;  // part keys -1200 and 0 cents
      p->dynamics = loudness && second ? 0.8f : 0.4f;    // group keys 0.4 and 0.8
    }
    state.ResumeTiming();
    const long before = tkz_bench::allocationCount.load();
    TKZ5::FillStationaryFrames(sequencer, kFrames, "a", 20, false, 0.0, 0, 0, 0);
    allocations += tkz_bench::allocationCount.load() - before;
    state.PauseTiming();
    partRuns += static_cast<double>(sequencer.partRunList.size());
    runs += static_cast<double>(sequencer.runList.size());
    instance.reset();
    state.ResumeTiming();
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  state.counters["partRuns"] = benchmark::Counter(partRuns, benchmark::Counter::kAvgIterations);
  state.counters["runs"] = benchmark::Counter(runs, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_HeldNoteStationaryFill)
    ->ArgNames({"loudness", "period"})
    ->Args({0, 40})
    ->Args({1, 40})
    ->Args({0, 2})
    ->Args({1, 2})
    ->Iterations(5)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
