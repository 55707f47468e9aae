// One sequenced engine singing at 44.1 kHz through the public interface, as tkz-sing drives it: a held
// note, the same note with each voice-quality effect at full amount (growl, tense, breathy), and a
// lyric line (tkz-sing's built-in score, whose third note growls). Each iteration renders one
// 256-sample frame of the audible part; the muted pre-roll, during which the note messages arrive and
// are planned, is rendered before the timing starts. The counter "allocs" shows allocations per frame
// (none after Start).
// Aims: at most 40 us per frame (145 times real time); a held note with any one effect at most twice
// the plain held note.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/allocation_counter.h"
#include "builtin_score.h"
#include "host_catalogue.h"
#include "nrpn_writer.h"
#include "performance.h"
#include "score_text.h"
#include "tkz/tkz.h"
#include "tools/test_voices/test_voice_library.h"

namespace {

struct Session {
  Session() : folder((std::filesystem::temp_directory_path() / "tkz_bench_render").string()), catalogue(folder) {
    tkz::testvoices::WriteTestVoices(folder);
    manager = GLN_TKZ_CreateManager();
    if (GLN_TKZ_InitializeManager(manager, &catalogue) != 0) manager = nullptr;
  }
  std::string folder;
  tkz_sing::HostCatalogue catalogue;
  TKZ5::IManager* manager = nullptr;
};

Session& TheSession() {
  static Session* session = new Session();
  return *session;
}

// A voice-quality curve set at the start of the score (letter "U": its sub-letter and 7-bit value).
struct QualitySetting {
  uint8_t subLetter;
  uint8_t value;
};

void Sing(benchmark::State& state, const std::vector<tkz_sing::ScoreNote>& notes,
          const std::vector<QualitySetting>& qualities = {}) {
  Session& session = TheSession();
  TKZ5::IEngine* engine = session.manager != nullptr ? session.manager->CreateEngine() : nullptr;
  if (engine == nullptr) {
    state.SkipWithError("no engine (voices not loaded)");
    return;
  }
  tkz_sing::Performance performance(engine, notes, {tkz_sing::SingMode::kSequenced, 44100});
  std::string failure;
  if (performance.Begin(&failure) != 0) {
    state.SkipWithError(failure.c_str());
    engine->Release();
    return;
  }
  // The score's events, with the quality settings going out beside the first frame's note messages.
  std::vector<TKZ5::MidiEvent> first;
  tkz_sing::NrpnWriter nrpn(&first);
  for (const QualitySetting& q : qualities) nrpn.Value('U', 2, q.subLetter).Value('U', 3, q.value);
  const TKZ5::MidiEventList scoreFirst = performance.EventsAt(0);
  first.insert(first.end(), scoreFirst.events, scoreFirst.events + std::max(scoreFirst.count, 0));
  int64_t frame = 0;
  int16_t block[tkz_sing::kMaxFrameSamples];
  auto render = [&] {
    const TKZ5::MidiEventList events =
        frame == 0 ? TKZ5::MidiEventList{static_cast<int32_t>(first.size()), first.data()} : performance.EventsAt(frame);
    TKZ5::PcmBuffer out{tkz_sing::kFrameSamples, block};
    ++frame;
    return engine->Render(events, &out) == 0 ? out.count : -1;
  };
  while (frame < performance.FirstKeptFrame()) render();
  int64_t peak = 0;
  {
    tkz_bench::AllocationCounter allocations(state);
    for (auto _ : state) {
      if (frame >= performance.TotalFrames()) {
        state.SkipWithError("the score ended before the iterations");
        break;
      }
      const int32_t count = render();
      for (int32_t i = 0; i < count; ++i) peak = std::max<int64_t>(peak, block[i] < 0 ? -block[i] : block[i]);
      benchmark::DoNotOptimize(block);
    }
  }
  state.counters["peak"] = static_cast<double>(peak);
  engine->Release();
}

constexpr char kHeldNote[] = "A3 0 12000 a\n";

void BM_HeldNote(benchmark::State& state) { Sing(state, tkz_sing::ParseScoreText(kHeldNote).notes); }

// Curves 19 (growl, '7'); 21 and 14 (tense morph and envelope, tense gain: '8', '2'); 13 and 20
// (breathiness and its morph: '1', '9'). 127 is the full amount.
void BM_HeldNoteGrowl(benchmark::State& state) {
  Sing(state, tkz_sing::ParseScoreText(kHeldNote).notes, {{'7', 127}});
}
void BM_HeldNoteTense(benchmark::State& state) {
  Sing(state, tkz_sing::ParseScoreText(kHeldNote).notes, {{'8', 127}, {'2', 127}});
}
void BM_HeldNoteBreathy(benchmark::State& state) {
  Sing(state, tkz_sing::ParseScoreText(kHeldNote).notes, {{'1', 127}, {'9', 127}});
}

void BM_LyricLine(benchmark::State& state) {
  Sing(state, tkz_sing::ParseScoreText(tkz_sing::BuiltinScoreText()).notes);
}

// 12 s of a held note; the 8 s of the built-in score.
BENCHMARK(BM_HeldNote)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HeldNoteGrowl)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HeldNoteTense)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HeldNoteBreathy)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LyricLine)->Iterations(1350)->Unit(benchmark::kMicrosecond);

}  // namespace
