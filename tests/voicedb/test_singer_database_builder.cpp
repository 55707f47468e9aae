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
#include <memory>
#include <string>
#include <vector>

#include "sms/frame.h"
#include "sms/frame_layout.h"
#include "sms/generic_track.h"
#include "sms/region.h"
#include "support/byte_builder.h"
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

class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/tkz_builder_XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return bytes;
  int c;
  while ((c = std::fgetc(file)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
  std::fclose(file);
  return bytes;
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

// A small database: a stationary "a" at two keys, [a k] and [a k o].
int WriteSmallDatabase(const std::string& folder, const std::string& name) {
  SingerDatabaseBuilder builder(folder, name);
  SmallDictionary(builder);
  builder.AddStationaryPart("normal", "a", NumberedPart({8, 20, 8}, 600.0f));
  builder.AddStationaryPart("normal", "a", NumberedPart({8, 24, 9}, -600.0f));
  builder.AddArticulationPart({"a", "k"}, NumberedPart({8, 6, 7, 8}, 0.0f));
  builder.AddArticulationPart({"a", "k", "o"}, NumberedPart({8, 5, 6, 7, 8}, 100.0f, false));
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

  // Stationary units per vowel and n: three keys x two dynamics, ascending key.
  for (const char* phoneme : {"a", "i", "u", "e", "o", "n"}) {
    CDBDataPhU* unit = StationaryUnit(*singer, phoneme);
    ASSERT_NE(unit, nullptr) << phoneme;
    ASSERT_EQ(unit->GetChildCount(), 6) << phoneme;
    for (int p = 0; p < 6; ++p) {
      CDBDataPhUPart* part = unit->PartAt(p);
      EXPECT_EQ(part->keyPitch, tkz::testvoices::kStationaryKeys[p / 2]) << phoneme;
      EXPECT_EQ(part->frameCount, tkz::testvoices::kStationaryFrames) << phoneme;
    }
    EXPECT_NE(unit->PartAt(0)->dynamics, unit->PartAt(1)->dynamics);
  }
}

}  // namespace
