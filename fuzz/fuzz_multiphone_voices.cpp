// Drives the multiphone voices of a started synthesis instance against a multiphone engine that
// answers from the fuzz bytes: sample information, pitch curves (counts from -2 to 64, any floats),
// time maps, join gains and chunk results are all drawn from the input, as are the request kind
// (-1..4), the note's frames and pitch. A note with the request is placed on the timeline and the
// instance renders 300 frames through its loop (which triggers the voices and mixes them), calling
// the mixer directly as well on a frame of fuzz peaks every tenth frame. Every array the fake engine
// is handed is read over its full stated length, so a wrong count shows under the sanitizers.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "api/output_block.h"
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

// Database id under which the rig registers the fake KLIV folder; each note record's references
// carry it so the instance resolves them to that folder.
constexpr int32_t kKlivId = 3;
// Points stored per handle for a pitch curve; SynF0 always fills all of them, even when the count
// it reports is smaller, negative or zero.
constexpr int kCurvePoints = 64;
// Handles available to one input; Create refuses once this many have been given out.
constexpr int kHandles = 16;

// Cursor over the fuzz input. Once it runs short, every Take yields a zero value and leaves the
// cursor where it is, so the rest of the run is driven by zeros rather than stopping.
class Bytes {
 public:
  void Reset(const uint8_t* data, size_t size) {
    data_ = data;
    size_ = size;
    at_ = 0;
  }
  // Copies the next sizeof(T) bytes with memcpy, so unaligned input and any bit pattern (NaN
  // floats included) are fine.
  template <class T>
  T Take() {
    T value{};
    if (size_ - at_ >= sizeof(T)) {
      std::memcpy(&value, data_ + at_, sizeof(T));
      at_ += sizeof(T);
    }
    return value;
  }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t at_ = 0;
};

// The whole input is read through this one cursor, shared by the test body and every fake engine
// call, so the order of calls decides which bytes each one gets.
Bytes g_in;
// Volatile, so the sums from Read are kept and every element they touch is really loaded.
volatile float g_sink = 0.0f;
// Handles are addresses of bytes in this array; nothing is stored there, the offset alone
// identifies a handle.
alignas(8) char g_store[kHandles];
// Next free slot in g_store; reset for each input.
int g_created = 0;
// Handles created but not yet destroyed; it must be zero once the instance is gone.
int g_live = 0;
// One curve per handle, so the pointers SynF0 hands out stay valid until the same handle asks
// again.
float g_times[kHandles][kCurvePoints];
float g_pitches[kHandles][kCurvePoints];

// Offset of a handle within g_store; any pointer not from Create gives a value outside
// 0..g_created-1.
int Index(kvrnaHandle* h) { return static_cast<int>(reinterpret_cast<char*>(h) - g_store); }
// Touches each of the n values, so an array shorter than its stated count is caught by the
// sanitizers.
void Read(const float* values, int n) {
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) sum += values[i];
  g_sink = g_sink + sum;
}
// Status code for a fake call: a byte of 240 gives 11, and an exhausted input gives 0.
int Result() {
  const uint8_t r = g_in.Take<uint8_t>();
  return r < 230 ? 0 : static_cast<int>(r) - 229;  // mostly 0, else 1..26
}

// Fails when all 16 slots are used or the next byte is 255; slots are never reused within one
// input.
kvrnaHandle* Create() {
  if (g_created >= kHandles || g_in.Take<uint8_t>() == 255) return nullptr;
  ++g_live;
  return reinterpret_cast<kvrnaHandle*>(&g_store[g_created++]);
}
// Traps on null or on a pointer that Create never returned.
void Destroy(kvrnaHandle* h) {
  if (h == nullptr || Index(h) < 0 || Index(h) >= g_created) __builtin_trap();
  --g_live;
}
int Load(KlivDatabase* db, int side, KlivLabelPath, const char* name, kvrnaHandle*) {
  if (db == nullptr || side < 0 || side > 1 || name == nullptr) __builtin_trap();
  g_sink = g_sink + static_cast<float>(std::strlen(name));
  return Result();
}
int Info(KlivSampleInfo* info, kvrnaHandle*) {
  for (size_t i = 0; i < sizeof *info; ++i) reinterpret_cast<uint8_t*>(info)[i] = g_in.Take<uint8_t>();
  return Result();
}
// Traps on a point count below 1, then reads all three required arrays and the optional ones over
// n values.
int Config(float, float, float, float, float, float, int n, const float* times, const float* targets,
           const float* overrides, const float* c3, const float* c4, kvrnaHandle*) {
  if (n < 1) __builtin_trap();
  Read(times, n);
  Read(targets, n);
  Read(overrides, n);
  if (c3 != nullptr) Read(c3, n);
  if (c4 != nullptr) Read(c4, n);
  return Result();
}
// Reports a count from -2 to 64 but always writes 64 points, so the caller's reading is bounded by
// the count it trusts, not by the data.
int SynF0(int* count, float** times, float** pitches, kvrnaHandle* h) {
  const int i = Index(h);
  const int n = static_cast<int>(g_in.Take<uint8_t>() % 67) - 2;  // -2 .. 64
  for (int k = 0; k < kCurvePoints; ++k) {
    // Mostly ordered small times and pitches, sometimes anything.
    const uint8_t mode = g_in.Take<uint8_t>();
    // With mode below 200 the time is 0.02·k plus at most 0.0199, so times strictly increase: k=3,
    // mode=100 gives 0.07.
    if (mode < 200) {
      g_times[i][k] = 0.02f * static_cast<float>(k) + static_cast<float>(mode) * 1e-4f;
      g_pitches[i][k] = static_cast<float>(g_in.Take<int16_t>());
    } else {
      g_times[i][k] = g_in.Take<float>();
      g_pitches[i][k] = g_in.Take<float>();
    }
  }
  *count = n;
  *times = g_times[i];
  *pitches = g_pitches[i];
  return Result();
}
// Writes exactly four values; mode below 200 gives 0.00 to 1.99, otherwise a raw float.
int TimeMap(float* out, kvrnaHandle*) {
  for (int k = 0; k < 4; ++k) {
    const uint8_t mode = g_in.Take<uint8_t>();
    out[k] = mode < 200 ? 0.01f * static_cast<float>(mode) : g_in.Take<float>();
  }
  return Result();
}
int Gain(int n1, const float* f1, const float* m1, int n2, const float* f2, const float* m2, float* gain,
         float* pitch, kvrnaHandle*) {
  // Negative peak counts trap; the two peak sets are then read over their stated lengths.
  if (n1 < 0 || n2 < 0) __builtin_trap();
  Read(f1, n1);
  Read(m1, n1);
  Read(f2, n2);
  Read(m2, n2);
  *gain = g_in.Take<float>();
  *pitch = g_in.Take<float>();
  return Result();
}
// Traps unless the count is within 1..64, the size of the curve SynF0 handed out.
int Modify(int count, const float* times, const float* pitches, kvrnaHandle*) {
  if (count < 1 || count > kCurvePoints) __builtin_trap();
  Read(times, count);
  Read(pitches, count);
  return Result();
}
int Regression(int n, float, float* values, float amount, int, kvrnaHandle*) {
  if (n < 0) __builtin_trap();
  Read(values, n);
  g_sink = g_sink + amount;
  return Result();
}
// Lowers each of the n magnitudes by 0 to 3 in place, reads the curve arrays over curveCount, and
// writes 256 audio samples into the caller's buffer.
int Chunk(int n, float, float* mags, float* value, float* level, float* timbre, float* reg, float* audio,
          int curveCount, const float* curveF, const float* curveV, float, float, float, int, float, float, float,
          kvrnaHandle*, double, double, double, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, double, double, float,
          double, kvrnaHandle*) {
  if (n < 0 || curveCount < 0) __builtin_trap();
  for (int i = 0; i < n; ++i) mags[i] -= static_cast<float>(g_in.Take<uint8_t>() % 4);
  Read(curveF, curveCount);
  Read(curveV, curveCount);
  *value = g_in.Take<float>();
  *level = *level * 0.5f;
  g_sink = g_sink + *timbre + *reg;
  for (int i = 0; i < 256; ++i) audio[i] = static_cast<float>(g_in.Take<int8_t>()) / 128.0f;
  const uint8_t r = g_in.Take<uint8_t>();
  // 0 below 200, 1 from 200 to 239, otherwise the byte itself (240 to 255).
  return r < 200 ? 0 : (r < 240 ? 1 : r);
}

// Table the instance receives through SetKlivEngineCalls; the trailing entries are left null and
// zero.
const KlivEngineCalls kCalls{&Create, &Destroy, &Load,       &Info,  &Config, &SynF0,
                             &TimeMap, &Gain,    &Modify, &Regression, &Chunk, nullptr, nullptr, nullptr, 0};

// Built once per process: writes minimal test voices to a temporary folder named by the process id
// and registers a fake KLIV folder with a single "soft" label on side 0.
struct Rig {
  Rig() {
    folder = (std::filesystem::temp_directory_path() / ("tkz-fuzz-mphone-" + std::to_string(::getpid()))).string();
    tkz::testvoices::VoiceOptions options;
    options.minimal = true;
    options.withTimbre = false;
    options.withGrowl = false;
    tkz::testvoices::CommonOptions common;
    common.withTimbre = false;
    common.vibratoTypes = {"normal"};
    if (tkz::testvoices::WriteTestVoice(folder + "/voice", options) != 0 ||
        tkz::testvoices::WriteCommonVoice(folder + "/common", common) != 0) {
      __builtin_trap();
    }
    catalogue.AddVoice(u"testvoice", folder + "/voice/testvoice.ddi", 0, 0);
    catalogue.AddCommonDatabase(folder + "/common/common.ddi");
    catalogue.AddKlivDatabase(u"mp", "/kliv/fz/", kKlivId);
    service.folders["/kliv/fz/"].sides[0].push_back(tkz::test::FakeKlivService::MakeLabel(0, "soft", {"soft"}));
    registry.SetVoiceCatalogue(&catalogue);
    registry.SetKlivService(&service);
    // Traps rather than skipping, since without the singer no input could reach the voices.
    if (!registry.Initialize() || registry.GetOrLoadSinger(0, 0) == nullptr) __builtin_trap();
    singer = registry.FindSingerById(0, 0);
    vowel = singer->GetDictionary()->FindPhoneme("a");
    auto* voice = dynamic_cast<CDBVoice*>(singer->FindChild("voice"));
    auto* normal = voice != nullptr ? dynamic_cast<CDBData*>(voice->stationary->FindChild("normal")) : nullptr;
    CDBDataPhU* unit = normal != nullptr ? normal->FindPhU(vowel) : nullptr;
    // Part of the "a" unit in the "normal" stationary data, used as every note event's candidate.
    part = unit != nullptr ? unit->PartAt(0) : nullptr;
    if (part == nullptr) __builtin_trap();
  }
  // Unloads the registry before deleting the files it was loaded from.
  ~Rig() {
    registry.Unload();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  std::string folder;
  tkz::test::FakeCatalogue catalogue;
  tkz::test::FakeKlivService service;
  VoiceRegistry registry;
  CDBSinger* singer = nullptr;
  int32_t vowel = -1;
  CDBDataPhUPart* part = nullptr;
};

// Appends a stationary note event of the given length and gives each of its frames the pitch, a
// fixed dynamics and a unit position cycling 0..29.
void PlaceEvent(TrackTimeline& timeline, const Rig& rig, int32_t length, int32_t split, float pitch) {
  NoteEvent& event = *timeline.PushNoteEvent(length);
  event.candidate.part = rig.part;
  event.leftPhoneme = rig.vowel;
  event.rightPhoneme = -1;
  event.splitPoint = split;
  event.stationary = 1;
  event.overlap = 0;
  event.stretchLength = length;
  for (int f = event.startFrame; f < event.endFrame; ++f) {
    FrameParams& p = *timeline.FrameParamsAt(f);
    p.pitch = pitch;
    p.noteTargetPitch = pitch;
    p.dynamics = 0.5f;
    timeline.FrameSlotAt(f)->unitPosition = static_cast<float>((f - event.startFrame) % 30);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static, so the voice files and registry are shared by all inputs; only the instance is made
  // afresh.
  static Rig rig;
  g_in.Reset(data, size);
  // Per-input handle counters; the store and curves need no reset because Create and SynF0
  // overwrite them.
  g_created = 0;
  g_live = 0;
  {
    SynthInstance instance(&rig.registry, nullptr);
    VoiceSetup setup;
    setup.mode = 1;
    if (instance.LoadVoice(setup) != 0 || instance.Start() != 0) __builtin_trap();
    instance.SetKlivEngineCalls(&kCalls);
    TrackTimeline& timeline = *instance.GetTimeline();

    // The request starts 34 frames or more in, so that the loop reaches its trigger.
    const int32_t lead = 34 + g_in.Take<uint8_t>() % 30;
    const int32_t length = 10 + g_in.Take<uint8_t>() % 200;
    const int32_t split = g_in.Take<uint8_t>() % 80;
    // The remainder keeps the sign, so the pitch lies within -4799..4799: -5000 gives -200.
    const float pitch = static_cast<float>(g_in.Take<int16_t>() % 4800);
    PlaceEvent(timeline, rig, lead, 0, pitch);
    PlaceEvent(timeline, rig, length, split, pitch);
    if (g_in.Take<uint8_t>() % 2 == 0) PlaceEvent(timeline, rig, 40, 5, pitch);
    // The record may start up to 39 frames before the note and end up to 39 frames after it.
    NoteRecord& record = *timeline.PushNoteRecord(lead - static_cast<int32_t>(g_in.Take<uint8_t>() % 40),
                                                  lead + length + static_cast<int32_t>(g_in.Take<uint8_t>() % 40),
                                                  lead, length, g_in.Take<uint8_t>() % 2);
    // Request kind from -1 to 4.
    record.multiphoneKind = static_cast<int32_t>(g_in.Take<uint8_t>() % 6) - 1;
    for (MultiphoneRef* ref : {&record.first, &record.second}) {
      ref->databaseId = kKlivId;
      ref->firstScale = g_in.Take<float>();
      ref->secondScale = static_cast<float>(g_in.Take<uint8_t>()) / 100.0f;
      ref->aliasFlag = g_in.Take<uint8_t>() % 2;
      // Each label byte becomes 'x' or 0, so labels vary in length and may be empty.
      for (char& c : ref->label) c = static_cast<char>(g_in.Take<uint8_t>() % 3 == 0 ? 'x' : 0);
    }
    // Only the note's own frames point at the record, even when the record's span is wider.
    for (int32_t f = lead; f < lead + length; ++f) timeline.FrameSlotAt(f)->note = &record;

    CSMSFrame frame;
    // 24 peaks, the most the loop below ever sets.
    if (frame.AllocatePeaks(24, FrameBits::kPeaks, 1) != 0) __builtin_trap();
    OutputBlock block;
    const MidiEventList none{};
    for (int i = 0; i < 300; ++i) {
      instance.RenderBlock(none, &block, nullptr);
      if (i % 10 == 0) {
        frame.peakCount = g_in.Take<uint8_t>() % 25;
        for (int k = 0; k < frame.peakCount; ++k) {
          frame.peakFrequencies[k] = static_cast<float>(g_in.Take<int16_t>());
          frame.peakMagnitudes[k] = static_cast<float>(g_in.Take<int8_t>());
        }
        frame.mask |= FrameBits::kPitch | FrameBits::kPitchInCents;
        frame.pitch = static_cast<float>(g_in.Take<int16_t>() % 4000);
        FrameParams params;
        params.noteTargetPitch = pitch;
        VoicedFactors factors;
        // Called directly every tenth block, on up to 24 fuzz peaks, besides the mixing the render
        // loop does itself.
        instance.MixMultiphoneAudio(frame, params, 0.5f, factors);
      }
    }
    instance.Stop();
  }
  // Every handle the instance was given has been handed back.
  if (g_live != 0) __builtin_trap();
  return 0;
}
