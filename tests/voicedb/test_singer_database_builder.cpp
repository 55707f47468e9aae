// The singer-database builder: a small database built from known frames and samples read back through
// the engine's readers (index, data stream, streamed walk), the index data against byte fixtures, the
// refusals of inconsistent input, and the synthetic test voices (contents, F0 of their samples, VQM sets).

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "sms/frame.h"
#include "sms/frame_layout.h"
#include "sms/generic_track.h"
#include "sms/region.h"
#include "support/byte_builder.h"
#include "support/failing_paths.h"
#include "support/harmonic_levels.h"
#include "test_voices/test_voice_library.h"
#include "test_voices/voice_synthesis.h"
#include "voicedb/articulation_index.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/singer_database_builder.h"
#include "voicedb/timbre_database.h"
#include "voicedb/unit_families.h"
#include "voicedb/voice.h"
#include "voicedb/vqm_samples.h"

namespace {

using namespace TKZ5;
using tkz::test::ByteBuilder;
using tkz::test::TempFile;
using tkz::test::TempFolder;

// The sample sets of a VQM.vdb file, as the synthesis reads them.
std::vector<VQMSampleSet> ParseVqmFile(const std::string& path) {
  std::vector<VQMSampleSet> sets;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return sets;
  CDBVVQM root;
  {
    ChunkStream stream(file, 0);
    EXPECT_EQ(root.Read(stream), 0);
  }
  std::fclose(file);
  ParseVQMSampleSets(sets, &root);
  return sets;
}

// An opened singer, as the registry opens one.
std::unique_ptr<CDBSinger> OpenSinger(const std::string& folder, const std::string& name) {
  auto singer = std::make_unique<CDBSinger>(nullptr, folder.c_str(), name.c_str(), 44100.0f, 0);
  singer->Open();
  singer->BuildChildren();
  BuildArticulationIndex(singer.get());
  return singer;
}

// A frame whose pitch tells which frame of the track it is: 1000 + 10 x g cents.
std::unique_ptr<CSMSFrame> NumberedFrame(int g) {
  auto frame = std::make_unique<CSMSFrame>();
  FrameLayout layout;
  layout.mask = FrameBits::kPitch;
  frame->Allocate(layout, 1);
  frame->mask |= FrameBits::kPitchInCents;
  frame->pitch = 1000.0f + 10.0f * static_cast<float>(g);
  return frame;
}

// A part of numbered frames over regions of the given counts; sample n is n modulo 30000.
UnitPartInput NumberedPart(const std::vector<int>& counts, float key, bool withResidual = true) {
  UnitPartInput part;
  part.keyPitch = key;
  part.dynamics = 0.5f;
  int g = 0;
  for (int count : counts) {
    UnitPartInput::FrameRun frames;
    UnitPartInput::FrameRun residuals;
    for (int i = 0; i < count; ++i, ++g) {
      frames.push_back(NumberedFrame(g));
      residuals.push_back(NumberedFrame(g));
    }
    part.regions.push_back(std::move(frames));
    if (withResidual) part.residualRegions.push_back(std::move(residuals));
  }
  for (int n = 0; n < g * kBuilderHopSamples; ++n) part.samples.push_back(static_cast<int16_t>(n % 30000));
  return part;
}

void SmallDictionary(SingerDatabaseBuilder& builder) {
  builder.AddPhoneme("Sil", true);
  builder.AddPhoneme("a", false);
  builder.AddPhoneme("k", true);
  builder.AddPhoneme("o", false);
  builder.AddGroup("Silence", {"Sil"});
  builder.AddGroup("Vowels", {"a", "o"});
  builder.AddGroup("UnvoicedPlosives", {"k"});
}

// A small database: a stationary "a" at two keys, [a k] and [a k o] (regions a, k, k, o: two per pair).
int WriteSmallDatabase(const std::string& folder, const std::string& name) {
  SingerDatabaseBuilder builder(folder, name);
  SmallDictionary(builder);
  builder.AddStationaryPart("normal", "a", NumberedPart({8, 20, 8}, 600.0f));
  builder.AddStationaryPart("normal", "a", NumberedPart({8, 24, 9}, -600.0f));
  builder.AddArticulationPart({"a", "k"}, NumberedPart({8, 6, 7, 8}, 0.0f));
  builder.AddArticulationPart({"a", "k", "o"}, NumberedPart({8, 5, 6, 4, 7, 8}, 100.0f, false));
  return builder.Write();
}

CDBDataPhU* StationaryUnit(CDBSinger& singer, const char* phoneme) {
  auto* voice = dynamic_cast<CDBVoice*>(singer.FindChild("voice"));
  if (voice == nullptr || voice->stationary == nullptr) return nullptr;
  auto* normal = dynamic_cast<CDBData*>(voice->stationary->FindChild("normal"));
  if (normal == nullptr) return nullptr;
  return normal->FindPhU(singer.GetDictionary()->FindPhoneme(phoneme));
}

std::unique_ptr<CSMSFrame> ReadFrameAt(ChunkStream& stream, int64_t offset) {
  auto frame = std::make_unique<CSMSFrame>();
  stream.Seek(offset);
  frame->Read(stream);
  return frame;
}

std::vector<int16_t> ReadSamples(ChunkStream& stream, int64_t position, size_t n) {
  std::vector<int16_t> samples(n);
  stream.Seek(position);
  stream.Read16Array(samples.data(), n);
  return samples;
}

TEST(SingerDatabaseBuilder, SmallDatabaseOpensAndEveryFrameAndSampleIsWhereTheIndexSays) {
  TempFolder folder;
  ASSERT_EQ(WriteSmallDatabase(folder.path(), "small"), SingerDatabaseBuilder::kOk);
  auto singer = OpenSinger(folder.path(), "small");
  ASSERT_NE(singer->GetDictionary(), nullptr);
  EXPECT_EQ(singer->GetDictionary()->GetPhonemeCount(), 4);
  EXPECT_TRUE(singer->GetDictionary()->IsInGroup(2, "UnvoicedPlosives"));
  ChunkStream& data = *singer->GetDataStream();
  ASSERT_TRUE(data.IsOpen());

  CDBDataPhU* unit = StationaryUnit(*singer, "a");
  ASSERT_NE(unit, nullptr);
  ASSERT_EQ(unit->GetChildCount(), 2);
  // Ascending key; the preference holds the key too.
  const struct {
    float key;
    int lead;
    int frames;
  } expected[] = {{-600.0f, 8, 24}, {600.0f, 8, 20}};
  for (int p = 0; p < 2; ++p) {
    CDBDataPhUPart* part = unit->PartAt(p);
    ASSERT_NE(part, nullptr);
    SCOPED_TRACE(p);
    EXPECT_EQ(part->keyPitch, expected[p].key);
    EXPECT_EQ(part->preference, expected[p].key);
    EXPECT_EQ(part->dynamics, 0.5f);
    ASSERT_EQ(part->frameCount, expected[p].frames);
    EXPECT_EQ(part->soundRate, 44100);
    EXPECT_EQ(part->soundChannels, 1);
    for (int i = 0; i < part->frameCount; ++i) {
      EXPECT_EQ(ReadFrameAt(data, part->FrameOffsetAt(i))->pitch, 1000.0f + 10.0f * static_cast<float>(expected[p].lead + i)) << i;
      // Unit frame i lies at the sample position + 2 x 256 x i.
      const int64_t position = part->samplePosition + 2 * int64_t{kBuilderHopSamples} * i;
      EXPECT_EQ(ReadSamples(data, position, 1)[0], ((expected[p].lead + i) * kBuilderHopSamples) % 30000) << i;
    }
    // The lead-in's 2,048 samples lie before the sample position.
    EXPECT_EQ(ReadSamples(data, part->samplePosition - 2 * 2048, 1)[0], 0);
  }
}

const std::string kVoices = TKZ_TEST_VOICES_DIR;
// Stationary parts and timbre frames of a phoneme: every stationary key at every dynamics.
constexpr int kStationaryParts =
    static_cast<int>(std::size(tkz::testvoices::kStationaryKeys) * std::size(tkz::testvoices::kDynamics));

// The index tree and a tree read streamed from the data file hold the same positions: walks both.
void ExpectSamePositions(CChunkArray& indexed, CChunkArray& walked, int* parts) {
  ASSERT_EQ(indexed.GetChildCount(), walked.GetChildCount()) << indexed.GetName();
  for (int i = 0; i < indexed.GetChildCount(); ++i) {
    CChunk* a = indexed.GetChild(i);
    CChunk* b = walked.GetChild(i);
    ASSERT_STREQ(a->GetName(), b->GetName());
    EXPECT_EQ(a->offset, b->offset) << a->GetName();
    auto* partA = dynamic_cast<CDBDataPhUPart*>(a);
    auto* partB = dynamic_cast<CDBDataPhUPart*>(b);
    if (partA != nullptr && partB != nullptr) {
      ++*parts;
      SCOPED_TRACE(std::string(indexed.GetName()) + "/" + a->GetName());
      ASSERT_EQ(partA->frameCount, partB->frameCount);
      for (int f = 0; f < partA->frameCount; ++f) ASSERT_EQ(partA->FrameOffsetAt(f), partB->FrameOffsetAt(f)) << f;
      EXPECT_EQ(partA->samplePosition, partB->samplePosition);
      EXPECT_EQ(partA->sampleCount, partB->sampleCount);
      EXPECT_EQ(partA->soundRate, partB->soundRate);
      if (dynamic_cast<CDBVArticulationTargetPhUPart*>(a) != nullptr) {
        EXPECT_EQ(partA->sampleDataStart, partB->sampleDataStart);
        ASSERT_EQ(partA->regionRecords.size(), partB->regionRecords.size());
        for (size_t r = 0; r < partA->regionRecords.size(); ++r) {
          EXPECT_EQ(std::memcmp(&partA->regionRecords[r], &partB->regionRecords[r], sizeof(UnitRegionRecord)), 0) << r;
        }
      }
      continue;
    }
    auto* arrayA = dynamic_cast<CChunkArray*>(a);
    auto* arrayB = dynamic_cast<CChunkArray*>(b);
    if (arrayA != nullptr && arrayB != nullptr) ExpectSamePositions(*arrayA, *arrayB, parts);
  }
}

TEST(SingerDatabaseBuilder, StreamedWalkOfTheDataFileGivesTheIndexPositions) {
  TempFolder folder;
  ASSERT_EQ(WriteSmallDatabase(folder.path(), "small"), SingerDatabaseBuilder::kOk);
  auto singer = OpenSinger(folder.path(), "small");
  CDBSinger walked(nullptr, folder.path().c_str(), "walked", 44100.0f, 0);
  FILE* data = std::fopen((folder.path() + "/small.ddb").c_str(), "rb");
  ASSERT_NE(data, nullptr);
  {
    ChunkStream stream(data, 0);
    EXPECT_EQ(walked.CChunkArray::Read(stream), 0);
  }
  std::fclose(data);
  walked.BuildChildren();
  int parts = 0;
  ExpectSamePositions(*singer, walked, &parts);
  EXPECT_EQ(parts, 4);

  // The articulation records: two per phoneme pair, pair n owning records 2n and 2n + 1, each one
  // region of the unit: [a k] has two, [a k o] four (a, k | k, o).
  BuildArticulationIndex(&walked);
  const UnitRange three = FindArticulationKey(singer->GetArticulationIndex(), "k", "o");
  ASSERT_EQ(RangeCount(three), 1);
  const UnitCandidate& candidate = three.first->second;
  EXPECT_EQ(candidate.pairIndex, 1);
  EXPECT_EQ(candidate.pairCount, 2);
  ASSERT_EQ(candidate.part->regionRecords.size(), 4u);
  const int32_t ends[] = {5, 11, 15, 22};
  int32_t first = 0;
  for (size_t r = 0; r < 4; ++r) {
    EXPECT_EQ(candidate.part->regionRecords[r].firstFrame, first);
    EXPECT_EQ(candidate.part->regionRecords[r].endFrame, ends[r]);
    first = ends[r];
  }
  EXPECT_EQ(candidate.part->frameCount, 22);
  // [k o]'s halves: record 2 starts on the k frames after the lead-in, a and the first k (frame 8 + 11
  // of the recording), record 3 on the o frames.
  ChunkStream& stream = *singer->GetDataStream();
  const std::vector<UnitRegionRecord>& records = candidate.part->regionRecords;
  EXPECT_EQ(ReadFrameAt(stream, candidate.part->FrameOffsetAt(records[2].firstFrame))->pitch, 1000.0f + 10.0f * (8 + 11));
  EXPECT_EQ(ReadFrameAt(stream, candidate.part->FrameOffsetAt(records[3].firstFrame))->pitch, 1000.0f + 10.0f * (8 + 15));
  // [a k] is served by the two-phoneme unit and by the first pair of the three-phoneme one.
  const UnitRange ak = FindArticulationKey(singer->GetArticulationIndex(), "a", "k");
  ASSERT_EQ(RangeCount(ak), 2);
  int precedes = 0;
  for (auto it = ak.first; it != ak.last; ++it) precedes += DBUnitRef::Precedes(it->second, candidate) ? 1 : 0;
  EXPECT_EQ(precedes, 1);
}

TEST(SingerDatabaseBuilder, IndexDataOfAPartAndOfAnArticulationMatchTheirLayouts) {
  const int64_t offsets[] = {100, 228};
  auto fill = [&](CDBDataPhUPart& part) {
    part.SetFrameOffsets(offsets, 2);
    part.soundRate = 44100;
    part.soundChannels = 1;
    part.sampleCount = 512;
    part.sampleDataStart = 40;
    part.samplePosition = 296;
    part.indexWords = {1, 2, 3, 4};
    part.regionRecords = {{0, 1, 0, 1}, {1, 2, 1, 2}};
    part.SetName("0");
  };
  auto indexBytes = [](CChunk& chunk, int32_t version) {
    FILE* file = std::tmpfile();
    {
      ChunkStream stream(file, 0);
      stream.indexed = 1;
      stream.databaseVersion = version;
      chunk.Write(stream);
    }
    std::vector<uint8_t> bytes;
    std::rewind(file);
    int c;
    while ((c = std::fgetc(file)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
    std::fclose(file);
    return bytes;
  };
  auto head = [](ByteBuilder& b, const char* tag) {
    b.I64(-1).Tag(tag).U32(0).I32(0).I32(1);  // offset, tag, size; separate 0, placeholder 1
    b.F64(0.0).I16(-1).F32(0.0f).F32(0.0f).U32(0).F32(0.6f).F32(90.0f);
  };

  CDBVStationaryPhUPart stationary;
  fill(stationary);
  ByteBuilder expected;
  head(expected, "STAp");
  expected.I32(0);          // the stationary part's own value
  expected.I32(0);          // no children
  expected.I32(0).I32(2).I64(100).I64(228).I32(44100).I16(1).I32(512).I64(296);
  expected.I32(1).I32(2).I32(3).I32(4).String("0");
  EXPECT_EQ(indexBytes(stationary, 3), expected.Get());

  CDBVArticulationTargetPhUPart articulation;
  fill(articulation);
  ByteBuilder current;
  head(current, "ARTp");
  current.I32(0);
  current.I32(2).I64(100).I64(228).I32(44100).I16(1).I32(512).I64(40).I64(296);
  current.I32(2).I32(0).I32(1).I32(0).I32(1).I32(1).I32(2).I32(1).I32(2).String("0");
  EXPECT_EQ(indexBytes(articulation, 3), current.Get());

  // The old layout: split frame, then the marks as last marked frames (second end before start).
  CDBVArticulationTargetPhUPart old(MakeTag("ARTx"));
  fill(old);
  old.pairValues[0] = 7;
  old.pairValues[1] = 8;
  ByteBuilder oldLayout;
  head(oldLayout, "ARTx");
  oldLayout.I32(0);
  oldLayout.I32(1).I32(2).I64(100).I64(228).I32(44100).I16(1).I32(512).I64(296);
  oldLayout.I32(0).I32(0).I32(1).I32(1).I32(7).I32(8).String("0");
  EXPECT_EQ(indexBytes(old, 2), oldLayout.Get());

  // And the readers take back what the writers stored.
  for (int32_t version : {2, 3}) {
    CDBVArticulationTargetPhUPart& source = version == 3 ? articulation : old;
    const std::vector<uint8_t> bytes = indexBytes(source, version);
    FILE* file = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::rewind(file);
    CDBVArticulationTargetPhUPart read(source.tag);
    {
      ChunkStream stream(file, 0);
      stream.indexed = 1;
      stream.databaseVersion = version;
      EXPECT_EQ(read.Read(stream), 0);
    }
    std::fclose(file);
    EXPECT_EQ(read.frameCount, 2);
    EXPECT_EQ(read.FrameOffsetAt(1), 228);
    EXPECT_EQ(read.samplePosition, 296);
    ASSERT_EQ(read.regionRecords.size(), 2u) << version;
    EXPECT_EQ(read.regionRecords[1].endFrame, 2);
    EXPECT_EQ(read.regionRecords[1].markEnd, 2);
  }
}

TEST(SingerDatabaseBuilder, InconsistentInputGetsAStatusAndNoFile) {
  struct Case {
    const char* what;
    void (*change)(SingerDatabaseBuilder&);
  };
  const Case cases[] = {
      {"frames do not cover the regions",
       [](SingerDatabaseBuilder& b) {
         UnitPartInput part = NumberedPart({8, 20, 8}, 0.0f);
         part.regions[1].clear();
         b.AddStationaryPart("normal", "a", std::move(part));
       }},
      {"a lead-in shorter than 2,048 samples",
       [](SingerDatabaseBuilder& b) { b.AddStationaryPart("normal", "a", NumberedPart({7, 20, 8}, 0.0f)); }},
      {"samples do not match the frames",
       [](SingerDatabaseBuilder& b) {
         UnitPartInput part = NumberedPart({8, 20, 8}, 0.0f);
         part.samples.pop_back();
         b.AddStationaryPart("normal", "a", std::move(part));
       }},
      {"regions do not fit the unit",
       [](SingerDatabaseBuilder& b) { b.AddArticulationPart({"a", "k"}, NumberedPart({8, 20, 8}, 0.0f)); }},
      {"a three-phoneme unit with one region per phoneme",
       [](SingerDatabaseBuilder& b) { b.AddArticulationPart({"a", "k", "o"}, NumberedPart({8, 5, 6, 7, 8}, 0.0f)); }},
      {"residual regions do not match",
       [](SingerDatabaseBuilder& b) {
         UnitPartInput part = NumberedPart({8, 20, 8}, 0.0f);
         part.residualRegions.pop_back();
         b.AddStationaryPart("normal", "a", std::move(part));
       }},
      {"unknown phoneme", [](SingerDatabaseBuilder& b) { b.AddStationaryPart("normal", "x", NumberedPart({8, 20, 8}, 0.0f)); }},
      {"over 255 phonemes",
       [](SingerDatabaseBuilder& b) {
         for (int i = 0; i < 252; ++i) b.AddPhoneme("p" + std::to_string(i), false);
       }},
      {"phoneme name too long", [](SingerDatabaseBuilder& b) { b.AddPhoneme("abcdefghijklmnopqr", false); }},
      {"phoneme named twice", [](SingerDatabaseBuilder& b) { b.AddPhoneme("a", false); }},
      {"style name too long",
       [](SingerDatabaseBuilder& b) { b.AddStationaryPart(std::string(261, 'n'), "a", NumberedPart({8, 20, 8}, 0.0f)); }},
      {"vibrato section outside the unit",
       [](SingerDatabaseBuilder& b) { b.AddVibratoPart("normal", 0, NumberedPart({8, 20, 8}, 0.0f), {{1, 2, {0.0, 0.1, 0.2}}}); }},
      {"timbre frame of an unvoiced phoneme",
       [](SingerDatabaseBuilder& b) { b.AddTimbreFrame("k", NumberedFrame(0), 0.0f, 0.5f); }},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    SingerDatabaseBuilder builder(folder.path(), "bad");
    SmallDictionary(builder);
    builder.AddStationaryPart("normal", "o", NumberedPart({8, 20, 8}, 0.0f));
    c.change(builder);
    EXPECT_EQ(builder.Write(), SingerDatabaseBuilder::kBadInput) << c.what;
    EXPECT_FALSE(builder.Error().empty()) << c.what;
    EXPECT_TRUE(std::filesystem::is_empty(folder.path())) << c.what;
  }
  // A singer name that does not fit.
  TempFolder folder;
  SingerDatabaseBuilder builder(folder.path(), std::string(300, 's'));
  SmallDictionary(builder);
  EXPECT_EQ(builder.Write(), SingerDatabaseBuilder::kBadInput);
  // A folder that cannot be made: nothing is left behind, and the status says so.
  SingerDatabaseBuilder unwritable("/proc/no-such-folder", "voice");
  SmallDictionary(unwritable);
  EXPECT_EQ(unwritable.Write(), SingerDatabaseBuilder::kWriteFailed);
}

// A folder that exists but cannot be written (or, for a process that may write anywhere, a path below
// a regular file): the status says so and nothing is left there.
TEST(SingerDatabaseBuilder, AFolderThatCannotBeWrittenGetsAStatusAndNoFile) {
  tkz::test::FailingPaths paths;
  SingerDatabaseBuilder builder(paths.UnwritableFolder(), "voice");
  SmallDictionary(builder);
  builder.AddStationaryPart("normal", "o", NumberedPart({8, 20, 8}, 0.0f));
  EXPECT_EQ(builder.Write(), SingerDatabaseBuilder::kWriteFailed);
  EXPECT_FALSE(builder.Error().empty());
  EXPECT_TRUE(paths.UnwritableLeftEmpty());
}

TEST(SingerDatabaseBuilder, SameInputSameBytes) {
  TempFolder first;
  TempFolder second;
  tkz::testvoices::VoiceOptions options;
  options.minimal = true;
  ASSERT_EQ(tkz::testvoices::WriteTestVoice(first.path(), options), 0);
  ASSERT_EQ(tkz::testvoices::WriteTestVoice(second.path(), options), 0);
  for (const char* extension : {".ddi", ".ddb"}) {
    const std::vector<uint8_t> a = TempFile::ReadFile(first.path() + "/testvoice" + extension);
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, TempFile::ReadFile(second.path() + "/testvoice" + extension)) << extension;
  }
}

// The F0 of the samples: the strongest component within 300 cents of the guess (Hann window, DFT at
// any frequency), refined by golden-section search.
double MeasuredF0(const std::vector<int16_t>& x, double guessHz) {
  const size_t n = x.size();
  std::vector<double> windowed(n);
  for (size_t i = 0; i < n; ++i) windowed[i] = x[i] * (0.5 - 0.5 * std::cos(2.0 * M_PI * i / (n - 1)));
  auto magnitude = [&](double hz) {
    const double step = 2.0 * M_PI * hz / 44100.0;
    const double c = std::cos(step);
    const double s = std::sin(step);
    double re = 1.0;
    double im = 0.0;
    double sumRe = 0.0;
    double sumIm = 0.0;
    for (size_t i = 0; i < n; ++i) {
      sumRe += windowed[i] * re;
      sumIm += windowed[i] * im;
      const double nextRe = re * c - im * s;
      im = re * s + im * c;
      re = nextRe;
    }
    return sumRe * sumRe + sumIm * sumIm;
  };
  double best = guessHz;
  double bestValue = -1.0;
  for (int cents = -300; cents <= 300; cents += 5) {
    const double hz = guessHz * std::pow(2.0, cents / 1200.0);
    const double value = magnitude(hz);
    if (value > bestValue) {
      bestValue = value;
      best = hz;
    }
  }
  double lo = best * std::pow(2.0, -5.0 / 1200.0);
  double hi = best * std::pow(2.0, 5.0 / 1200.0);
  const double ratio = 0.6180339887498949;
  for (int i = 0; i < 40; ++i) {
    const double a = hi - ratio * (hi - lo);
    const double b = lo + ratio * (hi - lo);
    if (magnitude(a) > magnitude(b)) {
      hi = b;
    } else {
      lo = a;
    }
  }
  return 0.5 * (lo + hi);
}

TEST(TestVoices, VoicedPartsSingTheirFramesF0) {
  auto singer = OpenSinger(kVoices + "/testvoice", "testvoice");
  ChunkStream& data = *singer->GetDataStream();
  std::vector<CDBDataPhUPart*> parts;
  for (const char* phoneme : {"a", "i", "u", "e", "o", "n"}) {
    CDBDataPhU* unit = StationaryUnit(*singer, phoneme);
    ASSERT_NE(unit, nullptr);
    for (int p = 0; p < unit->GetChildCount(); ++p) parts.push_back(unit->PartAt(p));
  }
  const UnitRange vowels = FindArticulationKey(singer->GetArticulationIndex(), "o", "a");
  for (auto it = vowels.first; it != vowels.last; ++it) parts.push_back(it->second.part);
  ASSERT_EQ(parts.size(), 6u * kStationaryParts + 2u);
  for (CDBDataPhUPart* part : parts) {
    SCOPED_TRACE(part->keyPitch);
    // The frames say the key; the samples under them sound it.
    float pitch = 0.0f;
    for (int i = 0; i < part->frameCount; ++i) {
      pitch = ReadFrameAt(data, part->FrameOffsetAt(i))->pitch;
      ASSERT_EQ(pitch, part->keyPitch);
    }
    const std::vector<int16_t> samples =
        ReadSamples(data, part->samplePosition, static_cast<size_t>(part->frameCount) * kBuilderHopSamples);
    const double measured = tkz::testvoices::CentsOfHz(MeasuredF0(samples, tkz::testvoices::HzOfCents(pitch)));
    EXPECT_NEAR(measured, pitch, 2.0);
  }
}

TEST(TestVoices, TimbreGrowlAndVoiceQualitySets) {
  auto singer = OpenSinger(kVoices + "/testvoice", "testvoice");
  const CPhoneticDictionary& dictionary = *singer->GetDictionary();
  auto* timbre = dynamic_cast<CDBTimbre*>(singer->FindChild("timbre"));
  ASSERT_NE(timbre, nullptr);
  for (const char* phoneme : {"a", "i", "u", "e", "o", "n", "g"}) {
    CDBTimbreModel* model = timbre->GetModelOfPhoneme(dictionary.FindPhoneme(phoneme));
    ASSERT_NE(model, nullptr) << phoneme;
    ASSERT_EQ(model->GetChildCount("pitch"), kStationaryParts) << phoneme;
    for (int i = 0; i < kStationaryParts; ++i) {
      auto* frame = dynamic_cast<CDBTimbreFrame*>(model->GetChildItem("pitch", i));
      ASSERT_NE(frame, nullptr);
      float pitch = 0.0f;
      ASSERT_EQ(model->GetAxisValue("pitch", i, pitch), 0);
      EXPECT_EQ(frame->firstCoordinate, pitch);
      EXPECT_EQ(frame->secondCoordinate, tkz::testvoices::kDynamics[i % 2]);
      float dynamics = 0.0f;
      EXPECT_EQ(model->GetAxisValue("dynamics", i, dynamics), 2);  // only the pitch axis holds frames
      if (i >= 2) {
        float lower = 0.0f;
        model->GetAxisValue("pitch", i - 2, lower);
        EXPECT_GE(pitch - lower, 75.0f);
      }
    }
  }
  EXPECT_EQ(timbre->GetModelOfPhoneme(dictionary.FindPhoneme("k")), nullptr);

  // The growl unit: two parts whose samples and frames come from the data stream.
  EXPECT_EQ(LoadSingerVQMSampleSets(*singer), 0);
  ASSERT_EQ(singer->GetVQMSampleSets().size(), 1u);
  const VQMSampleSet& growl = *singer->GetVQMSampleSets()[0];
  EXPECT_EQ(growl.kind, VQMSampleSet::kGrowl);
  ASSERT_EQ(growl.entries.size(), 2u);
  for (const VQMSampleEntry& entry : growl.entries) {
    EXPECT_EQ(entry.frameCount, 24);
    ASSERT_NE(entry.region, nullptr);
    EXPECT_EQ(entry.region->FrameCount(), 24);
    EXPECT_GT(entry.loopSampleCount, 0);
  }

  // VQM.vdb beside the common singer: "GROWL" (kind 1) is skipped, "TENSE" and "BRWSP" follow in order.
  std::vector<VQMSampleSet> sets = ParseVqmFile(kVoices + "/common/VQM.vdb");
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].kind, VQMSampleSet::kTense);
  EXPECT_EQ(sets[1].kind, VQMSampleSet::kBreathiness);
  EXPECT_EQ(sets[1].mode, 2);
  for (const VQMSampleSet& set : sets) {
    ASSERT_EQ(set.entries.size(), 2u);
    for (const VQMSampleEntry& entry : set.entries) {
      EXPECT_EQ(entry.frameCount, 32);
      EXPECT_FLOAT_EQ(entry.duration, static_cast<float>((32 + 128) * 256.0 / 44100.0));
      EXPECT_EQ(entry.integerB, 32 + 256);
      ASSERT_NE(entry.region, nullptr);
      EXPECT_EQ(entry.region->FrameCount(), 32);
      EXPECT_EQ(entry.loopSampleCount, 32 * 256);
    }
    EXPECT_LT(set.entries[0].sampleParameter, set.entries[1].sampleParameter);
  }
  for (VQMSampleSet& set : sets) set.FreeRegions();
}

TEST(TestVoices, CommonSingerHoldsVibratosWithSectionsAndOneVowelTimbre) {
  auto common = OpenSinger(kVoices + "/common", "common");
  auto* voice = dynamic_cast<CDBVoice*>(common->FindChild("voice"));
  ASSERT_NE(voice, nullptr);
  for (const char* type : {"normal", "extreme", "fast", "slight"}) {
    for (float key : tkz::testvoices::kVibratoKeys) {
      for (uint8_t sectionType : {CDBVVibratoSection::kAttack, CDBVVibratoSection::kBody, CDBVVibratoSection::kRelease}) {
        CDBVVibratoPhUPart* part = nullptr;
        int index = -1;
        ASSERT_EQ(voice->FindVibrato(type, 0, key, sectionType, &part, &index), 0) << type;
        EXPECT_EQ(part->keyPitch, key);
        CDBVVibratoSection* section = part->SectionAt(index);
        EXPECT_EQ(section->type, sectionType);
        EXPECT_EQ(section->position, key);
        EXPECT_EQ(section->regionIndex, sectionType + 1);
        EXPECT_GE(section->envelope->GetSampleCount(), 3) << type;
        // The marks lie inside the section's region, from its start time on, half a cycle apart.
        const int marks = section->envelope->GetSampleCount();
        EXPECT_GE(section->envelope->GetValueAt(0), section->startTime - 1e-5);
        EXPECT_NEAR(section->envelope->GetValueAt(marks - 1) - section->envelope->GetValueAt(marks - 2),
                    section->envelope->GetValueAt(1) - section->envelope->GetValueAt(0), 1e-4);
      }
      CDBVVibratoPhUPart* part = nullptr;
      int index = -1;
      voice->FindVibrato(type, 0, key, CDBVVibratoSection::kBody, &part, &index);
      // The body region read back with its frames: pitch swings around the key.
      std::unique_ptr<CSMSRegion> region(part->LoadTrackRegion(CDBDataPhUPart::kTrackEpR, 2, 1, *common->GetDataStream()));
      ASSERT_NE(region, nullptr);
      float low = FLT_MAX;
      float high = -FLT_MAX;
      for (int f = 0; f < region->FrameCount(); ++f) {
        low = std::min(low, region->FrameAt(f)->pitch);
        high = std::max(high, region->FrameAt(f)->pitch);
      }
      EXPECT_LT(low, key - 10.0f) << type;
      EXPECT_GT(high, key + 10.0f) << type;
    }
  }
  auto* timbre = dynamic_cast<CDBTimbre*>(common->FindChild("timbre"));
  ASSERT_NE(timbre, nullptr);
  EXPECT_NE(timbre->GetModelOfPhoneme(common->GetDictionary()->FindPhoneme("a")), nullptr);
  EXPECT_EQ(timbre->GetModelOfPhoneme(common->GetDictionary()->FindPhoneme("a"))->GetChildCount("pitch"), kStationaryParts);
  EXPECT_EQ(timbre->GetModelOfPhoneme(common->GetDictionary()->FindPhoneme("i"))->GetChildCount("pitch"), 0);
}

TEST(TestVoices, StationaryLookupFindsEachVowelAtEveryKey) {
  auto singer = OpenSinger(kVoices + "/testvoice", "testvoice");
  auto* voice = dynamic_cast<CDBVoice*>(singer->FindChild("voice"));
  for (const char* vowel : {"a", "i", "u", "e", "o"}) {
    const int32_t id = singer->GetDictionary()->FindPhoneme(vowel);
    for (float key : tkz::testvoices::kStationaryKeys) {
      CDBDataPhUPart* a = nullptr;
      CDBDataPhUPart* b = nullptr;
      float wa = 0.0f;
      float wb = 0.0f;
      ASSERT_EQ(voice->FindStationaryParts("normal", id, key, &a, &b, &wa, &wb), 0) << vowel;
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->keyPitch, key);
      EXPECT_GE(a->frameCount, 20);
    }
  }
}



TEST(TestVoices, MainSetStaysSmall) {
  uintmax_t total = 0;
  for (const char* file : {"/testvoice/testvoice.ddi", "/testvoice/testvoice.ddb", "/common/common.ddi",
                           "/common/common.ddb", "/common/VQM.vdb"}) {
    ASSERT_TRUE(std::filesystem::exists(kVoices + file)) << file;
    total += std::filesystem::file_size(kVoices + file);
  }
  EXPECT_LT(total, 10u * 1000 * 1000);
}

TEST(TestVoices, MainVoiceOpensWithEveryListedUnit) {
  auto singer = OpenSinger(kVoices + "/testvoice", "testvoice");
  const CPhoneticDictionary* dictionary = singer->GetDictionary();
  ASSERT_NE(dictionary, nullptr);
  const char* const names[] = {"Sil", "a", "i", "u", "e", "o", "n", "g", "k", "s"};
  ASSERT_EQ(dictionary->GetPhonemeCount(), 10);
  for (int i = 0; i < 10; ++i) EXPECT_STREQ(dictionary->GetPhoneme(static_cast<uint8_t>(i)), names[i]);
  const struct {
    const char* phoneme;
    const char* group;
  } groups[] = {{"Sil", "Silence"},         {"a", "Vowels"},          {"o", "Vowels"},
                {"n", "Nasals"},            {"g", "VoicedPlosives"},  {"k", "UnvoicedPlosives"},
                {"s", "UnvoicedFricatives"}};
  for (const auto& g : groups) EXPECT_TRUE(dictionary->IsInGroup(dictionary->FindPhoneme(g.phoneme), g.group)) << g.phoneme;
  EXPECT_FALSE(dictionary->IsInGroup(dictionary->FindPhoneme("k"), "Vowels"));

  // Every listed articulation, at two keys.
  const std::vector<std::string> vowels = {"a", "i", "u", "e", "o"};
  const std::vector<std::string> consonants = {"n", "g", "k", "s"};
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& c : consonants) pairs.emplace_back("Sil", c);
  for (const auto& v : vowels) {
    pairs.emplace_back("Sil", v);
    pairs.emplace_back(v, "Sil");
    for (const auto& w : vowels) pairs.emplace_back(v, w);
    for (const auto& c : consonants) {
      pairs.emplace_back(c, v);
      pairs.emplace_back(v, c);
    }
  }
  const ArticulationIndex& index = singer->GetArticulationIndex();
  for (const auto& pair : pairs) {
    const UnitRange range = FindArticulationKey(index, pair.first.c_str(), pair.second.c_str());
    EXPECT_EQ(RangeCount(range), 2) << pair.first << " " << pair.second;
  }
  EXPECT_EQ(index.size(), pairs.size() * 2);

  // Stationary units per vowel and n: every stationary key x two dynamics, ascending key.
  for (const char* phoneme : {"a", "i", "u", "e", "o", "n"}) {
    CDBDataPhU* unit = StationaryUnit(*singer, phoneme);
    ASSERT_NE(unit, nullptr) << phoneme;
    ASSERT_EQ(unit->GetChildCount(), kStationaryParts) << phoneme;
    for (int p = 0; p < kStationaryParts; ++p) {
      CDBDataPhUPart* part = unit->PartAt(p);
      EXPECT_EQ(part->keyPitch, tkz::testvoices::kStationaryKeys[p / 2]) << phoneme;
      EXPECT_EQ(part->frameCount, tkz::testvoices::kStationaryFrames) << phoneme;
    }
    EXPECT_NE(unit->PartAt(0)->dynamics, unit->PartAt(1)->dynamics);
  }
}

// The variants other tests sing with: each writes, opens and shows what it promises.
TEST(TestVoices, VariantsWriteAndOpen) {
  using tkz::testvoices::VoiceOptions;
  TempFolder folder;
  VoiceOptions options;
  options.name = "variant";
  options.vowels = {"a", "o"};
  options.withTimbre = false;
  options.shortStationary = true;
  options.threePhonemeUnit = true;
  options.extraPhonemeClasses = true;
  options.pitchOffset = 100.0f;
  options.formantScale = 1.1f;
  std::string error;
  ASSERT_EQ(tkz::testvoices::WriteTestVoice(folder.path(), options, &error), 0) << error;

  // Without timbre: the index holds no "timbre" child (opening makes an empty one).
  {
    CDBSinger bare(nullptr, folder.path().c_str(), "variant", 44100.0f, 0);
    bare.Open();
    EXPECT_EQ(bare.FindChild("timbre"), nullptr);
    EXPECT_NE(bare.FindChild("voice"), nullptr);
  }
  auto singer = OpenSinger(folder.path(), "variant");
  const CPhoneticDictionary& dictionary = *singer->GetDictionary();
  const struct {
    const char* phoneme;
    const char* group;
  } classes[] = {{"w", "Semivowels"},       {"r", "Liquids"},           {"z", "VoicedFricatives"},
                 {"ts", "UnvoicedAffricates"}, {"dz", "VoicedAffricates"}, {"h", "Whisper"}};
  const ArticulationIndex& index = singer->GetArticulationIndex();
  for (const auto& c : classes) {
    EXPECT_TRUE(dictionary.IsInGroup(dictionary.FindPhoneme(c.phoneme), c.group)) << c.phoneme;
    EXPECT_EQ(RangeCount(FindArticulationKey(index, "Sil", c.phoneme)), 2) << c.phoneme;
    EXPECT_EQ(RangeCount(FindArticulationKey(index, c.phoneme, "a")), 2) << c.phoneme;
    EXPECT_EQ(RangeCount(FindArticulationKey(index, "a", c.phoneme)), 2) << c.phoneme;
  }
  // Short stationary parts (below the 20-frame join window), keys moved by the offset.
  CDBDataPhU* unit = StationaryUnit(*singer, "o");
  ASSERT_NE(unit, nullptr);
  EXPECT_EQ(unit->PartAt(0)->frameCount, tkz::testvoices::kShortStationaryFrames);
  EXPECT_EQ(unit->PartAt(0)->keyPitch, tkz::testvoices::kStationaryKeys[0] + 100.0f);
  // The three-phoneme unit a -> k -> o serves [k o] as its second pair, from its records 2 and 3.
  const UnitRange ko = FindArticulationKey(index, "k", "o");
  int chained = 0;
  for (auto it = ko.first; it != ko.last; ++it) {
    if (it->second.pairCount == 2) {
      ++chained;
      EXPECT_EQ(it->second.pairIndex, 1);
      EXPECT_EQ(it->second.part->regionRecords.size(), 4u);
    }
  }
  EXPECT_EQ(chained, 2);
  // Every unit holds the two records of each of its pairs.
  for (const auto& entry : index) {
    EXPECT_EQ(entry.second.part->regionRecords.size(), 2u * static_cast<size_t>(entry.second.pairCount)) << entry.first;
  }

  // The second voice of a bank: its own name, the main voice's dictionary order, keys moved.
  ASSERT_EQ(tkz::testvoices::WriteTestVoice(folder.path(), tkz::testvoices::SecondVoiceOptions(), &error), 0) << error;
  auto second = OpenSinger(folder.path(), "testvoice2");
  ASSERT_NE(second->GetDictionary(), nullptr);
  EXPECT_EQ(second->GetDictionary()->FindPhoneme("o"), 2);
  CDBDataPhU* secondUnit = StationaryUnit(*second, "a");
  ASSERT_NE(secondUnit, nullptr);
  EXPECT_EQ(secondUnit->PartAt(0)->keyPitch, tkz::testvoices::kStationaryKeys[0] + 50.0f);
  EXPECT_EQ(RangeCount(FindArticulationKey(second->GetArticulationIndex(), "a", "o")), 2);

  // Other VQM kinds: a "TENSE" kind value the reader does not know is skipped; a "GROWL" chunk
  // carrying kind value 3 gives a breathiness set.
  tkz::testvoices::VqmOptions vqm;
  vqm.growlKind = 3;
  vqm.tenseKind = 7;
  vqm.withBreath = false;
  vqm.samplesPerKind = 1;
  const std::string path = folder.path() + "/VQM.vdb";
  ASSERT_EQ(tkz::testvoices::WriteVqmDatabase(path, vqm), 0);
  std::vector<VQMSampleSet> sets = ParseVqmFile(path);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].kind, VQMSampleSet::kBreathiness);
  ASSERT_EQ(sets[0].entries.size(), 1u);
  for (VQMSampleSet& set : sets) set.FreeRegions();
}

// Parts now write their index data, so the tree file a singer saves opens again as an index with the
// same positions.
TEST(SingerDatabaseBuilder, TreeFileOfAnOpenedSingerOpensAsItsIndex) {
  TempFolder folder;
  ASSERT_EQ(WriteSmallDatabase(folder.path(), "small"), SingerDatabaseBuilder::kOk);
  auto singer = OpenSinger(folder.path(), "small");
  ASSERT_EQ(singer->WriteTreeFile(), 0);
  std::filesystem::copy_file(folder.path() + "/small.tree", folder.path() + "/again.ddi");
  std::filesystem::copy_file(folder.path() + "/small.ddb", folder.path() + "/again.ddb");
  auto again = OpenSinger(folder.path(), "again");
  int parts = 0;
  ExpectSamePositions(*singer, *again, &parts);
  EXPECT_EQ(parts, 4);
}

// What the frames of an articulation say about its samples: voicing, the energy of the samples around
// each frame (feature word 3), frication (word 6), a closure before a burst, the phase curve of voiced
// frames and the formant resonances.
TEST(TestVoices, ArticulationFramesDescribeTheirSamples) {
  auto singer = OpenSinger(kVoices + "/testvoice", "testvoice");
  ChunkStream& data = *singer->GetDataStream();
  const ArticulationIndex& index = singer->GetArticulationIndex();
  auto firstPart = [&](const char* a, const char* b) {
    const UnitRange range = FindArticulationKey(index, a, b);
    return RangeCount(range) > 0 ? range.first->second.part : nullptr;
  };
  auto energyAround = [&](const CDBDataPhUPart& part, int frame) {
    const int64_t centre = part.samplePosition + 2 * int64_t{kBuilderHopSamples} * frame;
    const std::vector<int16_t> samples = ReadSamples(data, centre - 2 * kBuilderHopSamples, 2 * kBuilderHopSamples);
    double sum = 0.0;
    for (int16_t x : samples) sum += (x / 32768.0) * (x / 32768.0);
    return sum / samples.size();
  };

  // [a s]: the vowel voiced, the fricative not, and noisy.
  CDBDataPhUPart* as = firstPart("a", "s");
  ASSERT_NE(as, nullptr);
  ASSERT_EQ(as->regionRecords.size(), 2u);
  for (int i = 0; i < as->frameCount; ++i) {
    const auto frame = ReadFrameAt(data, as->FrameOffsetAt(i));
    SCOPED_TRACE(i);
    ASSERT_TRUE(frame->featureBlock != nullptr);
    EXPECT_NEAR(frame->featureBlock->Word(3), energyAround(*as, i), 1e-6 + 1e-3 * energyAround(*as, i));
    EXPECT_EQ(frame->resonanceCount, 4);
    const bool vowel = i < as->regionRecords[0].endFrame - 2;
    const bool fricative = i >= as->regionRecords[1].firstFrame + 2;
    if (vowel) {
      EXPECT_EQ(frame->pitch, as->keyPitch);
      EXPECT_GT(frame->peakCount, 5);
      ASSERT_NE(frame->fourthEnvelope, nullptr);
      EXPECT_GT(frame->fourthEnvelope->GetPointCount(), 2);
      EXPECT_LT(frame->featureBlock->Word(6), -100.0f);
    }
    if (fricative) {
      EXPECT_EQ(frame->pitch, -FLT_MAX);
      EXPECT_EQ(frame->peakCount, 0);
      EXPECT_GT(frame->featureBlock->Word(6), -40.0f);
      EXPECT_GT(frame->featureBlock->Word(3), 1e-5f);
    }
  }

  // [Sil k]: silence, then the closure, then a burst in the last frames of the plosive's region. The
  // closure is quiet, not silent: 20 to 30 dB below the burst.
  CDBDataPhUPart* k = firstPart("Sil", "k");
  ASSERT_NE(k, nullptr);
  const int burst = k->regionRecords[1].endFrame - 1;
  const int closure = k->regionRecords[1].firstFrame + 3;
  const auto burstFrame = ReadFrameAt(data, k->FrameOffsetAt(burst));
  const auto closureFrame = ReadFrameAt(data, k->FrameOffsetAt(closure));
  EXPECT_GT(burstFrame->featureBlock->Word(3), 1e-5f);
  EXPECT_GT(closureFrame->featureBlock->Word(3), burstFrame->featureBlock->Word(3) * 1e-3f);
  EXPECT_LT(closureFrame->featureBlock->Word(3), burstFrame->featureBlock->Word(3) * 1e-2f);
  EXPECT_GT(energyAround(*k, burst), 100.0 * energyAround(*k, closure) + 1e-6);

  // [k a]: the plosive's region holds its closure; its burst opens the vowel's region, before the voice.
  CDBDataPhUPart* ka = firstPart("k", "a");
  ASSERT_NE(ka, nullptr);
  ASSERT_EQ(ka->regionRecords.size(), 2u);
  const int release = ka->regionRecords[1].firstFrame;
  const auto releaseFrame = ReadFrameAt(data, ka->FrameOffsetAt(release));
  const int held = ka->regionRecords[0].endFrame - 3;  // inside the closure, a hop away from the burst
  const auto heldFrame = ReadFrameAt(data, ka->FrameOffsetAt(held));
  EXPECT_EQ(releaseFrame->pitch, -FLT_MAX);
  EXPECT_GT(releaseFrame->featureBlock->Word(6), -40.0f);
  EXPECT_GT(energyAround(*ka, release), 100.0 * energyAround(*ka, held) + 1e-6);
  EXPECT_LT(heldFrame->featureBlock->Word(3), releaseFrame->featureBlock->Word(3) * 1e-2f);
  EXPECT_EQ(ReadFrameAt(data, ka->FrameOffsetAt(ka->regionRecords[1].endFrame - 1))->pitch, ka->keyPitch);
}

// The EpR model of a held frame, read as the engine reads it (GetSpectralValue), is what the recording
// sounds: at every harmonic of every stationary part, the model's level is the level a direct DFT finds
// in the part's samples around its middle (held region, no smoothing). A model carrying a resonance the
// recording lacks, or formants of another shape than the recording's, fails here.
TEST(TestVoices, HeldFramesModelTheHarmonicsOfTheirRecording) {
  auto singer = OpenSinger(kVoices + "/testvoice", "testvoice");
  ChunkStream& data = *singer->GetDataStream();
  auto* voice = dynamic_cast<CDBVoice*>(singer->FindChild("voice"));
  ASSERT_NE(voice, nullptr);
  auto* normal = dynamic_cast<CDBData*>(voice->stationary->FindChild("normal"));
  ASSERT_NE(normal, nullptr);
  int checked = 0;
  for (const char* phoneme : {"a", "i", "u", "e", "o", "n"}) {
    CDBDataPhU* unit = normal->FindPhU(singer->GetDictionary()->FindPhoneme(phoneme));
    ASSERT_NE(unit, nullptr) << phoneme;
    for (int p = 0; p < unit->GetChildCount(); ++p) {
      CDBDataPhUPart* part = unit->PartAt(p);
      const int middle = part->frameCount / 2;
      const auto frame = ReadFrameAt(data, part->FrameOffsetAt(middle));
      const double f0 = 440.0 * std::pow(2.0, part->keyPitch / 1200.0);
      // Eight frames on either side of the middle.
      const std::vector<int16_t> samples =
          ReadSamples(data, part->samplePosition + 2 * int64_t{kBuilderHopSamples} * (middle - 8), 16 * kBuilderHopSamples);
      const auto measured = tkz::test::MeasureHarmonics(samples, 44100.0, f0, 4000.0);
      ASSERT_GT(measured.size(), 3u);
      for (const tkz::test::HarmonicLevel& h : measured) {
        float model = 0.0f;
        float phase = 0.0f;
        frame->GetSpectralValue(static_cast<float>(h.frequency), 22050.0f, &model, &phase, 0, nullptr, 0, 2);
        if (h.db < -70.0) continue;  // far below the voice: the DFT meets its noise floor
        EXPECT_NEAR(model, h.db, 0.5) << phoneme << " at " << part->keyPitch << " cents, " << h.frequency << " Hz";
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 200);
}

}  // namespace
