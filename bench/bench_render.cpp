// One sequenced engine singing at 44.1 kHz through the public interface, as tkz-sing drives it: a held
// note, the same note with each voice-quality effect at full amount (growl, tense, breathy), and a
// lyric line (tkz-sing's built-in score, whose third note growls). Each iteration renders one
// 256-sample frame of the audible part; the muted pre-roll, during which the note messages arrive and
// are planned, is rendered before the timing starts. The counter "allocs" shows allocations per frame;
// a run that allocates at all fails.
// Aims: at most 40 us per frame (145 times real time); a held note with any one effect at most twice
// the plain held note.
//
// And tkz-sing's output of a 60-s song, one whole render per iteration, two ways: kept in a vector that
// grows as it needs (doubling) and written at the end, as tkz-sing did, against written to the WAV file
// as it renders (tkz_sing::WavWriter), as it does now. The counter "held_MB" is the output memory held at
// the end (the vector's capacity, or the writer's buffer); the same two ways without the engine (blocks
// of a fixed song) show the output's own cost. Aim: the streamed output holds a fixed 64 KB and costs no
// more CPU than the vector.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/allocation_counter.h"
#include "bench/host_session.h"
#include "builtin_score.h"
#include "nrpn_writer.h"
#include "performance.h"
#include "score_text.h"
#include "tkz/tkz.h"
#include "wav_file.h"

namespace {

// A voice-quality curve set at the start of the score (letter "U": its sub-letter and 7-bit value).
struct QualitySetting {
  uint8_t subLetter;
  uint8_t value;
};

void Sing(benchmark::State& state, const std::vector<tkz_sing::ScoreNote>& notes,
          const std::vector<QualitySetting>& qualities = {}) {
  tkz_bench::HostSession& session = tkz_bench::TheHostSession("tkz_bench_render");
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
    tkz_bench::RenderPathAllocations allocations(state);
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

// ---- tkz-sing's output of a 60-s song ----

// 60 s of notes of 500 ms every 600 ms, A3 to A4, with five syllables.
std::vector<tkz_sing::ScoreNote> SixtySecondSong() {
  static const char* const kSyllables[] = {"k a", "n i", "s u", "g e", "o"};
  static const int kPitches[] = {57, 59, 61, 62, 64, 66, 68, 69};
  std::string text;
  for (int i = 0; i * 600 < 60000; ++i) {
    text += std::to_string(kPitches[i % 8]) + " " + std::to_string(i * 600) + " 500 " + kSyllables[i % 5] + "\n";
  }
  return tkz_sing::ParseScoreText(text).notes;
}

std::string OutputPath() {
  return (std::filesystem::temp_directory_path() / ("tkz_bench_output_" + std::to_string(getpid()) + ".wav")).string();
}

enum class Output { kGrowingVector, kStreamed };

// Renders the song into a WAV file one way; false when anything failed.
bool RenderSong(TKZ5::IEngine* engine, const std::vector<tkz_sing::ScoreNote>& notes, Output output, double* heldMB) {
  tkz_sing::Performance performance(engine, notes, {tkz_sing::SingMode::kSequenced, 44100});
  std::string failure;
  if (performance.Begin(&failure) != 0) return false;
  tkz_sing::WavWriter wav;
  if (!wav.Open(OutputPath(), 44100)) return false;
  std::vector<int16_t> samples;
  int16_t block[tkz_sing::kMaxFrameSamples];
  while (!performance.Done()) {
    const int32_t kept = performance.RenderNext(block, nullptr);
    if (kept < 0) return false;
    if (output == Output::kGrowingVector) {
      samples.insert(samples.end(), block, block + kept);
    } else if (!wav.Append(block, static_cast<size_t>(kept))) {
      return false;
    }
  }
  if (output == Output::kGrowingVector && !wav.Append(samples.data(), samples.size())) return false;
  *heldMB = output == Output::kGrowingVector ? samples.capacity() * sizeof(int16_t) / 1e6 : 65536 / 1e6;
  const bool finished = wav.Finish();
  std::filesystem::remove(OutputPath());
  return finished;
}

void SongOutput(benchmark::State& state, Output output) {
  tkz_bench::HostSession& session = tkz_bench::TheHostSession("tkz_bench_render");
  const std::vector<tkz_sing::ScoreNote> notes = SixtySecondSong();
  double held = 0.0;
  for (auto _ : state) {
    TKZ5::IEngine* engine = session.manager != nullptr ? session.manager->CreateEngine() : nullptr;
    if (engine == nullptr || !RenderSong(engine, notes, output, &held)) {
      state.SkipWithError("the song could not be sung");
      if (engine != nullptr) engine->Release();
      break;
    }
    engine->Release();
  }
  state.counters["held_MB"] = held;
}

void BM_SongKeptInAGrowingVector(benchmark::State& state) { SongOutput(state, Output::kGrowingVector); }
void BM_SongStreamedToTheWav(benchmark::State& state) { SongOutput(state, Output::kStreamed); }

// The output alone: 60 s of 44.1 kHz samples in blocks of 256, kept in a vector or streamed.
void OutputOnly(benchmark::State& state, Output output) {
  int16_t block[256];
  for (int i = 0; i < 256; ++i) block[i] = static_cast<int16_t>(i * 97);
  const int blocks = 60 * 44100 / 256;
  double held = 0.0;
  for (auto _ : state) {
    tkz_sing::WavWriter wav;
    if (!wav.Open(OutputPath(), 44100)) {
      state.SkipWithError("cannot write the output");
      break;
    }
    std::vector<int16_t> samples;
    for (int b = 0; b < blocks; ++b) {
      if (output == Output::kGrowingVector) {
        samples.insert(samples.end(), block, block + 256);
      } else {
        wav.Append(block, 256);
      }
    }
    if (output == Output::kGrowingVector) wav.Append(samples.data(), samples.size());
    held = output == Output::kGrowingVector ? samples.capacity() * sizeof(int16_t) / 1e6 : 65536 / 1e6;
    if (!wav.Finish()) state.SkipWithError(wav.Error().c_str());
    std::filesystem::remove(OutputPath());
  }
  state.counters["held_MB"] = held;
}

void BM_OutputKeptInAGrowingVector(benchmark::State& state) { OutputOnly(state, Output::kGrowingVector); }
void BM_OutputStreamedToTheWav(benchmark::State& state) { OutputOnly(state, Output::kStreamed); }

// 12 s of a held note; about 8 s of the built-in score.
BENCHMARK(BM_HeldNote)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HeldNoteGrowl)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HeldNoteTense)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HeldNoteBreathy)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LyricLine)->Iterations(1350)->Unit(benchmark::kMicrosecond);
// Whole songs, repeated; run with --benchmark_enable_random_interleaving=true so the two ways meet the
// same load of a shared machine.
BENCHMARK(BM_SongKeptInAGrowingVector)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SongStreamedToTheWav)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutputKeptInAGrowingVector)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutputStreamedToTheWav)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
