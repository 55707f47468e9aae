#include "synth/timbre/timbre_shaper.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "base/curves/envelope.h"
#include "sms/frame.h"
#include "sms/frame_layout.h"
#include "sms/resonance.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "score/timeline_records.h"
#include "voicedb/timbre_database.h"
#include "voicedb/unit_chunks.h"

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

namespace TKZ5 {
namespace {

TEST(TimbreShaperTest, InterpolatedTimbreFrameBlendsTheEpRSetOfTheCells) {
  auto singer = MakeSinger(true,
                           {{0.0f, 0.2f, -20.0f}, {1200.0f, 0.2f, -10.0f}, {0.0f, 0.8f, -14.0f},
                            {1200.0f, 0.8f, -4.0f}},
                           {{0.0f, 0.6f, -30.0f}});
  TimbreShaper shaper(singer.get(), 0);
  const VowelTimbreTable& table = shaper.GetTable(0);
  CSMSFrame out;
  struct Case {
    float pitch;
    float dynamics;
    float gain;
  };
  for (const Case& c : {Case{0.0f, 0.2f, -20.0f}, Case{600.0f, 0.2f, -15.0f}, Case{0.0f, 0.5f, -17.0f},
                        Case{600.0f, 0.5f, -12.0f}, Case{9000.0f, 1.0f, -4.0f}}) {
    shaper.InterpolateTimbreFrame(table, out, c.pitch, c.dynamics);
    ASSERT_TRUE(out.Has(FrameBits::kEpR)) << c.pitch;
    EXPECT_NEAR(out.epRGain, c.gain, 1e-4) << c.pitch << " " << c.dynamics;
  }
  CSMSFrame untouched;
  shaper.InterpolateTimbreFrame(VowelTimbreTable(), untouched, 0.0f, 0.5f);  // no cells: nothing
  EXPECT_FALSE(untouched.Has(FrameBits::kEpR));
}

TEST(TimbreShaperTest, EpRParametersCopyUpToTheSmallestResonanceCount) {
  auto frameWith = [](int resonances, float gain) {
    auto frame = std::make_unique<CSMSFrame>();
    FrameLayout layout;
    layout.mask = FrameBits::kEpR | FrameBits::kResonanceList;
    layout.epRResonances = 1;
    layout.resonances = resonances;
    frame->Allocate(layout, 1);
    frame->resonanceCount = resonances;
    frame->epRGain = gain;
    for (int i = 0; i < resonances; ++i) frame->resonances[i]->Set(500.0 * (i + 1), gain - i, 100.0);
    frame->epRResonances[0]->Set(300.0, gain, 200.0);
    return frame;
  };
  auto destination = frameWith(3, -50.0f);
  auto source = frameWith(3, -10.0f);
  auto limiting = frameWith(2, 0.0f);
  source->resonances[0]->bandwidth = 5000.0;  // beyond the limit: clamped on the copy
  source->resonances[1]->amplitude = -FLT_MAX;
  TimbreShaper::CopyEpRParameters(*destination, *limiting, *source);
  EXPECT_EQ(destination->epRGain, -10.0f);
  EXPECT_EQ(destination->epRResonances[0]->frequency, 300.0);
  EXPECT_EQ(destination->resonances[0]->amplitude, -10.0);
  EXPECT_EQ(destination->resonances[0]->bandwidth, 1500.0);
  EXPECT_NEAR(destination->resonances[0]->linearGain, 32768.0 * std::exp(-10.0 * 0.1151292546497), 1e-3);
  EXPECT_EQ(destination->resonances[1]->linearGain, 0.0);
  EXPECT_EQ(destination->resonances[2]->amplitude, -52.0);  // beyond the limiting frame's count
}


// ---- shaping frames --------------------------------------------------------------------------------

// "a" reads -10 dB at 0 cents and -4 dB at 1200 cents, "i" -20 and -8 dB: from 0 to 600 cents the
// correction is +3 dB for "a" (and for "k", which has no table and takes the default, a's) and +6 dB
// for "i".
class TimbreApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    singer_ = MakeSinger(true, {{0.0f, 0.5f, -10.0f}, {1200.0f, 0.5f, -4.0f}},
                         {{0.0f, 0.5f, -20.0f}, {1200.0f, 0.5f, -8.0f}});
    shaper_ = std::make_unique<TimbreShaper>(singer_.get(), 0);
    part_.keyPitch = 0.0f;
    part_.dynamics = 0.5f;
    event_.candidate.part = &part_;
    event_.startFrame = 100;
    event_.endFrame = 120;
    slot_.event = &event_;
    target_.pitch = 600.0f;
    target_.dynamics = 0.5f;
  }

  // A frame with one resonance at 1000 Hz (the EpR resonance at 300 Hz) and two peaks, all at 0 dB.
  static void ShapedFrame(CSMSFrame& frame, bool withResonances) {
    FrameLayout layout;
    layout.mask = FrameBits::kPeaks | (withResonances ? FrameBits::kResonanceList | FrameBits::kEpR : 0);
    layout.peaks = 2;
    layout.resonances = 1;
    layout.epRResonances = 1;
    ASSERT_EQ(frame.Allocate(layout, 1), 0);
    frame.peakCount = 2;
    frame.peakFrequencies[0] = 200.0f;
    frame.peakFrequencies[1] = 0.0f;  // no peak: stays
    frame.peakMagnitudes[0] = 0.0f;
    frame.peakMagnitudes[1] = 0.0f;
    if (withResonances) {
      frame.resonances[0]->Set(1000.0, 0.0, 100.0);
      frame.epRResonances[0]->Set(300.0, 0.0, 100.0);
    }
  }

  std::unique_ptr<CDBSinger> singer_;
  std::unique_ptr<TimbreShaper> shaper_;
  CDBDataPhUPart part_{tkz::chunk::MakeTag("STAu")};
  NoteEvent event_;
  FrameSlot slot_;
  FrameParams target_;
};

TEST_F(TimbreApplicationTest, VoicedFramesTakeTheCorrectionOfTheirPhonemesAlongTheEvent) {
  const int a = 0, k = 1, i = 2;
  const struct {
    int left, right;
    int frame;
    int endFrame;
    bool resonances;
    float resonance;  // correction of the resonances (NaN: none there)
    float peak;       // correction of the first peak
    float weight;     // remembered
  } cases[] = {
      {a, -1, 105, 120, true, 3.0f, 0.0f, 0.25f},    // one phoneme: the resonances only
      {a, -1, 105, 120, false, NAN, 3.0f, 0.25f},    // without resonances the peaks
      {k, k, 105, 120, true, 3.0f, 3.0f, 0.25f},     // both on the default table: resonances and peaks
      {k, i, 105, 120, true, 4.5f, 0.0f, 0.5f},      // into a vowel along sqrt(a): halfway at a quarter
      {i, a, 110, 120, true, 5.25f, 0.0f, 0.25f},    // out of a vowel along a^2 (a is the default table)
      {i, a, 100, 100, true, 6.0f, 0.0f, 0.0f},      // an event of no length sits at its start
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.left << " " << c.right << " " << c.frame);
    event_.leftPhoneme = c.left;
    event_.rightPhoneme = c.right;
    event_.endFrame = c.endFrame;
    CSMSFrame frame;
    ShapedFrame(frame, c.resonances);
    TimbreMemory memory;
    shaper_->ApplyToFrame(frame, c.frame, slot_, target_, 1, 1, 440.0f, memory);
    if (c.resonances) {
      EXPECT_NEAR(frame.resonances[0]->amplitude, c.resonance, 1e-4);
      EXPECT_NEAR(frame.epRResonances[0]->amplitude, c.resonance, 1e-4);
    }
    EXPECT_NEAR(frame.peakMagnitudes[0], c.peak, 1e-4f);
    EXPECT_EQ(frame.peakMagnitudes[1], 0.0f);
    EXPECT_NEAR(memory.positionWeight, c.weight, 1e-6f);
    EXPECT_EQ(memory.sourcePitch, 0.0f);
    EXPECT_EQ(memory.sourceDynamics, 0.5f);
  }
  // Without the apply flag nothing changes but the state is remembered; without a part nothing at all.
  CSMSFrame frame;
  ShapedFrame(frame, true);
  event_.leftPhoneme = i;
  event_.rightPhoneme = -1;
  TimbreMemory memory;
  shaper_->ApplyToFrame(frame, 105, slot_, target_, 0, 1, 440.0f, memory);
  EXPECT_EQ(frame.resonances[0]->amplitude, 0.0);
  EXPECT_EQ(memory.firstTable, 1);
  event_.candidate.part = nullptr;
  TimbreMemory untouched;
  shaper_->ApplyToFrame(frame, 105, slot_, target_, 1, 1, 440.0f, untouched);
  EXPECT_EQ(frame.resonances[0]->amplitude, 0.0);
  EXPECT_EQ(untouched.sourceDynamics, TimbreShaper::kUnsetDynamics);
}

TEST_F(TimbreApplicationTest, TheUnvoicedCorrectionIsLimitedAndStepped) {
  // From -7200 cents (6.9 Hz, bin 0) to 1200 cents: "a" would rise 6 dB, "i" 12 dB: limited to 10 dB at
  // 0 Hz and 15 dB from 1500 Hz on.
  auto loud = MakeSinger(true, {{-7200.0f, 0.5f, -40.0f}, {1200.0f, 0.5f, 10.0f}}, {{0.0f, 0.5f, 0.0f}});
  TimbreShaper shaper(loud.get(), 0);
  part_.keyPitch = -7200.0f;
  event_.leftPhoneme = 0;
  event_.rightPhoneme = -1;
  target_.pitch = 1200.0f;
  const auto spectrum = [](CSMSFrame& frame, int32_t bins) {
    ASSERT_EQ(frame.AllocateEnvelope(bins, FrameBits::kEnvelopeArrays, 1), 0);
    for (int32_t b = 0; b < bins; ++b) {
      frame.envelopeMagnitudes[b] = 1.0f;
      frame.envelopePhases[b] = -1.0f;
    }
  };
  CSMSFrame frame;
  spectrum(frame, 2049);
  TimbreMemory memory;  // nothing remembered: the slot's part gives the source
  shaper.ApplyPitchToFrame(frame, 0, slot_, target_, 440.0f, memory);
  EXPECT_NEAR(frame.envelopeMagnitudes[0], std::pow(10.0f, 10.0f / 20.0f), 1e-4f);
  EXPECT_NEAR(frame.envelopePhases[0], -std::pow(10.0f, 10.0f / 20.0f), 1e-4f);
  const float q = 22050.0f / 2048.0f;
  EXPECT_NEAR(frame.envelopeMagnitudes[static_cast<int>(3000.0f / q)], std::pow(10.0f, 15.0f / 20.0f), 1e-3f);
  EXPECT_EQ(frame.envelopeMagnitudes[2048], 1.0f);  // the last point on keeps its value

  // A source frequency at or beyond the last bin changes nothing.
  part_.keyPitch = 7200.0f;
  CSMSFrame high;
  spectrum(high, 2049);
  shaper.ApplyPitchToFrame(high, 0, slot_, target_, 440.0f, memory);
  for (int32_t b = 0; b < 2049; ++b) ASSERT_EQ(high.envelopeMagnitudes[b], 1.0f);

  // A spectrum coarser than 500 Hz a bin still steps bin by bin (and ends).
  part_.keyPitch = -7200.0f;
  CSMSFrame coarse;
  spectrum(coarse, 5);
  shaper.ApplyPitchToFrame(coarse, 0, slot_, target_, 440.0f, memory);
  EXPECT_NEAR(coarse.envelopeMagnitudes[0], std::pow(10.0f, 10.0f / 20.0f), 1e-4f);
  EXPECT_NEAR(coarse.envelopeMagnitudes[3], std::pow(10.0f, 15.0f / 20.0f), 1e-3f);
  EXPECT_EQ(coarse.envelopeMagnitudes[4], 1.0f);
}

}  // namespace
}  // namespace TKZ5
