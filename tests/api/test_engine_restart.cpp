// A host that plays a song again on the engine it already has (Configure, start position, Start,
// render, Stop, and the same once more) hears what a fresh engine sings: every run of the same score
// is bit-identical, in both modes, with a recorded multiphone attack and release in the sequenced one
// and the voice-quality effects (a growl note, a breathy and tense one), whose sample playback draws
// random loop points.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "api/engine_globals.h"
#include "api/engine_slots.h"
#include "support/fake_catalogue.h"
#include "support/nrpn_encoder.h"
#include "tkz/tkz.h"
#include "kliv_database_folder.h"
#include "multiphone_session.h"
#include "started_test_engine.h"

namespace TKZ5 {
namespace {

constexpr int32_t kKlivId = MultiphoneSession::kKlivId;
constexpr int kHop = 256;
constexpr int32_t kSequencedLead = 3087;  // frames a note message's smallest delay moves it
constexpr int32_t kSecondNoteFrame = 70;  // the frame whose events carry the second note (sequenced)
constexpr int32_t kThirdNoteFrame = 245;  // and the third
constexpr int32_t kGrowlFrames = 172;      // frames the 1-s growl note sounds: long enough to loop its sample
constexpr int32_t kNoteFrames = 69;        // frames a 400-ms note sounds

// Voice-quality curves ("U" sub-letters): growl (curve 19), breathiness (13) and its morph (20),
// tense (21) and its gain (14); 127 is the full amount, tense 64 neutral.
void Growl(tkz::test::NrpnEncoder& nrpn, uint8_t amount) { nrpn.Quality('7', amount); }
void BreathyAndTense(tkz::test::NrpnEncoder& nrpn, uint8_t breath, uint8_t tense) {
  nrpn.Quality('1', breath).Quality('9', breath).Quality('8', tense).Quality('2', tense);
}

using tkz::test::KlivDatabaseFolder;

using Session = MultiphoneSession;

// One song: a multiphone note (attack and release recorded), a growled "s a" and a breathy, tense
// "k a" in the sequenced mode; the syllables "a" (growled) and "k a" (breathy and tense) as two held
// keys in the real-time mode. The effects' curves are set where their notes sound.
class Song {
 public:
  Song(int32_t mode, int32_t attack, int32_t release) : mode_(mode) {
    using tkz::test::NrpnEncoder;
    using tkz::test::NoteSpec;
    if (mode_ == 1) {
      first_.Delay(NrpnEncoder::kDelayBase);
      first_.FieldWord(NrpnEncoder::kNote, 96, kKlivId).FieldWord(NrpnEncoder::kNote, 97, attack);
      first_.Field(NrpnEncoder::kNote, 98, 50).Field(NrpnEncoder::kNote, 99, 50);
      first_.FieldWord(NrpnEncoder::kNote, 112, kKlivId).FieldWord(NrpnEncoder::kNote, 113, release);
      first_.Field(NrpnEncoder::kNote, 114, 50).Field(NrpnEncoder::kNote, 115, 50);
      first_.Note(NoteSpec().Key(69).Ms(500).Lyric({"a"}));
      second_.Delay(NrpnEncoder::kDelayBase);
      second_.Note(NoteSpec().Key(64).Ms(1000).Lyric({"s", "a"}));
      third_.Delay(NrpnEncoder::kDelayBase);
      third_.Note(NoteSpec().Key(67).Ms(400).Lyric({"k", "a"}));
      Growl(growlOn_, 127);
      Growl(growlOff_, 0);
      BreathyAndTense(qualityOn_, 127, 127);
      BreathyAndTense(qualityOff_, 0, 64);
      frames_ = kSequencedLead + kThirdNoteFrame + 70 + 120;
    } else {
      syllables_[0].count = 1;
      std::strcpy(syllables_[0].phonemes[0], "a");
      syllables_[1].count = 2;
      std::strcpy(syllables_[1].phonemes[0], "k");
      std::strcpy(syllables_[1].phonemes[1], "a");
      Growl(firstOn_, 127);
      firstOn_.NoteOn(69);
      firstOff_.NoteOff(69);
      Growl(firstOff_, 0);
      BreathyAndTense(secondOn_, 127, 127);
      secondOn_.NoteOn(64);
      secondOff_.NoteOff(64);
      BreathyAndTense(secondOff_, 0, 64);
      frames_ = 420;
    }
  }

  // Configures and starts the engine, sings the song and stops it; the samples go to `pcm`.
  void SingOn(IEngine* engine, std::vector<int16_t>& pcm) {
    pcm.clear();
    ASSERT_EQ(engine->Configure(EngineConfig{44100, kHop, "testvoice", 0, 0, mode_, 0}), 0);
    // The start position mutes the frames before the first note message can sound.
    if (mode_ == 1) {
      ASSERT_EQ(engine->SetStartPosition(0, nullptr), 0);
    }
    ASSERT_EQ(engine->Start(), 0);
    if (mode_ == 2) {
      ASSERT_EQ(engine->SetPhonemeSequence(syllables_, 2, 0, 0), 0);
    }
    std::vector<int16_t> block(kHop);
    PcmBuffer out{kHop, block.data()};
    pcm.reserve(static_cast<size_t>(frames_) * kHop);
    for (int32_t frame = 0; frame < frames_; ++frame) {
      ASSERT_EQ(engine->Render(EventsAt(frame), &out), 0) << frame;
      pcm.insert(pcm.end(), block.begin(), block.end());
    }
    ASSERT_EQ(engine->Stop(), 0);
  }

 private:
  MidiEventList EventsAt(int32_t frame) const {
    if (mode_ == 1) {
      // Curve points are delayed like the note messages: each goes out with its note's frame or at its
      // note's end.
      if (frame == 0) return first_.List();
      if (frame == kSecondNoteFrame) return second_.List();
      if (frame == kThirdNoteFrame) return third_.List();
      if (frame == kSecondNoteFrame + 1) return growlOn_.List();
      if (frame == kSecondNoteFrame + kGrowlFrames) return growlOff_.List();
      if (frame == kThirdNoteFrame + 1) return qualityOn_.List();
      if (frame == kThirdNoteFrame + kNoteFrames) return qualityOff_.List();
    } else {
      if (frame == 0) return firstOn_.List();
      if (frame == 150) return firstOff_.List();
      if (frame == 170) return secondOn_.List();
      if (frame == 330) return secondOff_.List();
    }
    return MidiEventList{0, nullptr};
  }

  int32_t mode_;
  int32_t frames_ = 0;
  tkz::test::NrpnEncoder first_, second_, third_, growlOn_, growlOff_, qualityOn_, qualityOff_;
  tkz::test::NrpnEncoder firstOn_, firstOff_, secondOn_, secondOff_;
  PhonemeEntry syllables_[2] = {};
};

// The first sample where two runs differ and the largest difference, for the failure message.
std::string Difference(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
  if (a.size() != b.size()) return "lengths " + std::to_string(a.size()) + " and " + std::to_string(b.size());
  int64_t first = -1;
  int largest = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const int d = std::abs(int{a[i]} - int{b[i]});
    if (d != 0 && first < 0) first = static_cast<int64_t>(i);
    largest = std::max(largest, d);
  }
  if (first < 0) return "identical";
  return "first difference at frame " + std::to_string(first / kHop) + ", largest " + std::to_string(largest);
}

class EngineRestart : public testing::TestWithParam<int32_t> {};

TEST_P(EngineRestart, ASongSungTwiceOnOneEngineSoundsAsOnAFreshEngine) {
  const int32_t mode = GetParam();
  KlivDatabaseFolder folder;
  ASSERT_TRUE(folder.ok);

  std::vector<int16_t> fresh, first, second;
  {
    Session session(folder.path);
    ASSERT_TRUE(session.Initialised());
    Song song(mode, session.SoftIndex(true), session.SoftIndex(false));
    IEngine* engine = session.Manager()->CreateEngine();
    ASSERT_NE(engine, nullptr);
    ASSERT_NO_FATAL_FAILURE(song.SingOn(engine, fresh));
  }
  {
    Session session(folder.path);
    ASSERT_TRUE(session.Initialised());
    ASSERT_GE(session.SoftIndex(true), 0);
    ASSERT_GE(session.SoftIndex(false), 0);
    Song song(mode, session.SoftIndex(true), session.SoftIndex(false));
    IEngine* engine = session.Manager()->CreateEngine();
    ASSERT_NE(engine, nullptr);
    ASSERT_NO_FATAL_FAILURE(song.SingOn(engine, first));
    ASSERT_NO_FATAL_FAILURE(song.SingOn(engine, second));
  }
  // The song is heard (and in the sequenced mode only after the muted lead).
  int peak = 0;
  for (int16_t s : fresh) peak = std::max(peak, std::abs(int{s}));
  EXPECT_GT(peak, 300);  // about -40 dBFS: far above the silence of a voice that did not sing
  if (mode == 1) {
    for (size_t i = 0; i < static_cast<size_t>(kSequencedLead - 2) * kHop; ++i) ASSERT_EQ(fresh[i], 0) << i / kHop;
  }
  EXPECT_TRUE(first == fresh) << Difference(first, fresh);
  EXPECT_TRUE(second == fresh) << Difference(second, fresh);
}

INSTANTIATE_TEST_SUITE_P(BothModes, EngineRestart, testing::Values(1, 2),
                         [](const testing::TestParamInfo<int32_t>& info) {
                           return info.param == 1 ? std::string("Sequenced") : std::string("Realtime");
                         });

}  // namespace
}  // namespace TKZ5
