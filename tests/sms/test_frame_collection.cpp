/*
 * Exercises CSMSFrameCollection, a time-ordered list of frame pointers. AddFrame inserts by time
 * and grows the list ten slots at a time, while AppendUnsorted appends in call order in blocks of
 * a thousand. FindFrameAtTime turns a time into an index and a blend weight. GetFrame and
 * GetFrameAtTime copy a stored frame into a caller's frame, reading it from a source file,
 * resampling its residual or converting it on the way.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "collection_fixtures.h"
#include "sms/frame.h"
#include "sms/frame_collection.h"

namespace TKZ5 {
namespace {

using namespace fixtures;

// Lists the stored times in index order, so ordering can be checked in one expectation.
std::vector<double> Times(const CSMSFrameCollection& collection) {
  std::vector<double> times;
  for (int32_t i = 0; i < collection.FrameCount(); ++i) times.push_back(collection.FrameAt(i)->time);
  return times;
}

TEST(FrameCollection, AddFrameKeepsTimeOrderWithLaterEqualFramesSecond) {
  CSMSFrameCollection collection;
  CSMSFrame* firstAtPointOne = NewFrame(0.1);
  CSMSFrame* secondAtPointOne = NewFrame(0.1);
  // Both 0.1 frames go before 0.2, and the second 0.1 lands after the first. 0.25 later slots in
  // between 0.2 and 0.3, and duration follows the last frame's time.
  collection.AddFrame(NewFrame(0.2));
  collection.AddFrame(firstAtPointOne);
  collection.AddFrame(NewFrame(0.3));
  collection.AddFrame(secondAtPointOne);
  EXPECT_EQ(Times(collection), (std::vector<double>{0.1, 0.1, 0.2, 0.3}));
  EXPECT_EQ(collection.FrameAt(0), firstAtPointOne);
  EXPECT_EQ(collection.FrameAt(1), secondAtPointOne);
  collection.AddFrame(NewFrame(0.25));
  EXPECT_EQ(Times(collection), (std::vector<double>{0.1, 0.1, 0.2, 0.25, 0.3}));
  EXPECT_DOUBLE_EQ(collection.duration, 0.3);
}

TEST(FrameCollection, FramesAtZeroGoBeforeEarlierOnesAndTiesWithTheLastGoAfter) {
  CSMSFrameCollection collection;
  CSMSFrame* early = NewFrame(0.0);
  collection.AddFrame(early);
  collection.AddFrame(NewFrame(0.5));
  CSMSFrame* front = NewFrame(0.0);
  // A new frame at 0 goes in front of one already at 0, unlike the 0.1 tie above, where the later
  // frame went second.
  collection.AddFrame(front);
  EXPECT_EQ(collection.FrameAt(0), front);
  EXPECT_EQ(collection.FrameAt(1), early);
  // Ten frames fill the first ten slots: a tie with the last frame still goes after it.
  CSMSFrameCollection full;
  // Times 0.00 to 0.09 fill the first capacity of ten exactly, so the tie at 0.09 also makes the
  // list grow.
  for (int i = 0; i < 10; ++i) full.AddFrame(NewFrame(0.01 * i));
  ASSERT_EQ(full.Capacity(), 10);
  CSMSFrame* tie = NewFrame(0.09);
  full.AddFrame(tie);
  EXPECT_EQ(full.FrameAt(10), tie);
}

TEST(FrameCollection, ListGrowsByTheGrowthStep) {
  CSMSFrameCollection collection;
  std::vector<int32_t> capacities;
  for (int i = 0; i < 21; ++i) {
    collection.AddFrame(NewFrame(0.01 * i));
    capacities.push_back(collection.Capacity());
  }
  // Capacity starts at ten and rises by ten when the eleventh and twenty-first frames arrive.
  EXPECT_EQ(capacities[0], 10);
  EXPECT_EQ(capacities[9], 10);
  EXPECT_EQ(capacities[10], 20);
  EXPECT_EQ(capacities[19], 20);
  EXPECT_EQ(capacities[20], 30);
}

TEST(FrameCollection, AppendUnsortedGrowsInBlocksAndTakesAddFrameAfterwards) {
  CSMSFrameCollection collection;
  // The call order is kept, with 0.3 before 0.1, and duration is 0.3 rather than the time of the
  // last appended frame. The later AddFrame fits in the same block of 1000.
  collection.AppendUnsorted(NewFrame(0.3));
  collection.AppendUnsorted(NewFrame(0.1));
  EXPECT_EQ(collection.Capacity(), 1000);
  EXPECT_EQ(Times(collection), (std::vector<double>{0.3, 0.1}));
  EXPECT_DOUBLE_EQ(collection.duration, 0.3);
  collection.AddFrame(NewFrame(0.5));
  EXPECT_EQ(collection.FrameCount(), 3);
  EXPECT_EQ(collection.Capacity(), 1000);
}

// One lookup: the time asked for, the expected return code, and the index and weight written
// through the out pointers.
struct FindCase {
  double t;
  int result;
  int32_t index;
  float weight;
};

TEST(FrameCollection, FindFrameAtTimeOnAnIrregularList) {
  CSMSFrameCollection collection;
  collection.framePeriod = 0.01;
  for (double t : {0.0, 0.01, 0.02}) collection.AddFrame(NewFrame(t));
  // Without uniform the list is searched. 0.015 is half way from 0.01 to 0.02, giving index 1 with
  // weight 0.5. -0.5, before the first frame, returns 2 with index 0, and 0.5, past the end,
  // returns 0 with the last index.
  const FindCase cases[] = {
      {0.015, 0, 1, 0.5f}, {0.02, 0, 2, 0.0f}, {-0.5, 2, 0, 0.0f}, {0.0, 0, 0, 0.0f},
      {0.005, 0, 0, 0.5f}, {0.5, 0, 2, 0.0f},
  };
  for (const FindCase& c : cases) {
    int32_t index = -7;
    float weight = -7.0f;
    EXPECT_EQ(collection.FindFrameAtTime(c.t, &index, &weight), c.result) << c.t;
    EXPECT_EQ(index, c.index) << c.t;
    EXPECT_NEAR(weight, c.weight, 1e-5) << c.t;
  }
  CSMSFrameCollection empty;
  int32_t index = -7;
  float weight = -7.0f;
  // The -7 sentinels show that an empty list returns 1 and still zeroes both outputs.
  EXPECT_EQ(empty.FindFrameAtTime(0.1, &index, &weight), 1);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(weight, 0.0f);
}

TEST(FrameCollection, UniformListWithoutPeriodTakesTheSecondFrameTimeAsPeriod) {
  CSMSFrameCollection collection;
  collection.uniform = 1;
  for (double t : {0.0, 0.0058, 0.0116}) collection.AddFrame(NewFrame(t));
  int32_t index = -1;
  float weight = 0.0f;
  // The period is the second frame's time, 0.0058. 0.0087 / 0.0058 = 1.5 gives index 1 with weight
  // 0.5.
  EXPECT_EQ(collection.FindFrameAtTime(0.0087, &index, &weight), 0);
  EXPECT_EQ(index, 1);
  EXPECT_NEAR(weight, 0.5f, 1e-5);
}

TEST(FrameCollection, ListWhosePeriodCannotIndexIsSearched) {
  // Two frames at time 0 give a period of 0: the grid cannot be used, the list is searched instead.
  CSMSFrameCollection collection;
  collection.uniform = 1;
  for (double t : {0.0, 0.0, 0.4}) collection.AddFrame(NewFrame(t));
  int32_t index = -1;
  float weight = -1.0f;
  // 0.2 lies half way from frame 1 to frame 2, yet the search reports frame 1 with no blend.
  EXPECT_EQ(collection.FindFrameAtTime(0.2, &index, &weight), 0);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(weight, 0.0f);
}

TEST(FrameCollection, RemoveFramesInRangeAndRemoveFrameAt) {
  CSMSFrameCollection collection;
  for (double t : {0.0, 0.1, 0.2, 0.3, 0.4}) collection.AddFrame(NewFrame(t));
  // Reversed bounds and a range past the last frame both return 2. After the three calls only 0.0
  // and 0.4 remain, and only the last call returns 0.
  EXPECT_EQ(collection.RemoveFramesInRange(0.3, 0.1), 2);
  EXPECT_EQ(collection.RemoveFramesInRange(0.5, 0.9), 2);
  EXPECT_EQ(collection.RemoveFramesInRange(0.05, 0.3), 0);
  EXPECT_EQ(Times(collection), (std::vector<double>{0.0, 0.4}));
  EXPECT_DOUBLE_EQ(collection.duration, 0.4);

  // RemoveFrameAt does not delete the frame, so the pointer is taken first and freed below.
  CSMSFrame* kept = collection.FrameAt(0);
  EXPECT_EQ(collection.RemoveFrameAt(0), 0);
  EXPECT_EQ(Times(collection), (std::vector<double>{0.4}));
  delete kept;  // the caller keeps a removed frame
  // Out-of-range or negative indices, and an empty list, give 1. An empty list still answers a
  // range removal with 0.
  EXPECT_EQ(collection.RemoveFrameAt(1), 1);
  EXPECT_EQ(collection.RemoveFrameAt(-1), 1);
  CSMSFrameCollection empty;
  EXPECT_EQ(empty.RemoveFrameAt(0), 1);
  EXPECT_EQ(empty.RemoveFramesInRange(0.0, 0.0), 0);
}

TEST(FrameCollection, GetFrameCopiesEveryComponent) {
  CSMSFrameCollection collection;
  collection.AddFrame(NewFrame(0.25, 700.0f));
  CSMSFrame out;
  // The copy carries the stored flags as well, such as the pitch-in-cents bit. An index outside
  // the list returns 1.
  EXPECT_EQ(collection.GetFrame(0, out), 0);
  EXPECT_EQ(out.time, 0.25);
  EXPECT_EQ(out.pitch, 700.0f);
  EXPECT_TRUE(out.Has(FrameBits::kPitchInCents));
  EXPECT_EQ(collection.GetFrame(1, out), 1);
  EXPECT_EQ(collection.GetFrame(-1, out), 1);
}

TEST(FrameCollection, GetFrameAtTimeTakesExactFramesAndClampsTheTime) {
  CSMSFrameCollection collection;
  collection.uniform = 1;
  collection.framePeriod = 0.1;
  for (int i = 0; i < 3; ++i) collection.AddFrame(NewFrame(0.1 * i, 100.0f * i));
  FrameLookupArguments args;
  CSMSFrame out;
  EXPECT_EQ(collection.GetFrameAtTime(0.1, out, FrameBits::kAll, 0, args, 0), 0);
  EXPECT_EQ(out.pitch, 100.0f);
  EXPECT_EQ(out.time, 0.1);
  // Times past either end clamp to that end: 7.0 yields the last frame with its own time 0.2, and
  // -3.0 yields the first at 0.0.
  EXPECT_EQ(collection.GetFrameAtTime(7.0, out, FrameBits::kAll, 0, args, 0), 0);
  EXPECT_EQ(out.pitch, 200.0f);
  EXPECT_DOUBLE_EQ(out.time, 0.2);
  EXPECT_EQ(collection.GetFrameAtTime(-3.0, out, FrameBits::kAll, 0, args, 0), 0);
  EXPECT_EQ(out.pitch, 0.0f);
  EXPECT_EQ(out.time, 0.0);
  CSMSFrameCollection empty;
  EXPECT_EQ(empty.GetFrameAtTime(0.0, out, FrameBits::kAll, 0, args, 0), 1);
}

TEST(FrameCollection, LookupBetweenFramesKeepsPitchAndLevelsOfTheEarlierFrame) {
  CSMSFrameCollection collection;
  collection.uniform = 1;
  collection.framePeriod = 0.1;
  collection.AddFrame(NewFrame(0.0, 100.0f));
  collection.AddFrame(NewFrame(0.1, 900.0f));
  FrameLookupArguments args;
  CSMSFrame out;
  // With the last argument 0 the pitch stays at frame 0's 100, while the time becomes the
  // requested 0.09.
  EXPECT_EQ(collection.GetFrameAtTime(0.09, out, FrameBits::kAll, 0, args, 0), 0);
  EXPECT_EQ(out.pitch, 100.0f);
  EXPECT_DOUBLE_EQ(out.time, 0.09);
  // With full interpolation the pitch is blended too (in cents).
  CSMSFrame blended;
  // 0.025 gives weight 0.25, so the pitch in cents is 100 + 0.25 * (900 - 100) = 300.
  EXPECT_EQ(collection.GetFrameAtTime(0.025, blended, FrameBits::kAll, 0, args, 1), 0);
  EXPECT_NEAR(blended.pitch, 300.0f, 1e-3);
  EXPECT_DOUBLE_EQ(blended.time, 0.025);
}

// A frame with a residual of 0, 100, 200, ... (n samples) at time 0.
CSMSFrame* ResidualFrame(int32_t n) {
  auto* frame = new CSMSFrame();
  FrameLayout layout;
  layout.mask = FrameBits::kResidual;
  layout.residualSamples = n;
  frame->Allocate(layout, 1);
  for (int32_t i = 0; i < n; ++i) frame->residual[i] = static_cast<int16_t>(100 * i);
  return frame;
}

// Only a frame taken on its own before the last one is resampled (the last frame is taken as stored).
TEST(FrameCollection, SingleTakenFrameHasItsResidualResampled) {
  struct Case {
    float rate;
    std::vector<int16_t> expected;
  };
  // The output count is the stored count divided by the rate: 4 / 0.5 = 8 samples and 4 / 2.0 = 2.
  const Case cases[] = {
      {0.5f, {0, 50, 100, 150, 200, 250, 300, 300}},  // interpolated; the last sample repeats
      {2.0f, {0, 200}},                                // every second sample
      {1.0f, {0, 100, 200, 300}},
  };
  for (const Case& c : cases) {
    CSMSFrameCollection collection;
    collection.AddFrame(ResidualFrame(4));
    // This one-sample frame at 0.1 only keeps the frame at 0.0 from being the last one.
    CSMSFrame* later = ResidualFrame(1);
    later->time = 0.1;
    collection.AddFrame(later);
    FrameLookupArguments args;
    args.residualRate = c.rate;
    CSMSFrame out;
    ASSERT_EQ(collection.GetFrameAtTime(0.0, out, FrameBits::kAll, 0, args, 0), 0);
    ASSERT_EQ(out.residualCount, static_cast<int32_t>(c.expected.size())) << c.rate;
    for (size_t j = 0; j < c.expected.size(); ++j) EXPECT_EQ(out.residual[j], c.expected[j]) << c.rate << " " << j;
  }
}

TEST(FrameCollection, DeferredFramesAreReadFromTheSourceFileWithTheirInMemoryTime) {
  // Two frames stored with times on a longer time line (as a collection file stores them).
  ByteBuilder file;
  file.Bytes(FrameChunk(1.5, 300.0f).Get());
  // The byte offset where the second chunk starts becomes frame b's offset.
  const size_t second = file.Size();
  file.Bytes(FrameChunk(1.6, 400.0f).Get());
  tkz::test::MemoryFile source(file.Get());

  CSMSFrameCollection collection;
  collection.sourceFile = source.get();
  // a and b hold only a time and a file offset. Their components are read from sourceFile on
  // lookup.
  CSMSFrame* a = new CSMSFrame();
  a->time = 0.0;
  a->offset = 0;
  CSMSFrame* b = new CSMSFrame();
  b->time = 0.1;
  b->offset = static_cast<int64_t>(second);
  collection.AddFrame(a);
  collection.AddFrame(b);

  CSMSFrame out;
  // The pitch comes from the chunk at b's offset, but the time stays the in-memory 0.1, not the
  // stored 1.6.
  EXPECT_EQ(collection.GetFrame(1, out), 0);
  EXPECT_EQ(out.pitch, 400.0f);
  EXPECT_EQ(out.time, 0.1);
  FrameLookupArguments args;
  // Only kPitch is requested, and it is read into out, not into the stub.
  EXPECT_EQ(collection.GetFrameAtTime(0.0, out, FrameBits::kPitch, 0, args, 0), 0);
  EXPECT_EQ(out.pitch, 300.0f);
  EXPECT_FALSE(a->Has(FrameBits::kPitch));          // the stored frame stays a stub
}

}  // namespace
}  // namespace TKZ5

namespace TKZ5 {
namespace {

TEST(FrameCollection, TimeThatIsNotANumberFindsAFrameOfTheList) {
  CSMSFrameCollection collection;
  collection.uniform = 1;
  collection.framePeriod = 0.1;
  for (int i = 0; i < 3; ++i) collection.AddFrame(fixtures::NewFrame(0.1 * i));
  int32_t index = -1;
  float weight = -1.0f;
  // Only bounds are checked: a NaN time must yield an index inside the list and weight 0.
  collection.FindFrameAtTime(std::nan(""), &index, &weight);
  EXPECT_GE(index, 0);
  EXPECT_LT(index, 3);
  EXPECT_EQ(weight, 0.0f);
}

}  // namespace
}  // namespace TKZ5

namespace TKZ5 {
namespace {

TEST(FrameCollection, EvaluationFlagsConvertTheTakenFrame) {
  CSMSFrameCollection collection;
  for (int i = 0; i < 2; ++i) {
    auto* frame = new CSMSFrame();
    FrameLayout layout;
    layout.mask = FrameBits::kResidual | FrameBits::kLevel12;
    layout.residualSamples = 2;
    frame->Allocate(layout, 1);
    frame->time = 0.1 * i;
    frame->residual[0] = 100;
    frame->residual[1] = -50;
    frame->level12 = 2.0f;
    collection.AddFrame(frame);
  }
  FrameLookupArguments args;
  CSMSFrame out;
  // Scaling the residual by level 12 (request bit 5).
  ASSERT_EQ(collection.GetFrameAtTime(0.0, out, FrameBits::kAll, 0x20, args, 0), 0);
  // Flag 0x20 doubles the copy's samples by level12 = 2 and drops its level12 bit.
  EXPECT_EQ(out.residual[0], 200);
  EXPECT_EQ(out.residual[1], -100);
  EXPECT_FALSE(out.Has(FrameBits::kLevel12));
  ASSERT_EQ(collection.GetFrameAtTime(0.1, out, FrameBits::kAll, 0, args, 0), 0);
  EXPECT_EQ(out.residual[0], 100);  // without flags the stored form is handed on
  // The stored frame still holds 100, so the conversion changed only the copy handed out.
  EXPECT_EQ(collection.FrameAt(0)->residual[0], 100);
}

}  // namespace
}  // namespace TKZ5
