// What a host learns through the interface about its voices: the phonemes a voice sings
// (GLN_TKZ_GetVoicePhonemes), and that a voice whose database could not be loaded is no voice: no
// phonemes, and an engine configured for it is refused.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "api/engine_globals.h"
#include "api/engine_slots.h"
#include "started_test_engine.h"
#include "support/byte_builder.h"
#include "support/damaged_files.h"
#include "support/fake_catalogue.h"
#include "tkz/tkz.h"
#include "voicedb/voice_registry.h"

namespace TKZ5 {
namespace {

const std::string kVoices = TKZ_TEST_VOICES_DIR;

// A manager initialised on a catalogue of the test voice at (0, 0), the voice at `secondPath` (when
// given) at (0, 1) and the common database (at `commonPath`, when given); torn down with everything it
// made.
class Session {
 public:
  explicit Session(const std::string& secondPath = {}, const std::string& commonPath = {}) {
    catalogue_.AddVoice(u"testvoice", kVoices + "/testvoice/testvoice.ddi", 0, 0);
    if (!secondPath.empty()) catalogue_.AddVoice(u"damaged", secondPath, 0, 1);
    catalogue_.AddCommonDatabase(commonPath.empty() ? kVoices + "/common/common.ddi" : commonPath);
    manager_ = GLN_TKZ_CreateManager();
    ::testing::internal::CaptureStderr();
    initialised_ = manager_ != nullptr && GLN_TKZ_InitializeManager(manager_, &catalogue_) == 0;
    log_ = ::testing::internal::GetCapturedStderr();
  }
  ~Session() { TearDownEngineManager(manager_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool Initialised() const { return initialised_; }
  IManager* Manager() const { return manager_; }
  // What the engine wrote on the standard error stream while it initialised.
  const std::string& Log() const { return log_; }

 private:
  tkz::test::FakeCatalogue catalogue_;
  IManager* manager_ = nullptr;
  bool initialised_ = false;
  std::string log_;
};

std::vector<std::string> Names(const std::vector<VoicePhoneme>& phonemes, int32_t count) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < count && i < static_cast<int32_t>(phonemes.size()); ++i) {
    names.emplace_back(phonemes[static_cast<size_t>(i)].name);
  }
  return names;
}

TEST(EngineVoicePhonemes, TheVoiceListsItsDictionaryInItsOrder) {
  Session session;
  ASSERT_TRUE(session.Initialised());
  IManager* manager = session.Manager();
  // The test voice's dictionary, as its builder writes it (tools/test_voices/test_voice_library.h).
  const std::vector<std::string> expected = {"Sil", "a", "i", "u", "e", "o", "n", "g", "k", "s"};
  const int32_t count = GLN_TKZ_GetVoicePhonemes(manager, 0, 0, nullptr, 0);
  ASSERT_EQ(count, static_cast<int32_t>(expected.size()));
  std::vector<VoicePhoneme> phonemes(static_cast<size_t>(count) + 2);
  std::memset(phonemes.data(), 0x7F, phonemes.size() * sizeof(VoicePhoneme));
  EXPECT_EQ(GLN_TKZ_GetVoicePhonemes(manager, 0, 0, phonemes.data(), count + 2), count);
  EXPECT_EQ(Names(phonemes, count), expected);
  // Past the count nothing is written.
  EXPECT_EQ(phonemes[static_cast<size_t>(count)].name[0], 0x7F);

  // A smaller capacity takes the first names only and still tells the whole count.
  std::vector<VoicePhoneme> few(3);
  std::memset(few.data(), 0x7F, few.size() * sizeof(VoicePhoneme));
  EXPECT_EQ(GLN_TKZ_GetVoicePhonemes(manager, 0, 0, few.data(), 2), count);
  EXPECT_EQ(Names(few, 2), (std::vector<std::string>{"Sil", "a"}));
  EXPECT_EQ(few[2].name[0], 0x7F);
}

TEST(EngineVoicePhonemes, RefusedWithoutAVoiceToAnswerFor) {
  // Before initialisation.
  IManager* manager = GLN_TKZ_CreateManager();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(GLN_TKZ_GetVoicePhonemes(manager, 0, 0, nullptr, 0), -1);
  Session session;
  ASSERT_TRUE(session.Initialised());
  manager = session.Manager();
  VoicePhoneme phonemes[4] = {};
  EXPECT_EQ(GLN_TKZ_GetVoicePhonemes(nullptr, 0, 0, phonemes, 4), -1);
  EXPECT_EQ(GLN_TKZ_GetVoicePhonemes(reinterpret_cast<IManager*>(&phonemes[0]), 0, 0, phonemes, 4), -1);
  EXPECT_EQ(GLN_TKZ_GetVoicePhonemes(manager, 0, 0, phonemes, -1), -1);
  EXPECT_EQ(GLN_TKZ_GetVoicePhonemes(manager, 0, 0, nullptr, 4), -1);
  // Ids the catalogue has no voice for, and ids no voice can have.
  EXPECT_EQ(GLN_TKZ_GetVoicePhonemes(manager, 0, 7, phonemes, 4), -1);
  EXPECT_EQ(GLN_TKZ_GetVoicePhonemes(manager, -1, 0, phonemes, 4), -1);
  EXPECT_EQ(GLN_TKZ_GetVoicePhonemes(manager, 0, 1 << 20, phonemes, 4), -1);
}

// The phonemes answer for a voice before any note has asked for it, and asking binds nothing: the
// voice's first note binds it as before.
TEST(EngineVoicePhonemes, AskingBeforeTheFirstNoteBindsNothing) {
  Session session;
  ASSERT_TRUE(session.Initialised());
  VoiceRegistry& registry = GlobalVoiceRegistry();
  ASSERT_EQ(registry.FindSingerById(0, 0), nullptr);
  EXPECT_GT(GLN_TKZ_GetVoicePhonemes(session.Manager(), 0, 0, nullptr, 0), 0);
  EXPECT_EQ(registry.FindSingerById(0, 0), nullptr);
  EXPECT_TRUE(registry.GetTimbreShapers().empty());
}

TEST(EngineDamagedVoice, NoVoiceHasPhonemesWhileTheCommonSingerCannotBeUsed) {
  // Every voice sings its vibrato and expression styles from the common singer: with its index damaged,
  // the host's initialise still succeeds and the engine names the file, but a host that checks its voice
  // before it sings learns that the voice cannot sing what it asks.
  tkz::test::TempFolder folder;
  ASSERT_TRUE(tkz::test::CopyTestVoices(kVoices, folder.path(), "common"));
  const std::string common = folder.path() + "/common/common.ddi";
  ASSERT_TRUE(tkz::test::DamageFile(common, {tkz::test::Damage::kFlippedByte, 0.0, 4, "index header"}));
  Session session({}, common);
  ASSERT_TRUE(session.Initialised());
  EXPECT_NE(session.Log().find("common.ddi\" cannot be used"), std::string::npos) << session.Log();
  EXPECT_EQ(GLN_TKZ_GetVoicePhonemes(session.Manager(), 0, 0, nullptr, 0), -1);
}

TEST(EngineDamagedVoice, AVoiceThatDidNotLoadHasNoPhonemesAndIsNotConfigured) {
  const tkz::test::Damage damages[] = {
      {tkz::test::Damage::kCutAt, 0.5, 0, "data cut to half"},
      {tkz::test::Damage::kFlippedByte, 0.0, 0, "data header's tag byte flipped"},
  };
  for (const tkz::test::Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    tkz::test::TempFolder folder;
    ASSERT_TRUE(tkz::test::CopyTestVoices(kVoices, folder.path()));
    const std::string damaged = folder.path() + "/testvoice/testvoice";
    // A copy of the same voice, renamed, so the damaged singer has a name of its own.
    std::filesystem::rename(damaged + ".ddi", folder.path() + "/testvoice/broken.ddi");
    std::filesystem::rename(damaged + ".ddb", folder.path() + "/testvoice/broken.ddb");
    ASSERT_TRUE(tkz::test::DamageFile(folder.path() + "/testvoice/broken.ddb", damage));

    Session session(folder.path() + "/testvoice/broken.ddi");
    // The host's catalogue call succeeds (its other voices sing); the engine names the file.
    ASSERT_TRUE(session.Initialised());
    EXPECT_NE(session.Log().find("broken.ddi\" cannot be used"), std::string::npos) << session.Log();
    IManager* manager = session.Manager();
    EXPECT_EQ(GLN_TKZ_GetVoicePhonemes(manager, 0, 1, nullptr, 0), -1);
    EXPECT_GT(GLN_TKZ_GetVoicePhonemes(manager, 0, 0, nullptr, 0), 0);

    IEngine* engine = manager->CreateEngine();
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->Configure(EngineConfig{44100, 256, "broken", 0, 0, 1, 0}), -1);
    EXPECT_EQ(engine->GetState(), 2);
    EXPECT_EQ(engine->Start(), -1);
    // The intact voice, and a name the catalogue does not hold (hosts name their engines freely).
    EXPECT_EQ(engine->Configure(EngineConfig{44100, 256, "testvoice", 0, 0, 1, 0}), 0);
    EXPECT_EQ(engine->Configure(EngineConfig{44100, 256, "anyone", 0, 0, 1, 0}), 0);
    EXPECT_EQ(engine->Configure(EngineConfig{44100, 256, nullptr, 0, 0, 1, 0}), 0);
    EXPECT_EQ(engine->GetState(), 3);
    // Once configured, a configure for the broken voice is refused and leaves the engine as it was.
    EXPECT_EQ(engine->Configure(EngineConfig{44100, 256, "broken", 0, 0, 1, 0}), -1);
    EXPECT_EQ(engine->GetState(), 3);
    EXPECT_EQ(engine->Release(), 0);
  }
}

// A catalogue that claims far more voices than it hands out (983,039, null past what it holds) gives
// what the voices it does hand out give: the engine initialises and configures, for the voice it
// holds, or for no name when it holds none.
TEST(EngineDamagedVoice, ACatalogueClaimingVoicesItDoesNotHandOutStillInitialisesAndConfigures) {
  for (const bool handsOutVoice : {true, false}) {
    SCOPED_TRACE(handsOutVoice ? "the test voice, then nulls" : "nothing but nulls");
    tkz::test::FakeCatalogue catalogue;
    if (handsOutVoice) catalogue.AddVoice(u"testvoice", kVoices + "/testvoice/testvoice.ddi", 0, 0);
    catalogue.AddCommonDatabase(kVoices + "/common/common.ddi");
    catalogue.voiceCountOverride = 983039;
    IManager* manager = GLN_TKZ_CreateManager();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(GLN_TKZ_InitializeManager(manager, &catalogue), 0);
    EXPECT_EQ(GLN_TKZ_GetVoicePhonemes(manager, 0, 0, nullptr, 0) > 0, handsOutVoice);
    IEngine* engine = manager->CreateEngine();
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->Configure(EngineConfig{44100, 256, handsOutVoice ? "testvoice" : nullptr, 0, 0, 1, 0}), 0);
    EXPECT_EQ(engine->GetState(), 3);
    EXPECT_EQ(engine->Start(), 0);
    EXPECT_EQ(engine->Release(), 0);
    TearDownEngineManager(manager);
  }
}

}  // namespace
}  // namespace TKZ5
