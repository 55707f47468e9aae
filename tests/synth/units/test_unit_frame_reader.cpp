#include "synth/units/unit_frame_reader.h"

#include <gtest/gtest.h>

#include <cstdint>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/chunks/chunk_stream.h"
#include "platform/engine_mutex.h"
#include "score/timeline_records.h"
#include "sms/frame_layout.h"
#include "sms/resonance.h"
#include "synth/output/output_frame_processor.h"
#include "synth/parameters/voice_parameter_set.h"
#include "support/byte_builder.h"
#include "support/harmonic_levels.h"
#include "synth/instance/voiced_renderers.h"
#include "test_voices/test_voice_library.h"
#include "voicedb/articulation_index.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_chunks.h"
#include "voicedb/voice.h"

namespace TKZ5 {
namespace {

const std::string kVoices = TKZ_TEST_VOICES_DIR;

std::unique_ptr<CDBSinger> OpenSinger(const std::string& folder, const std::string& name) {
  auto singer = std::make_unique<CDBSinger>(nullptr, folder.c_str(), name.c_str(), 44100.0f, 0);
  singer->Open();
  singer->BuildChildren();
  BuildArticulationIndex(singer.get());
  return singer;
}

CDBDataPhU* StationaryUnit(CDBSinger& singer, const char* phoneme) {
  auto* voice = dynamic_cast<CDBVoice*>(singer.FindChild("voice"));
  if (voice == nullptr || voice->stationary == nullptr) return nullptr;
  auto* normal = dynamic_cast<CDBData*>(voice->stationary->FindChild("normal"));
  return normal != nullptr ? normal->FindPhU(singer.GetDictionary()->FindPhoneme(phoneme)) : nullptr;
}

// The stationary recording of a phoneme at a key and dynamics.
CDBDataPhUPart* StationaryPart(CDBSinger& singer, const char* phoneme, float key, float dynamics) {
  CDBDataPhU* unit = StationaryUnit(singer, phoneme);
  for (int i = 0; unit != nullptr && i < unit->GetChildCount(); ++i) {
    CDBDataPhUPart* part = unit->PartAt(i);
    if (part != nullptr && part->keyPitch == key && part->dynamics == dynamics) return part;
  }
  return nullptr;
}

// The articulation part of a pair at a key.
CDBDataPhUPart* ArticulationPart(CDBSinger& singer, const char* left, const char* right, float key) {
  const UnitRange range = FindArticulationKey(singer.GetArticulationIndex(), left, right);
  for (auto it = range.first; it != range.last; ++it) {
    if (it->second.part != nullptr && it->second.part->keyPitch == key) return it->second.part;
  }
  return nullptr;
}

// The registry, timeline and voice state the reader asks for.
class FakeServices : public UnitReadServices {
 public:
  CDBSinger* FindSinger(int32_t bank, int32_t program) const override {
    auto it = singers.find({bank, program});
    return it != singers.end() ? it->second : nullptr;
  }
  bool HasVoiceInfo(int32_t bank, int32_t program) const override { return singers.count({bank, program}) != 0; }
  bool IsRealtime() const override { return realtime; }
  float ControlCurveAt(int curve, int32_t) const override { return curve == 18 ? blendAmount : 0.0f; }
  const FrameParams& FrameParamsAt(int32_t) const override { return params; }
  int32_t PlannedFrameCount() const override { return 1000; }
  int32_t CurrentBank() const override { return 0; }
  int32_t CurrentProgram() const override { return 0; }
  int32_t BlendVoiceProgram() const override { return blendProgram; }

  std::map<std::pair<int32_t, int32_t>, CDBSinger*> singers;
  bool realtime = false;
  float blendAmount = 0.0f;
  FrameParams params;
  int32_t blendProgram = -1;
};

// A reader set up as a started instance sets it up: hop 256, window 2048 of type 10.
struct ReaderRig {
  explicit ReaderRig(tkz::platform::HANDLE mutex = nullptr) : reader(services, mutex) {
    set.SetParameter(VoiceParameterSet::kWindowSize, 8.0f, kEnvelopeWholeCurve);
    set.SetParameter(VoiceParameterSet::kWindowType, 10.0f, kEnvelopeWholeCurve);
    processor = std::make_unique<OutputFrameProcessor>(&set, 44100.0f, 2);
    reader.Prepare(processor.get());
  }
  VoiceParameterSet set;
  std::unique_ptr<OutputFrameProcessor> processor;
  FakeServices services;
  UnitFrameReader reader;
};

// A note event of voice (0, 0) playing the part.
std::unique_ptr<NoteEvent> EventFor(CDBDataPhUPart* part, int32_t left, int32_t right) {
  auto event = std::make_unique<NoteEvent>();
  event->candidate.part = part;
  event->leftPhoneme = left;
  event->rightPhoneme = right;
  event->bank = 0;
  event->program = 0;
  event->startFrame = 0;
  event->endFrame = 100;
  return event;
}

class UnitFrameReaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { voice_ = OpenSinger(kVoices + "/testvoice", "testvoice").release(); }
  static void TearDownTestSuite() {
    delete voice_;
    voice_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(voice_->GetDataStream(), nullptr);
    rig_.services.singers[{0, 0}] = voice_;
  }
  int Phoneme(const char* name) const { return voice_->GetDictionary()->FindPhoneme(name); }

  static CDBSinger* voice_;
  ReaderRig rig_;
};
CDBSinger* UnitFrameReaderTest::voice_ = nullptr;

TEST_F(UnitFrameReaderTest, NegativeIndexGivesAnEmptyFrame) {
  CDBDataPhUPart* part = StationaryUnit(*voice_, "a")->PartAt(0);
  const auto eventHolder = EventFor(part, Phoneme("a"), -1);
  const NoteEvent& event = *eventHolder;
  CSMSFrame frame;
  rig_.reader.FetchUnitFrame(event, 3, frame, 1, 1, 0, 0, 3);
  ASSERT_NE(frame.mask & FrameBits::kPitch, 0u);
  rig_.reader.FetchUnitFrame(event, -1, frame, 1, 1, 0, 0, 3);
  EXPECT_EQ(frame.mask, FrameBits::kEnvelopeArrays);
  EXPECT_EQ(frame.pitch, -FLT_MAX);
  ASSERT_EQ(frame.envelopeCount, 2049);
  for (int i = 0; i < frame.envelopeCount; ++i) {
    ASSERT_EQ(frame.envelopeMagnitudes[i], 0.0f);
    ASSERT_EQ(frame.envelopePhases[i], 0.0f);
  }
  // An event without a unit, or of a voice the registry does not know, reads the same.
  const auto noneHolder = EventFor(nullptr, Phoneme("a"), -1);
  NoteEvent& none = *noneHolder;
  rig_.reader.FetchUnitFrame(none, 3, frame, 1, 1, 0, 0, 3);
  EXPECT_EQ(frame.mask, FrameBits::kEnvelopeArrays);
  const auto unknownHolder = EventFor(part, Phoneme("a"), -1);
  NoteEvent& unknown = *unknownHolder;
  unknown.program = 9;
  rig_.reader.FetchUnitFrame(unknown, 3, frame, 1, 1, 0, 0, 3);
  EXPECT_EQ(frame.pitch, -FLT_MAX);
}

TEST_F(UnitFrameReaderTest, StationaryFrameWithItsResidualSpectrum) {
  CDBDataPhUPart* part = StationaryPart(*voice_, "a", 0.0f, 0.4f);
  ASSERT_NE(part, nullptr);
  const auto eventHolder = EventFor(part, Phoneme("a"), -1);
  const NoteEvent& event = *eventHolder;
  CSMSFrame frame;
  rig_.reader.FetchUnitFrame(event, 20, frame, 1, 1, 0, 0, 0);
  CSMSFrame direct;
  ASSERT_TRUE(ReadPartFrame(part, 20, *voice_->GetDataStream(), direct));
  EXPECT_EQ(frame.pitch, direct.pitch);
  EXPECT_NEAR(FramePitchInCents(frame), 0.0f, 50.0f);
  // The residual spectrum of the window around the frame: 2049 bins, the end bins real.
  ASSERT_EQ(frame.envelopeCount, 2049);
  EXPECT_EQ(frame.envelopePhases[0], 0.0f);
  EXPECT_EQ(frame.envelopePhases[2048], 0.0f);
  // Its strongest bin lies on a harmonic of the recording's fundamental (bins of 10.8 Hz).
  int strongest = 1;
  float best = 0.0f;
  for (int i = 1; i < 2048; ++i) {
    const float power = frame.envelopeMagnitudes[i] * frame.envelopeMagnitudes[i] + frame.envelopePhases[i] * frame.envelopePhases[i];
    if (power > best) best = power, strongest = i;
  }
  EXPECT_GT(best, 0.0f);
  const double f = strongest * 44100.0 / 4096.0;
  const double f0 = FramePitchInHz(frame);
  EXPECT_NEAR(f, std::round(f / f0) * f0, 22.0);
  // Peaks sit on exact harmonics of the frame's pitch.
  if ((frame.mask & FrameBits::kPeakMagnitudes) != 0) {
    for (int i = 0; i < std::min(frame.peakCount, 5); ++i) {
      if (frame.peakFrequencies[i] > 0.0f) {
        EXPECT_FLOAT_EQ(frame.peakFrequencies[i], (i + 1) * FramePitchInHz(frame));
      }
    }
  }

  // An index past the last frame reads the last frame.
  CSMSFrame last;
  CSMSFrame beyond;
  rig_.reader.FetchUnitFrame(event, part->frameCount - 1, last, 1, 1, 0, 0, 0);
  rig_.reader.FetchUnitFrame(event, part->frameCount + 30, beyond, 1, 1, 0, 0, 0);
  EXPECT_EQ(last.pitch, beyond.pitch);
  ASSERT_EQ(last.envelopeCount, beyond.envelopeCount);
  for (int i = 0; i < last.envelopeCount; ++i) ASSERT_EQ(last.envelopeMagnitudes[i], beyond.envelopeMagnitudes[i]);
}

// The residual spectra a recording is read with, synthesised unchanged frame after frame (every other
// bin, as the renderers lay a spectrum out), give back the recording at its level: the synthesis divides
// out the window the recording was analysed with. Checked against the recording's own samples by a
// direct DFT at its harmonics.
TEST_F(UnitFrameReaderTest, ResidualSpectraSynthesisedUnchangedGiveBackTheRecording) {
  CDBDataPhUPart* part = StationaryPart(*voice_, "a", -1200.0f, 0.4f);
  ASSERT_NE(part, nullptr);
  const auto eventHolder = EventFor(part, Phoneme("a"), -1);
  const NoteEvent& event = *eventHolder;
  constexpr int kFirst = 10;
  constexpr int kLast = 44;  // frames of the held region
  constexpr int kHop = 256;
  std::vector<int16_t> synthesised;
  CSMSFrame frame;
  CSMSFrame output;
  for (int g = kFirst; g <= kLast; ++g) {
    rig_.reader.FetchUnitFrame(event, g, frame, 1, 1, 0, 0, 0);
    const int32_t n = (frame.envelopeCount - 1) / 2 + 1;
    SizeSpectrum(output, n);
    for (int32_t i = 0; i < n; ++i) {
      output.envelopeMagnitudes[i] = frame.envelopeMagnitudes[2 * i];
      output.envelopePhases[i] = frame.envelopePhases[2 * i];
    }
    rig_.processor->SynthesizeFrame(output, 1.0f);
    // Each call completes the hop between the previous frame's centre and this one's.
    if (g > kFirst) synthesised.insert(synthesised.end(), rig_.processor->Output(), rig_.processor->Output() + kHop);
  }
  ChunkStream& data = *voice_->GetDataStream();
  std::vector<int16_t> recorded(synthesised.size());
  data.Seek(part->samplePosition + 2 * int64_t{kHop} * kFirst);
  data.Read16Array(recorded.data(), recorded.size());

  const double f0 = FramePitchInHz(frame);
  const auto want = tkz::test::MeasureHarmonics(recorded, 44100.0, f0, 4000.0);
  const auto got = tkz::test::MeasureHarmonics(synthesised, 44100.0, f0, 4000.0);
  ASSERT_EQ(want.size(), got.size());
  ASSERT_GT(want.size(), 10u);
  // The synthesis normalises by a peak-to-mean ratio of 2 where the window's is 1.957: 0.2 dB of it.
  EXPECT_NEAR(tkz::test::SeriesLevel(got), tkz::test::SeriesLevel(want), 0.5);
  for (size_t k = 0; k < want.size(); ++k) {
    if (want[k].db > -70.0) { EXPECT_NEAR(got[k].db, want[k].db, 0.5) << "harmonic " << k + 1; }
  }
}

// A reader that reads the same frame again uses the spectrum it analysed last: every read, repeated
// or not, gives exactly the spectrum a reader that never read anything before makes of that frame.
TEST_F(UnitFrameReaderTest, RepeatedReadsGiveTheSpectrumOfAFreshReader) {
  CDBDataPhUPart* part = StationaryPart(*voice_, "a", 0.0f, 0.4f);
  const auto eventHolder = EventFor(part, Phoneme("a"), -1);
  const NoteEvent& event = *eventHolder;
  const int32_t indices[] = {20, 20, 21, 20, 40, 40, 40, 21};
  CSMSFrame frame;
  for (size_t k = 0; k < std::size(indices); ++k) {
    rig_.reader.FetchUnitFrame(event, indices[k], frame, 1, 1, 0, 0, 0);
    ReaderRig fresh;
    fresh.services.singers[{0, 0}] = voice_;
    CSMSFrame expected;
    fresh.reader.FetchUnitFrame(event, indices[k], expected, 1, 1, 0, 0, 0);
    ASSERT_EQ(frame.envelopeCount, expected.envelopeCount) << "read " << k;
    ASSERT_GT(frame.envelopeCount, 2);
    for (int i = 0; i < frame.envelopeCount; ++i) {
      ASSERT_EQ(frame.envelopeMagnitudes[i], expected.envelopeMagnitudes[i]) << "read " << k << " bin " << i;
      ASSERT_EQ(frame.envelopePhases[i], expected.envelopePhases[i]) << "read " << k << " bin " << i;
    }
  }
}

// A held note steps through its unit's frames again and again, and the reader keeps the spectra of the
// windows it has transformed: whatever it kept or had to make again, each read over two passes through
// a whole unit (interleaved with another unit's frames, which compete for the same places) gives
// exactly the spectrum of a reader that never read anything before.
TEST_F(UnitFrameReaderTest, KeptSpectraAreThoseOfAFreshReader) {
  CDBDataPhUPart* held = StationaryUnit(*voice_, "a")->PartAt(4);
  CDBDataPhUPart* other = StationaryUnit(*voice_, "o")->PartAt(2);
  ASSERT_NE(held, nullptr);
  ASSERT_NE(other, nullptr);
  const auto heldEvent = EventFor(held, Phoneme("a"), -1);
  const auto otherEvent = EventFor(other, Phoneme("o"), -1);
  const int32_t frames = held->frameCount;
  ASSERT_GT(frames, 10);
  CSMSFrame frame;
  CSMSFrame expected;
  int reads = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (int32_t i = 0; i < frames; i += 1 + pass) {
      const bool fromOther = i % 5 == 4;
      const NoteEvent& event = fromOther ? *otherEvent : *heldEvent;
      const int32_t index = fromOther ? i % other->frameCount : i;
      rig_.reader.FetchUnitFrame(event, index, frame, 1, 1, 0, 0, 0);
      ReaderRig fresh;
      fresh.services.singers[{0, 0}] = voice_;
      fresh.reader.FetchUnitFrame(event, index, expected, 1, 1, 0, 0, 0);
      ASSERT_EQ(frame.envelopeCount, expected.envelopeCount) << "pass " << pass << " index " << index;
      ASSERT_GT(frame.envelopeCount, 2);
      for (int b = 0; b < frame.envelopeCount; ++b) {
        ASSERT_EQ(frame.envelopeMagnitudes[b], expected.envelopeMagnitudes[b]) << "pass " << pass << " bin " << b;
        ASSERT_EQ(frame.envelopePhases[b], expected.envelopePhases[b]) << "pass " << pass << " bin " << b;
      }
      ++reads;
    }
  }
  EXPECT_GT(reads, frames);
}

// The loudness measurements read their windows into a buffer of their own: a measurement between a
// fetch's read and its spectrum (the pitch-neighbour blend of a frame without a stored energy measures
// both recordings) leaves the window the fetch read, so the spectrum is of the frame's own samples.
TEST_F(UnitFrameReaderTest, ALoudnessMeasurementLeavesTheFetchedWindow) {
  // The measured recording comes from a singer opened for this test alone, so its region powers are
  // not yet computed (whatever other tests measured of the suite's voice).
  const std::unique_ptr<CDBSinger> measured = OpenSinger(kVoices + "/testvoice", "testvoice");
  ASSERT_NE(measured, nullptr);
  CDBDataPhUPart* held = StationaryUnit(*voice_, "a")->PartAt(4);
  CDBDataPhUPart* other = ArticulationPart(*measured, "k", "a", 0.0f);
  ASSERT_NE(held, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(other->loudnessDone.load(), 0);
  const auto eventHolder = EventFor(held, Phoneme("a"), -1);
  CSMSFrame frame;
  rig_.reader.FetchUnitFrame(*eventHolder, 20, frame, 1, 1, 0, 0, 0);
  const int32_t n = rig_.reader.WindowLength() + 1;
  const std::vector<int16_t> read(rig_.reader.SampleBuffer(), rig_.reader.SampleBuffer() + n);
  ASSERT_TRUE(std::any_of(read.begin(), read.end(), [](int16_t x) { return x != 0; }));
  EXPECT_GT(rig_.reader.MeasureUnitPower(other, measured.get(), 5.0f), 0.0f);
  rig_.reader.ComputeRegionPowers(other, measured.get());
  EXPECT_NE(other->loudnessDone.load(), 0);
  const std::vector<int16_t> after(rig_.reader.SampleBuffer(), rig_.reader.SampleBuffer() + n);
  EXPECT_EQ(after, read);
}

// The residual spectrum is the packed transform of the window the read leaves in the sample
// buffer, split into real and imaginary parts (end bins real), against a direct analysis.
TEST_F(UnitFrameReaderTest, ResidualSpectrumIsTheSplitTransformOfTheWindow) {
  CDBDataPhUPart* part = StationaryPart(*voice_, "a", 0.0f, 0.4f);
  const auto eventHolder = EventFor(part, Phoneme("a"), -1);
  const NoteEvent& event = *eventHolder;
  for (int32_t index : {3, 20, 33}) {
    CSMSFrame frame;
    rig_.reader.FetchUnitFrame(event, index, frame, 1, 1, 0, 0, 0);
    const int32_t n = rig_.reader.WindowLength() + 1;
    std::vector<int16_t> window(rig_.reader.SampleBuffer(), rig_.reader.SampleBuffer() + n);
    float* packed = nullptr;
    int half = 0;
    rig_.processor->AnalyzeShortFrame(window.data(), n, rig_.processor->WindowType(), nullptr, nullptr, &half,
                                      SpectralFrameProcessor::kSpectrumOnly, &packed,
                                      static_cast<float>(rig_.processor->FftOversampling()),
                                      SpectralFrameProcessor::kComputedWindow);
    ASSERT_NE(packed, nullptr);
    ASSERT_EQ(frame.envelopeCount, half + 1) << "frame " << index;
    for (int i = 0; i <= half; ++i) {
      const float re = i == half ? packed[2 * half] : packed[2 * i];
      const float im = i == 0 || i == half ? 0.0f : packed[2 * i + 1];
      ASSERT_EQ(frame.envelopeMagnitudes[i], re) << "frame " << index << " bin " << i;
      ASSERT_EQ(frame.envelopePhases[i], im) << "frame " << index << " bin " << i;
    }
    tkz::platform::AlignedFree(packed);
  }
}

// A data file of `stored` samples 1, 2, 3, ... at byte 10 (then `trailing` bytes of 0x55), and a
// part over it.
struct SampleFile {
  explicit SampleFile(int32_t stored = 100, int32_t trailing = 0) : file(std::tmpfile()), part(MakeTag("STAp")) {
    const uint8_t pad[10] = {};
    std::fwrite(pad, 1, sizeof pad, file);
    for (int32_t v = 1; v <= stored; ++v) {
      const int16_t sample = static_cast<int16_t>(v % 30000);
      std::fwrite(&sample, 2, 1, file);
    }
    for (int32_t k = 0; k < trailing; ++k) std::fputc(0x55, file);
    std::fflush(file);
    stream = std::make_unique<ChunkStream>(file, 0);
    part.samplePosition = 10 + 2 * 20;  // sample 0 is the 21st stored sample
    part.sampleDataStart = 10;
    part.sampleCount = stored;
  }
  ~SampleFile() { std::fclose(file); }
  std::vector<int16_t> Read(int32_t first, int32_t count, SampleWindowCache* cache = nullptr) {
    std::vector<int16_t> out(static_cast<size_t>(count) + 2, 0x7777);
    ReadPartSamples(&part, *stream, first, count, out.data(), cache);
    EXPECT_EQ(out[static_cast<size_t>(count)], 0x7777);  // nothing written past the window
    out.resize(static_cast<size_t>(count));
    return out;
  }
  FILE* file;
  std::unique_ptr<ChunkStream> stream;
  CDBDataPhUPart part;
};

TEST(UnitSampleWindow, PaddedWithZerosOutsideTheStoredSamples) {
  SampleFile data;
  EXPECT_EQ(data.Read(0, 3), (std::vector<int16_t>{21, 22, 23}));
  EXPECT_EQ(data.Read(-22, 4), (std::vector<int16_t>{0, 0, 1, 2}));    // before the first stored sample
  EXPECT_EQ(data.Read(78, 4), (std::vector<int16_t>{99, 100, 0, 0}));  // after the last one
  EXPECT_EQ(data.Read(-200, 3), (std::vector<int16_t>{0, 0, 0}));
  // Without a first stored sample nothing is clipped, but the end of the file still ends the data.
  data.part.sampleDataStart = -1;
  EXPECT_EQ(data.Read(-22, 4), (std::vector<int16_t>{0, 0, 1, 2}));    // bytes 6..13: pad, pad, 1, 2
  data.part.sampleDataStart = 10;
  data.part.sampleCount = 1000000;  // a count past the end of the file
  EXPECT_EQ(data.Read(78, 4), (std::vector<int16_t>{99, 100, 0, 0}));
  // A frame offset outside the file reads nothing.
  data.part.frameCount = 1;
  const int64_t offsets[] = {1 << 20};
  data.part.SetFrameOffsets(offsets, 1);
  CSMSFrame frame;
  frame.AllocatePeaks(4, FrameBits::kPeaks, 1);
  EXPECT_FALSE(ReadPartFrame(&data.part, 0, *data.stream, frame));
  EXPECT_EQ(frame.mask, 0u);
}

// Windows read through a reader's cache are the windows read straight from the file, in any order:
// stepping on, stepping back, jumping between two files, at and past the ends of the stored samples
// and of the file, without a known first stored sample, and wider than a cached stretch. The
// stream's failure mark is what a plain read leaves.
TEST(UnitSampleWindow, CachedReadsAreTheFileReads) {
  constexpr int32_t kStored = 60000;
  SampleFile cachedA(kStored, 7);
  SampleFile plainA(kStored, 7);
  SampleFile cachedB(3000);
  SampleFile plainB(3000);
  SampleWindowCache cache;
  ASSERT_TRUE(cache.Reserve());
  struct Case {
    int which;  // 0: file A, 1: file B
    int32_t first;
    int32_t count;
    int64_t storedCount;  // -1: no first stored sample known
  };
  const Case cases[] = {
      {0, 0, 2049, kStored},          {0, 256, 2049, kStored},       {0, 512, 2049, kStored},
      {0, 256, 2049, kStored},        {0, -3000, 2049, kStored},     {0, -20, 2049, kStored},
      {1, 100, 2049, 3000},           {0, 768, 2049, kStored},       {1, 356, 2049, 3000},
      {0, 30000, 2049, kStored},      {0, 20000, 2049, kStored},     {1, 2000, 2049, 3000},
      {0, 1024, 2049, kStored},       {0, 59000, 2049, kStored},     {0, 59900, 2049, kStored},
      {0, 59980, 64, kStored},        {0, 59975, 64, 1000000},       {0, 40000, 40000, kStored},
      {0, 100, 2049, -1},             {0, 59970, 100, -1},           {0, -30, 100, -1},
      {0, 100, 2049, kStored},        {1, 2990, 20, 3000},           {0, 0, 0, kStored},
  };
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SampleFile& cached = c.which == 0 ? cachedA : cachedB;
    SampleFile& plain = c.which == 0 ? plainA : plainB;
    for (SampleFile* data : {&cached, &plain}) {
      data->part.sampleDataStart = c.storedCount < 0 ? -1 : 10;
      data->part.sampleCount = static_cast<int32_t>(std::max<int64_t>(c.storedCount, 0));
    }
    const std::vector<int16_t> expected = plain.Read(c.first, c.count);
    EXPECT_EQ(cached.Read(c.first, c.count, &cache), expected) << "case " << k;
    EXPECT_EQ(cached.stream->HasFailed(), plain.stream->HasFailed()) << "case " << k;
  }
}

// A data file that is shorter than its stream measured it (cut while open) fails the read of a
// cached stretch: the window is then read as without the cache, zeros where the file ends, and the
// failure is marked just as a plain read marks it, whatever the mark was before.
TEST(UnitSampleWindow, CachedReadOfAFileCutShortFailsAsThePlainRead) {
  constexpr int32_t kStored = 20000;
  struct Case {
    int32_t first;
    int32_t count;
    int64_t cutAt;  // bytes left in the file
    bool failedBefore;
  };
  const Case cases[] = {
      {1000, 2049, 30000, false},  // the window lies before the cut, the stretch past it
      {1000, 2049, 30000, true},
      {14000, 2049, 30000, false},  // the window crosses the cut
      {14000, 2049, 30000, true},
      {16000, 2049, 30000, false},  // the window lies past the cut
      {100, 64, 5, false},          // nothing left of the samples
  };
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SampleFile cached(kStored);
    SampleFile plain(kStored);
    SampleWindowCache cache;
    ASSERT_TRUE(cache.Reserve());
    for (SampleFile* data : {&cached, &plain}) {
      ASSERT_EQ(ftruncate(fileno(data->file), static_cast<off_t>(c.cutAt)), 0);
      if (c.failedBefore) data->stream->MarkFailed();
    }
    const std::vector<int16_t> expected = plain.Read(c.first, c.count);
    EXPECT_EQ(cached.Read(c.first, c.count, &cache), expected) << "case " << k;
    EXPECT_EQ(cached.stream->HasFailed(), plain.stream->HasFailed()) << "case " << k;
  }
}

// A reader outlives the streams it read through (a voice reloaded, a test rig reading one data file
// after another): a new stream is another file even where it is made at the old one's address over a
// recycled file handle, so a stretch kept from the old one is never served for it.
TEST(UnitSampleWindow, CachedStretchesAreNotServedToANewStream) {
  SampleFile data(3000);
  SampleWindowCache cache;
  ASSERT_TRUE(cache.Reserve());
  ASSERT_EQ(data.Read(100, 4, &cache), (std::vector<int16_t>{121, 122, 123, 124}));
  // The same handle now holds other samples, and the new stream lives where the old one did.
  std::rewind(data.file);
  const std::vector<uint8_t> other(10 + 2 * 3000, 0x01);
  std::fwrite(other.data(), 1, other.size(), data.file);
  std::fflush(data.file);
  ChunkStream* place = data.stream.get();
  place->~ChunkStream();
  new (place) ChunkStream(data.file, 0);
  EXPECT_EQ(data.Read(100, 4, &cache), std::vector<int16_t>(4, 0x0101));
  EXPECT_EQ(data.Read(100, 4), std::vector<int16_t>(4, 0x0101));
}

// Stored sample positions from a corrupt file, however far out (at the ends of the 64-bit range,
// where adding the window to them would overflow), read zeros with or without the cache and leave the
// stream's failure mark alone; sound positions beside them still read their samples.
TEST(UnitSampleWindow, CorruptStoredPositionsReadZeros) {
  constexpr int64_t kMax = INT64_MAX;
  constexpr int64_t kMin = INT64_MIN;
  struct Case {
    int64_t samplePosition;
    int64_t sampleDataStart;
    int32_t sampleCount;
    int32_t first;
  };
  const Case cases[] = {
      {kMax - 8, 10, 100, 100},        {kMax, -1, 0, 0},
      {kMin + 4, 10, 100, -100},       {kMin, -1, 0, -1},
      {50, kMax - 3, 1000000, 0},      {50, kMin + 1, 1000000, 0},
      {kMax / 2, kMin / 2, INT32_MAX, 0}, {kMin + 2, kMax - 2, INT32_MAX, INT32_MAX / 4},
  };
  SampleFile data;
  SampleWindowCache cache;
  ASSERT_TRUE(cache.Reserve());
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    data.part.samplePosition = c.samplePosition;
    data.part.sampleDataStart = c.sampleDataStart;
    data.part.sampleCount = c.sampleCount;
    for (SampleWindowCache* through : {static_cast<SampleWindowCache*>(nullptr), &cache}) {
      EXPECT_EQ(data.Read(c.first, 64, through), std::vector<int16_t>(64, 0)) << "case " << k;
      EXPECT_FALSE(data.stream->HasFailed()) << "case " << k;
    }
  }
  data.part.samplePosition = 10 + 2 * 20;
  data.part.sampleDataStart = 10;
  data.part.sampleCount = 100;
  EXPECT_EQ(data.Read(0, 3, &cache), (std::vector<int16_t>{21, 22, 23}));
}

TEST_F(UnitFrameReaderTest, SilencePhonemeLosesPitchAndEpR) {
  CDBDataPhUPart* part = ArticulationPart(*voice_, "a", "Sil", 0.0f);
  ASSERT_NE(part, nullptr);
  ASSERT_GE(part->regionRecords.size(), 2u);
  const int32_t index = part->regionRecords[0].markStart;  // inside region 0: the vowel sounds
  const auto eventHolder = EventFor(part, Phoneme("a"), Phoneme("Sil"));
  NoteEvent& event = *eventHolder;
  CSMSFrame frame;
  rig_.reader.FetchUnitFrame(event, index, frame, 0, 0, 0, 0, 0);
  ASSERT_NE(frame.mask & FrameBits::kPitch, 0u);
  ASSERT_NE(frame.mask & 0x200000u, 0u);
  // Reversed, region 0 belongs to the second phoneme: silence.
  event.reversed = 1;
  rig_.reader.FetchUnitFrame(event, index, frame, 0, 0, 0, 0, 0);
  EXPECT_EQ(frame.mask & (FrameBits::kPitch | 0xe00000u), 0u);
  EXPECT_EQ(frame.pitch, -FLT_MAX);
}

TEST_F(UnitFrameReaderTest, RegionPowersAreComputedOnce) {
  CDBDataPhUPart* part = ArticulationPart(*voice_, "k", "a", -600.0f);
  ASSERT_NE(part, nullptr);
  part->loudnessDone = 0;
  part->regionLoudness.clear();
  rig_.reader.ComputeRegionPowers(part, voice_);
  ASSERT_EQ(part->loudnessDone, 1);
  ASSERT_EQ(part->regionLoudness.size(), part->regionRecords.size());
  for (float level : part->regionLoudness) {
    EXPECT_GT(level, -200.0f);
    EXPECT_LT(level, 20.0f);
  }
  const float kept = part->regionLoudness[0];
  part->regionLoudness[0] = 123.0f;
  rig_.reader.ComputeRegionPowers(part, voice_);  // already there: unchanged
  EXPECT_EQ(part->regionLoudness[0], 123.0f);
  part->regionLoudness[0] = kept;
  EXPECT_EQ(rig_.reader.MeasureUnitPower(nullptr, voice_, 3.0f), 1.0f);
  EXPECT_EQ(rig_.reader.MeasureUnitPower(part, nullptr, 3.0f), 1.0f);
  const float power = rig_.reader.MeasureUnitPower(part, voice_, 20.0f);
  EXPECT_GT(power, 0.0f);
  EXPECT_LT(power, 1.0f);
}

TEST_F(UnitFrameReaderTest, PitchNeighbourBlend) {
  CDBDataPhU* unit = StationaryUnit(*voice_, "a");
  CDBDataPhUPart* own = StationaryPart(*voice_, "a", 0.0f, 0.4f);
  CDBDataPhUPart* lowestPart = unit->PartAt(0);
  CDBDataPhUPart* softBelow = StationaryPart(*voice_, "a", -1200.0f, 0.4f);
  CDBDataPhUPart* loudBelow = StationaryPart(*voice_, "a", -1200.0f, 0.8f);
  ASSERT_TRUE(own != nullptr && softBelow != nullptr && loudBelow != nullptr);
  const auto eventHolder = EventFor(own, Phoneme("a"), -1);
  const NoteEvent& event = *eventHolder;
  CSMSFrame plain;
  CSMSFrame blended;
  rig_.reader.FetchUnitFrame(event, 20, plain, 1, 0, 0, 1, 0);

  // Nothing lies more than 100 cents below the lowest key: no blend, and the memory is cleared.
  const auto lowestHolder = EventFor(lowestPart, Phoneme("a"), -1);
  NoteEvent& lowest = *lowestHolder;
  rig_.services.params.noteTargetPitch = lowestPart->keyPitch - 300.0f;
  rig_.services.params.pitch = lowestPart->keyPitch - 300.0f;
  CSMSFrame lowPlain;
  CSMSFrame lowBlended;
  rig_.reader.FetchUnitFrame(lowest, 20, lowPlain, 1, 0, 0, 1, 0);
  rig_.reader.FetchUnitFrame(lowest, 20, lowBlended, 1, 0, 0, 1, UnitFrameReader::kPitchNeighbour);
  EXPECT_EQ(lowPlain.epRGain, lowBlended.epRGain);
  EXPECT_EQ(rig_.reader.PitchNeighbourMemory(), 0.0f);

  // Halfway to the louder -1200 cents recording (the softer one is moved out of reach for this test):
  // the EpR model moves halfway toward it.
  const float keptKey = softBelow->keyPitch;
  softBelow->keyPitch = -1300.0f;
  rig_.services.params.noteTargetPitch = -600.0f;
  rig_.services.params.pitch = -600.0f;
  rig_.reader.FetchUnitFrame(event, 20, blended, 1, 0, 0, 1, UnitFrameReader::kPitchNeighbour);
  softBelow->keyPitch = keptKey;
  CSMSFrame other;
  ASSERT_TRUE(ReadPartFrame(loudBelow, 20, *voice_->GetDataStream(), other));
  ASSERT_GT(plain.resonanceCount, 0);
  ASSERT_GT(other.resonanceCount, 0);
  ASSERT_NE(plain.epRGain, other.epRGain);
  EXPECT_NEAR(blended.epRGain, 0.5f * (plain.epRGain + other.epRGain), 0.01f);
  EXPECT_EQ(blended.pitch, plain.pitch);  // the pitch is not blended
  // Region bounds from a damaged file, as far apart as the stored integers go: no sibling has such
  // regions, so nothing is blended, and the lengths are measured without overflowing.
  own->regionRecords = {{INT32_MIN, INT32_MAX, INT32_MAX, INT32_MIN}, {INT32_MAX, INT32_MIN, INT32_MIN, INT32_MAX}};
  CSMSFrame damaged;
  rig_.reader.FetchUnitFrame(event, 20, damaged, 1, 0, 0, 1, UnitFrameReader::kPitchNeighbour);
  own->regionRecords.clear();
  EXPECT_EQ(damaged.epRGain, plain.epRGain);
  // In real-time mode the pitch-neighbour blend is not run.
  rig_.services.realtime = true;
  CSMSFrame realtime;
  rig_.reader.FetchUnitFrame(event, 20, realtime, 1, 0, 0, 1, UnitFrameReader::kPitchNeighbour);
  EXPECT_EQ(realtime.epRGain, plain.epRGain);
}

TEST_F(UnitFrameReaderTest, RealtimeCacheIsReadFirst) {
  CDBDataPhUPart* part = StationaryUnit(*voice_, "o")->PartAt(0);
  const auto eventHolder = EventFor(part, Phoneme("o"), -1);
  const NoteEvent& event = *eventHolder;
  rig_.services.realtime = true;
  part->cacheMode = 2;
  part->allFrames.clear();
  for (int i = 0; i < part->frameCount; ++i) {
    auto frame = std::make_unique<CSMSFrame>();
    frame->mask = FrameBits::kPitch | FrameBits::kPitchInCents;
    frame->pitch = 100.0f + i;
    part->allFrames.push_back(std::move(frame));
  }
  CSMSFrame frame;
  rig_.reader.FetchUnitFrame(event, 7, frame, 1, 0, 0, 0, 0);
  EXPECT_EQ(frame.pitch, 107.0f);
  // A missing entry reads the file.
  part->allFrames[8].reset();
  rig_.reader.FetchUnitFrame(event, 8, frame, 1, 0, 0, 0, 0);
  EXPECT_NE(frame.pitch, 108.0f);
  EXPECT_NE(frame.mask & FrameBits::kPitch, 0u);
  part->cacheMode = 0;
  part->allFrames.clear();
}

TEST_F(UnitFrameReaderTest, BlendVoiceBlend) {
  // A folder of this test's own: parallel runs of the suite must not write each other's voice.
  const tkz::test::TempFolder scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::filesystem::path folder = scratch.path();
  tkz::testvoices::VoiceOptions options;
  options.name = "blendvoice";
  options.vowels = {"a", "o"};
  options.withTimbre = false;
  options.withGrowl = false;
  options.formantScale = 1.2f;
  ASSERT_EQ(tkz::testvoices::WriteTestVoice(folder.string(), options), 0);
  auto blend = OpenSinger(folder.string(), "blendvoice");
  rig_.services.singers[{0, 1}] = blend.get();

  CDBDataPhUPart* part = StationaryUnit(*voice_, "a")->PartAt(4);
  const auto eventHolder = EventFor(part, Phoneme("a"), -1);
  const NoteEvent& event = *eventHolder;
  rig_.services.params.noteTargetPitch = 0.0f;
  CSMSFrame plain;
  rig_.reader.FetchUnitFrame(event, 20, plain, 1, 0, 0, 0, 0);
  const auto fetch = [&](uint32_t flags) {
    auto frame = std::make_unique<CSMSFrame>();
    rig_.reader.FetchUnitFrame(event, 20, *frame, 1, 0, 0, 0, flags);
    return frame;
  };
  // No blend voice, an amount of 0 or above 1, or the flag that forbids it: nothing.
  rig_.services.blendAmount = 1.0f;
  EXPECT_EQ(fetch(UnitFrameReader::kBlendVoice)->epRGain, plain.epRGain);
  rig_.services.blendProgram = 1;
  for (float amount : {0.0f, 1.5f}) {
    rig_.services.blendAmount = amount;
    EXPECT_EQ(fetch(UnitFrameReader::kBlendVoice)->resonances[0]->frequency, plain.resonances[0]->frequency);
  }
  EXPECT_EQ(fetch(UnitFrameReader::kBlendVoice | UnitFrameReader::kFullBlendAmount | UnitFrameReader::kNoBlendVoice)
                ->resonances[0]->frequency,
            plain.resonances[0]->frequency);
  // The full amount takes the blend voice's formants.
  const auto full = fetch(UnitFrameReader::kBlendVoice | UnitFrameReader::kFullBlendAmount);
  CSMSFrame other;
  CDBDataPhUPart* otherPart = StationaryUnit(*blend, "a")->PartAt(4);
  ASSERT_TRUE(ReadPartFrame(otherPart, 20, *blend->GetDataStream(), other));
  EXPECT_NEAR(full->resonances[0]->frequency, other.resonances[0]->frequency, 1.0);
  EXPECT_GT(std::fabs(full->resonances[0]->frequency - plain.resonances[0]->frequency), 10.0);
  // A blend voice of another language is not used.
  CDBSinger foreign(nullptr, folder.string().c_str(), "blendvoice", 44100.0f, 1);
  foreign.Open();
  foreign.BuildChildren();
  rig_.services.singers[{0, 1}] = &foreign;
  EXPECT_EQ(fetch(UnitFrameReader::kBlendVoice | UnitFrameReader::kFullBlendAmount)->resonances[0]->frequency,
            plain.resonances[0]->frequency);
}

TEST_F(UnitFrameReaderTest, FramePairBlend) {
  CDBDataPhUPart* part = StationaryUnit(*voice_, "a")->PartAt(4);
  CSMSFrame voiced;
  ASSERT_TRUE(ReadPartFrame(part, 20, *voice_->GetDataStream(), voiced));
  CSMSFrame* first = &rig_.reader.FirstPairFrame();
  CSMSFrame* second = &rig_.reader.SecondPairFrame();

  // The nearer frame unvoiced: nothing is written, the fraction becomes 0.
  first->Free(FrameBits::kAll, 1, 0);
  first->mask = FrameBits::kPitch;
  first->pitch = -FLT_MAX;
  voiced.CopyTo(*second, FrameBits::kAll, 1);
  CSMSFrame destination;
  float fraction = 0.25f;
  rig_.reader.BlendFramePair(&fraction, destination, 0x7f00680);
  EXPECT_EQ(destination.mask, 0u);
  EXPECT_EQ(fraction, 0.0f);
  // Past the middle the second frame is nearer: the pair swaps and the voiced one is copied.
  fraction = 0.75f;
  rig_.reader.BlendFramePair(&fraction, destination, 0x7f00680);
  EXPECT_EQ(&rig_.reader.FirstPairFrame(), second);
  EXPECT_EQ(destination.pitch, voiced.pitch);
  EXPECT_EQ(fraction, 0.0f);
  // Both voiced: interpolated, and swapped with the fraction measured from the nearer one.
  first->Free(FrameBits::kAll, 1, 0);
  voiced.CopyTo(*first, FrameBits::kAll, 1);
  fraction = 0.75f;
  rig_.reader.BlendFramePair(&fraction, destination, 0x7f00680);
  EXPECT_EQ(fraction, 0.25f);
  EXPECT_EQ(&rig_.reader.FirstPairFrame(), first);
}

TEST_F(UnitFrameReaderTest, RegionAndPhonemeClass) {
  CDBDataPhUPart* part = ArticulationPart(*voice_, "a", "s", 0.0f);
  ASSERT_NE(part, nullptr);
  ASSERT_GE(part->regionRecords.size(), 2u);
  const auto eventHolder = EventFor(part, Phoneme("a"), Phoneme("s"));
  NoteEvent& event = *eventHolder;
  event.startFrame = 100;
  event.splitPoint = 20;  // the boundary at frame 120
  FrameSlot slot{};
  slot.event = &event;
  slot.unitPosition = static_cast<float>(part->regionRecords[1].firstFrame);
  EXPECT_EQ(rig_.reader.FindUnitRegion(slot), 1);
  EXPECT_EQ(rig_.reader.UnitPhonemeAt(slot), Phoneme("s"));
  // "s" is an unvoiced fricative: frames since the boundary / 3, at most 1; negative before it.
  EXPECT_FLOAT_EQ(rig_.reader.PhonemeClassFactor(slot, 126), 1.0f);
  EXPECT_FLOAT_EQ(rig_.reader.PhonemeClassFactor(slot, 121), 1.0f / 3.0f);
  EXPECT_FLOAT_EQ(rig_.reader.PhonemeClassFactor(slot, 117), -1.0f);
  slot.unitPosition = -5.0f;  // clamped to frame 0
  EXPECT_EQ(rig_.reader.FindUnitRegion(slot), part->regionRecords[0].firstFrame == 0 ? 0 : -1);
  slot.unitPosition = static_cast<float>(part->regionRecords[0].firstFrame);
  EXPECT_EQ(rig_.reader.PhonemeClassFactor(slot, 110), 0.0f);  // a vowel
  const auto stationaryHolder = EventFor(StationaryUnit(*voice_, "a")->PartAt(0), Phoneme("a"), -1);
  NoteEvent& stationary = *stationaryHolder;
  slot.event = &stationary;
  EXPECT_EQ(rig_.reader.UnitPhonemeAt(slot), Phoneme("a"));
  EXPECT_EQ(rig_.reader.PhonemeClassFactor(slot, 110), 0.0f);
}

TEST_F(UnitFrameReaderTest, EnginesOnTwoThreadsReadWhatOneReadsAlone) {
  tkz::platform::HANDLE mutex = tkz::platform::CreateMutexW(nullptr, false, u"tkz_unit_reader_test");
  CDBDataPhUPart* part = ArticulationPart(*voice_, "k", "a", 0.0f);
  ASSERT_NE(part, nullptr);
  const auto run = [&](std::vector<float>* out) {
    ReaderRig rig(mutex);
    rig.services.singers[{0, 0}] = voice_;
    rig.services.params.noteTargetPitch = -200.0f;
    rig.services.params.pitch = -200.0f;
    const auto eventHolder = EventFor(part, Phoneme("k"), Phoneme("a"));
  NoteEvent& event = *eventHolder;
    CSMSFrame frame;
    for (int i = 0; i < part->frameCount; ++i) {
      rig.reader.FetchUnitFrame(event, i, frame, 0, 1, 0, 1, 3);
      out->push_back(frame.pitch);
      out->push_back(frame.epRGain);
      for (int b = 0; b < frame.envelopeCount; b += 97) out->push_back(frame.envelopeMagnitudes[b]);
    }
  };
  std::vector<float> alone;
  run(&alone);
  std::vector<float> a, b;
  std::thread ta(run, &a);
  std::thread tb(run, &b);
  ta.join();
  tb.join();
  EXPECT_EQ(a, alone);
  EXPECT_EQ(b, alone);
  tkz::platform::CloseHandle(mutex);
}

}  // namespace
}  // namespace TKZ5
