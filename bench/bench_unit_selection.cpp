// Unit selection as a note commit runs it on the render thread: a three-segment note (Sil-k, k-a,
// a-Sil) with 10 candidates in every row, all inside the pitch and loudness windows, so every one of
// the 1000 combinations is scored; and plans whose combinations exceed the search's cap. The render thread's frame lasts 5.8 ms; a call must stay under 1 ms.
// "allocs" gives the heap allocations per call; after the first call it must be 0.

#include <benchmark/benchmark.h>

#include <array>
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

// A note of `segments` phoneme pairs (Sil-k, k-a, a-k, ..., last-Sil) with `perRow` candidates for every
// distinct pair, all inside the windows.
struct SelectionScene {
  explicit SelectionScene(int perRow = 10, int segments = 3) {
    tkz::test::SetUpScore(instance, timeline, sequencer, TKZ5::TrackTimeline::kSequenced);
    dictionary.phonemes.clear();
    for (const char* name : {"Sil", "a", "k"}) {
      auto record = std::make_unique<TKZ5::PhonemeRecord>();
      record->SetName(name);
      record->unvoiced = name[0] != 'a';
      dictionary.phonemes.push_back(std::move(record));
    }
    std::vector<std::array<const char*, 2>> pairs;
    const char* chain[2] = {"k", "a"};
    pairs.push_back({"Sil", "k"});
    for (int s = 1; s + 1 < segments; ++s) pairs.push_back({chain[(s - 1) % 2], chain[s % 2]});
    pairs.push_back({chain[(segments - 2) % 2], "Sil"});
    for (size_t p = 0; p < pairs.size(); ++p) {
      const auto& pair = pairs[p];
      bool seen = false;
      for (size_t q = 0; q < p; ++q) seen = seen || (pairs[q][0] == pair[0] && pairs[q][1] == pair[1]);
      if (seen) continue;
      for (int i = 0; i < perRow; ++i) {
        parts.emplace_back(TKZ5::CDBVoice::CreatePart(TKZ5::CDBVoice::kArticulation));
        TKZ5::CDBDataPhUPart* part = parts.back().get();
        part->regionRecords = {{0, 10, 2, 8}, {10, 20, 12, 18}};
        part->frameCount = 20;
        part->keyPitch = 100.0f + 40.0f * static_cast<float>(i) / static_cast<float>(perRow);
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
    current.segmentCount = segments;
    for (int s = 0; s < segments; ++s) {
      std::snprintf(current.left[s], sizeof current.left[s], "%s", pairs[s][0]);
      std::snprintf(current.right[s], sizeof current.right[s], "%s", pairs[s][1]);
      current.range[s] = TKZ5::FindArticulationKey(index, pairs[s][0], pairs[s][1]);
    }
    current.ownFirstSegment = 1;
    current.dictionary = &dictionary;
    previous.segmentCount = 0;
    frames = 20 * segments;
    for (int f = 0; f < frames; ++f) {
      timeline.FrameParamsAt(f)->pitch = 120.0f;
      timeline.FrameParamsAt(f)->dynamics = 0.6f;
    }
  }
  bool Select() {
    return TKZ5::SelectSegmentUnits(sequencer, 0, 0, frames, previous, current, 0, 0, true, true, false, false, 20);
  }

  int frames = 60;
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

// At the combination cap: rows whose product exceeds 16,384, so the search scores the budget and
// keeps the best found. Args: candidates per row, segments (26^3 = 17,576; 8^5 = 32,768; 4^8 =
// 65,536; 2^15 = 32,768 with the longest plans, whose combinations cost the most to score). The
// slowest of these is the worst case a note commit adds to one render call.
void BM_SelectSegmentUnitsAtTheCap(benchmark::State& state) {
  SelectionScene scene(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  if (!scene.Select()) {
    state.SkipWithError("selection failed");
    return;
  }
  AllocationCounter allocations(state);
  for (auto _ : state) benchmark::DoNotOptimize(scene.Select());
}
BENCHMARK(BM_SelectSegmentUnitsAtTheCap)
    ->Args({26, 3})
    ->Args({8, 5})
    ->Args({4, 8})
    ->Args({2, 15})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
