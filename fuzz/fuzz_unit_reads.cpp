// Drives the unit frame reader over a data file made of fuzz bytes: a header describes one recorded
// part (its frame offsets, sample fields and region records) and the rest is the singer's data file.
// Every frame index around the part is fetched with and without samples, in both modes, and each
// fetched frame is rendered by a started synthesis instance, voiced and unvoiced (transposed to a
// pitch from the header); the region powers, unit power and region helpers are asked. Sample windows
// around the part read through a sample cache must be the windows read straight from the file, with
// the same failure mark.
//
// Header: u8 frame count n (at most 64), n x u32 frame offsets, u32 sample origin, i32 first stored
// sample (-1: none), i32 stored sample count, u8 region count m (at most 8), m x 4 x i32 region
// records, u8 options (bit 0 stationary, bit 1 real-time, bit 2 with samples, bit 3 renders a fifth
// above 440 Hz instead of at it, with aspiration noise, bits 4..7 fetch flags).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "score/timeline_records.h"
#include "synth/output/output_frame_processor.h"
#include "synth/instance/synth_instance.h"
#include "synth/units/unit_frame_reader.h"
#include "synth/parameters/voice_parameter_set.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_chunks.h"

namespace {

using namespace TKZ5;

class Services : public UnitReadServices {
 public:
  CDBSinger* FindSinger(int32_t bank, int32_t program) const override { return bank == 0 && program == 0 ? singer : nullptr; }
  bool HasVoiceInfo(int32_t, int32_t) const override { return false; }
  bool IsRealtime() const override { return realtime; }
  float ControlCurveAt(int, int32_t) const override { return 0.5f; }
  const FrameParams& FrameParamsAt(int32_t) const override { return params; }
  int32_t PlannedFrameCount() const override { return 100; }
  int32_t CurrentBank() const override { return 0; }
  int32_t CurrentProgram() const override { return 0; }
  int32_t BlendVoiceProgram() const override { return -1; }

  CDBSinger* singer = nullptr;
  bool realtime = false;
  FrameParams params;
};

struct Reader {
  Reader() : reader(services, nullptr), instance(nullptr, nullptr) {
    set.SetParameter(VoiceParameterSet::kWindowSize, 8.0f, kEnvelopeWholeCurve);
    set.SetParameter(VoiceParameterSet::kWindowType, 10.0f, kEnvelopeWholeCurve);
    processor = std::make_unique<OutputFrameProcessor>(&set, 44100.0f, 2);
    reader.Prepare(processor.get());
    // A renderer configured as a loaded voice is (no registry: no singer, timbre or phonetic groups).
    VoiceParameterSet& own = instance.GetParameters();
    own.SetParameter(VoiceParameterSet::kSamplingRate, 44100.0f, kEnvelopeWholeCurve);
    own.SetParameter(VoiceParameterSet::kWindowSize, 8.0f, kEnvelopeWholeCurve);
    own.SetParameter(VoiceParameterSet::kFrameSize, 256.0f, kEnvelopeWholeCurve);
    own.SetParameter(VoiceParameterSet::kWindowType, 10.0f, kEnvelopeWholeCurve);
    instance.Start();
  }
  VoiceParameterSet set;
  std::unique_ptr<OutputFrameProcessor> processor;
  Services services;
  UnitFrameReader reader;
  SynthInstance instance;
};

class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  template <class T>
  bool Take(T& value) {
    if (size_ - at_ < sizeof(T)) return false;
    std::memcpy(&value, data_ + at_, sizeof(T));
    at_ += sizeof(T);
    return true;
  }
  const uint8_t* Rest() const { return data_ + at_; }
  size_t RestSize() const { return size_ - at_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Reader* rig = new Reader();  // FFT plans and windows are made once
  Bytes in(data, size);
  uint8_t n = 0;
  if (!in.Take(n)) return 0;
  n = static_cast<uint8_t>(n % 65);
  std::vector<int64_t> offsets(n);
  for (auto& o : offsets) {
    uint32_t v = 0;
    if (!in.Take(v)) return 0;
    o = v;
  }
  uint32_t origin = 0;
  int32_t firstStored = 0, storedCount = 0;
  uint8_t m = 0, options = 0;
  if (!in.Take(origin) || !in.Take(firstStored) || !in.Take(storedCount) || !in.Take(m)) return 0;
  std::vector<UnitRegionRecord> regions(m % 9);
  for (auto& r : regions) {
    if (!in.Take(r.firstFrame) || !in.Take(r.endFrame) || !in.Take(r.markStart) || !in.Take(r.markEnd)) return 0;
  }
  if (!in.Take(options)) return 0;
  const float pitch = (options & 8) != 0 ? 700.0f : 0.0f;
  const float noise = (options & 8) != 0 ? 0.3f : 0.0f;

  std::vector<uint8_t> file(in.Rest(), in.Rest() + in.RestSize());
  file.push_back(0);
  FILE* dataFile = fmemopen(file.data(), file.size() > 1 ? file.size() - 1 : 1, "rb");
  if (dataFile == nullptr) return 0;
  CDBSinger singer(nullptr, "", "fuzz", 44100.0f, 0);
  singer.AttachDataFile(dataFile);  // the singer closes it

  CDBDataPhUPart part(tkz::chunk::MakeTag("STAp"));
  part.frameCount = n;
  if (n > 0) part.SetFrameOffsets(offsets.data(), n);
  part.samplePosition = origin;
  part.sampleDataStart = firstStored;
  part.sampleCount = storedCount;
  part.regionRecords = regions;

  rig->services.singer = &singer;
  rig->services.realtime = (options & 2) != 0;
  rig->services.params.pitch = 0.0f;
  rig->services.params.noteTargetPitch = -300.0f;
  auto event = std::make_unique<NoteEvent>();
  event->candidate.part = &part;
  event->leftPhoneme = 1;
  event->rightPhoneme = (options & 1) != 0 ? -1 : 2;
  event->bank = 0;
  event->program = 0;
  event->endFrame = 100;
  CSMSFrame frame;
  FrameSlot renderSlot{};
  renderSlot.event = event.get();
  FrameParams renderParams;
  for (int32_t i = -1; i <= n + 1; ++i) {
    rig->reader.FetchUnitFrame(*event, i, frame, options & 1, (options >> 2) & 1, 0, 1, options >> 4);
    renderParams.pitch = pitch;
    renderParams.unclampedPitch = pitch;
    renderParams.markedLevel = noise;
    renderSlot.unitPosition = static_cast<float>(i);
    rig->instance.RenderUnitFrame(i + 1, frame, renderSlot, renderParams, true);
    rig->instance.RenderUnitFrame(i + 1, frame, renderSlot, renderParams, false);
  }
  rig->reader.ComputeRegionPowers(&part, &singer);
  rig->reader.MeasureUnitPower(&part, &singer, 2.5f);
  FrameSlot slot{};
  slot.event = event.get();
  slot.unitPosition = 3.0f;
  rig->reader.PhonemeClassFactor(slot, 5);
  if (ChunkStream* stream = singer.GetDataStream()) {
    static SampleWindowCache* cache = [] {
      auto* made = new SampleWindowCache();
      made->Reserve();
      return made;
    }();
    std::vector<int16_t> plain(2100);
    std::vector<int16_t> cached(2100);
    const int32_t last = static_cast<int32_t>(std::clamp<int64_t>(int64_t{storedCount} - 50, INT32_MIN / 4, INT32_MAX / 4));
    const int32_t windows[][2] = {{-1100, 2049}, {-20, 64}, {0, 2049},       {200, 2049},
                                  {-300, 100},   {last, 2049}, {last + 40, 20}, {0, 2049}};
    for (const auto& window : windows) {
      stream->ClearFailure();
      ReadPartSamples(&part, *stream, window[0], window[1], plain.data());
      const bool plainFailed = stream->HasFailed();
      stream->ClearFailure();
      ReadPartSamples(&part, *stream, window[0], window[1], cached.data(), cache);
      if (cached != plain || stream->HasFailed() != plainFailed) __builtin_trap();
    }
  }
  rig->services.singer = nullptr;
  return 0;
}
