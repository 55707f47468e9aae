// The stationary index (groups by loudness, parts by pitch) and the fill of a stretch with stationary
// events that follow the frames' loudness and pitch.

#include "score/stationary_fill.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <string>
#include <vector>

#include "score/plan_fixtures.h"
#include "score/track_timeline.h"
#include "score/unit_voice_fixture.h"
#include "voicedb/unit_chunks.h"

namespace TKZ5 {
namespace {

TEST(StationaryFillTest, LoudnessGroupsFollowTheRunningMeanAndTheLastPartJoinsTheCurrentGroup) {
  struct Case {
    std::vector<float> keys;
    std::vector<float> groupKeys;
    std::vector<size_t> sizes;
  } cases[] = {
      {{0.30f, 0.34f, 0.50f}, {0.32f}, {3}},
      {{0.40f, 0.30f, 0.42f}, {0.30f, 0.40f}, {1, 2}},
      {{0.6f}, {0.6f}, {1}},
  };
  for (const Case& c : cases) {
    tkz::test::PlanParts parts;
    std::vector<CDBDataPhUPart*> kept;
    float pitch = 300.0f;
    for (float key : c.keys) kept.push_back(parts.Add({}, pitch -= 100.0f, key));
    StationaryGroupMap groups;
    GroupByLoudness(kept, groups);
    ASSERT_EQ(groups.size(), c.groupKeys.size());
    size_t i = 0;
    for (const auto& [key, members] : groups) {
      EXPECT_NEAR(key, c.groupKeys[i], 1e-6);
      ASSERT_EQ(members.size(), c.sizes[i]);
      for (size_t m = 1; m < members.size(); ++m) EXPECT_LT(members[m - 1]->keyPitch, members[m]->keyPitch);
      ++i;
    }
  }
}

struct Fill {
  explicit Fill(std::optional<tkz::testvoices::VoiceOptions> variant = std::nullopt) : voice(variant) {
    RebuildUnitLookup(voice.score.sequencer);
  }
  TrackTimeline& Timeline() { return voice.score.timeline; }
  void Sing(int from, int to, float pitch, float loudness) {
    for (int f = from; f < to; ++f) {
      Timeline().FrameParamsAt(f)->pitch = pitch;
      Timeline().FrameParamsAt(f)->dynamics = loudness;
    }
  }
  tkz::test::UnitVoice voice;
};

TEST(StationaryFillTest, TheIndexHoldsHeldUnitsByVoicePhonemeAndLoudness) {
  Fill fill;
  const StationaryUnitIndex& index = fill.voice.score.sequencer.unitLookup;
  ASSERT_EQ(index.count({0, 0}), 1u);
  const StationaryPhonemeMap& phonemes = index.at({0, 0});
  ASSERT_EQ(phonemes.count("a"), 1u);
  EXPECT_EQ(phonemes.count("k"), 0u);  // no stationary unit
  const StationaryGroupMap& groups = phonemes.at("a");
  ASSERT_EQ(groups.size(), 2u);  // dynamics 0.4 and 0.8
  EXPECT_NEAR(groups.begin()->first, 0.4f, 1e-6);
  EXPECT_EQ(groups.begin()->second.size(), 3u);  // three pitches
}

TEST(StationaryFillTest, PhonemesWhoseUnitsAreAllShortFillWithOneSilentEvent) {
  tkz::testvoices::VoiceOptions shortVoice = tkz::test::VariantVoice();
  shortVoice.shortStationary = true;
  Fill fill(shortVoice);
  const StationaryUnitIndex& index = fill.voice.score.sequencer.unitLookup;
  ASSERT_EQ(index.count({0, 1}), 1u);
  EXPECT_EQ(index.at({0, 1}).count("a"), 0u);
  fill.Sing(0, 50, 0.0f, 0.4f);
  EXPECT_EQ(FillStationaryFrames(fill.voice.score.sequencer, 50, "a", 20, false, 0.0, 0, 1, 0), 1);
  EXPECT_EQ(fill.Timeline().Events().Count(), 1);
  EXPECT_EQ(fill.Timeline().Events().Back().leftPhoneme, -1);  // the silent filler
  EXPECT_EQ(fill.Timeline().PlannedFrameCount(), 50);
}

TEST(StationaryFillTest, AShortLoudnessRunIsSharedByItsNeighboursAndEventsFollowPitchAndLoudness) {
  Fill fill;
  // 30 soft frames, 2 loud ones, 30 soft: the 2 frames go one to each side, all soft, at key 0.
  fill.Sing(0, 30, 0.0f, 0.4f);
  fill.Sing(30, 32, 0.0f, 0.8f);
  fill.Sing(32, 62, 0.0f, 0.4f);
  const int32_t pushed = FillStationaryFrames(fill.voice.score.sequencer, 62, "a", 20, false, 0.0, 0, 0, 3);
  const std::vector<StationaryRun>& runs = fill.voice.score.sequencer.runList;
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].frames, 31);
  EXPECT_EQ(runs[1].frames, 31);
  EXPECT_EQ(runs[0].group, runs[1].group);
  const NoteEventRing& events = fill.Timeline().Events();
  ASSERT_EQ(events.Count(), pushed);
  int32_t covered = 0;
  for (int i = 0; i < events.Count(); ++i) {
    const NoteEvent& e = events.At(i);
    EXPECT_EQ(e.startFrame, covered);
    covered = e.endFrame;
    EXPECT_EQ(e.stationary, 1);
    EXPECT_EQ(e.rightPhoneme, -1);
    EXPECT_EQ(e.candidate.pairIndex, -1);
    ASSERT_NE(e.candidate.part, nullptr);
    EXPECT_FLOAT_EQ(e.candidate.part->dynamics, 0.4f);
    EXPECT_FLOAT_EQ(e.candidate.part->keyPitch, 0.0f);
    EXPECT_EQ(e.leftMark, 3);
    EXPECT_EQ(e.stretchLength, 62);
    EXPECT_GE(e.overlap, 0);
  }
  EXPECT_EQ(covered, 62);
  EXPECT_EQ(events.At(0).overlap, 0);  // the first piece of a new stretch does not overlap

  // A pitch exactly between two keys (-1200 and -600) takes the lower key's part.
  Fill between;
  between.Sing(0, 40, -900.0f, 0.8f);
  FillStationaryFrames(between.voice.score.sequencer, 40, "a", 20, false, 0.0, 0, 0, 0);
  EXPECT_FLOAT_EQ(between.Timeline().Events().At(0).candidate.part->keyPitch, -1200.0f);
  EXPECT_FLOAT_EQ(between.Timeline().Events().At(0).candidate.part->dynamics, 0.8f);
}

// 40 soft frames then 40 loud ones. Closing each run with the group chosen at the frame that ends it
// (the newly chosen one) would give the soft frames the loud group: every run but the last would sing
// its neighbour's units. A closed run keeps the group its own frames chose.
TEST(StationaryFillTest, AClosedRunKeepsTheGroupItsOwnFramesChoseNotItsNeighbours) {
  Fill fill;
  fill.Sing(0, 40, 0.0f, 0.4f);
  fill.Sing(40, 80, 0.0f, 0.8f);
  const StationaryGroupMap& groups = fill.voice.score.sequencer.unitLookup.at({0, 0}).at("a");
  ASSERT_EQ(groups.size(), 2u);
  const std::vector<CDBDataPhUPart*>* soft = &groups.begin()->second;
  const std::vector<CDBDataPhUPart*>* loud = &groups.rbegin()->second;
  // The frames' own choice (nearest key; the keys are 0.4 and 0.8), closed by the newly chosen group.
  std::vector<StationaryRun> literal;
  const std::vector<CDBDataPhUPart*>* previous = soft;
  int32_t count = 0;
  for (int f = 0; f < 80; ++f) {
    const std::vector<CDBDataPhUPart*>* chosen = fill.Timeline().FrameParamsAt(f)->dynamics < 0.6f ? soft : loud;
    if (f > 0 && chosen != previous) {
      literal.push_back({count, chosen});
      count = 0;
    }
    ++count;
    previous = chosen;
    if (f == 79) literal.push_back({count, chosen});
  }
  ASSERT_EQ(literal.size(), 2u);
  EXPECT_EQ(literal[0].group, loud) << "the literal reading gives the soft frames the loud units";

  FillStationaryFrames(fill.voice.score.sequencer, 80, "a", 20, false, 0.0, 0, 0, 0);
  const std::vector<StationaryRun>& runs = fill.voice.score.sequencer.runList;
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].frames, 40);
  EXPECT_EQ(runs[0].group, soft);
  EXPECT_EQ(runs[1].group, loud);
  // The events sing what their frames ask for.
  const NoteEventRing& events = fill.Timeline().Events();
  for (int i = 0; i < events.Count(); ++i) {
    const NoteEvent& e = events.At(i);
    ASSERT_NE(e.candidate.part, nullptr);
    EXPECT_FLOAT_EQ(e.candidate.part->dynamics, e.endFrame <= 40 ? 0.4f : 0.8f) << e.startFrame;
  }
}

// A 10-s held note (1,723 frames) whose pitch crosses between two part keys every 40 frames fills with
// 43 part runs; one whose loudness changes group every other frame forms 862 loudness runs before the
// short ones are absorbed into one. At worst a fill as long as the timeline holds (its frame count less
// the frame being rendered) changes part or group at every frame and forms a run per frame. The fill
// runs inside a render call: both lists stay within the room Bind gave them (the longest fill the
// timeline holds), where 32 part runs and 128 loudness runs would have had to grow.
TEST(StationaryFillTest, ALongHeldNoteFillsWithinTheRoomBindGaveTheRunLists) {
  constexpr int kWholeTimeline = -1;  // the timeline's frame count less one
  struct Case {
    int frames;
    bool loudness;
    int period;
    size_t partRuns, runs;
  };
  for (const Case& c : {Case{1723, false, 40, 43, 1}, Case{1723, true, 40, 43, 43}, Case{1723, true, 2, 1, 1},
                        Case{kWholeTimeline, false, 1, 1, 1}, Case{kWholeTimeline, true, 1, 1, 1}}) {
    Fill fill;
    NoteSequencer& sequencer = fill.voice.score.sequencer;
    const int frames = c.frames == kWholeTimeline ? fill.Timeline().FrameCount() - 1 : c.frames;
    const size_t runRoom = sequencer.runList.capacity();
    const size_t partRunRoom = sequencer.partRunList.capacity();
    for (int f = 0; f < frames; ++f) {
      const bool second = (f / c.period) % 2 != 0;
      fill.Sing(f, f + 1, !c.loudness && second ? 0.0f : -1200.0f, c.loudness && second ? 0.8f : 0.4f);
    }
    FillStationaryFrames(sequencer, frames, "a", 20, false, 0.0, 0, 0, 0);
    const std::string what = std::to_string(frames) + " frames, " + (c.loudness ? "loudness" : "pitch") +
                             " every " + std::to_string(c.period);
    EXPECT_EQ(sequencer.partRunList.size(), c.partRuns) << what;
    EXPECT_EQ(sequencer.runList.size(), c.runs) << what;
    EXPECT_EQ(sequencer.partRunList.capacity(), partRunRoom) << what;
    EXPECT_EQ(sequencer.runList.capacity(), runRoom) << what;
    EXPECT_EQ(fill.Timeline().PlannedFrameCount(), frames) << what;
  }
}

TEST(StationaryFillTest, BindRebuildsTheIndexAndSetsTheCandidateWeights) {
  tkz::test::UnitVoice voice;
  NoteSequencer& sequencer = voice.score.sequencer;
  sequencer.Bind(&voice.score.instance, &voice.score.timeline);
  EXPECT_EQ(sequencer.unitLookup.count({0, 0}), 1u);
  // Room for a run per frame of the longest fill the timeline holds.
  const auto frames = static_cast<size_t>(voice.score.timeline.FrameCount());
  EXPECT_GT(frames, 128u);
  EXPECT_GE(sequencer.runList.capacity(), frames);
  EXPECT_GE(sequencer.partRunList.capacity(), frames);
  EXPECT_EQ(sequencer.candidateCostWeights[0], 1.0f);
  EXPECT_EQ(sequencer.candidateCostWeights[1], 0.5f);
  EXPECT_EQ(sequencer.candidateCostWeights[2], 1.0f);
  EXPECT_EQ(sequencer.candidateCostWeights[3], 0.5f);
  ClearUnitLookup(sequencer);
  EXPECT_TRUE(sequencer.unitLookup.empty());
}

}  // namespace
}  // namespace TKZ5
