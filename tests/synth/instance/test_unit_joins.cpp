#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "api/output_block.h"

#include "synth/instance_fixture.h"
#include "synth/instance/unit_joins.h"
#include "synth/units/unit_transition.h"

namespace TKZ5 {
namespace {

using test::MakeModelFrame;

class UnitJoinTest : public test::InstanceFixture {
 protected:
  static FrameSlot& SlotAt(SynthInstance& instance, int frame) { return *instance.GetTimeline()->FrameSlotAt(frame); }
  // The three join steps of the render loop on one frame.
  static void JoinAll(SynthInstance& instance, int frame, CSMSFrame& output) {
    const FrameSlot& slot = SlotAt(instance, frame);
    instance.JoinStationaryUnit(frame, output, slot);
    instance.SmoothResonanceJoin(frame, output, slot);
    instance.SmoothExcitationJoin(frame, output, slot);
  }
  // Renders one block and appends the largest step between neighbouring samples (the first sample
  // measured from the last of the block before, kept in `last`).
  // With `levels`, also each block's RMS.
  static void RenderMeasuringSteps(SynthInstance& instance, const MidiEventList& events, std::vector<float>& steps,
                                   int16_t& last, std::vector<float>* levels = nullptr) {
    OutputBlock block;
    ASSERT_EQ(instance.RenderBlock(events, &block, nullptr), 0);
    float largest = 0.0f;
    double sum = 0.0;
    for (int k = 0; k < 256; ++k) {
      largest = std::max(largest, std::fabs(static_cast<float>(block.samples[k]) - static_cast<float>(last)));
      last = block.samples[k];
      sum += static_cast<double>(block.samples[k]) * block.samples[k];
    }
    steps.push_back(largest);
    if (levels != nullptr) levels->push_back(static_cast<float>(std::sqrt(sum / 256.0)));
  }
  // The largest step of the blocks within two frames of a join and of the others, over [from, to).
  static std::pair<float, float> StepsAtJoinsAndInside(const std::vector<float>& steps, const std::vector<int>& joins,
                                                       int from, int to) {
    float atJoins = 0.0f;
    float inside = 0.0f;
    for (int n = from; n < to; ++n) {
      bool near = false;
      for (int j : joins) near = near || (n >= j - 2 && n <= j + 2);
      float& largest = near ? atJoins : inside;
      largest = std::max(largest, steps[static_cast<size_t>(n)]);
    }
    return {atJoins, inside};
  }
};

TEST_F(UnitJoinTest, AStationaryUnitIsHeldAtTheModelBeforeItAndLosesLevelFarBelowIt) {
  SynthInstance instance(registry_, nullptr);
  Begin(instance);
  Place(instance, 10, "a", "i");
  Place(instance, 20, "a");
  NoteEvent* second = Place(instance, 10, "a");
  CSMSFrame frame;
  MakeModelFrame(frame, -10.0f, {-20.0, -25.0}, 0.0f);
  instance.JoinStationaryUnit(9, frame, SlotAt(instance, 9));

  // At the join the model of frame 9 replaces the unit's own; the target 1.5 octaves below the held
  // pitch takes 3 dB off the excitation gain.
  instance.GetTimeline()->FrameParamsAt(10)->tunedTargetPitch = -1800.0f;
  MakeModelFrame(frame, -30.0f, {-40.0, -45.0}, 0.0f);
  instance.JoinStationaryUnit(10, frame, SlotAt(instance, 10));
  const UnitJoinState& joins = instance.GetJoinState();
  EXPECT_EQ(joins.held.epRGain, -10.0f);
  EXPECT_EQ(joins.source.epRGain, -30.0f);
  EXPECT_NEAR(frame.epRGain, -13.0f, 1e-4f);
  EXPECT_NEAR(instance.GetReader().FirstPairFrame().epRGain, -13.0f, 1e-4f);
  EXPECT_EQ(frame.resonances[1]->amplitude, -25.0);
  // The unit's own frame was fetched for the excitation join.
  EXPECT_NE(joins.unit.mask & kEpRModel, 0u);

  // At the target pitch the held gain stays; a stationary unit after a stationary one keeps the model
  // of the earlier join.
  MakeModelFrame(frame, -30.0f, {-40.0, -45.0}, 0.0f);
  instance.JoinStationaryUnit(11, frame, SlotAt(instance, 11));
  EXPECT_EQ(frame.epRGain, -10.0f);
  MakeModelFrame(frame, -50.0f, {-60.0, -65.0}, 0.0f);
  instance.JoinStationaryUnit(second->startFrame, frame, SlotAt(instance, second->startFrame));
  EXPECT_EQ(frame.epRGain, -10.0f);
  EXPECT_EQ(joins.held.epRGain, -10.0f);
}

TEST_F(UnitJoinTest, ResonanceOffsetsFadeOverFifteenFramesWithinSixDecibels) {
  const struct {
    double held;       // amplitude the held model gives the frame
    double expected;   // offset at the join: held - min(frame, previous source + 6), at most 6
  } cases[] = {{-20.0, 4.0}, {-10.0, 6.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    SynthInstance instance(registry_, nullptr);
    Begin(instance);
    Place(instance, 10, "a", "i");
    Place(instance, 30, "a");
    CSMSFrame frame;
    MakeModelFrame(frame, -10.0f, {c.held});
    JoinAll(instance, 9, frame);
    for (int n = 10; n < 28; ++n) {
      // The unit's own model lies at -30 dB, so the frame may rise to -24 dB above it.
      MakeModelFrame(frame, -10.0f, {-30.0});
      JoinAll(instance, n, frame);
      const int d = n - 9;
      const double fade = std::max(0.0, 1.0 - d / 15.0);
      EXPECT_NEAR(frame.resonances[0]->amplitude, fade * c.expected + std::min(c.held, -24.0), 1e-9) << n;
    }
  }
}

TEST_F(UnitJoinTest, AnArticulationAfterAStationaryUnitFadesOverHalfItsLength) {
  const struct {
    int length;
    int fade;
  } cases[] = {{2, 1}, {40, 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    SynthInstance instance(registry_, nullptr);
    Begin(instance);
    Place(instance, 10, "a");
    Place(instance, c.length, "a", "i");
    CSMSFrame frame;
    for (int n = 0; n < 10; ++n) {
      MakeModelFrame(frame, -10.0f, {-20.0});
      JoinAll(instance, n, frame);
      ASSERT_NEAR(frame.resonances[0]->amplitude, -20.0, 1e-9);
    }
    for (int n = 10; n < 10 + c.length; ++n) {
      MakeModelFrame(frame, -10.0f, {-26.0});
      JoinAll(instance, n, frame);
      const int d = n - 9;
      const double added = d <= c.fade ? std::max(0.0, 1.0 - static_cast<double>(d) / c.fade) * 6.0 : 0.0;
      EXPECT_NEAR(frame.resonances[0]->amplitude, -26.0 + added, 1e-9) << n;
    }
  }
}

TEST_F(UnitJoinTest, AHeldFrameFollowsTheUnitsOwnChangesLimited) {
  SynthInstance instance(registry_, nullptr);
  Begin(instance, 2);  // in real-time mode the unit's own frame is the frame as computed
  Place(instance, 10, "a", "i");
  Place(instance, 20, "a");
  CSMSFrame frame;
  MakeModelFrame(frame, -20.0f, {-20.0, -20.0, -20.0});
  JoinAll(instance, 9, frame);
  MakeModelFrame(frame, -20.0f, {-20.0, -20.0, -20.0});
  JoinAll(instance, 10, frame);
  EXPECT_EQ(frame.epRGain, -20.0f);

  const struct {
    float gain;
    double amplitude;
    float slope;
    float expectedGain;
    double expectedAmplitude;
    float expectedSlope;
  } steps[] = {
      {-19.0f, -19.0, -1e-4f, -18.8f, -18.8, -1e-4f},   // 1.2 x the change
      {-9.0f, -9.0, -1e-4f, -17.0f, -17.0, -1e-4f},     // at most 3 dB a frame
      {-9.0f, -9.0, 0.01f, -20.0f, -20.0, -3.338e-5f},  // the slope never flatter than -3.338e-5
  };
  int n = 11;
  for (const auto& s : steps) {
    SCOPED_TRACE(n);
    MakeModelFrame(frame, s.gain, {s.amplitude, s.amplitude, s.amplitude}, 0.0f, s.slope);
    JoinAll(instance, n++, frame);
    EXPECT_NEAR(frame.epRGain, s.expectedGain, 1e-4f);
    EXPECT_NEAR(frame.resonances[0]->amplitude, s.expectedAmplitude, 1e-4);
    EXPECT_NEAR(frame.resonances[1]->amplitude, -20.0, 1e-9);  // only the first third of the list follows
    EXPECT_NEAR(frame.epRSlope, s.expectedSlope, 1e-9f);
  }

  // A frame without an EpR model leaves both the frame and the remembered unit frame alone.
  const float remembered = instance.GetJoinState().previousUnit.epRGain;
  CSMSFrame bare;
  bare.pitch = 12.0f;
  instance.SmoothExcitationJoin(n, bare, SlotAt(instance, n));
  EXPECT_EQ(bare.mask, 0u);
  EXPECT_EQ(bare.pitch, 12.0f);
  EXPECT_EQ(instance.GetJoinState().previousUnit.epRGain, remembered);
}

TEST_F(UnitJoinTest, JoinsAheadTakeTheHeldModelUntilTheUnitReturns) {
  SynthInstance instance(registry_, nullptr);
  Begin(instance);
  Place(instance, 10, "a", "i");
  Place(instance, 20, "a");
  NoteEvent* out = Place(instance, 10, "a", "i");
  NoteEvent* later = Place(instance, 10, "i", "a");
  for (NoteEvent* event : {out, later}) {
    event->transition.prepared = 1;
    event->transition.previousStationary = 1;
    event->transition.newStationary = 0;
    event->transition.joinFrameA = std::make_unique<CSMSFrame>();
    event->transition.joinFrameB = std::make_unique<CSMSFrame>();
  }
  // The first join leaves the held vowel for another unit on it: the walk stops there.
  out->transition.previousPhoneme = Phoneme("a");
  CSMSFrame frame;
  MakeModelFrame(frame, -7.0f, {-20.0});
  instance.JoinStationaryUnit(9, frame, SlotAt(instance, 9));
  MakeModelFrame(frame, -30.0f, {-40.0});
  instance.JoinStationaryUnit(10, frame, SlotAt(instance, 10));
  EXPECT_EQ(out->transition.joinFrameA->epRGain, -7.0f);
  EXPECT_EQ(out->transition.joinFrameB->mask & kEpRModel, 0u);  // the new side is no stationary unit
  EXPECT_EQ(later->transition.joinFrameA->mask & kEpRModel, 0u);
}

}  // namespace
}  // namespace TKZ5

namespace TKZ5 {
namespace {

TEST_F(UnitJoinTest, JoinFramesComeFromTheReserveAndReturnToIt) {
  SynthInstance instance(registry_, nullptr);
  Begin(instance);
  EXPECT_EQ(instance.GetJoinFramePoolSize(), static_cast<size_t>(32));
  instance.GetSequencer().delay = 120;  // joins about 20 frames ahead are prepared
  std::vector<NoteEvent*> notes;
  for (int i = 0; i < 60; ++i) notes.push_back(Place(instance, 12, i % 2 == 0 ? "a" : "i"));
  std::set<const CSMSFrame*> frames;
  std::set<const float*> memories;
  OutputBlock block;
  for (int n = 0; n < 60 * 12; ++n) {
    ASSERT_EQ(instance.RenderBlock(MidiEventList{0, nullptr}, &block, nullptr), 0);
    for (size_t i = 1; i < notes.size(); ++i) {
      if (notes[i]->startFrame != n + 1) continue;
      // Every join is prepared before the frames around it are rendered, with an empty phase memory.
      const UnitTransition& join = notes[i]->transition;
      ASSERT_EQ(join.prepared, 1) << i;
      frames.insert(join.joinFrameA.get());
      frames.insert(join.joinFrameB.get());
      ASSERT_NE(join.phaseMemory, nullptr) << i;
      EXPECT_EQ(join.phaseMemory[UnitTransition::kPhaseMemoryLength - 1], UnitTransition::kNoPhase) << i;
      memories.insert(join.phaseMemory.get());
    }
  }
  // 59 joins were shaped with the 32 frames and 16 phase memories reserved at start.
  EXPECT_LE(frames.size(), 32u);
  EXPECT_EQ(frames.count(nullptr), 0u);
  EXPECT_LE(memories.size(), 16u);
}

}  // namespace
}  // namespace TKZ5

namespace TKZ5 {
namespace {

TEST_F(UnitJoinTest, WithABlendVoiceTheHeldModelFollowsTheBlendFromTheJoinOffset) {
  SynthInstance instance(registry_, nullptr);
  Begin(instance);
  instance.SelectVoice(0, 0);
  instance.SetBlendVoiceProgram(0);
  Place(instance, 10, "a", "i");
  Place(instance, 20, "a");
  CSMSFrame frame;
  MakeModelFrame(frame, -10.0f, {-20.0, -25.0});
  instance.JoinStationaryUnit(9, frame, *instance.GetTimeline()->FrameSlotAt(9));
  // The last frame of the articulation was read for both voices.
  const UnitJoinState& joins = instance.GetJoinState();
  ASSERT_NE(joins.ownVoice.mask & FrameBits::kEpR, 0u);
  ASSERT_NE(joins.blendVoice.mask & FrameBits::kEpR, 0u);
  // With the blend amount unchanged the held model starts exactly at the frame before the join.
  MakeModelFrame(frame, -30.0f, {-40.0, -45.0});
  instance.JoinStationaryUnit(10, frame, *instance.GetTimeline()->FrameSlotAt(10));
  EXPECT_NEAR(frame.epRGain, -10.0f, 1e-3f);
  EXPECT_NEAR(frame.epRSlopeDepth, 20.0f, 1e-3f);
  EXPECT_NEAR(frame.resonances[0]->amplitude, -20.0, 1e-3);
}

}  // namespace
}  // namespace TKZ5

namespace TKZ5 {
namespace {

// A phrase of held vowels placed on the timeline: the largest step between neighbouring samples within
// two frames of each join is no larger than the largest inside the units.
TEST_F(UnitJoinTest, SampleStepsAtJoinsStayWithinThoseInsideTheUnits) {
  SynthInstance instance(registry_, nullptr);
  Begin(instance);
  instance.GetSequencer().delay = 200;
  const char* vowels[] = {"a", "i", "o", "a", "e", "a"};
  std::vector<int> joins;
  for (int i = 0; i < 6; ++i) {
    NoteEvent* event = Place(instance, 30, vowels[i]);
    if (i > 0) joins.push_back(event->startFrame);
  }
  std::vector<float> steps;
  int16_t last = 0;
  for (int n = 0; n < 180; ++n) RenderMeasuringSteps(instance, MidiEventList{0, nullptr}, steps, last);
  // The first frames fade in from silence; the units proper start after them.
  const auto [atJoins, inside] = StepsAtJoinsAndInside(steps, joins, 10, 175);
  EXPECT_GT(inside, 0.0f);
  EXPECT_LE(atJoins, inside) << "inside " << inside;
}

}  // namespace
}  // namespace TKZ5

#include "support/nrpn_encoder.h"

namespace TKZ5 {
namespace {

// A legato phrase planned from the host's NRPN notes: the largest sample step within two frames of each
// unit join, against the level of its block, is no larger than the largest inside the units. (A note is
// loudest where it sets in and fades as its dynamics settle, so the steps themselves peak at the join
// that starts a held vowel with no fault of the join; a click steps far beyond its block's level.)
TEST_F(UnitJoinTest, SampleStepsAtThePlannedJoinsOfAPhraseStayWithinTheUnits) {
  SynthInstance instance(registry_, nullptr);
  Begin(instance);
  tkz::test::NrpnEncoder nrpn;
  nrpn.Note(tkz::test::NoteSpec().Key(69).Ms(600).Lyric({"a"}));
  nrpn.Note(tkz::test::NoteSpec().Key(72).Ms(600).Lyric({"i"}));
  nrpn.Note(tkz::test::NoteSpec().Key(67).Ms(600).Lyric({"k", "a"}));
  std::vector<float> steps;
  std::vector<float> levels;
  int16_t last = 0;
  RenderMeasuringSteps(instance, nrpn.List(), steps, last, &levels);
  // The notes are planned as their time comes; the phrase lasts about 310 frames.
  while (steps.size() < 360u) RenderMeasuringSteps(instance, MidiEventList{0, nullptr}, steps, last, &levels);
  // Steps against the level of their block (blocks near silence count as silent).
  std::vector<float> relative(steps.size());
  for (size_t n = 0; n < steps.size(); ++n) relative[n] = levels[n] > 30.0f ? steps[n] / levels[n] : 0.0f;
  const int planned = std::min(instance.PlannedFrameCount(), 360);
  ASSERT_GT(planned, 250);
  // The joins: every start of a unit that follows another unit.
  std::vector<int> joins;
  TrackTimeline& timeline = *instance.GetTimeline();
  for (NoteEventIterator it = timeline.NoteEventsBegin(); it != timeline.NoteEventsEnd(); ++it) {
    const FrameSlot* before = it->startFrame > 0 ? timeline.FrameSlotAt(it->startFrame - 1) : nullptr;
    if (HasUnitPart(&*it) && before != nullptr && HasUnitPart(before->event)) joins.push_back(it->startFrame);
  }
  ASSERT_GE(joins.size(), 3u);
  const auto [atJoins, inside] = StepsAtJoinsAndInside(relative, joins, 0, planned);
  EXPECT_GT(inside, 0.0f);
  EXPECT_LE(atJoins, inside) << "inside " << inside;
}

}  // namespace
}  // namespace TKZ5

namespace TKZ5 {
namespace {

// Joins of 2-frame notes a long look-ahead away: far more joins are in reach than the reserve holds.
// None of them may make storage of its own; each is still prepared before its first frame sounds.
TEST_F(UnitJoinTest, JoinsBeyondTheReserveWaitForReturnedStorage) {
  SynthInstance instance(registry_, nullptr);
  Begin(instance);
  instance.GetSequencer().delay = 120;
  std::vector<NoteEvent*> notes;
  for (int i = 0; i < 80; ++i) notes.push_back(Place(instance, 2, i % 2 == 0 ? "a" : "i"));
  std::set<const void*> storage;
  OutputBlock block;
  for (int n = 0; n < 80 * 2; ++n) {
    ASSERT_EQ(instance.RenderBlock(MidiEventList{0, nullptr}, &block, nullptr), 0);
    for (size_t i = 1; i < notes.size(); ++i) {
      const UnitTransition& join = notes[i]->transition;
      if (join.prepared == 0) continue;
      storage.insert(join.joinFrameA.get());
      storage.insert(join.joinFrameB.get());
      for (const auto* curve : {&join.phaseCurveA1, &join.phaseCurveB1, &join.phaseCurveA2, &join.phaseCurveB2}) {
        if (*curve != nullptr) storage.insert(curve->get());
      }
      storage.insert(join.phaseMemory.get());
      if (notes[i]->startFrame == n + 1) {
        EXPECT_EQ(join.prepared, 1) << "join " << i;
      }
    }
  }
  EXPECT_EQ(storage.count(nullptr), 0u);
  EXPECT_LE(storage.size(), 32u + 64u + 16u);
}

}  // namespace
}  // namespace TKZ5
