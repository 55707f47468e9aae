// A host plays an engine configured in the real-time mode on the synthetic voice: the lyric handed to
// SetPhonemeSequence is read ahead into the unit caches, a note-on sent with a render call leads into
// the syllable's nucleus, the held note is extended while the host keeps rendering, and the note-off
// releases it; every render call in between succeeds.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "score/note_sequencer.h"
#include "score/track_timeline.h"
#include "started_test_engine.h"
#include "support/nrpn_encoder.h"
#include "synth/instance/synth_instance.h"
#include "tkz/tkz.h"
#include "voicedb/unit_chunks.h"
#include "voicedb/voice_registry.h"

namespace TKZ5 {
namespace {

TEST(EngineRealtimeNotes, ARealtimeEngineSingsItsLyricWhileTheKeyIsHeld) {
  StartedTestEngine started;
  ASSERT_NO_FATAL_FAILURE(started.Start(2));
  IEngine* engine = started.engine;
  SynthInstance* instance = started.Instance();
  ASSERT_NE(instance, nullptr);
  TrackTimeline* timeline = instance->GetTimeline();
  ASSERT_NE(timeline, nullptr);

  // Cache mode 1 (second play parameter): after engine start the parts keep their samples as well.
  ASSERT_EQ(engine->SetPlayParameters(PlayParameters{{0, 1, 1}}, 2), 0);
  PhonemeEntry syllable{};
  syllable.count = 2;
  std::strcpy(syllable.phonemes[0], "k");
  std::strcpy(syllable.phonemes[1], "a");
  ASSERT_EQ(engine->SetPhonemeSequence(&syllable, 1, 0, 0), 0);
  ASSERT_FALSE(instance->GetSequencer().unitCache.empty());
  bool samples = false;
  for (const CDBDataPhUPart* part : instance->GetSequencer().unitCache) samples = samples || !part->cachedSamples.empty();
  EXPECT_TRUE(samples);

  std::vector<int16_t> pcm(256);
  PcmBuffer out{256, pcm.data()};
  const auto render = [&](const tkz::test::NrpnEncoder* nrpn) {
    return engine->Render(nrpn != nullptr ? nrpn->List() : MidiEventList{0, nullptr}, &out);
  };
  tkz::test::NrpnEncoder on;
  on.NoteOn(69);
  ASSERT_EQ(render(&on), 0);
  const int32_t firstPlanned = timeline->PlannedFrameCount();
  ASSERT_GT(firstPlanned, 300);  // lead-in and the open length of the nucleus
  for (int frame = 1; frame < firstPlanned; ++frame) ASSERT_EQ(render(nullptr), 0);
  // Held: the nucleus was extended before the plan ran out.
  EXPECT_GE(timeline->PlannedFrameCount(), firstPlanned + 517);

  tkz::test::NrpnEncoder off;
  off.NoteOff(69);
  ASSERT_EQ(render(&off), 0);
  const int32_t released = timeline->PlannedFrameCount();
  EXPECT_LT(released, firstPlanned + 40);
  for (int frame = 0; frame < 40; ++frame) ASSERT_EQ(render(nullptr), 0);

}

// A host that hands a lyric per syllable calls SetPhonemeSequence for every note of a song: the voice
// it names is bound once, and the registry's singer table does not grow with the song.
TEST(EngineRealtimeNotes, RepeatedLyricsLeaveTheVoiceTableAsItWas) {
  StartedTestEngine started;
  ASSERT_NO_FATAL_FAILURE(started.Start(2));
  SynthInstance* instance = started.Instance();
  ASSERT_NE(instance, nullptr);
  ASSERT_NE(instance->Registry(), nullptr);
  const CDBSingerArray* singers = instance->Registry()->GetCatalogueSingers();
  ASSERT_NE(singers, nullptr);
  PhonemeEntry syllable{};
  syllable.count = 1;
  std::strcpy(syllable.phonemes[0], "a");
  ASSERT_EQ(started.engine->SetPhonemeSequence(&syllable, 1, 0, 0), 0);
  const int bound = singers->GetCount();
  for (int call = 0; call < 1000; ++call) ASSERT_EQ(started.engine->SetPhonemeSequence(&syllable, 1, 0, 0), 0);
  EXPECT_EQ(singers->GetCount(), bound);
}

}  // namespace
}  // namespace TKZ5
