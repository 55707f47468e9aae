// Voice-quality sample sets: the loop buffer, the sets of "VQM.vdb" read from a byte-built file, and
// the growl set built from a singer's VQM unit with its audio and frames in a data file.

#include "voicedb/vqm_samples.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "sms/collection_fixtures.h"
#include "sms/frame.h"
#include "sms/generic_track.h"
#include "sms/region.h"
#include "test_voices/test_voice_library.h"
#include "voicedb/chunk_bytes.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_families.h"

namespace {

using namespace TKZ5;
using tkz::test::ByteBuilder;
using tkz::test::ChunkImage;
using tkz::test::ReadChunk;
using tkz::test::TempFile;
using tkz::test::WriteChunk;

constexpr int kGuard = 8;
constexpr float kGuardValue = -777.0f;

// MakeLoopBuffer into a buffer with guard values after the n + 65536 floats it may write.
std::vector<float> LoopBuffer(const std::vector<int16_t>& samples) {
  const int32_t n = static_cast<int32_t>(samples.size());
  std::vector<float> dst(static_cast<size_t>(n) + 65536 + kGuard, kGuardValue);
  MakeLoopBuffer(samples.data(), dst.data(), n);
  for (int g = 0; g < kGuard; ++g) EXPECT_EQ(dst[dst.size() - 1 - g], kGuardValue) << "write past the end";
  return dst;
}

TEST(VQMLoopBuffer, FadedSampleInTheMiddleWithMirroredCopiesAround) {
  std::vector<int16_t> samples(128);
  for (int i = 0; i < 128; ++i) samples[i] = static_cast<int16_t>(1000 + 100 * i);
  const std::vector<float> dst = LoopBuffer(samples);
  const float* body = dst.data() + 32768;
  EXPECT_EQ(body[0], 0.0f);
  EXPECT_EQ(body[127], 0.0f);
  // Mirror points: the sample just before the start repeats the first, the one after the end the last.
  EXPECT_EQ(dst[32767], body[0]);
  EXPECT_EQ(dst[32768 + 128], body[127]);
  // Fade k/64 over both ends; 128 samples leave no unfaded middle, so sample 64 has k = 63 from the end.
  EXPECT_FLOAT_EQ(body[1], (1000 + 100) / 32768.0f * (1.0f / 64));
  EXPECT_FLOAT_EQ(body[64], (1000 + 6400) / 32768.0f * (63.0f / 64));
  EXPECT_FLOAT_EQ(body[63], (1000 + 6300) / 32768.0f * (63.0f / 64));
  // Period 2n: mirrored copy before and after, and the sample itself again one period on.
  EXPECT_EQ(dst[32768 - 1 - 5], body[5]);
  EXPECT_EQ(dst[32768 + 128 + 5], body[127 - 5]);
  EXPECT_EQ(dst[32768 + 256 + 7], body[7]);
  EXPECT_EQ(dst[0], body[0]);  // 32768 is a whole number of periods of 256
  EXPECT_EQ(dst[32768 + 128 + 32767], body[0]);
}

// Every position outside the sample against the mirror rule, for lengths that divide the 32768
// mirrored samples, that do not, a single sample and one longer than the mirror.
TEST(VQMLoopBuffer, EveryMirroredPositionFollowsTheRule) {
  for (const int32_t n : {1, 5, 128, 1000, 40000}) {
    std::vector<int16_t> samples(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) samples[static_cast<size_t>(i)] = static_cast<int16_t>((i * 7919) % 60000 - 30000);
    const std::vector<float> dst = LoopBuffer(samples);
    const float* body = dst.data() + 32768;
    int mismatches = 0;
    for (int64_t i = 0; i < int64_t{n} + 65536; ++i) {
      if (i >= 32768 && i < 32768 + n) continue;
      const int64_t t = ((i - 32768) % (2 * n) + 2 * n) % (2 * n);
      if (dst[static_cast<size_t>(i)] != (t < n ? body[t] : body[2 * n - 1 - t])) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0) << n;
  }
}

TEST(VQMLoopBuffer, ShortAndEmptySamples) {
  // Shorter than the fade: both fades apply where they overlap, nothing outside the sample is touched.
  const std::vector<float> shortBuffer = LoopBuffer({32767, 32767, 32767, 32767, 32767});
  const float* body = shortBuffer.data() + 32768;
  EXPECT_EQ(body[0], 0.0f);
  EXPECT_EQ(body[4], 0.0f);
  EXPECT_FLOAT_EQ(body[2], 32767 / 32768.0f * (2.0f / 64) * (2.0f / 64));
  EXPECT_EQ(shortBuffer[32768 + 5], body[4]);

  const std::vector<float> empty = LoopBuffer({});
  EXPECT_EQ(empty[0], 0.0f);
  EXPECT_EQ(empty[65535], 0.0f);
}

// ---- "VQM.vdb" ----

// A streamed array: flags, body, then each child with its name.
struct Child {
  const char* name;
  std::vector<uint8_t> bytes;
};

std::vector<uint8_t> ArrayChunk(const char* tag, const ByteBuilder& body, const std::vector<Child>& children) {
  ByteBuilder bytes;
  bytes.I32(0).I32(0).Bytes(body.Get()).U32(static_cast<uint32_t>(children.size()));
  for (const Child& child : children) bytes.String(child.name).Bytes(child.bytes);
  return ChunkImage(tag, bytes);
}

// A track of one region with `frames` frames; with `audio`, frame 0 also carries those samples.
std::vector<uint8_t> TrackBytes(int frames, const std::vector<int16_t>& audio = {}) {
  CSMSGenericTrack track;
  CSMSRegion* region = fixtures::NewRegion(frames, 256.0 / 44100, frames * 256.0 / 44100, 500.0f);
  if (!audio.empty()) {
    CSMSFrame* first = region->frames[0];
    FrameLayout layout;
    layout.mask = FrameBits::kResidual;
    layout.residualSamples = static_cast<int32_t>(audio.size());
    EXPECT_EQ(first->Allocate(layout, 1), 0);
    std::memcpy(first->residual.data(), audio.data(), audio.size() * 2);
  }
  region->sectionFlags |= CSMSRegion::kSectionFrames;  // a sample's tracks keep their frames inline
  track.AddRegion(region, -1);
  return WriteChunk(track);
}

// The 22-byte sample body: value A (the sample parameter's bits), value B, 8 bytes, int16, frame count.
std::vector<uint8_t> SampleChunk(float parameter, int32_t frameCount, std::vector<Child> tracks) {
  ByteBuilder body;
  body.F32(parameter).I32(0).U64(0).I16(0).I32(frameCount);
  return ArrayChunk("VQMs", body, tracks);
}

std::vector<uint8_t> KindChunk(int32_t kindValue, const std::vector<Child>& samples) {
  ByteBuilder body;
  body.I32(kindValue);
  return ArrayChunk("VQMu", body, samples);
}

std::vector<int16_t> Ramp(int n) {
  std::vector<int16_t> samples(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) samples[i] = static_cast<int16_t>(100 * i);
  return samples;
}

std::vector<uint8_t> VdbBytes() {
  const std::vector<int16_t> audio = Ramp(200);
  std::vector<Child> growl = {{"g", SampleChunk(1.0f, 3, {{"WAV", TrackBytes(1, audio)}, {"SMS", TrackBytes(3)}})}};
  std::vector<Child> tense = {
      {"t0", SampleChunk(0.25f, 100, {{"WAV", TrackBytes(1, audio)}, {"SMS", TrackBytes(4)}})},
      {"t1", SampleChunk(0.5f, 2, {{"SMS", TrackBytes(5)}})},  // no "WAV": passed over
  };
  std::vector<Child> breath = {{"b0", SampleChunk(-3.0f, 6, {{"WAV", TrackBytes(1, audio)}, {"SMS", TrackBytes(6)}})}};
  return ArrayChunk("VQM ", ByteBuilder(), {{"GROWL", KindChunk(1, growl)},
                                            {"BRWSP", KindChunk(3, breath)},
                                            {"TENSE", KindChunk(2, tense)},
                                            {"MODAL", KindChunk(2, tense)}});
}

TEST(VQMSampleSets, TenseAndBreathinessSetsFromTheFile) {
  CDBVVQM root;
  ASSERT_EQ(ReadChunk(root, VdbBytes()), 0);
  ASSERT_EQ(root.GetChildCount(), 4);

  std::vector<VQMSampleSet> sets(1);
  sets[0].entries.resize(2);
  ParseVQMSampleSets(sets, &root);
  // "GROWL" with kind value 1 gives nothing; "MODAL" is never looked up; the order is by kind index.
  ASSERT_EQ(sets.size(), 2u);
  const VQMSampleSet& tense = sets[0];
  const VQMSampleSet& breath = sets[1];
  EXPECT_EQ(tense.kind, 2);
  EXPECT_EQ(tense.mode, 0);
  EXPECT_EQ(breath.kind, 3);
  EXPECT_EQ(breath.mode, 2);
  for (const VQMSampleSet* set : {&tense, &breath}) {
    EXPECT_EQ(set->kindName, "");
    EXPECT_EQ(std::vector<int>({set->flagA, set->flagB, set->flagC, set->flagD, set->flagE}),
              std::vector<int>({0, 1, 1, 0, 0}));
  }

  ASSERT_EQ(tense.entries.size(), 2u);
  const VQMSampleEntry& first = tense.entries[0];
  EXPECT_FLOAT_EQ(first.constant, 0.743038535f);
  EXPECT_FLOAT_EQ(first.sampleParameter, 0.25f);
  EXPECT_EQ(first.frameCount, 100);
  EXPECT_FLOAT_EQ(first.duration, 228.0f * 256 / 44100);
  EXPECT_EQ(first.integerA, 0);
  EXPECT_EQ(first.integerB, 356);
  EXPECT_EQ(first.indexTable[0], 0);
  EXPECT_EQ(first.indexTable[499], 499);
  EXPECT_EQ(first.idMap, (std::map<int32_t, int32_t>{{23, 22}, {24, 22}, {25, 22}, {29, 28}, {30, 31}}));
  EXPECT_TRUE(breath.entries[0].idMap.empty());

  // Audio from frame 0 of "WAV"; of the 100 frames asked for, only the 4 in "SMS" are copied.
  ASSERT_NE(first.loopBuffer, nullptr);
  EXPECT_EQ(first.loopSampleCount, 200);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first.loopBuffer.get()) % 16, 0u);
  EXPECT_FLOAT_EQ(first.loopBuffer[32768 + 100], 100 * 100 / 32768.0f);
  ASSERT_NE(first.region, nullptr);
  ASSERT_EQ(first.region->FrameCount(), 4);
  EXPECT_FLOAT_EQ(first.region->frames[3]->pitch, 800.0f);

  EXPECT_EQ(tense.entries[1].region, nullptr);
  EXPECT_EQ(tense.entries[1].loopBuffer, nullptr);
  EXPECT_FLOAT_EQ(breath.entries[0].sampleParameter, -3.0f);
  ASSERT_NE(breath.entries[0].region, nullptr);
  EXPECT_EQ(breath.entries[0].region->FrameCount(), 6);

  sets[1].FreeRegions();
  EXPECT_EQ(sets[1].entries[0].region, nullptr);
  EXPECT_EQ(sets[1].entries[0].loopBuffer, nullptr);
  ParseVQMSampleSets(sets, nullptr);
  EXPECT_TRUE(sets.empty());
}

// The test voices' breath samples, read back as the engine reads them, are a whisper: band noise well
// above the vowel's harmonics, within the 16-bit scale. The breathiness effect plays an unpitched
// sample bin by bin, so a vowel at full voice in it would sound at the sample's own pitch through the
// breath, over the noise (10 dB over it when the vowel was raised to a voice bank's level and the noise
// was not).
TEST(VQMSampleSets, TheTestVoicesBreathSamplesAreAWhisper) {
  TempFile file(".vdb");
  ASSERT_EQ(tkz::testvoices::WriteVqmDatabase(file.path()), 0);
  std::vector<VQMSampleSet> sets;
  ASSERT_TRUE(ReadVQMSampleFile(file.path(), sets));
  const VQMSampleSet* breath = nullptr;
  for (const VQMSampleSet& set : sets) {
    if (set.kind == VQMSampleSet::kBreathiness) breath = &set;
  }
  ASSERT_NE(breath, nullptr);
  ASSERT_FALSE(breath->entries.empty());
  constexpr int kSize = 4096;
  for (const VQMSampleEntry& entry : breath->entries) {
    const double f0 = entry.sampleParameter;
    SCOPED_TRACE(f0);
    ASSERT_GT(f0, 50.0);
    ASSERT_NE(entry.loopBuffer, nullptr);
    ASSERT_GE(entry.loopSampleCount, kSize);
    // The recording lies at +-1 from float 32768 of the loop buffer.
    const float* x = entry.loopBuffer.get() + 32768;
    float peak = 0.0f;
    for (int32_t i = 0; i < entry.loopSampleCount; ++i) peak = std::max(peak, std::fabs(x[i]));
    EXPECT_LT(peak, 0.99f) << "the recording clips";
    // A Hann-windowed DFT of the middle (10.8 Hz bins): the energy within F0 / 4 of a harmonic against
    // the energy between them, up to 4 kHz (where the vowel's harmonics end).
    const float* middle = x + (entry.loopSampleCount - kSize) / 2;
    double at = 0.0;
    double between = 0.0;
    for (int k = 1; k * 44100.0 / kSize < 4000.0; ++k) {
      std::complex<double> sum = 0.0;
      for (int j = 0; j < kSize; ++j) {
        const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * j / kSize);
        sum += hann * middle[j] * std::polar(1.0, -2.0 * std::numbers::pi * k * j / kSize);
      }
      const double f = k * 44100.0 / kSize;
      (std::fabs(f - f0 * std::round(f / f0)) > f0 / 4.0 ? between : at) += std::norm(sum);
    }
    ASSERT_GT(at, 0.0);
    // Noise spreads evenly over both parts, the vowel lies at its harmonics: with the noise 17 dB over
    // the vowel the part at the harmonics holds a fifth of a dB more, with a vowel at full voice over
    // the noise more than 10 dB more.
    EXPECT_LT(10.0 * std::log10(at / between), 3.0);
  }
}

TEST(VQMSampleSets, TruncatedFilesGiveFewerSetsAndNoCrash) {
  const std::vector<uint8_t> bytes = VdbBytes();
  for (size_t cut : {size_t{0}, size_t{7}, size_t{20}, bytes.size() / 3, bytes.size() / 2, bytes.size() - 1}) {
    CDBVVQM root;
    ReadChunk(root, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(cut)));
    std::vector<VQMSampleSet> sets;
    ParseVQMSampleSets(sets, &root);
    EXPECT_LE(sets.size(), 2u) << cut;
  }
}

TEST(VQMSampleSets, EnginesShareOneReadingOfAFileWhileAnyHoldsIt) {
  TempFile file(".vdb");
  file.Write(VdbBytes());
  std::vector<VQMSampleSet> alone;
  ASSERT_TRUE(ReadVQMSampleFile(file.path(), alone));
  ASSERT_EQ(alone.size(), 2u);

  // Engines configured on several threads at once get the one reading, with the sets of the file.
  std::vector<std::shared_ptr<const std::vector<VQMSampleSet>>> held(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < held.size(); ++t) {
    threads.emplace_back([&, t] { held[t] = SharedVQMSampleSets(file.path()); });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_NE(held[0], nullptr);
  for (const auto& sets : held) EXPECT_EQ(sets.get(), held[0].get());
  ASSERT_EQ(held[0]->size(), alone.size());
  for (size_t i = 0; i < alone.size(); ++i) {
    EXPECT_EQ((*held[0])[i].kind, alone[i].kind);
    ASSERT_EQ((*held[0])[i].entries.size(), alone[i].entries.size());
    EXPECT_EQ((*held[0])[i].entries[0].loopSampleCount, alone[i].entries[0].loopSampleCount);
  }

  // While one engine holds them the file is not read again (even when it is gone); once all have let
  // go it is, and a file that does not open gives none (the next engine tries again).
  held.resize(1);
  std::remove(file.path().c_str());
  EXPECT_EQ(SharedVQMSampleSets(file.path()).get(), held[0].get());
  held.clear();
  EXPECT_EQ(SharedVQMSampleSets(file.path()), nullptr);
  file.Write(VdbBytes());
  const auto again = SharedVQMSampleSets(file.path());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->size(), 2u);
  EXPECT_EQ(SharedVQMSampleSets(file.path() + ".missing"), nullptr);
}

// ---- the singer's growl unit ----

struct DataFile {
  std::vector<int64_t> frameOffsets;
  int64_t samplePosition = 0;
};

// Writes 16-bit samples and then `frames` frame chunks into a data file.
DataFile WriteDataFile(const TempFile& file, const std::vector<int16_t>& samples, int frames, float pitchBase) {
  DataFile layout;
  FILE* out = std::fopen(file.path().c_str(), "wb+");
  EXPECT_NE(out, nullptr);
  {
    ChunkStream stream(out, 0);
    stream.Write32(uint32_t{0xABCDEF01});
    layout.samplePosition = stream.GetPosition();
    stream.Write16Array(samples.data(), samples.size());
    for (int f = 0; f < frames; ++f) {
      std::unique_ptr<CSMSFrame> frame(fixtures::NewFrame(f * 0.01, pitchBase + f));
      layout.frameOffsets.push_back(stream.GetPosition());
      frame->Write(stream);
    }
  }
  std::fclose(out);
  return layout;
}

CDBVVQMPhUPart* NewPart(float key, const DataFile& layout, int32_t sampleCount) {
  auto* part = new CDBVVQMPhUPart();
  part->keyPitch = key;
  part->SetFrameOffsets(layout.frameOffsets.data(), static_cast<int32_t>(layout.frameOffsets.size()));
  part->samplePosition = layout.samplePosition;
  part->sampleCount = sampleCount;
  return part;
}

TEST(VQMSampleSets, GrowlSetFromTheSingersUnitAndDataStream) {
  TempFile file(".ddb");
  const std::vector<int16_t> audio = Ramp(150);
  const DataFile layout = WriteDataFile(file, audio, 3, 2000.0f);

  CDBVVQMPhU unit;
  unit.AddChild(NewPart(-100.0f, layout, 150));
  unit.AddChild(NewPart(300.0f, layout, 1 << 20));  // more samples than the file holds

  FILE* in = std::fopen(file.path().c_str(), "rb");
  ASSERT_NE(in, nullptr);
  ChunkStream stream(in, 0);
  std::vector<VQMSampleSet> sets(3);
  LoadVoiceVQMSampleSets(sets, &unit, stream);
  std::fclose(in);

  ASSERT_EQ(sets.size(), 1u);
  const VQMSampleSet& growl = sets[0];
  EXPECT_EQ(growl.kind, 1);
  EXPECT_EQ(growl.mode, 0);
  EXPECT_EQ(growl.flagE, 1);
  ASSERT_EQ(growl.entries.size(), 2u);
  const VQMSampleEntry& entry = growl.entries[0];
  EXPECT_FLOAT_EQ(entry.sampleParameter, -100.0f);
  EXPECT_EQ(entry.frameCount, 3);
  EXPECT_EQ(entry.integerB, 259);
  EXPECT_TRUE(entry.idMap.empty());
  ASSERT_NE(entry.loopBuffer, nullptr);
  EXPECT_EQ(entry.loopSampleCount, 150);
  EXPECT_FLOAT_EQ(entry.loopBuffer[32768 + 75], 7500 / 32768.0f);
  ASSERT_NE(entry.region, nullptr);
  ASSERT_EQ(entry.region->FrameCount(), 3);
  EXPECT_FLOAT_EQ(entry.region->frames[2]->pitch, 2002.0f);

  // The oversized sample count is refused; the frames are still read.
  EXPECT_EQ(growl.entries[1].loopBuffer, nullptr);
  ASSERT_NE(growl.entries[1].region, nullptr);
  EXPECT_EQ(growl.entries[1].region->FrameCount(), 3);
}

// The singer keeps its growl set: found at "voice" / "vqm" / "GROWL" (a unit, or a category whose
// first unit it is) and read through the singer's own data stream.
TEST(VQMSampleSets, SingerKeepsItsGrowlSet) {
  TempFile file(".ddb");
  const DataFile layout = WriteDataFile(file, Ramp(80), 2, 100.0f);
  for (bool asCategory : {false, true}) {
    CDBSinger singer(nullptr, "", "s", 44100.0f, 0);
    EXPECT_EQ(LoadSingerVQMSampleSets(singer), 1);
    auto* voice = new CChunkArray();
    voice->SetName("voice");
    auto* vqm = new CChunkArray();
    vqm->SetName("vqm");
    auto* unit = new CDBVVQMPhU();
    unit->AddChild(NewPart(5.0f, layout, 80));
    if (asCategory) {
      auto* category = new CDBVVQM();
      category->AddChild(unit);
      category->SetName("GROWL");
      vqm->AddChild(category);
    } else {
      unit->SetName("GROWL");
      vqm->AddChild(unit);
    }
    voice->AddChild(vqm);
    singer.AddChild(voice);
    EXPECT_EQ(FindSingerGrowlUnit(singer), unit);
    singer.AttachDataFile(std::fopen(file.path().c_str(), "rb"));

    ASSERT_EQ(LoadSingerVQMSampleSets(singer), 0);
    ASSERT_EQ(singer.GetVQMSampleSets().size(), 1u);
    const VQMSampleSet& growl = *singer.GetVQMSampleSets()[0];
    EXPECT_EQ(growl.kind, 1);
    ASSERT_EQ(growl.entries.size(), 1u);
    EXPECT_EQ(growl.entries[0].loopSampleCount, 80);
    ASSERT_NE(growl.entries[0].region, nullptr);
    EXPECT_EQ(growl.entries[0].region->FrameCount(), 2);
  }
}

}  // namespace
