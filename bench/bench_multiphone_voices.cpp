// The instance's own per-frame work for multiphone voices: two sounding voices (an attack and a
// release of one note, overlapping) shaped against a 40-peak frame and pulled one hop each (both
// chunk calls), plus the expiry pass, with a multiphone engine that does nothing. The figure is the
// instance's share of a frame; the engine's rendering is measured with the engine.
#include "bench/allocation_counter.h"

#include <benchmark/benchmark.h>

#include <cfloat>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "score/track_timeline.h"
#include "sms/frame_layout.h"
#include "synth/multiphone/multiphone_voice.h"
#include "synth/instance/synth_instance.h"
#include "synth/instance/voiced_renderers.h"
#include "tests/support/fake_catalogue.h"
#include "tests/support/fake_kliv_service.h"
#include "tools/test_voices/test_voice_library.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_chunks.h"
#include "voicedb/voice.h"
#include "voicedb/voice_registry.h"

namespace {

using namespace TKZ5;

// Database id shared by the catalogue's KLIV database and by both multiphone refs of the note
// record, so each ref resolves to the fake service folder registered under it.
constexpr int32_t kKlivId = 5;
// Eight bytes whose addresses serve only as opaque handles; nothing is read or written through
// them.
alignas(8) char g_handles[8];
int g_next = 0;
// Running count of Chunk calls over the whole process; the benchmark reads the difference across
// its timed loop, not the absolute value.
long g_chunks = 0;
// Seven F0 points, 0.1 apart, at a flat 100; SynF0 hands out pointers into these arrays, so they
// stay alive for every handle.
float g_times[7] = {0.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
float g_pitches[7] = {100.0f, 100.0f, 100.0f, 100.0f, 100.0f, 100.0f, 100.0f};

// Handles cycle through the eight addresses: the ninth Create returns the same address as the
// first.
kvrnaHandle* Create() { return reinterpret_cast<kvrnaHandle*>(&g_handles[g_next++ % 8]); }
void Destroy(kvrnaHandle*) {}
int Load(KlivDatabase*, int, KlivLabelPath, const char*, kvrnaHandle*) { return 0; }
// Fixed sample info for every handle: fade lengths of 10 and all four levels at 0.5.
int Info(KlivSampleInfo* info, kvrnaHandle*) {
  info->advanceFadeIn = info->delayFadeOut = 10;
  info->f0Level = info->timbreLevel = info->regLevel = info->excLevel = 0.5f;
  return 0;
}
int Config(float, float, float, float, float, float, int, const float*, const float*, const float*, const float*,
           const float*, kvrnaHandle*) {
  return 0;
}
// Reports all seven points of the global arrays without copying them.
int SynF0(int* count, float** times, float** pitches, kvrnaHandle*) {
  *count = 7;
  *times = g_times;
  *pitches = g_pitches;
  return 0;
}
// Writes four time-map points, so the caller's buffer must hold at least four floats.
int TimeMap(float* out, kvrnaHandle*) {
  out[0] = 0.0f;
  out[1] = 0.02f;
  out[2] = 0.05f;
  out[3] = 0.3f;
  return 0;
}
// Returns a constant gain of 3 and a pitch of 10 regardless of input.
int Gain(int, const float*, const float*, int, const float*, const float*, float* gain, float* pitch, kvrnaHandle*) {
  *gain = 3.0f;
  *pitch = 10.0f;
  return 0;
}
int Modify(int, const float*, const float*, kvrnaHandle*) { return 0; }
int Regression(int, float, float*, float, int, kvrnaHandle*) { return 0; }
// Does no rendering; it only counts the call, which is what the "chunks" counter measures.
int Chunk(int, float, float*, float*, float*, float*, float*, float*, int, const float*, const float*, float, float,
          float, int, float, float, float, kvrnaHandle*, double, double, double, uint8_t, uint8_t, uint8_t, uint8_t,
          uint8_t, double, double, float, double, kvrnaHandle*) {
  ++g_chunks;
  return 0;
}
// Entries in the table's order; the last three slots are left null.
const KlivEngineCalls kCalls{&Create, &Destroy, &Load,       &Info,  &Config, &SynF0,   &TimeMap,
                             &Gain,   &Modify,  &Regression, &Chunk, nullptr, nullptr, nullptr};

// Writes the test voices to disk, registers the voice, the common database and one KLIV database
// with a single "soft" label, then loads singer (0, 0). The destructor unloads the registry before
// deleting the folder it loaded from.
struct Rig {
  Rig() {
    // The process id keeps parallel runs from sharing or deleting each other's folder.
    folder = (std::filesystem::temp_directory_path() / ("tkz-bench-mphone-" + std::to_string(::getpid()))).string();
    tkz::testvoices::WriteTestVoices(folder);
    catalogue.AddVoice(u"testvoice", folder + "/testvoice/testvoice.ddi", 0, 0);
    catalogue.AddCommonDatabase(folder + "/common/common.ddi");
    catalogue.AddKlivDatabase(u"mp", "/kliv/bench/", kKlivId);
    service.folders["/kliv/bench/"].sides[0].push_back(tkz::test::FakeKlivService::MakeLabel(0, "soft", {"soft"}));
    registry.SetVoiceCatalogue(&catalogue);
    registry.SetKlivService(&service);
    registry.Initialize();
    registry.GetOrLoadSinger(0, 0);
  }
  ~Rig() {
    registry.Unload();
    std::filesystem::remove_all(folder);
  }
  std::string folder;
  tkz::test::FakeCatalogue catalogue;
  tkz::test::FakeKlivService service;
  VoiceRegistry registry;
};

void BM_MultiphoneFrame(benchmark::State& state) {
  // Static, so the voices are written and loaded once per process and reused by every repetition;
  // torn down at exit.
  static Rig rig;
  CDBSinger* singer = rig.registry.FindSingerById(0, 0);
  if (singer == nullptr) {
    state.SkipWithError("no test voice");
    return;
  }
  SynthInstance instance(&rig.registry, nullptr);
  VoiceSetup setup;
  setup.mode = 1;
  instance.LoadVoice(setup);
  instance.Start();
  instance.SetKlivEngineCalls(&kCalls);

  // A lead-in and a note of 100 frames at frame 34 asking for an attack and a release.
  TrackTimeline& timeline = *instance.GetTimeline();
  // The first part of the stationary "normal" unit for "a" is the candidate of both note events.
  const int32_t vowel = singer->GetDictionary()->FindPhoneme("a");
  auto* voice = dynamic_cast<CDBVoice*>(singer->FindChild("voice"));
  auto* normal = dynamic_cast<CDBData*>(voice->stationary->FindChild("normal"));
  CDBDataPhUPart* part = normal->FindPhU(vowel)->PartAt(0);
  for (int32_t length : {34, 100}) {
    NoteEvent& event = *timeline.PushNoteEvent(length);
    event.candidate.part = part;
    event.leftPhoneme = vowel;
    event.rightPhoneme = -1;
    event.splitPoint = 60;
    event.stationary = 1;
    event.stretchLength = length;
    for (int f = event.startFrame; f < event.endFrame; ++f) {
      FrameParams& p = *timeline.FrameParamsAt(f);
      p.pitch = p.noteTargetPitch = 0.0f;
      p.dynamics = 0.5f;
      // Unit position counts frames from the event start modulo 30, so it cycles 0 to 29.
      timeline.FrameSlotAt(f)->unitPosition = static_cast<float>((f - event.startFrame) % 30);
    }
  }
  // The record covers frames 34 to 134, matching the second event; multiphone kind 3 with both
  // refs at scale 0.5.
  NoteRecord& record = *timeline.PushNoteRecord(34, 134, 34, 100, 0);
  record.multiphoneKind = 3;
  for (MultiphoneRef* ref : {&record.first, &record.second}) {
    ref->databaseId = kKlivId;
    ref->secondScale = 0.5f;
  }
  for (int32_t f = 34; f < 134; ++f) timeline.FrameSlotAt(f)->note = &record;
  instance.RenderMultiphoneUnit(0, *timeline.FrameSlotAt(0), 0.0f);
  // Exactly two voices (attack and release) are needed; any other count means setup failed, and
  // the run is skipped rather than timed.
  if (instance.GetMultiphoneVoices().size() != 2) {
    state.SkipWithError("the voices were not set up");
    return;
  }
  // Forced to sounding so that the timed frames take the sounding path for both voices.
  for (const auto& v : instance.GetMultiphoneVoices()) v->fadeState = KlivVoice::kSounding;

  CSMSFrame frame;
  frame.AllocatePeaks(40, FrameBits::kPeaks, 1);
  frame.peakCount = 40;
  frame.mask |= FrameBits::kPitch | FrameBits::kPitchInCents;
  frame.pitch = 0.0f;
  FrameParams params;
  params.noteTargetPitch = 0.0f;
  const VoicedFactors factors;
  // Refills the peaks each pass so every pass shapes the same input: frequencies 440·(i+1), 440 to
  // 17600 Hz, and magnitudes -10 down to -49.
  auto one = [&] {
    for (int i = 0; i < 40; ++i) {
      frame.peakFrequencies[i] = 440.0f * static_cast<float>(i + 1);
      frame.peakMagnitudes[i] = -10.0f - static_cast<float>(i);
    }
    instance.ExpireMultiphoneVoices(instance.GetFrameCounter());
    instance.MixMultiphoneAudio(frame, params, 0.5f, factors);
  };
  // Four untimed passes first, so any one-time growth falls outside the allocation count.
  for (int i = 0; i < 4; ++i) one();
  // The counters first: adding them allocates.
  state.counters["voices"] = static_cast<double>(instance.GetMultiphoneVoices().size());
  state.counters["chunks"] = 0.0;
  const long chunksBefore = g_chunks;
  {
    // Scoped to the timed loop alone; the final counter assignment happens after it ends.
    tkz_bench::AllocationCounter allocations(state);
    for (auto _ : state) {
      one();
      benchmark::DoNotOptimize(frame.peakMagnitudes.data());
    }
  }
  // Chunk calls per frame: two voices, two calls each.
  state.counters["chunks"] = static_cast<double>(g_chunks - chunksBefore) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MultiphoneFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
