// A host's NRPN notes reach the engine's note planner and are sung: an engine configured in the
// sequenced mode on the synthetic voice plans a note sent with its render calls into unit events and a
// note record, and the audio it renders is silent before the note's sound, sings the note's pitch at a
// level over its middle, and is silent again after its release; before its sound only its first unit's
// recorded fade-in.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "score/track_timeline.h"
#include "started_test_engine.h"
#include "support/nrpn_encoder.h"
#include "support/yin_pitch.h"
#include "synth/instance/synth_instance.h"
#include "tkz/tkz.h"

namespace TKZ5 {
namespace {

TEST(EngineNotes, ASequencedEngineSingsTheNoteItIsSentAtItsPitchAndNowhereElse) {
  StartedTestEngine started;
  ASSERT_NO_FATAL_FAILURE(started.Start(1));
  IEngine* engine = started.engine;

  // The note (C4, 1500 ms) starts 3101 frames after the render call that carries it.
  tkz::test::NrpnEncoder nrpn;
  nrpn.Delay(18000);
  nrpn.Note(tkz::test::NoteSpec().Key(60).Ms(1500).Lyric({"k", "a"}));
  std::vector<int16_t> block(256);
  PcmBuffer out{256, block.data()};
  std::vector<int16_t> song;
  ASSERT_EQ(engine->Render(nrpn.List(), &out), 0);
  song.insert(song.end(), block.begin(), block.end());

  SynthInstance* instance = started.Instance();
  ASSERT_NE(instance, nullptr);
  TrackTimeline* timeline = instance->GetTimeline();
  ASSERT_NE(timeline, nullptr);
  ASSERT_EQ(timeline->NoteRecordCount(), 1);
  const NoteRecord note = *timeline->NotesBegin();
  EXPECT_EQ(note.start, 3101);
  EXPECT_EQ(note.end, 3101 + 258);
  bool unitEvent = false;
  for (int32_t i = 0; i < timeline->Events().Count(); ++i) unitEvent = unitEvent || timeline->Events().At(i).candidate.part != nullptr;
  EXPECT_TRUE(unitEvent);
  const int32_t planned = timeline->PlannedFrameCount();

  // One frame of 256 samples per render call.
  const int frames = planned + 60;
  for (int frame = 1; frame < frames; ++frame) {
    ASSERT_EQ(engine->Render(MidiEventList{0, nullptr}, &out), 0);
    song.insert(song.end(), block.begin(), block.end());
  }
  auto loudest = [&](int from, int to) {
    int peak = 0;
    for (size_t i = static_cast<size_t>(from) * 256; i < static_cast<size_t>(to) * 256; ++i) peak = std::max(peak, std::abs(int{song[i]}));
    return peak;
  };
  auto rms = [&](int from, int to) {
    double sum = 0.0;
    for (size_t i = static_cast<size_t>(from) * 256; i < static_cast<size_t>(to) * 256; ++i) sum += static_cast<double>(song[i]) * song[i];
    return std::sqrt(sum / ((to - from) * 256.0));
  };
  // Silent before the note's first unit and after its planned end; sounding from its consonant on. The
  // first unit starts a few frames before the note's sound, on its recording's lead-in, and a recording
  // fades its consonant in across the phoneme's boundary: the frames just before the sound start hold
  // that fade (the unit's own samples, rising frame by frame), at least 20 dB below the consonant.
  int firstUnitFrame = note.soundStart;
  for (int f = 0; f < note.soundStart; ++f) {
    const FrameSlot* slot = timeline->FrameSlotAt(f);
    if (slot != nullptr && slot->event != nullptr) {
      firstUnitFrame = f;
      break;
    }
  }
  EXPECT_EQ(loudest(0, firstUnitFrame), 0);
  for (int f = firstUnitFrame; f < note.soundStart; ++f) EXPECT_LE(loudest(f, f + 1), loudest(f + 1, f + 2)) << f;
  EXPECT_LT(10 * loudest(firstUnitFrame, note.soundStart), loudest(note.soundStart, note.soundStart + 3));
  EXPECT_GT(loudest(note.soundStart, note.start + 5), 0) << "the consonant sounds before the note's start";
  EXPECT_EQ(loudest(planned, frames), 0);
  // The held vowel: from the end of the first sustain step (0.44 s after the start) to the second fall
  // (0.05 s before the sustain ends), the contour holds the note's pitch.
  const int heldFrom = note.start + 79;
  const int heldTo = note.start + 229;
  EXPECT_GT(rms(heldFrom, heldTo), 100.0);
  const std::span<const int16_t> held(song.data() + static_cast<size_t>(heldFrom) * 256,
                                      static_cast<size_t>(heldTo - heldFrom) * 256);
  const double expected = 440.0 * std::pow(2.0, (60 - 69) / 12.0);
  const double f0 = tkz::test::YinMedianPitch(held, 44100.0, 80.0, 1000.0, 2048, 512);
  ASSERT_GT(f0, 0.0);
  EXPECT_NEAR(1200.0 * std::log2(f0 / expected), 0.0, 5.0) << f0 << " Hz";
}

}  // namespace
}  // namespace TKZ5
