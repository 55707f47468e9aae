// Unit selection as a note commit runs it on the render thread: a three-segment note (Sil-k, k-a,
// a-Sil) with 10 candidates in every row, all inside the pitch and loudness windows, so every one of
// the 1000 combinations is scored. The render thread's frame lasts 5.8 ms; a call must stay under 1 ms.
// "allocs" gives the heap allocations per call; after the first call it must be 0.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/allocation_counter.h"
#include "score/note_message.h"
#include "score/note_sequencer.h"
#include "score/track_timeline.h"
#include "score/unit_selection.h"
#include "tests/support/fake_synth_instance.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/unit_chunks.h"
#include "voicedb/voice.h"

namespace {

using tkz_bench::AllocationCounter;

struct SelectionScene {
  SelectionScene() {
    tkz::test::SetUpScore(instance, timeline, sequencer, TKZ5::TrackTimeline::kSequenced);
    dictionary.phonemes.clear();
    for (const char* name : {"Sil", "a", "k"}) {
      auto record = std::make_unique<TKZ5::PhonemeRecord>();
      record->SetName(name);
      record->unvoiced = name[0] != 'a';
      dictionary.phonemes.push_back(std::move(record));
    }
    const char* pairs[3][2] = {{"Sil", "k"}, {"k", "a"}, {"a", "Sil"}};
    for (auto& pair : pairs) {
      for (int i = 0; i < 10; ++i) {
        parts.emplace_back(TKZ5::CDBVoice::CreatePart(TKZ5::CDBVoice::kArticulation));
        TKZ5::CDBDataPhUPart* part = parts.back().get();
        part->regionRecords = {{0, 10, 2, 8}, {10, 20, 12, 18}};
        part->frameCount = 20;
        part->keyPitch = 100.0f + 5.0f * static_cast<float>(i);
        part->dynamics = 0.6f;
        TKZ5::UnitCandidate c;
        c.part = part;
        c.pairIndex = 0;
        c.pairCount = 1;
        c.leftPhoneme = pair[0];
        c.rightPhoneme = pair[1];
        c.unitPhonemes = {pair[0], pair[1]};
        index.emplace(TKZ5::ArticulationKey(pair[0], pair[1]), c);
      }
    }
    current.segmentCount = 3;
    for (int s = 0; s < 3; ++s) {
      std::snprintf(current.left[s], sizeof current.left[s], "%s", pairs[s][0]);
      std::snprintf(current.right[s], sizeof current.right[s], "%s", pairs[s][1]);
      current.range[s] = TKZ5::FindArticulationKey(index, pairs[s][0], pairs[s][1]);
    }
    current.ownFirstSegment = 1;
    current.dictionary = &dictionary;
    previous.segmentCount = 0;
    for (int f = 0; f < 60; ++f) {
      timeline.FrameParamsAt(f)->pitch = 120.0f;
      timeline.FrameParamsAt(f)->dynamics = 0.6f;
    }
  }
  bool Select() {
    return TKZ5::SelectSegmentUnits(sequencer, 0, 0, 60, previous, current, 0, 0, true, true, false, false, 20);
  }

  tkz::test::FakeSynthInstance instance;
  TKZ5::TrackTimeline timeline;
  TKZ5::NoteSequencer sequencer;
  TKZ5::CPhoneticDictionary dictionary;
  std::vector<std::unique_ptr<TKZ5::CDBDataPhUPart>> parts;
  TKZ5::ArticulationIndex index;
  TKZ5::NoteSegments previous;
  TKZ5::NoteSegments current;
};

void BM_SelectSegmentUnits(benchmark::State& state) {
  SelectionScene scene;
  if (!scene.Select()) {  // builds the work stores
    state.SkipWithError("selection failed");
    return;
  }
  AllocationCounter allocations(state);
  for (auto _ : state) benchmark::DoNotOptimize(scene.Select());
}
BENCHMARK(BM_SelectSegmentUnits)->Unit(benchmark::kMicrosecond);

}  // namespace
