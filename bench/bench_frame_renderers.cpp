// The frame renderers on the synthetic voice: a sequenced voiced frame of a held vowel sung a fifth
// above its recording with aspiration noise, and an unvoiced frame of the same unit, each as the whole
// render loop does it (fetch, transposition, renderer, synthesis) and as the render step alone
// (RenderUnitFrame on a fetched frame), with allocations per frame (none once the instance has
// started).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "api/output_block.h"
#include "bench/allocation_counter.h"
#include "synth/synth_instance.h"
#include "tests/support/fake_catalogue.h"
#include "tools/test_voices/test_voice_library.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_chunks.h"
#include "voicedb/voice.h"
#include "voicedb/voice_registry.h"

namespace {

using namespace TKZ5;

constexpr int kNoteFrames = 12000;

struct Rig {
  Rig() {
    const auto folder = std::filesystem::temp_directory_path() / "tkz_bench_frame_renderers";
    tkz::testvoices::WriteTestVoices(folder.string());
    catalogue.AddVoice(u"testvoice", (folder / "testvoice" / "testvoice.ddi").string(), 0, 0);
    catalogue.AddCommonDatabase((folder / "common" / "common.ddi").string());
    registry.SetVoiceCatalogue(&catalogue);
    registry.Initialize();
    registry.GetOrLoadSinger(0, 0);
  }
  tkz::test::FakeCatalogue catalogue;
  VoiceRegistry registry;
};

Rig& TheRig() {
  static Rig* rig = new Rig();
  return *rig;
}

// A started instance holding the stationary "a" recorded at 0 cents, read back and forth, sung at
// 700 cents with the noise amount; every frame unvoiced when asked.
std::unique_ptr<SynthInstance> HeldVowel(bool unvoiced) {
  Rig& rig = TheRig();
  auto instance = std::make_unique<SynthInstance>(&rig.registry, nullptr);
  VoiceSetup setup;
  setup.mode = 1;
  instance->LoadVoice(setup);
  instance->Start();
  CDBSinger* singer = rig.registry.FindSingerById(0, 0);
  auto* voice = dynamic_cast<CDBVoice*>(singer->FindChild("voice"));
  auto* normal = dynamic_cast<CDBData*>(voice->stationary->FindChild("normal"));
  const int a = singer->GetDictionary()->FindPhoneme("a");
  TrackTimeline& timeline = *instance->GetTimeline();
  NoteEvent& event = *timeline.PushNoteEvent(kNoteFrames);
  event.candidate.part = normal->FindPhU(a)->PartAt(4);
  event.leftPhoneme = a;
  event.rightPhoneme = -1;
  event.bank = 0;
  event.program = 0;
  event.stationary = 0;
  const int span = event.candidate.part->frameCount - 1;
  for (int f = 0; f < kNoteFrames; ++f) {
    const int turn = f % (2 * span);
    timeline.FrameSlotAt(f)->unitPosition = static_cast<float>(turn <= span ? turn : 2 * span - turn);
    timeline.FrameSlotAt(f)->holdFlag = unvoiced ? 1 : 0;
    FrameParams& params = *timeline.FrameParamsAt(f);
    params.pitch = 700.0f;
    params.noteTargetPitch = 700.0f;
    params.dynamics = 0.5f;
    params.markedLevel = 0.3f;
  }
  return instance;
}

void RenderLoop(benchmark::State& state, bool unvoiced) {
  auto instance = HeldVowel(unvoiced);
  OutputBlock block;
  const MidiEventList none{0, nullptr};
  // One pass back and forth over the unit sizes the work frames for every frame it holds.
  for (int n = 0; n < 80; ++n) instance->RenderBlock(none, &block, nullptr);
  tkz_bench::AllocationCounter allocations(state);
  for (auto _ : state) {
    instance->RenderBlock(none, &block, nullptr);
    benchmark::DoNotOptimize(block.samples);
  }
}

void RenderStep(benchmark::State& state, bool unvoiced) {
  auto instance = HeldVowel(unvoiced);
  OutputBlock block;
  const MidiEventList none{0, nullptr};
  for (int n = 0; n < 20; ++n) instance->RenderBlock(none, &block, nullptr);
  // The unit frame of frame 20 as fetched, rendered again and again as frame 21, 22, ...
  CSMSFrame unit;
  instance->GetReader().FirstPairFrame().CopyTo(unit, FrameBits::kAll, 1);
  FrameSlot slot = *instance->GetTimeline()->FrameSlotAt(20);
  FrameParams params = *instance->GetTimeline()->FrameParamsAt(20);
  int32_t frame = 21;
  instance->RenderUnitFrame(frame++, unit, slot, params, !unvoiced);
  instance->RenderUnitFrame(frame++, unit, slot, params, !unvoiced);
  tkz_bench::AllocationCounter allocations(state);
  for (auto _ : state) {
    params.unclampedPitch = params.pitch;
    benchmark::DoNotOptimize(instance->RenderUnitFrame(frame++, unit, slot, params, !unvoiced));
  }
  // Which renderer ran: the output frame keeps its pitch only when voiced.
  state.counters["voiced"] = (instance->GetOutputFrame().mask & FrameBits::kPitch) != 0 ? 1 : 0;
}

void BM_VoicedFrameWithNoise(benchmark::State& state) { RenderLoop(state, false); }
void BM_UnvoicedFrame(benchmark::State& state) { RenderLoop(state, true); }
void BM_VoicedRenderStep(benchmark::State& state) { RenderStep(state, false); }
void BM_UnvoicedRenderStep(benchmark::State& state) { RenderStep(state, true); }

BENCHMARK(BM_VoicedFrameWithNoise)->Iterations(4000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnvoicedFrame)->Iterations(4000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VoicedRenderStep)->Iterations(4000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnvoicedRenderStep)->Iterations(4000)->Unit(benchmark::kMicrosecond);

}  // namespace
