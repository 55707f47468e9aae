#include <gtest/gtest.h>

#include <type_traits>

#include "npw/sms/frame.h"
#include "npw/sms/frame_collection.h"
#include "npw/sms/vq_labels.h"
#include "voicedb/codebook.h"

namespace NPW {
namespace {

using namespace FrameBits;

CSMSFrame* FrameAt(double time, float pitch = 0.0f) {
  auto* f = new CSMSFrame();
  f->time = time;
  if (pitch != 0.0f) {
    f->mask |= Pitch;
    f->pitch = pitch;
  }
  return f;
}

std::vector<double> Times(const CSMSFrameCollection& list) {
  std::vector<double> times;
  for (int32_t i = 0; i < list.FrameCount(); ++i) times.push_back(list.FrameAt(i)->time);
  return times;
}

TEST(NpwFrameCollection, AddFrameKeepsTimeOrderAndNeverLosesATie) {
  CSMSFrameCollection list;
  for (double t : {0.0, 0.1, 0.3}) list.AddFrame(FrameAt(t));
  CSMSFrame* first = list.FrameAt(0);
  list.AddFrame(FrameAt(0.0));  // a second frame at 0 goes before the existing one
  EXPECT_NE(list.FrameAt(0), first);
  EXPECT_EQ(list.FrameAt(1), first);
  list.AddFrame(FrameAt(0.2));
  EXPECT_EQ(Times(list), (std::vector<double>{0.0, 0.0, 0.1, 0.2, 0.3}));
  // A frame within 1e-8 of the last is appended after it, whether or not the array has room.
  for (int i = 0; i < 12; ++i) list.AddFrame(FrameAt(0.3 + 5e-9));
  EXPECT_EQ(list.FrameCount(), 17);
  EXPECT_EQ(list.duration, 0.3);
  // Inserting just before the last frame while the array grows.
  CSMSFrameCollection grow;
  for (int i = 0; i < 10; ++i) grow.AddFrame(FrameAt(0.01 * i));
  ASSERT_EQ(grow.Capacity(), 10);
  grow.AddFrame(FrameAt(0.085));
  EXPECT_EQ(grow.FrameAt(9)->time, 0.085);
  EXPECT_EQ(grow.FrameAt(10)->time, 0.09);
}

TEST(NpwFrameCollection, FindFrameAtTime) {
  CSMSFrameCollection list;
  EXPECT_EQ(list.FindFrameAtTime(0.5, nullptr, nullptr), 1);
  for (int i = 0; i < 10; ++i) list.AddFrame(FrameAt(0.01 * i));
  int32_t index = -1;
  float fraction = -1;
  // An inner frame's own time gives the frame before it with fraction 1.
  ASSERT_EQ(list.FindFrameAtTime(list.FrameAt(4)->time, &index, &fraction), 0);
  EXPECT_EQ(index, 3);
  EXPECT_FLOAT_EQ(fraction, 1.0f);
  list.FindFrameAtTime(0.09 - 5e-9, &index, &fraction);
  EXPECT_EQ(index, 9);
  EXPECT_EQ(fraction, 0.0f);
  list.uniformSpacing = 1;
  list.framePeriod = 0.01;
  list.FindFrameAtTime(0.0349, &index, &fraction);
  EXPECT_EQ(index, 3);
  EXPECT_NEAR(fraction, 0.49f, 1e-4);
  CSMSFrame* before = nullptr;
  CSMSFrame* after = nullptr;
  list.GetFramePairAtTime(0.0349, &before, &after, &fraction);
  EXPECT_EQ(before, list.FrameAt(3));
  EXPECT_EQ(after, list.FrameAt(4));
  list.GetFramePairAtTime(1.0, &before, &after, &fraction);
  EXPECT_EQ(before, list.FrameAt(9));
  EXPECT_EQ(after, list.FrameAt(9));
}

TEST(NpwFrameCollection, GetFrameAtTimeInterpolatesAndClamps) {
  CSMSFrameCollection list;
  list.AddFrame(FrameAt(0.0, 220.0f));
  list.AddFrame(FrameAt(1.0, 880.0f));
  CSMSFrame out;
  ASSERT_EQ(list.GetFrameAtTime(0.5, out, FullComponentMask, 128, 44100, 1.0f, 1), 0);
  EXPECT_NEAR(out.pitch, 440.0f, 0.01f);
  EXPECT_EQ(out.time, 0.5);
  // Without interpolate-all the pitch is taken from the earlier frame.
  ASSERT_EQ(list.GetFrameAtTime(0.5, out, FullComponentMask, 128, 44100, 1.0f, 0), 0);
  EXPECT_EQ(out.pitch, 220.0f);
  ASSERT_EQ(list.GetFrameAtTime(7.0, out, FullComponentMask, 128, 44100, 1.0f, 1), 0);
  EXPECT_EQ(out.pitch, 880.0f);
  EXPECT_EQ(out.time, 1.0);  // clamped to the duration
  CSMSFrameCollection empty;
  EXPECT_EQ(empty.GetFrameAtTime(0.0, out, FullComponentMask, 128, 44100, 1.0f, 1), 1);
}

// A frame with the extra value and, when asked, a residual-describing envelope of three points.
CSMSFrame* FrameWith(double time, bool extra, float extraValue, bool residualEnvelope) {
  CSMSFrame* f = FrameAt(time, 300.0f);
  if (extra) {
    f->mask |= ExtraValue;
    f->extraValue = extraValue;
  }
  if (residualEnvelope) f->AllocateEnvelope(3, EnvelopeMagnitudes | ResidualEnvelopeFlag, 1);
  return f;
}

TEST(NpwFrameCollection, LookupsDoNotCarryValuesOfAnEarlierLookup) {
  // The first lookup blends two frames that hold the extra value and describe the residual.
  CSMSFrameCollection earlier;
  earlier.AddFrame(FrameWith(0.0, true, 5.0f, true));
  earlier.AddFrame(FrameWith(1.0, true, 5.0f, true));
  CSMSFrame out;
  ASSERT_EQ(earlier.GetFrameAtTime(0.5, out, FullComponentMask, 128, 44100, 1.0f, 0), 0);
  EXPECT_EQ(out.extraValue, 5.0f);
  EXPECT_TRUE(out.Has(ResidualEnvelopeFlag));

  // Here only the later frame holds the extra value and an envelope (a plain one): the result takes
  // both from it alone, whatever the lookup before met.
  CSMSFrameCollection later;
  later.AddFrame(FrameWith(0.0, false, 0.0f, false));
  CSMSFrame* second = FrameWith(1.0, true, 9.0f, false);
  second->AllocateEnvelope(3, EnvelopeMagnitudes, 1);
  later.AddFrame(second);
  CSMSFrame fresh;
  ASSERT_EQ(later.GetFrameAtTime(0.5, fresh, FullComponentMask, 128, 44100, 1.0f, 0), 0);
  EXPECT_TRUE(fresh.Has(ExtraValue));
  EXPECT_EQ(fresh.extraValue, 9.0f);
  EXPECT_TRUE(fresh.Has(EnvelopeMagnitudes));
  EXPECT_FALSE(fresh.Has(ResidualEnvelopeFlag));
}

TEST(NpwFrameCollection, ResidualRatioOfAnExactFrame) {
  for (auto [ratio, count] : {std::pair{0.5f, 8}, std::pair{2.0f, 2}, std::pair{1.0f, 4}}) {
    CSMSFrameCollection list;
    CSMSFrame* f = FrameAt(0.0);
    FrameLayout layout;
    layout.mask = Residual;
    layout.residualSamples = 4;
    f->Allocate(layout, 1);
    for (int i = 0; i < 4; ++i) f->residual[i] = static_cast<int16_t>(10 * i);
    list.AddFrame(f);
    list.AddFrame(FrameAt(1.0));
    CSMSFrame out;
    list.GetFrameAtTime(0.0, out, FullComponentMask, 128, 44100, ratio, 1);
    ASSERT_EQ(out.residualCount, count) << ratio;
    if (ratio == 0.5f) {
      EXPECT_EQ(out.residual[1], 5);
    }
    if (ratio == 2.0f) {
      EXPECT_EQ(out.residual[1], 20);
    }
  }
}

TEST(NpwFrameCollection, RemovalAndDeletion) {
  CSMSFrameCollection list;
  for (double t : {0.0, 0.1, 0.2, 0.3, 0.4}) list.AddFrame(FrameAt(t));
  EXPECT_EQ(list.RemoveFrameAt(5), 1);
  EXPECT_EQ(list.DeleteFramesInRange(2.0, 3.0), 2);
  EXPECT_EQ(list.FrameCount(), 5);
  // The range runs from the first frame at or after t0 up to the frame before an inner frame at t1.
  EXPECT_EQ(list.DeleteFramesInRange(0.1, 0.3), 0);
  EXPECT_EQ(Times(list), (std::vector<double>{0.0, 0.3, 0.4}));
  CSMSFrame* kept = list.FrameAt(0);
  EXPECT_EQ(list.RemoveFrameAt(0), 0);
  delete kept;
  list.DeleteFrames();
  EXPECT_EQ(list.FrameCount(), 0);
  EXPECT_EQ(list.frames, nullptr);
}

TEST(NpwFrameCollection, AppendFramesMovesOrCopies) {
  CSMSFrameCollection a;
  CSMSFrameCollection b;
  a.AddFrame(FrameAt(0.0));
  a.AddFrame(FrameAt(0.5));
  b.AddFrame(FrameAt(0.0));
  b.AddFrame(FrameAt(0.2));
  a.AppendFrames(b, 1);
  EXPECT_EQ(b.FrameCount(), 2);
  EXPECT_EQ(Times(a), (std::vector<double>{0.0, 0.5, 0.5, 0.7}));
  CSMSFrameCollection c;
  c.AppendFrames(b, 0);
  EXPECT_EQ(b.FrameCount(), 0);
  EXPECT_EQ(c.FrameCount(), 2);
}

// The codebook set is a chunk of the analysis family followed by five tables of dimension, divisors,
// class count and class vectors: the engine family's codebook tables, so one table serves both.
static_assert(std::is_base_of_v<CChunk, CodebookSet>);
static_assert(CodebookSet::kTables == 5 && TKZ5::CCodebook::kTableCount == 5);
static_assert(std::is_same_v<CodebookSet::Table, TKZ5::CCodebook::Table>);

TEST(NpwVQLabels, ACodebookReadByTheEngineLabelsFrames) {
  // Tables filled as the engine's codebook chunk reads them label an analysis frame directly.
  TKZ5::CCodebook engine;
  ASSERT_EQ(engine.SetupTable(0, 1, 2), 0);
  engine.tables[0].divisors[0] = 4.0;
  engine.tables[0].Class(0)[0] = 1.0;
  engine.tables[0].Class(1)[0] = 5.0;
  CodebookSet books;
  books.tables[0] = engine.tables[0];
  EXPECT_EQ(books.tag, MakeTag("CODB"));
  CSMSFrame f;
  f.Allocate(FrameLayout{FeatureBlock}, 1);
  f.featureBlock->Word(91) = 3.5f;
  f.AssignVQLabels(&books, 0);
  ASSERT_EQ(f.vqLabelCount, 5);
  EXPECT_EQ(f.vqLabels[0], 1);
}

TEST(NpwVQLabels, NearestCodewordAndFrameWithoutFeatures) {
  CodebookSet books;
  books.tables[0].dimension = 1;
  books.tables[0].divisors = {4.0};
  books.tables[0].classCount = 2;
  books.tables[0].classValues = {1.0, 5.0};
  books.tables[4].dimension = 2;
  books.tables[4].divisors = {1.0, 1.0};
  books.tables[4].classCount = 2;
  books.tables[4].classValues = {0.0, 2.0, 0.0, 2.0};  // two equal codewords: the lower index wins
  CSMSFrame f;
  FrameLayout layout;
  layout.mask = FeatureBlock | Pitch | Peaks;
  layout.peaks = 2;
  f.Allocate(layout, 1);
  f.featureBlock->Word(91) = 3.5f;
  f.AssignVQLabels(&books, 0);
  ASSERT_EQ(f.vqLabelCount, 5);
  EXPECT_EQ(f.vqLabels[0], 1);  // distances 1.5625 and 0.5625
  EXPECT_EQ(f.vqLabels[1], -1);
  EXPECT_EQ(f.vqLabels[4], 0);
  EXPECT_TRUE(f.Has(Peaks));

  CSMSFrameCollection list;
  auto* labelled = new CSMSFrame();
  labelled->Allocate(layout, 1);
  list.AddFrame(labelled);
  list.AddFrame(new CSMSFrame());  // no feature block: every label -1
  list.LabelFrames(&books);
  EXPECT_EQ(list.FrameAt(0)->mask, VQLabels);
  EXPECT_EQ(list.FrameAt(1)->vqLabels[0], -1);
}

}  // namespace
}  // namespace NPW
