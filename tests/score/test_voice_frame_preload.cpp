// Reading a real-time lyric's unit frames ahead: which units a lyric reaches, what each cache mode
// keeps of a part, samples only after engine start and never from before the part's stored samples.

#include "score/voice_frame_preload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/chunks/chunk_stream.h"
#include "platform/engine_mutex.h"
#include "score/note_sequencer.h"
#include "score/stationary_unit_helpers.h"
#include "score/track_timeline.h"
#include "score/unit_voice_fixture.h"
#include "sms/frame.h"
#include "support/phoneme_entry.h"
#include "synth/units/unit_frame_reader.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/unit_chunks.h"

namespace TKZ5 {
namespace {

constexpr auto Entry = tkz::test::MakePhonemeEntry;

class PreloadTest : public ::testing::Test {
 protected:
  // The cached parts belong to the registry's singers: given back before the registry unloads them.
  void TearDown() override { Sequencer().ReleaseUnitCache(); }
  // The engine binds a lyric's voice before preloading (a voice not loaded yet would be taken from
  // the current plan record instead).
  void SetUp() override { ASSERT_NE(Singer(), nullptr); }
  NoteSequencer& Sequencer() { return voice_.score.sequencer; }
  TrackTimeline& Timeline() { return voice_.score.timeline; }
  CDBSinger* Singer() { return voice_.Singer(0, 0); }
  const CPhoneticDictionary* Dictionary() { return Singer()->GetDictionary(); }

  void Preload(const std::vector<PhonemeEntry>& entries, int mode, int window = 0) {
    voice_.score.instance.windowLength = window;
    Timeline().playParameters[1] = mode;
    Timeline().SetPhonemeList(entries.data(), static_cast<int>(entries.size()), 0, 0);
    Sequencer().PrepareVoiceFrames(0, 0);
  }
  const CDBDataPhU* Articulation(const char* left, const char* right) {
    const CChunkArray* articulation = voice_.Voice(0, 0)->articulation;
    const auto* category = dynamic_cast<const CDBData*>(articulation->FindChild(left));
    return category != nullptr ? category->FindPhU(PhonemeIndexByName(Dictionary(), right)) : nullptr;
  }
  const CDBDataPhU* Stationary(const char* phoneme) {
    return FindStationaryPhU("normal", phoneme, voice_.Voice(0, 0)->stationary, Dictionary(), true, 20);
  }
  static std::vector<CDBDataPhUPart*> Parts(const CDBDataPhU* unit) {
    std::vector<CDBDataPhUPart*> parts;
    for (int i = 0; unit != nullptr && i < unit->GetChildCount(); ++i) parts.push_back(unit->PartAt(i));
    return parts;
  }
  std::set<CDBDataPhUPart*> CachedParts() { return {Sequencer().unitCache.begin(), Sequencer().unitCache.end()}; }
  // The pitch of unit frame index as the data stream holds it.
  float StoredPitch(const CDBDataPhUPart* part, int index) {
    CSMSFrame frame;
    EXPECT_TRUE(ReadPartFrame(part, index, *Singer()->GetDataStream(), frame));
    return frame.pitch;
  }

  tkz::test::UnitVoice voice_;
};

TEST_F(PreloadTest, ALyricReachesEveryJunctionAndTheStationaryUnitsOfItsSonorants) {
  struct Case {
    std::vector<PhonemeEntry> entries;
    std::vector<std::pair<const char*, const char*>> articulations;
    std::vector<const char*> stationary;
  } cases[] = {
      // One entry: into and out of silence, inside it, and from its end back to its start.
      {{Entry({"k", "a"})}, {{"Sil", "k"}, {"k", "a"}, {"a", "Sil"}, {"a", "k"}}, {"a"}},
      // Three entries: the junction from the last back to the first is read as well (i to k).
      {{Entry({"k", "a"}), Entry({"o"}), Entry({"n", "i"})},
       {{"Sil", "k"}, {"k", "a"}, {"a", "Sil"}, {"Sil", "o"}, {"o", "Sil"}, {"a", "o"}, {"Sil", "n"},
        {"n", "i"}, {"i", "Sil"}, {"o", "n"}, {"i", "k"}},
       {"a", "o", "n", "i"}},
  };
  for (const Case& c : cases) {
    Preload(c.entries, 0);
    std::set<CDBDataPhUPart*> expected;
    for (const auto& [left, right] : c.articulations) {
      const CDBDataPhU* unit = Articulation(left, right);
      ASSERT_NE(unit, nullptr) << left << " " << right;
      for (CDBDataPhUPart* part : Parts(unit)) expected.insert(part);
    }
    for (const char* phoneme : c.stationary) {
      ASSERT_NE(Stationary(phoneme), nullptr) << phoneme;
      for (CDBDataPhUPart* part : Parts(Stationary(phoneme))) expected.insert(part);
    }
    // Each part once, although the first entry is visited twice.
    EXPECT_EQ(Sequencer().unitCache.size(), expected.size());
    EXPECT_EQ(CachedParts(), expected);
    EXPECT_EQ(Timeline().phonemePosition, 0);
  }
  // The voice is bound: voice ids on curves 23 and 24, selected with its vowel group.
  EXPECT_EQ(Timeline().CurveDefaultValue(TrackTimeline::kCurveBank), 0.0f);
  EXPECT_EQ(Timeline().CurveDefaultValue(TrackTimeline::kCurveProgram), 0.0f);
  EXPECT_FALSE(voice_.score.instance.selectedVoices.empty());
  EXPECT_FALSE(voice_.score.instance.cachedVowelGroups.empty());
}

TEST_F(PreloadTest, ReadingAUnitAgainKeepsTheFramesItHolds) {
  Preload({Entry({"k", "a"})}, 1);
  CDBDataPhUPart* part = Parts(Articulation("k", "a")).front();
  ASSERT_EQ(part->headFrames.size(), 15u);
  const CSMSFrame* head = part->headFrames[0].get();
  ASSERT_NE(head, nullptr);
  const size_t cached = Sequencer().unitCache.size();
  ReadArticulationFrames(Sequencer(), "k", "a", Singer(), Dictionary());
  EXPECT_EQ(part->headFrames[0].get(), head);
  EXPECT_EQ(Sequencer().unitCache.size(), cached);
  // A new lyric gives the old frames back first.
  Preload({Entry({"o"})}, 1);
  EXPECT_TRUE(part->headFrames.empty());
  EXPECT_EQ(CachedParts().count(part), 0u);
}

TEST_F(PreloadTest, EachCacheModeKeepsItsFramesOfArticulationAndStationaryParts) {
  for (int mode : {0, 1, 2, 3}) {
    SCOPED_TRACE(mode);
    Preload({Entry({"k", "a"})}, mode);
    CDBDataPhUPart* articulation = Parts(Articulation("k", "a")).front();
    CDBDataPhUPart* stationary = Parts(Stationary("a")).front();
    const int n = articulation->frameCount;
    ASSERT_GE(n, 20);
    ASSERT_GE(articulation->regionRecords.size(), 2u);
    EXPECT_EQ(articulation->cacheMode, mode);
    EXPECT_TRUE(articulation->cachedSamples.empty());  // before engine start
    if (mode == 2) {
      ASSERT_EQ(articulation->allFrames.size(), static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) {
        ASSERT_NE(articulation->allFrames[i], nullptr);
        EXPECT_EQ(articulation->allFrames[i]->pitch, StoredPitch(articulation, i));
      }
      EXPECT_EQ(static_cast<int>(stationary->allFrames.size()), stationary->frameCount);
      EXPECT_NE(stationary->allFrames.back(), nullptr);
      EXPECT_TRUE(articulation->headFrames.empty());
    } else if (mode == 0 || mode == 1) {
      const int head = mode == 0 ? 3 : 15;
      const int tail = mode == 0 ? 2 : 10;
      ASSERT_EQ(articulation->headFrameCount, head);
      ASSERT_EQ(articulation->tailFrameCount, tail);
      for (int i = 0; i < head; ++i) EXPECT_EQ(articulation->headFrames[i]->pitch, StoredPitch(articulation, i));
      for (int i = 0; i < tail; ++i) {
        EXPECT_EQ(articulation->tailFrames[i]->pitch, StoredPitch(articulation, n - tail + i));
      }
      const auto& r = articulation->regionRecords;
      const int ends[4] = {r[0].markStart, r[0].markEnd - 1, r[1].markStart, r[1].markEnd - 1};
      for (int k = 0; k < 4; ++k) {
        ASSERT_NE(articulation->markFrames[k], nullptr);
        EXPECT_EQ(articulation->markFrames[k]->pitch, StoredPitch(articulation, ends[k]));
      }
      EXPECT_TRUE(articulation->allFrames.empty());
      // A stationary part keeps its first frame only.
      ASSERT_EQ(stationary->headFrames.size(), 1u);
      EXPECT_EQ(stationary->headFrames[0]->pitch, StoredPitch(stationary, 0));
      EXPECT_TRUE(stationary->tailFrames.empty());
    } else {
      // Any other mode keeps nothing, and nothing enters the unit cache.
      EXPECT_TRUE(articulation->headFrames.empty() && articulation->allFrames.empty());
      EXPECT_EQ(articulation->markFrames[0], nullptr);
      EXPECT_TRUE(Sequencer().unitCache.empty());
    }
  }
}

TEST_F(PreloadTest, SpanFramesNeedBothRegionRecords) {
  CDBDataPhUPart* part = Parts(Articulation("k", "a")).front();
  part->regionRecords.resize(1);
  Preload({Entry({"k", "a"})}, 0);
  for (const auto& frame : part->markFrames) EXPECT_EQ(frame, nullptr);
  EXPECT_NE(part->headFrames[0], nullptr);
  EXPECT_NE(part->tailFrames[1], nullptr);
}

TEST_F(PreloadTest, SamplesAreKeptAfterEngineStartInModesOneAndTwoOnly) {
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    Preload({Entry({"k", "a"})}, mode, 1024);
    CDBDataPhUPart* part = Parts(Articulation("k", "a")).front();
    if (mode == 0) {
      EXPECT_TRUE(part->cachedSamples.empty());
      continue;
    }
    ASSERT_EQ(static_cast<int>(part->cachedSamples.size()), part->sampleCount);
    // The cache starts half a window before the sample origin.
    std::vector<int16_t> expected(64);
    ReadPartSamples(part, *Singer()->GetDataStream(), 2000, 64, expected.data());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), part->cachedSamples.begin() + 512 + 2000));
    EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [](int16_t s) { return s != 0; }));
  }
}

TEST_F(PreloadTest, CachedSamplesNeverComeFromBeforeTheFirstStoredSample) {
  // A window whose half reaches past the part's lead-in into the bytes before its sound data.
  const int window = 16384;
  Preload({Entry({"k", "a"})}, 1, window);
  CDBDataPhUPart* part = Parts(Articulation("k", "a")).front();
  ASSERT_GT(part->sampleDataStart, 0);
  const int64_t lead = (part->samplePosition - part->sampleDataStart) / 2;
  ASSERT_LT(lead, window / 2);
  ASSERT_FALSE(part->cachedSamples.empty());
  const int64_t before = window / 2 - lead;
  for (int64_t k = 0; k < before; ++k) ASSERT_EQ(part->cachedSamples[k], 0) << k;
  // From there on the stored samples, first one first.
  ChunkStream& stream = *Singer()->GetDataStream();
  int16_t first = 0;
  stream.Seek(part->sampleDataStart);
  ASSERT_EQ(stream.ReadBytes(reinterpret_cast<uint8_t*>(&first), 2), 2u);
  int64_t k = before;
  while (k < static_cast<int64_t>(part->cachedSamples.size()) && part->cachedSamples[k] == 0 && first != 0) ++k;
  EXPECT_EQ(k, before);
  EXPECT_EQ(part->cachedSamples[before], first);
}

TEST_F(PreloadTest, NothingHappensWithoutAListOrAVoice) {
  Preload({}, 0);
  EXPECT_TRUE(Sequencer().unitCache.empty());
  EXPECT_TRUE(voice_.score.instance.selectedVoices.empty());
  // A voice the registry does not know (and no voice in the current plan record).
  const PhonemeEntry entry = Entry({"k", "a"});
  Timeline().SetPhonemeList(&entry, 1, 5, 9);
  Sequencer().PrepareVoiceFrames(5, 9);
  EXPECT_TRUE(Sequencer().unitCache.empty());
  EXPECT_TRUE(voice_.score.instance.selectedVoices.empty());
  // Phonemes the voice does not know read nothing.
  Preload({Entry({"zz", "qq"})}, 2);
  EXPECT_TRUE(Sequencer().unitCache.empty());
  EXPECT_EQ(voice_.score.instance.selectedVoices.size(), 1u);
}

// A lyric that names a catalogued voice no note has bound yet (the variant, program 1): preloading on
// its own takes the voice of the current plan record in its place (none yet), so the list alone reads
// nothing ahead and leaves the named voice unselected; with the voice bound first, as the engine binds
// a lyric's voice before it preloads, the variant's own units are read and it is selected.
TEST(PreloadOfAnUnboundVoice, TheLyricsVoiceIsReadAheadOnlyOnceItIsBound) {
  tkz::test::UnitVoice voice(tkz::test::VariantVoice());
  NoteSequencer& sequencer = voice.score.sequencer;
  ASSERT_EQ(voice.registry.FindSingerById(0, 1), nullptr) << "not bound yet";
  const PhonemeEntry entry = Entry({"k", "a"});
  voice.score.timeline.SetPhonemeList(&entry, 1, 0, 1);
  sequencer.PrepareVoiceFrames(0, 1);
  EXPECT_TRUE(sequencer.unitCache.empty());
  EXPECT_TRUE(voice.score.instance.selectedVoices.empty());

  CDBSinger* variant = voice.registry.GetOrLoadSinger(0, 1);
  ASSERT_NE(variant, nullptr);
  sequencer.PrepareVoiceFrames(0, 1);
  ASSERT_FALSE(sequencer.unitCache.empty());
  const CDBVoice* units = voice.Voice(0, 1);
  ASSERT_NE(units, nullptr);
  const CDBDataPhU* stationary =
      FindStationaryPhU("normal", "a", units->stationary, variant->GetDictionary(), true, 20);
  ASSERT_NE(stationary, nullptr);
  for (int i = 0; i < stationary->GetChildCount(); ++i) {
    EXPECT_NE(std::find(sequencer.unitCache.begin(), sequencer.unitCache.end(), stationary->PartAt(i)),
              sequencer.unitCache.end())
        << "the variant's own stationary part " << i;
  }
  ASSERT_EQ(voice.score.instance.selectedVoices.size(), 1u);
  EXPECT_EQ(voice.score.instance.selectedVoices[0].program, 1);
  sequencer.ReleaseUnitCache();
}

TEST_F(PreloadTest, FramesAreReadOnlyWhileTheEngineMutexIsHeldAndItIsGivenBackAfterwards) {
  using namespace tkz::platform;
  HANDLE mutex = CreateMutexW(nullptr, false, u"tkz-preload-test");
  ASSERT_NE(mutex, nullptr);
  voice_.score.instance.mutex = mutex;
  // Another thread holds the mutex at first: nothing may be cached before it lets go.
  std::atomic<bool> held{false};
  std::atomic<bool> released{false};
  std::atomic<bool> cachedBeforeRelease{false};
  std::thread owner([&] {
    ASSERT_EQ(WaitForSingleObject(mutex, 1000), WAIT_OBJECT_0);
    held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    cachedBeforeRelease = !Sequencer().unitCache.empty();
    released = true;
    ReleaseMutex(mutex);
  });
  while (!held) std::this_thread::yield();
  Preload({Entry({"k", "a"})}, 0);
  EXPECT_TRUE(released);
  owner.join();
  EXPECT_FALSE(cachedBeforeRelease);
  EXPECT_FALSE(Sequencer().unitCache.empty());
  // Every section was left again: another thread takes the mutex at once.
  uint32_t result = WAIT_FAILED;
  std::thread other([&] {
    result = WaitForSingleObject(mutex, 0);
    if (result == WAIT_OBJECT_0) ReleaseMutex(mutex);
  });
  other.join();
  EXPECT_EQ(result, WAIT_OBJECT_0);
  voice_.score.instance.mutex = nullptr;
  CloseHandle(mutex);
}

TEST_F(PreloadTest, TheOldCacheIsReleasedOnlyUnderTheEngineMutex) {
  using namespace tkz::platform;
  // The parts' caches belong to the shared singer, which other engines read under the engine mutex.
  Preload({Entry({"k", "a"})}, 0);
  const size_t cachedBefore = Sequencer().unitCache.size();
  ASSERT_GT(cachedBefore, 0u);
  HANDLE mutex = CreateMutexW(nullptr, false, u"tkz-preload-release-test");
  ASSERT_NE(mutex, nullptr);
  voice_.score.instance.mutex = mutex;
  // Another engine holds the mutex for a while when the lyric arrives: the cache it reads must stay as
  // it is until the mutex is let go.
  std::atomic<bool> held{false};
  std::atomic<size_t> cachedWhileHeld{0};
  std::thread owner([&] {
    if (WaitForSingleObject(mutex, 1000) != WAIT_OBJECT_0) {
      held = true;
      return;
    }
    held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    cachedWhileHeld = Sequencer().unitCache.size();
    ReleaseMutex(mutex);
  });
  while (!held) std::this_thread::yield();
  Preload({Entry({"k", "a"})}, 0);
  owner.join();
  EXPECT_EQ(cachedWhileHeld.load(), cachedBefore);
  voice_.score.instance.mutex = nullptr;
  CloseHandle(mutex);
}

TEST(PhonemeEntryTest, TakingEntriesWrapsAndRecordsTheCurrentOne) {
  TrackTimeline timeline;
  ASSERT_TRUE(timeline.Setup(5 * 44100, static_cast<int>(30.2f * 44100), 256));
  const PhonemeEntry entries[3] = {Entry({"k", "a"}), Entry({"o"}), Entry({"n", "i"})};
  timeline.SetPhonemeList(entries, 3, 0, 0);
  EXPECT_EQ(timeline.CurrentPhonemeEntry(), nullptr);
  const char* firsts[] = {"k", "o", "n", "k"};
  for (const char* name : firsts) {
    const PhonemeEntry* taken = timeline.TakePhonemeEntry();
    ASSERT_NE(taken, nullptr);
    EXPECT_STREQ(taken->phonemes[0], name);
    EXPECT_EQ(timeline.CurrentPhonemeEntry(), taken);
  }
  EXPECT_EQ(timeline.phonemePosition, 1);
  timeline.SetPhonemeList(nullptr, 0, 0, 0);
  EXPECT_EQ(timeline.TakePhonemeEntry(), nullptr);
  EXPECT_EQ(timeline.CurrentPhonemeEntry(), nullptr);
}

}  // namespace
}  // namespace TKZ5

