#include "synth/timbre_shaper.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "base/envelope.h"
#include "sms/frame.h"
#include "sms/frame_layout.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/timbre_database.h"

namespace TKZ5 {
namespace {

// A timbre frame whose EpR model is flat at `level` dB, with peaks every 200 Hz, so that its peak
// envelope reads `level` everywhere.
CDBTimbreFrame* FlatTimbreFrame(float pitch, float dynamics, float level) {
  auto* frame = new CSMSFrame();
  FrameLayout layout;
  layout.mask = FrameBits::kPeaks | FrameBits::kEpR;
  layout.peaks = 100;
  frame->Allocate(layout, 1);
  frame->peakCount = 100;
  for (int i = 0; i < 100; ++i) {
    frame->peakFrequencies[i] = 200.0f * static_cast<float>(i + 1);
    frame->peakMagnitudes[i] = level;
  }
  frame->epRGain = level;
  frame->epRSlopeDepth = 0.0f;
  frame->epRSlope = 0.0f;
  auto* timbre = new CDBTimbreFrame(frame);
  timbre->firstCoordinate = pitch;
  timbre->secondCoordinate = dynamics;
  return timbre;
}

struct GridPoint {
  float pitch;
  float dynamics;
  float level;
};

// A singer held in memory: phonemes a, k, i (k unvoiced), optionally a "Vowels" group {a, i}, and the
// given timbre frames for a and for i.
std::unique_ptr<CDBSinger> MakeSinger(bool withVowels, const std::vector<GridPoint>& a,
                                      const std::vector<GridPoint>& i) {
  auto* dictionary = new CPhoneticDictionary();
  const char* names[] = {"a", "k", "i"};
  for (int p = 0; p < 3; ++p) {
    auto record = std::make_unique<PhonemeRecord>();
    record->SetName(names[p]);
    record->unvoiced = p == 1 ? 1 : 0;
    dictionary->phonemes.push_back(std::move(record));
  }
  if (withVowels) {
    dictionary->groups = std::make_unique<CPhoneticUnitGroup>(dictionary);
    dictionary->groups->AddGroup("Vowels");
    dictionary->groups->AddMember(0, "a");
    dictionary->groups->AddMember(0, "i");
  }
  auto singer = std::make_unique<CDBSinger>(dictionary, "", "memory", 44100.0f, 0);
  singer->BuildChildren();
  auto* timbre = dynamic_cast<CDBTimbre*>(singer->FindChild("timbre"));
  EXPECT_NE(timbre, nullptr);
  for (auto [phoneme, points] : {std::pair{0, &a}, std::pair{2, &i}}) {
    CDBTimbreModel* model = timbre->GetModelOfPhoneme(phoneme);
    EXPECT_NE(model, nullptr);
    for (const GridPoint& point : *points) {
      model->AddFrame(FlatTimbreFrame(point.pitch, point.dynamics, point.level), "pitch");
    }
  }
  return singer;
}

TEST(TimbreShaperTest, FramesCloserThanTheTolerancesShareAnAxisValue) {
  struct Case {
    float secondPitch;
    float secondDynamics;
    int pitchValues;
    int dynamicsValues;
  };
  const Case cases[] = {{74.9f, 0.0f, 1, 1}, {75.0f, 0.0f, 2, 1}, {0.0f, 0.149f, 1, 1}, {0.0f, 0.15f, 1, 2}};
  for (const Case& c : cases) {
    auto singer = MakeSinger(true, {{0.0f, 0.0f, -20.0f}, {c.secondPitch, c.secondDynamics, -10.0f}},
                             {{0.0f, 0.6f, -30.0f}});
    TimbreShaper shaper(singer.get(), 0);
    ASSERT_EQ(shaper.GetTableCount(), 2);
    EXPECT_FALSE(shaper.IsDeferring());
    const VowelTimbreTable& table = shaper.GetTable(0);
    EXPECT_EQ(table.phonemeIndex, 0);
    EXPECT_EQ(table.PitchCount(), c.pitchValues) << c.secondPitch;
    EXPECT_EQ(table.DynamicsCount(), c.dynamicsValues) << c.secondDynamics;
    // The first value of a cluster is kept.
    EXPECT_EQ(table.pitchAxis[0], 0.0f);
  }
}

TEST(TimbreShaperTest, LookupsInterpolateInsideTheGridAndClampOutside) {
  // Pitch rows at -1200, 0 and 1200 cents; dynamics columns 0.2 and 0.8; levels differ per cell.
  auto singer = MakeSinger(true,
                           {{1200.0f, 0.8f, -4.0f}, {-1200.0f, 0.2f, -30.0f}, {0.0f, 0.2f, -20.0f},
                            {1200.0f, 0.2f, -10.0f}, {-1200.0f, 0.8f, -24.0f}, {0.0f, 0.8f, -14.0f}},
                           {{0.0f, 0.6f, -30.0f}});
  TimbreShaper shaper(singer.get(), 0);
  const VowelTimbreTable& table = shaper.GetTable(0);
  ASSERT_EQ(table.PitchCount(), 3);
  EXPECT_EQ(table.pitchAxis[0], -1200.0f);  // sorted ascending
  EXPECT_EQ(table.pitchAxis[2], 1200.0f);

  struct Case {
    float pitch;
    float dynamics;
    float expected;
    float pitchWeight;
  };
  const Case cases[] = {
      {0.0f, 0.2f, -20.0f, 0.0f},     // on a cell
      {600.0f, 0.2f, -15.0f, 0.5f},   // halfway between two rows
      {0.0f, 0.5f, -17.0f, 0.0f},     // halfway between two columns
      {600.0f, 0.5f, -12.0f, 0.5f},   // both
      {5000.0f, 0.2f, -10.0f, 0.0f},  // above the top row: the top row, no pitch weight
      {-5000.0f, 0.2f, -30.0f, 0.0f}, // below the bottom row: the bottom row
      {0.0f, 0.0f, -20.0f, 0.0f},     // below the first column
      {0.0f, 1.0f, -14.0f, 0.0f},     // above the last column
  };
  for (const Case& c : cases) {
    TimbreLookup lookup;
    shaper.LocateCells(lookup, table, c.pitch, c.dynamics);
    ASSERT_NE(lookup.base, nullptr);
    EXPECT_FLOAT_EQ(lookup.pitchWeight, c.pitchWeight) << c.pitch << " " << c.dynamics;
    for (float f : {300.0f, 1000.0f, 8000.0f}) {
      EXPECT_NEAR(shaper.EnvelopeValueAt(lookup, f), c.expected, 1e-3) << c.pitch << " " << c.dynamics << " " << f;
    }
  }
}

TEST(TimbreShaperTest, EmptyCellsAreSearchedAlongTheColumnAndDropTheirWeights) {
  // Rows 0 and 1200 at dynamics 0.2, but only row 0 at 0.8: the cell (1200, 0.8) is empty.
  auto singer = MakeSinger(true, {{0.0f, 0.2f, -20.0f}, {1200.0f, 0.2f, -10.0f}, {0.0f, 0.8f, -14.0f}},
                           {{0.0f, 0.6f, -30.0f}});
  TimbreShaper shaper(singer.get(), 0);
  const VowelTimbreTable& table = shaper.GetTable(0);
  TimbreLookup lookup;
  shaper.LocateCells(lookup, table, 1200.0f, 0.8f);  // empty base: the row below serves
  ASSERT_NE(lookup.base, nullptr);
  EXPECT_NEAR(shaper.EnvelopeValueAt(lookup, 1000.0f), -14.0f, 1e-3);
  shaper.LocateCells(lookup, table, 600.0f, 0.5f);   // next-both cell empty: dropped
  EXPECT_EQ(lookup.nextBoth, nullptr);
  EXPECT_NEAR(shaper.EnvelopeValueAt(lookup, 1000.0f), 0.5f * -15.0f + 0.5f * -14.0f, 1e-3);
}

TEST(TimbreShaperTest, PeakEnvelopeIsFlatBelowTheFirstAndAboveTheLastBand) {
  auto singer = MakeSinger(true, {{0.0f, 0.6f, -20.0f}}, {{0.0f, 0.6f, -30.0f}});
  TimbreShaper shaper(singer.get(), 0);
  const CSMSFrame& frame = *shaper.GetTable(0).cells[0][0].frame;
  ASSERT_TRUE(frame.Has(FrameBits::kSineEnvelope));
  const CEnvelope& curve = *frame.sineEnvelope;
  const int32_t n = curve.GetPointCount();
  // Bands every quarter width from 500 Hz to the Nyquist frequency, plus the two end points.
  ASSERT_GT(n, 20);
  EXPECT_EQ(curve.PointAt(0).position, 0.0);
  EXPECT_EQ(curve.PointAt(n - 1).position, 1.0);
  EXPECT_NEAR(curve.PointAt(1).position, 500.0 / 22050.0, 1e-6);
  EXPECT_EQ(curve.PointAt(0).value, curve.PointAt(1).value);
  EXPECT_EQ(curve.PointAt(n - 1).value, curve.PointAt(n - 2).value);
  EXPECT_NEAR(curve.GetValue(0.5), -20.0f, 1e-3);
}

TEST(TimbreShaperTest, SingleTableModeAndMissingVowelsDefer) {
  auto singer = MakeSinger(true, {{0.0f, 0.6f, -20.0f}}, {{0.0f, 0.6f, -30.0f}});
  TimbreShaper single(singer.get(), 1);
  EXPECT_EQ(single.GetTableCount(), 1);
  EXPECT_TRUE(single.IsDeferring());

  // "i" has no timbre frames: the building stops there and the shaper defers.
  auto partial = MakeSinger(true, {{0.0f, 0.6f, -20.0f}}, {});
  TimbreShaper stopped(partial.get(), 0);
  EXPECT_TRUE(stopped.IsDeferring());
  EXPECT_EQ(stopped.GetTable(0).PitchCount(), 1);
  EXPECT_EQ(stopped.GetTable(1).PitchCount(), 0);
  TimbreLookup lookup;
  stopped.LocateCells(lookup, stopped.GetTable(1), 0.0f, 0.5f);  // an empty table shapes nothing
  EXPECT_EQ(lookup.base, nullptr);
  EXPECT_EQ(stopped.EnvelopeValueAt(lookup, 1000.0f), 0.0f);

  auto noGroup = MakeSinger(false, {{0.0f, 0.6f, -20.0f}}, {});
  TimbreShaper none(noGroup.get(), 0);
  EXPECT_EQ(none.GetTableCount(), 0);
  EXPECT_TRUE(none.IsDeferring());

  TimbreShaper nullSinger(nullptr, 0);
  EXPECT_TRUE(nullSinger.IsDeferring());
}

TEST(TimbreShaperTest, RebuildingFreesTheOldTablesAndIndexHelpersPickNearestAndFloor) {
  auto singer = MakeSinger(true, {{0.0f, 0.2f, -20.0f}, {1200.0f, 0.8f, -10.0f}}, {{0.0f, 0.6f, -30.0f}});
  TimbreShaper shaper(singer.get(), 0);
  shaper.RebuildTables();  // the leak checker of the sanitizer build sees the old tables freed
  ASSERT_EQ(shaper.GetTableCount(), 2);
  const VowelTimbreTable& table = shaper.GetTable(0);
  EXPECT_EQ(TimbreShaper::NearestPitchIndex(table, 600.0f), 0);  // equal distance: the first
  EXPECT_EQ(TimbreShaper::NearestPitchIndex(table, 601.0f), 1);
  EXPECT_EQ(TimbreShaper::FloorPitchIndex(table, -50.0f), 0);
  EXPECT_EQ(TimbreShaper::FloorPitchIndex(table, 1199.0f), 0);
  EXPECT_EQ(TimbreShaper::FloorDynamicsIndex(table, 0.8f), 1);
  EXPECT_EQ(TimbreShaper::NearestDynamicsIndex(table, 0.6f), 1);
  float values[] = {3.0f, -1.0f, 2.0f, -1.0f};
  TimbreShaper::SortAxis(values, 4);
  EXPECT_EQ(values[0], -1.0f);
  EXPECT_EQ(values[3], 3.0f);
}

}  // namespace
}  // namespace TKZ5
