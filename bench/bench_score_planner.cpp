// Whole-score planning on the synthetic voice: a phrase of N legato notes (vowels and consonants by
// turns, two recordings per pair) planned from a reset timeline, with the frame pitch and dynamics
// written from events. "allocs" gives the heap allocations per call (the step list and the candidate
// copies allocate; the planner has no render-thread caller).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/allocation_counter.h"
#include "score/note_sequencer.h"
#include "score/score_planner.h"
#include "score/stationary_fill.h"
#include "score/track_timeline.h"
#include "tests/support/fake_catalogue.h"
#include "tests/support/fake_synth_instance.h"
#include "tools/test_voices/test_voice_library.h"
#include "voicedb/voice_registry.h"

namespace {

using tkz_bench::AllocationCounter;

struct PlanningScene {
  PlanningScene() {
    folder = (std::filesystem::temp_directory_path() / ("tkz-bench-score-" + std::to_string(::getpid()))).string();
    tkz::testvoices::WriteTestVoice(folder);
    catalogue.AddVoice(u"testvoice", folder + "/testvoice.ddi", 0, 0);
    registry.SetVoiceCatalogue(&catalogue);
    registry.Initialize();
    instance.registry = &registry;
    tkz::test::SetUpScore(instance, timeline, sequencer, TKZ5::TrackTimeline::kSequenced);
  }
  ~PlanningScene() {
    registry.Unload();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  void MakeScore(int count) {
    const char* phonemes[] = {"a", "k", "i", "s", "o", "n", "e", "g"};
    notes.clear();
    events.clear();
    for (int i = 0; i < count; ++i) {
      TKZ5::ScoreNote note;
      note.start = 0.1f + 0.3f * static_cast<float>(i);
      note.duration = 0.3f;
      std::snprintf(note.phoneme, sizeof note.phoneme, "%s", phonemes[i % 8]);
      notes.push_back(note);
      events.push_back({note.start, TKZ5::ScoreEvent::kPitch, 6900.0f + 100.0f * static_cast<float>(i % 5)});
      events.push_back({note.start, TKZ5::ScoreEvent::kDynamics, 16384.0f + 1000.0f * static_cast<float>(i % 3)});
    }
    score.notes = notes.data();
    score.noteCount = count;
    score.events = events.data();
    score.eventCount = static_cast<int32_t>(events.size());
  }

  std::string folder;
  tkz::test::FakeCatalogue catalogue;
  TKZ5::VoiceRegistry registry;
  tkz::test::FakeSynthInstance instance;
  TKZ5::TrackTimeline timeline;
  TKZ5::NoteSequencer sequencer;
  std::vector<TKZ5::ScoreNote> notes;
  std::vector<TKZ5::ScoreEvent> events;
  TKZ5::Score score;
};

void BM_PlanScore(benchmark::State& state) {
  static PlanningScene scene;
  scene.MakeScore(static_cast<int>(state.range(0)));
  TKZ5::PlanScore(scene.sequencer, &scene.score);  // first use: singer lookups, work list sized
  {
    AllocationCounter allocations(state);
    for (auto _ : state) {
      TKZ5::PlanScore(scene.sequencer, &scene.score);
      benchmark::DoNotOptimize(scene.timeline.PlannedFrameCount());
    }
  }
  state.counters["frames"] = scene.timeline.PlannedFrameCount();
}
BENCHMARK(BM_PlanScore)->Arg(2)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond);

}  // namespace
