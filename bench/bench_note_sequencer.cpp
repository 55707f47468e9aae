// Score input on the render path: decoding one frame's control changes (curve letters every frame, a
// whole note with its lyric every 50 frames) into a sequenced timeline, and a curve lookup on a full
// curve. "allocs" gives the heap allocations per frame; decoding must make none.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/allocation_counter.h"
#include "score/note_sequencer.h"
#include "score/track_timeline.h"
#include "score/unit_note_planner.h"
#include "tests/support/fake_catalogue.h"
#include "tests/support/fake_synth_instance.h"
#include "tests/support/nrpn_encoder.h"
#include "tools/test_voices/test_voice_library.h"
#include "voicedb/voice_registry.h"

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
    folder = (std::filesystem::temp_directory_path() / ("tkz-bench-seq-" + std::to_string(::getpid()))).string();
    tkz::testvoices::WriteTestVoices(folder);
    catalogue.AddVoice(u"testvoice", folder + "/testvoice/testvoice.ddi", 0, 0);
    catalogue.AddCommonDatabase(folder + "/common/common.ddi");
    registry.SetVoiceCatalogue(&catalogue);
    registry.Initialize();
    registry.GetOrLoadSinger(0, 0);
    score.instance.registry = &registry;
    score.sequencer.Bind(&score.instance, &score.timeline);
    score.sequencer.SetPlanner(&TKZ5::UnitNotePlanner::Instance());
  }
  ~VoiceScore() {
    registry.Unload();
    std::filesystem::remove_all(folder);
  }
  std::string folder;
  tkz::test::FakeCatalogue catalogue;
  TKZ5::VoiceRegistry registry;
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

}  // namespace
