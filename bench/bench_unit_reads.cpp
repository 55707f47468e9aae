// Unit frame reads and output frames of a synthesis instance, on a small synthetic voice written at
// start-up: FetchUnitFrame with its residual spectrum (and with the pitch-neighbour blend), without
// samples, and OutputFrameProcessor::SynthesizeFrame on the spectrum a fetch produces. The fetches step
// through the unit's frames over and over, as a held note does (issue 37, item 7: samples read and
// spectra transformed once per window, not every frame).
#include <benchmark/benchmark.h>

#include <cfloat>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/allocation_counter.h"
#include "score/timeline_records.h"
#include "synth/output/output_frame_processor.h"
#include "synth/units/unit_frame_reader.h"
#include "synth/parameters/voice_parameter_set.h"
#include "tools/test_voices/test_voice_library.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_chunks.h"
#include "voicedb/voice.h"

namespace {

using namespace TKZ5;

class Services : public UnitReadServices {
 public:
  CDBSinger* FindSinger(int32_t bank, int32_t program) const override { return bank == 0 && program == 0 ? singer : nullptr; }
  bool HasVoiceInfo(int32_t, int32_t) const override { return true; }
  bool IsRealtime() const override { return false; }
  float ControlCurveAt(int, int32_t) const override { return 0.0f; }
  const FrameParams& FrameParamsAt(int32_t) const override { return params; }
  int32_t PlannedFrameCount() const override { return 1000; }
  int32_t CurrentBank() const override { return 0; }
  int32_t CurrentProgram() const override { return 0; }
  int32_t BlendVoiceProgram() const override { return -1; }
  CDBSinger* singer = nullptr;
  FrameParams params;
};

// The voice, a reader prepared as a started instance prepares it, and a note event on the stationary
// "a" recorded at 0 cents.
struct Rig {
  Rig() : reader(services, nullptr) {
    const auto folder = std::filesystem::temp_directory_path() / "tkz_bench_unit_reads";
    std::filesystem::create_directories(folder);
    tkz::testvoices::VoiceOptions options;
    options.name = "benchvoice";
    options.vowels = {"a"};
    options.withTimbre = false;
    options.withGrowl = false;
    tkz::testvoices::WriteTestVoice(folder.string(), options);
    singer = std::make_unique<CDBSinger>(nullptr, folder.string().c_str(), "benchvoice", 44100.0f, 0);
    singer->Open();
    singer->BuildChildren();
    services.singer = singer.get();
    services.params.pitch = -300.0f;
    services.params.noteTargetPitch = -300.0f;
    set.SetParameter(VoiceParameterSet::kWindowSize, 8.0f, kEnvelopeWholeCurve);
    set.SetParameter(VoiceParameterSet::kWindowType, 10.0f, kEnvelopeWholeCurve);
    processor = std::make_unique<OutputFrameProcessor>(&set, 44100.0f, 2);
    reader.Prepare(processor.get());
    auto* voice = dynamic_cast<CDBVoice*>(singer->FindChild("voice"));
    auto* normal = dynamic_cast<CDBData*>(voice->stationary->FindChild("normal"));
    CDBDataPhU* unit = normal->FindPhU(singer->GetDictionary()->FindPhoneme("a"));
    event.candidate.part = unit->PartAt(unit->GetChildCount() - 1);
    event.leftPhoneme = singer->GetDictionary()->FindPhoneme("a");
    event.rightPhoneme = -1;
    event.bank = 0;
    event.program = 0;
    event.endFrame = 100;
  }
  std::unique_ptr<CDBSinger> singer;
  VoiceParameterSet set;
  std::unique_ptr<OutputFrameProcessor> processor;
  Services services;
  UnitFrameReader reader;
  NoteEvent event;
};

Rig& TheRig() {
  static Rig* rig = new Rig();
  return *rig;
}

void Fetch(benchmark::State& state, int withSamples, uint32_t flags) {
  Rig& rig = TheRig();
  CSMSFrame frame;
  const int32_t frames = rig.event.candidate.part->frameCount;
  rig.reader.FetchUnitFrame(rig.event, 0, frame, 1, withSamples, 0, 0, flags);  // sizes the frame once
  int32_t index = 0;
  tkz_bench::AllocationCounter allocations(state);
  for (auto _ : state) {
    rig.reader.FetchUnitFrame(rig.event, index, frame, 1, withSamples, 0, 0, flags);
    benchmark::DoNotOptimize(frame.envelopeMagnitudes.data());
    index = (index + 1) % frames;
  }
}

void BM_FetchUnitFrameWithResidualSpectrum(benchmark::State& state) { Fetch(state, 1, 0); }
void BM_FetchUnitFrameWithResidualAndNeighbourBlend(benchmark::State& state) {
  Fetch(state, 1, UnitFrameReader::kPitchNeighbour);
}
void BM_FetchUnitFrameWithoutSamples(benchmark::State& state) { Fetch(state, 0, 0); }

void BM_SynthesizeFrame(benchmark::State& state) {
  Rig& rig = TheRig();
  CSMSFrame frame;
  rig.reader.FetchUnitFrame(rig.event, 20, frame, 1, 1, 0, 0, 0);
  OutputFrameProcessor processor(&rig.set, 44100.0f, 2);
  tkz_bench::AllocationCounter allocations(state);
  for (auto _ : state) {
    processor.SynthesizeFrame(frame, 0.5f);
    benchmark::DoNotOptimize(processor.Output());
  }
}

BENCHMARK(BM_FetchUnitFrameWithResidualSpectrum);
BENCHMARK(BM_FetchUnitFrameWithResidualAndNeighbourBlend);
BENCHMARK(BM_FetchUnitFrameWithoutSamples);
BENCHMARK(BM_SynthesizeFrame);

}  // namespace
