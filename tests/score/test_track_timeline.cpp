// The score timeline: ring sizing and dropping, frame addressing modulo N, note events and records,
// control curves in both modes, defaults across resets, the phoneme list and its position.

#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <vector>

#include "score/track_timeline.h"
#include "support/score_harness.h"

namespace {

using namespace TKZ5;

// Sample rate at which Setup is given its sample counts; 5 s and 30.2 s at this rate are 220,500
// and 1,331,820 samples.
constexpr int kRate = 44100;
constexpr int kHop = 256;

// A timeline set up as an instance does at 44,100 Hz, then switched to the mode.
struct TimelineFixture : ::testing::Test {
  // Setup runs before SwitchMode, which then sizes the event ring and curves for the mode; each
  // fixture test calls this before touching the timeline.
  void SetUpMode(TrackTimeline::Mode mode) {
    ASSERT_TRUE(timeline.Setup(5 * kRate, static_cast<int>(30.2f * kRate), kHop));
    ASSERT_TRUE(timeline.SwitchMode(mode));
  }
  // Default-constructed; until Setup it has no frame storage, so frame addressing returns nullptr.
  TrackTimeline timeline;
};

// Both kinds of ring: elements constructed when the ring is made, or left for the pushes to write.
template <typename R>
class RingKinds : public ::testing::Test {};
using RingTypes = ::testing::Types<Ring<int>, Ring<int, true>>;
// Each TYPED_TEST below runs once per type in RingTypes, so both element policies must give the
// same results.
TYPED_TEST_SUITE(RingKinds, RingTypes);

TYPED_TEST(RingKinds, CapacityIsThePowerOfTwoAboveTheLimit) {
  // Capacity is the smallest power of two strictly above the limit, so an exact power such as 1024
  // still doubles to 2048; a limit of 0 or below gives capacity 1 and no storage.
  struct Case { int32_t limit, capacity; } cases[] = {{640, 1024}, {32, 64}, {12129, 16384}, {1, 2}, {0, 1}, {-1, 1}, {1024, 2048}};
  for (const Case& c : cases) {
    TypeParam ring;
    EXPECT_TRUE(ring.Resize(c.limit));
    EXPECT_EQ(ring.Capacity(), c.capacity) << c.limit;
    EXPECT_EQ(ring.Mask(), c.capacity - 1);
    EXPECT_EQ(ring.HasStorage(), c.limit > 0);
  }
}

TYPED_TEST(RingKinds, PushesBeyondTheLimitDropTheOldestAndWrap) {
  TypeParam ring;
  // Limit 3 in a capacity of 4: after pushes of 1 to 10 only the newest three, 8, 9 and 10,
  // remain, and At counts from the oldest.
  ring.Resize(3);  // capacity 4
  for (int v = 1; v <= 10; ++v) *ring.Push() = v;
  ASSERT_EQ(ring.Count(), 3);
  EXPECT_EQ(ring.At(0), 8);
  EXPECT_EQ(ring.At(2), 10);
  EXPECT_EQ(*ring.Last(), 10);
  // Three steps from Begin over three elements must land exactly on End.
  auto it = ring.Begin();
  EXPECT_EQ(*it, 8);
  ++it;
  ++it;
  ++it;
  EXPECT_TRUE(it == ring.End());
  // An iterator built by hand with no storage, at index 0; only its index arithmetic is exercised.
  RingIterator<int> zero{nullptr, 4, 3, 0};
  --zero;
  EXPECT_EQ(zero.index, 3);  // before 0 comes capacity - 1
  // Made again, the ring holds nothing; what is pushed then is what is read.
  ASSERT_TRUE(ring.Resize(5));
  EXPECT_EQ(ring.Count(), 0);
  for (int v = 20; v < 26; ++v) *ring.Push() = v;
  ASSERT_EQ(ring.Count(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ring.At(i), 21 + i);
  // PopBack removes the newest element, 25, leaving 24 at the back.
  ring.PopBack();
  ASSERT_EQ(ring.Count(), 4);
  EXPECT_EQ(ring.Back(), 24);
}

TYPED_TEST(RingKinds, WithoutStorageIgnoresPushes) {
  TypeParam ring;
  // A limit of 0 leaves no storage: Push returns nullptr, so its result must be checked before
  // writing, and PopBack on the empty ring keeps the count at 0.
  ring.Resize(0);
  EXPECT_EQ(ring.Push(), nullptr);
  EXPECT_EQ(ring.Count(), 0);
  ring.PopBack();
  EXPECT_EQ(ring.Count(), 0);
}

TEST_F(TimelineFixture, SetupSizesForTheModes) {
  SetUpMode(TrackTimeline::kSequenced);
  // 12,129 frames from the fixture's sample counts and hop; events are limited to 640 in a 1,024
  // ring, curves to the frame count in a 16,384 ring, with curve indexes 0 to 24.
  EXPECT_EQ(timeline.FrameCount(), 12129);
  EXPECT_EQ(timeline.Events().Limit(), 640);
  EXPECT_EQ(timeline.Events().Capacity(), 1024);
  EXPECT_EQ(timeline.Curve(0)->Limit(), 12129);
  EXPECT_EQ(timeline.Curve(24)->Capacity(), 16384);
  // Controller, play parameter and phoneme-list defaults are already in place after setup; the
  // list holds a single entry, "a".
  EXPECT_EQ(timeline.controllers[0], 60);
  EXPECT_EQ(timeline.controllers[3], 64);
  EXPECT_EQ(timeline.playParameters[2], 1);
  EXPECT_EQ(timeline.phonemeEntryCount, 1);
  EXPECT_STREQ(timeline.PhonemeEntryAt(0).phonemes[0], "a");

  // The realtime mode shrinks the event ring and every curve to a limit of 32 in a capacity of 64.
  ASSERT_TRUE(timeline.SwitchMode(TrackTimeline::kRealtime));
  EXPECT_EQ(timeline.Events().Limit(), 32);
  EXPECT_EQ(timeline.Events().Capacity(), 64);
  EXPECT_EQ(timeline.Curve(5)->Limit(), 32);
  // Forty points at frames 0 to 39 overflow the limit of 32 by eight, so the oldest point kept is
  // at frame 8.
  for (int f = 0; f < 40; ++f) timeline.CurveAddPoint(5, f, 1.0f);
  EXPECT_EQ(timeline.Curve(5)->Count(), 32);
  EXPECT_EQ(timeline.Curve(5)->At(0).frame, 8);
}

// Switching to the mode in use empties the rings and keeps their limits; what is pushed then starts anew.
TEST_F(TimelineFixture, SwitchingToTheModeInUseEmptiesTheRings) {
  SetUpMode(TrackTimeline::kSequenced);
  NoteEventIterator first = timeline.PushNoteEvent(5);
  first->splitPoint = 3;
  first->leftPhoneme = 7;
  timeline.CurveAddPoint(2, 4, 0.3f);
  ASSERT_TRUE(timeline.SwitchMode(TrackTimeline::kSequenced));
  EXPECT_EQ(timeline.Events().Count(), 0);
  EXPECT_EQ(timeline.Events().Limit(), 640);
  EXPECT_EQ(timeline.Curve(2)->Count(), 0);
  EXPECT_EQ(timeline.Curve(2)->Limit(), 12129);
  // Emptying the ring also clears the frame slots the dropped event had covered.
  EXPECT_EQ(timeline.FrameSlotAt(2)->event, nullptr);
  // A push after the switch starts again at frame 0 and comes back with built values: split point
  // 0, phoneme -2, transition reset flag 1.
  NoteEventIterator again = timeline.PushNoteEvent(3);
  EXPECT_EQ(again->startFrame, 0);
  EXPECT_EQ(again->endFrame, 3);
  EXPECT_EQ(again->splitPoint, 0);
  EXPECT_EQ(again->leftPhoneme, -2);
  EXPECT_EQ(again->transitionReset, 1);
  EXPECT_EQ(timeline.FrameSlotAt(2)->event, &*again);
  // Switching to realtime twice, then back, shows the limits follow the mode each time rather than
  // the previous switch.
  ASSERT_TRUE(timeline.SwitchMode(TrackTimeline::kRealtime));
  ASSERT_TRUE(timeline.SwitchMode(TrackTimeline::kRealtime));
  EXPECT_EQ(timeline.Events().Limit(), 32);
  EXPECT_EQ(timeline.Curve(2)->Limit(), 32);
  ASSERT_TRUE(timeline.SwitchMode(TrackTimeline::kSequenced));
  EXPECT_EQ(timeline.Events().Limit(), 640);
  EXPECT_EQ(timeline.Curve(2)->Limit(), 12129);
}

// A new timeline's frames are in their built state, the last one as the first.
TEST_F(TimelineFixture, NewFramesAreInTheirBuiltState) {
  SetUpMode(TrackTimeline::kSequenced);
  // 0 and 12128 are the first and last slots of the 12,129-frame array, 6000 one in between.
  for (int f : {0, 1, 6000, 12128}) {
    const FrameSlot* slot = timeline.FrameSlotAt(f);
    const FrameParams* params = timeline.FrameParamsAt(f);
    EXPECT_EQ(slot->event, nullptr) << f;
    EXPECT_EQ(slot->note, nullptr) << f;
    EXPECT_EQ(slot->unitPosition, 0.0f) << f;
    EXPECT_EQ(slot->flag, 0) << f;
    EXPECT_EQ(slot->holdFlag, 0) << f;
    EXPECT_EQ(params->pitch, -FLT_MAX) << f;
    EXPECT_EQ(params->dynamics, 0.0f) << f;
  }
}

TEST_F(TimelineFixture, FramesAreAddressedModuloN) {
  SetUpMode(TrackTimeline::kSequenced);
  // Frame numbers wrap by the frame count in both directions: 12129 maps to 0, -1 to 12128, and
  // -12130 to 12128 again.
  EXPECT_EQ(timeline.FrameSlotAt(12129), timeline.FrameSlotAt(0));
  EXPECT_EQ(timeline.FrameSlotAt(-1), timeline.FrameSlotAt(12128));
  EXPECT_EQ(timeline.FrameSlotAt(-12129), timeline.FrameSlotAt(0));
  EXPECT_EQ(timeline.FrameParamsAt(-12130), timeline.FrameParamsAt(12128));
  // Before Setup there is no array to wrap into, so addressing returns nullptr.
  TrackTimeline empty;
  EXPECT_EQ(empty.FrameSlotAt(0), nullptr);
}

TEST_F(TimelineFixture, ResetClearsScoreValuesAndKeepsPlannerMarks) {
  SetUpMode(TrackTimeline::kSequenced);
  // Pointers taken before Reset are read after it; the kept 3.5 shows Reset rewrites this same
  // storage in place.
  FrameSlot* slot = timeline.FrameSlotAt(7);
  FrameParams* params = timeline.FrameParamsAt(7);
  slot->unitPosition = 3.5f;
  slot->holdFlag = 1;
  slot->flag = 1;
  params->pitch = 100.0f;
  params->tracePitch = 42.0f;
  params->outputDynamics = 0.7f;
  timeline.PushNoteEvent(10);
  timeline.Reset();
  // Reset splits the fields: event link, flag, note and segment pitches and output dynamics return
  // to built values, while unit position, hold flag and trace pitch survive, and the planned frame
  // count drops to 0.
  EXPECT_EQ(slot->event, nullptr);
  EXPECT_EQ(slot->flag, 0);
  EXPECT_EQ(slot->unitPosition, 3.5f);
  EXPECT_EQ(slot->holdFlag, 1);
  EXPECT_EQ(params->pitch, -FLT_MAX);
  EXPECT_EQ(params->noteTargetPitch, -FLT_MAX);
  EXPECT_EQ(params->curveSegmentValue, -FLT_MAX);
  EXPECT_EQ(params->outputDynamics, 0.0f);
  EXPECT_EQ(params->tracePitch, 42.0f);
  EXPECT_EQ(timeline.PlannedFrameCount(), 0);
}

TEST_F(TimelineFixture, NoteEventsFollowEachOtherAndCoverTheirFrames) {
  SetUpMode(TrackTimeline::kSequenced);
  // Events are laid end to end: the first covers frames 0 to 4, the second 5 to 8, so frame 9 has
  // no event and the planned count is 9.
  NoteEventIterator first = timeline.PushNoteEvent(5);
  first->splitPoint = 3;
  first->transition.prepared = 1;
  // The phase memory pointer is kept to show that reusing this event keeps its storage.
  const float* memory = first->transition.EnsurePhaseMemory();
  NoteEventIterator second = timeline.PushNoteEvent(4);
  EXPECT_EQ(second->startFrame, 5);
  EXPECT_EQ(second->endFrame, 9);
  EXPECT_EQ(second->leftPhoneme, -2);
  EXPECT_EQ(second->rightPhoneme, -2);
  EXPECT_EQ(second->transitionReset, 1);
  EXPECT_EQ(second->firstRegion, -1);
  EXPECT_EQ(timeline.PlannedFrameCount(), 9);
  EXPECT_EQ(timeline.FrameSlotAt(4)->event, &*first);
  EXPECT_EQ(timeline.FrameSlotAt(5)->event, &*second);
  EXPECT_EQ(timeline.FrameSlotAt(9)->event, nullptr);

  // Truncating by 2 pulls the last event's end back from 9 to 7 and clears slot 7.
  timeline.TruncateLastNoteEvent(2);
  EXPECT_EQ(timeline.PlannedFrameCount(), 7);
  EXPECT_EQ(timeline.FrameSlotAt(6)->event, &*second);
  EXPECT_EQ(timeline.FrameSlotAt(7)->event, nullptr);

  // PopLastNoteEvent returns the event that is last after the pop, here the first; popping the
  // only one left returns NoteEventsEnd.
  NoteEventIterator newest = timeline.PopLastNoteEvent();
  EXPECT_TRUE(newest == first);
  EXPECT_EQ(timeline.FrameSlotAt(5)->event, nullptr);
  EXPECT_EQ(timeline.PlannedFrameCount(), 5);
  NoteEventIterator none = timeline.PopLastNoteEvent();
  EXPECT_TRUE(none == timeline.NoteEventsEnd());
  EXPECT_EQ(timeline.PlannedFrameCount(), 0);

  // The reused event comes back in its built state, transition unprepared.
  NoteEventIterator again = timeline.PushNoteEvent(1);
  // The ring hands back the very element popped last, reset to built values apart from its phase
  // memory.
  EXPECT_EQ(&*again, &*first);
  EXPECT_EQ(again->splitPoint, 0);
  EXPECT_EQ(again->transition.prepared, 0);
  EXPECT_EQ(again->transition.phaseMemory.get(), memory);  // storage it held stays
  // NoteEventIteratorFor maps an event pointer back to its iterator; nullptr maps to the end.
  EXPECT_TRUE(timeline.NoteEventIteratorFor(&*again) == again);
  EXPECT_TRUE(timeline.NoteEventIteratorFor(nullptr) == timeline.NoteEventsEnd());
}

TEST_F(TimelineFixture, The641stEventDropsTheOldest) {
  SetUpMode(TrackTimeline::kSequenced);
  // 641 events of 2 frames: the 640 limit drops the first, so the oldest left starts at frame 2,
  // yet the planned count totals all 641 x 2 = 1282 frames.
  for (int i = 0; i < 641; ++i) timeline.PushNoteEvent(2);
  EXPECT_EQ(timeline.Events().Count(), 640);
  EXPECT_EQ(timeline.NoteEventsBegin()->startFrame, 2);
  EXPECT_EQ(timeline.PlannedFrameCount(), 1282);
}

TEST_F(TimelineFixture, AnEventLongerThanTheFrameArrayTouchesEachSlotOnce) {
  SetUpMode(TrackTimeline::kSequenced);
  // 3 x 12129 + 5 frames wrap the array more than three times; slots 0 and 12128 both point at the
  // event, and one pop clears slot 77.
  NoteEventIterator event = timeline.PushNoteEvent(3 * 12129 + 5);
  EXPECT_EQ(timeline.FrameSlotAt(0)->event, &*event);
  EXPECT_EQ(timeline.FrameSlotAt(12128)->event, &*event);
  timeline.PopLastNoteEvent();
  EXPECT_EQ(timeline.FrameSlotAt(77)->event, nullptr);
}

TEST_F(TimelineFixture, NoteRecordsShortenAnOverlappedPredecessor) {
  SetUpMode(TrackTimeline::kSequenced);
  NoteRecordIterator last;
  EXPECT_FALSE(timeline.LastNote(last));
  // A new record starts with database id -1 and a second scale of 1.
  NoteRecordIterator a = timeline.PushNoteRecord(8, 50, 10, 40, 0);
  EXPECT_EQ(a->end, 50);
  EXPECT_EQ(a->first.databaseId, -1);
  EXPECT_EQ(a->second.secondScale, 1.0f);
  // The new record overlaps the first, which ended at 50, so the first's end is cut to 29, one
  // past the new record's first argument 28.
  timeline.PushNoteRecord(28, 80, 30, 50, 1);
  EXPECT_EQ(a->end, 29);
  ASSERT_TRUE(timeline.LastNote(last));
  EXPECT_EQ(last->start, 30);
  EXPECT_EQ(last->end, 80);
  EXPECT_EQ(last->flag, 1);
  EXPECT_EQ(timeline.NoteRecordCount(), 2);
}

// Sequenced: an earlier point is dropped, an equal frame replaces. Real-time: points at or after the
// new one are cut back first.
TEST_F(TimelineFixture, CurvePointsByMode) {
  struct Case {
    TrackTimeline::Mode mode;
    std::vector<ControlPoint> added, kept;
  } cases[] = {
      {TrackTimeline::kSequenced, {{10, 0.2f}, {5, 0.9f}, {10, 0.4f}}, {{10, 0.4f}}},
      {TrackTimeline::kRealtime, {{10, 0.2f}, {20, 0.3f}, {15, 0.9f}}, {{10, 0.2f}, {15, 0.9f}}},
      {TrackTimeline::kRealtime, {{10, 0.2f}, {20, 0.3f}, {10, 0.5f}}, {{10, 0.5f}}},
  };
  for (const Case& c : cases) {
    // Each case sets the timeline up again, which starts curve 0 empty.
    SetUpMode(c.mode);
    for (const ControlPoint& p : c.added) timeline.CurveAddPoint(0, p.frame, p.value);
    auto points = tkz::test::CurvePoints(timeline, 0);
    ASSERT_EQ(points.size(), c.kept.size());
    for (size_t i = 0; i < points.size(); ++i) {
      EXPECT_EQ(points[i].frame, c.kept[i].frame);
      EXPECT_EQ(points[i].value, c.kept[i].value);
    }
  }
}

TEST_F(TimelineFixture, CurveValuesAreHeldFromTheirFrame) {
  SetUpMode(TrackTimeline::kSequenced);
  // With no points, the value is the curve's default, 0.6 for curve 11.
  EXPECT_EQ(timeline.CurveValueAt(11, 100), 0.6f);
  // Points at 10, 20 and 30 hold 0.1, 0.2 and 0.3 from their frame until the next point; frame 9,
  // before the first, reads the default and frame 1000 the last point.
  for (int f : {10, 20, 30}) timeline.CurveAddPoint(11, f, static_cast<float>(f) / 100.0f);
  struct Case { int frame; float value; } cases[] = {{9, 0.6f}, {10, 0.1f}, {19, 0.1f}, {20, 0.2f}, {29, 0.2f}, {1000, 0.3f}};
  for (const Case& c : cases) EXPECT_EQ(timeline.CurveValueAt(11, c.frame), c.value) << c.frame;
  timeline.CurveAddPoint(25, 0, 1.0f);  // outside 0..24: ignored
  // The out-of-range curve 25 reads 0.
  EXPECT_EQ(timeline.CurveValueAt(25, 0), 0.0f);
}

TEST_F(TimelineFixture, CurveDefaultsByCurveAndMode) {
  SetUpMode(TrackTimeline::kSequenced);
  // One default per curve 0 to 24; curves 23 and 24 start at -1.
  const float expected[25] = {1.0f, 0, 0.5f, 0, 0, 0, 0, 0, 0, 0, 0, 0.6f, 0, 0, 0.5f, 0, 0.5f, 1.0f, 0, 0, 0, 0.5f, 0.5f, -1.0f, -1.0f};
  for (int c = 0; c < 25; ++c) EXPECT_EQ(timeline.CurveDefaultValue(c), expected[c]) << c;
  // Curve 12 keeps its default 0 when set, and indexes -1 and 25 read 0.
  timeline.SetCurveDefault(12, 0.7f);
  EXPECT_EQ(timeline.CurveDefaultValue(12), 0.0f);
  EXPECT_EQ(timeline.CurveDefaultValue(-1), 0.0f);
  EXPECT_EQ(timeline.CurveDefaultValue(25), 0.0f);
  timeline.SetCurveDefault(16, 0.2f);  // sequenced: stored as given
  EXPECT_EQ(timeline.CurveDefaultValue(16), 0.2f);
  // CurveAddDefaultPoint writes the curve's current default, 0.2, as a point at frame 3.
  timeline.CurveAddDefaultPoint(16, 3);
  EXPECT_EQ(timeline.CurveValueAt(16, 3), 0.2f);

  ASSERT_TRUE(timeline.SwitchMode(TrackTimeline::kRealtime));
  // In realtime mode curve 16's default is held within 0.5 to 1.0 on these inputs: 0.2 reads back
  // as 0.5 and 1.7 as 1.0.
  timeline.SetCurveDefault(16, 0.2f);
  EXPECT_EQ(timeline.CurveDefaultValue(16), 0.5f);
  timeline.SetCurveDefault(16, 1.7f);
  EXPECT_EQ(timeline.CurveDefaultValue(16), 1.0f);
}

TEST_F(TimelineFixture, VoiceIdsSurviveARealtimeResetOnly) {
  SetUpMode(TrackTimeline::kRealtime);
  PhonemeEntry entry{};
  entry.count = 1;
  std::strcpy(entry.phonemes[0], "k");
  // The last two arguments, 3 and 17, become the defaults of curves 23 and 24.
  timeline.SetPhonemeList(&entry, 1, 3, 17);
  timeline.SetCurveDefault(2, 0.9f);
  timeline.Reset();
  // A realtime Reset keeps those two and the 0.9 set on curve 2.
  EXPECT_EQ(timeline.CurveDefaultValue(23), 3.0f);
  EXPECT_EQ(timeline.CurveDefaultValue(24), 17.0f);
  EXPECT_EQ(timeline.CurveDefaultValue(2), 0.9f);
  ASSERT_TRUE(timeline.SwitchMode(TrackTimeline::kSequenced));  // resets in the sequenced mode
  EXPECT_EQ(timeline.CurveDefaultValue(23), -1.0f);
  EXPECT_EQ(timeline.CurveDefaultValue(2), 0.5f);
}

TEST_F(TimelineFixture, ResetCurveDefaultsKeepsFiveCurves) {
  SetUpMode(TrackTimeline::kSequenced);
  for (int c = 0; c < 25; ++c) timeline.SetCurveDefault(c, 9.0f);
  // ResetCurveDefaults leaves curves 1, 3, 15, 18 and 20 at 9.0 and restores the sampled others,
  // such as 0, 2 and 23.
  timeline.ResetCurveDefaults();
  for (int c : {1, 3, 15, 18, 20}) EXPECT_EQ(timeline.CurveDefaultValue(c), 9.0f) << c;
  for (int c : {0, 2, 4, 13, 16, 23}) EXPECT_NE(timeline.CurveDefaultValue(c), 9.0f) << c;
}

TEST_F(TimelineFixture, PhonemePositionMovesAndWraps) {
  SetUpMode(TrackTimeline::kRealtime);
  std::vector<PhonemeEntry> entries(5);
  for (auto& e : entries) e = PhonemeEntry{1, {"a"}, {}};
  timeline.SetPhonemeList(entries.data(), 5, 0, 0);
  // Moves wrap modulo the 5 entries from position 3: +4 gives 7 mod 5 = 2, -4 gives -1 which wraps
  // to 4, -5 returns to 3, and +12 gives 15 mod 5 = 0.
  struct Case { int step, expected; } cases[] = {{4, 2}, {-4, 4}, {7, 0}, {0, 0}, {-5, 3}, {12, 0}};
  for (const Case& c : cases) {
    timeline.phonemePosition = 3;
    timeline.MovePhonemePosition(c.step);
    EXPECT_EQ(timeline.phonemePosition, c.expected) << c.step;
  }
  // With an empty list a move leaves the position at 0.
  timeline.SetPhonemeList(nullptr, 0, 0, 0);
  timeline.MovePhonemePosition(3);
  EXPECT_EQ(timeline.phonemePosition, 0);
}

TEST_F(TimelineFixture, PhonemeListKeeps640EntriesAndCutsMalformedOnes) {
  SetUpMode(TrackTimeline::kRealtime);
  std::vector<PhonemeEntry> entries(700);
  // Every byte is 'x', then each count is set to 200, more than an entry holds.
  std::memset(entries.data(), 'x', sizeof(PhonemeEntry) * entries.size());  // no NUL anywhere
  for (auto& e : entries) e.count = 200;
  timeline.phonemePosition = 5;
  // Setting the list returns 0, keeps only the first 640 of 700 entries and resets the position to
  // 0.
  EXPECT_EQ(timeline.SetPhonemeList(entries.data(), 700, 1, 2), 0);
  EXPECT_EQ(timeline.phonemeEntryCount, 640);
  EXPECT_EQ(timeline.phonemePosition, 0);
  const PhonemeEntry& kept = timeline.PhonemeEntryAt(639);
  // A count of 200 is cut to 32, an unterminated phoneme to 16 characters, and flags are copied as
  // given.
  EXPECT_EQ(kept.count, 32);
  EXPECT_EQ(std::strlen(kept.phonemes[31]), 16u);
  EXPECT_EQ(kept.flags[31], 'x');

  PhonemeEntry two{2, {"k", "ai"}, {1, 0}};
  timeline.SetPhonemeList(&two, 1, 0, 0);
  EXPECT_EQ(timeline.phonemeEntryCount, 1);
  EXPECT_STREQ(timeline.PhonemeEntryAt(0).phonemes[1], "ai");
  EXPECT_EQ(timeline.PhonemeEntryAt(0).phonemes[2][0], '\0');  // earlier contents cleared
  // A negative count or a null list leaves zero entries and still returns 0.
  EXPECT_EQ(timeline.SetPhonemeList(&two, -3, 0, 0), 0);
  EXPECT_EQ(timeline.phonemeEntryCount, 0);
  EXPECT_EQ(timeline.SetPhonemeList(nullptr, 4, 0, 0), 0);
  EXPECT_EQ(timeline.phonemeEntryCount, 0);
}

TEST_F(TimelineFixture, ControllersAndPlayParameters) {
  SetUpMode(TrackTimeline::kRealtime);
  // Controller types 0 to 3 are accepted with 0; 4 and -1 are refused with -1.
  struct Case { int type, result; } cases[] = {{0, 0}, {3, 0}, {4, -1}, {-1, -1}};
  for (const Case& c : cases) EXPECT_EQ(timeline.SetController(c.type, 7), c.result) << c.type;
  EXPECT_EQ(timeline.controllers[3], 7);
  // The byte controller is the other way round: type 4 is accepted, 3 refused, and the value lands
  // in byteController.
  EXPECT_EQ(timeline.SetByteController(4, 1), 0);
  EXPECT_EQ(timeline.SetByteController(3, 1), -1);
  EXPECT_EQ(timeline.byteController, 1);
  const int values[3] = {5, 6, 7};
  // The mask 1 | 4 selects indexes 0 and 2 of the three values; index 1 is not written and stays
  // 0.
  timeline.SetPlayParameters(values, 1 | 4);
  EXPECT_EQ(timeline.playParameters[0], 5);
  EXPECT_EQ(timeline.playParameters[1], 0);
  EXPECT_EQ(timeline.playParameters[2], 7);
}

TEST(TrackTimelineSetup, RefusesAHopOfZeroAndReleasesEverything) {
  TrackTimeline timeline;
  // A hop of 0 fails Setup and leaves no frames.
  EXPECT_FALSE(timeline.Setup(1000, 1000, 0));
  EXPECT_EQ(timeline.FrameCount(), 0);
  ASSERT_TRUE(timeline.Setup(1000, 1000, 256));
  EXPECT_EQ(timeline.FrameCount(), 17);  // ceil(2000 / 256) x 2 + 1
  // Release frees frames and rings: addressing returns nullptr, the event ring has no storage, and
  // a push yields an iterator with null storage.
  timeline.Release();
  EXPECT_EQ(timeline.FrameSlotAt(3), nullptr);
  EXPECT_EQ(timeline.Events().HasStorage(), false);
  EXPECT_EQ(timeline.PushNoteEvent(3).storage, nullptr);
}

}  // namespace
