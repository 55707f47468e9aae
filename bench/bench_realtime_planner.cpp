// One real-time note-on planned into units on the synthetic voice, the lyric read ahead beforehand:
// the first note of an engine (a lead-in from silence and the sustained nucleus), and a note-on while
// the previous one still sounds (the plan cut back, the rest of the sounding syllable and the new
// consonants led into the new nucleus). Everything before the timed decoding step happens outside the
// timing for every iteration (timeline and sequencer restarted, the previous note planned).

#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/test_voice_registry.h"
#include "score/note_sequencer.h"
#include "score/track_timeline.h"
#include "score/unit_note_planner.h"
#include "tests/support/fake_synth_instance.h"
#include "tests/support/nrpn_encoder.h"
#include "tests/support/phoneme_entry.h"

namespace {

constexpr auto Entry = tkz::test::MakePhonemeEntry;

struct RealtimeVoice {
  RealtimeVoice() {
    instance.registry = &voice.registry;
    tkz::test::SetUpScore(instance, timeline, sequencer, TKZ5::TrackTimeline::kRealtime);
    sequencer.SetPlanner(&TKZ5::UnitNotePlanner::Instance());
    const TKZ5::PhonemeEntry lyric[2] = {Entry({"k", "a", "n"}), Entry({"s", "o"})};
    timeline.SetPhonemeList(lyric, 2, 0, 0);
    sequencer.PrepareVoiceFrames(0, 0);
  }
  ~RealtimeVoice() { sequencer.ReleaseUnitCache(); }
  tkz_bench::TestVoiceRegistry voice{"rt"};
  tkz::test::FakeSynthInstance instance;
  TKZ5::TrackTimeline timeline;
  TKZ5::NoteSequencer sequencer;
};

void BM_RealtimeNoteOn(benchmark::State& state) {
  RealtimeVoice voice;
  const bool sounding = state.range(0) != 0;
  tkz::test::NrpnEncoder first;
  first.NoteOn(60);
  tkz::test::NrpnEncoder second;
  second.NoteOn(64);
  int64_t planned = 0;
  for (auto _ : state) {
    state.PauseTiming();
    voice.timeline.Reset();
    voice.sequencer.RestartPlanning();
    voice.sequencer.delay = 0;
    voice.timeline.MovePhonemePosition(0);
    for (int frame = 0; frame < 10; ++frame) voice.sequencer.DecodeControlEvents(frame, {0, nullptr});
    if (sounding) voice.sequencer.DecodeControlEvents(10, first.List());
    state.ResumeTiming();
    voice.sequencer.DecodeControlEvents(60, sounding ? second.List() : first.List());
    planned += voice.sequencer.OtherSegments().notPlanned == 0 ? 1 : 0;
  }
  state.counters["planned"] = benchmark::Counter(static_cast<double>(planned), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RealtimeNoteOn)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
