/*
 * Tests a freshly built SynthesisParameterSet. Every track's kind, interpolation, storage, range,
 * default and point or sample count is checked against a table written out here, through Describe
 * and ExpectCurvesSetUpAs. Other tests cover the scalar channel defaults, how GetValue maps a
 * position under each time mode, the sampled and periodic shapes, the text channels and envelope
 * access. The last test checks that SetDefaults restores values but leaves timeMode and duration
 * alone. Each test builds its own set through FreshSet, so no state carries over between tests.
 */
#include "kliv/parameters/synthesis_parameter_set.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "kliv/parameters/curve_probe.h"

namespace {

using tkz::test::CurveShape;

std::unique_ptr<SynthesisParameterSet> FreshSet() { return std::make_unique<SynthesisParameterSet>(); }

// Short names for the shapes keep each row of the track table on one line.
constexpr CurveShape kPlain = CurveShape::kPlain;
constexpr CurveShape kInt = CurveShape::kInteger;
constexpr CurveShape kIntLinear = CurveShape::kIntegerLinear;
constexpr CurveShape kSampled = CurveShape::kSampled;
constexpr CurveShape kIntSampled = CurveShape::kIntegerSampled;
constexpr CurveShape kEmpty = CurveShape::kNotSetUp;

// Every track's set-up as the track list gives it, one row per channel.
const tkz::test::ExpectedCurve kEveryTrack[] = {
    {0, kInt, 0, 2, 1, 2},
    {1, kInt, 0, 15, 11, 2},
    {2, kPlain, 0, 48000, 22050, 2},
    {3, kPlain, -300, 0, -300, 2},
    {4, kInt, 0, 800, 200, 2},
    {5, kInt, 0, 1, 1, 2},
    {6, kPlain, 0, 10, 0, 2},
    {7, kPlain, 0, 10, 0, 2},
    {8, kInt, 0, 2, 1, 2},
    {9, kPlain, 0, 1, 0.3f, 2},
    {10, kInt, 0, 1, 1, 2},
    {11, kPlain, 0.5f, 20, 2.5f, 4},
    {12, kPlain, 0, 22050, 40, 2},
    {13, kPlain, 0, 22050, 75, 2},
    {14, kPlain, 0, 22050, 1000, 2},
    {15, kPlain, 0, 1000, 20, 2},
    {16, kPlain, 0, 1000, 3.3f, 2},
    {17, kPlain, 0, 1, 0.7f, 2},
    {18, kPlain, 0, 1, 0, 2},
    {19, kIntLinear, 1, 20, 1, 2},
    {20, kInt, 0, 1, 1, 2},
    {21, kIntLinear, 0, 1, 1, 2},
    {22, kPlain, 0, 22050, 3000, 2},
    {23, kPlain, 0, 1, 0.25f, 2},
    {24, kPlain, 0, 1, 0.15f, 2},
    {25, kPlain, 0, 1, 0.000005f, 2},
    {26, kPlain, 0, 100, 25, 2},
    {27, kPlain, 0, 100, 40, 2},
    {28, kInt, 0, 1, 1, 2},
    {29, kInt, 0, 15, 4, 6},
    {30, kSampled, -10, 10, 0.5f, 6},
    {31, kSampled, -10, 10, 0.5f, 2},
    {32, kSampled, 0, 100, 10, 2},
    {33, kPlain, 0, 1000, 0.5f, 2},
    {34, kPlain, -1, 1, 0.01f, 2},
    {35, kPlain, -1000, 1000, 0, 2},
    {36, kPlain, 0, 1, 0, 2},
    {37, kInt, 0, 1, 0, 2},
    {38, kIntLinear, 64, 8191, 1025, 2},
    {39, kPlain, 0, 22050, 20, 2},
    {40, kPlain, 0, 100000, 50, 2},
    {41, kPlain, -1, 1, 0.01f, 2},
    {42, kInt, 0, 5, 4, 2},
    {43, kInt, 0, 129, 129, 2},
    {44, kPlain, 0, 100, 0, 2},
    {45, kInt, 0, 2, 1, 2},
    {46, kInt, 0, 1, 0, 2},
    {47, kIntSampled, 0, 30, 0, 30},
    {48, kEmpty, 0, 0, 0, 0},
    {49, kInt, 0, 50, 0, 2},
    {50, kEmpty, 0, 0, 0, 0},
    {51, kInt, 0, 1, 0, 2},
    {52, kInt, 0, 1, 0, 2},
    {53, kInt, 0, 1, 0, 2},
    {54, kPlain, -5, 5, 0, 2},
    {55, kPlain, -5, 5, 0, 2},
    {56, kInt, 0, 1, 1, 2},
    {57, kInt, 0, 1, 1, 2},
    {58, kPlain, -1000, 1000, 0, 13},
    {59, kPlain, -1000, 1000, 0, 13},
    {60, kInt, 0, 10, 1, 2},
    {61, kInt, 0, 100, 8, 2},
    {62, kPlain, 0, 1, 0, 2},
    {63, kPlain, -50, 50, 0, 4},
    {64, kInt, 0, 1, 0, 2},
    {65, kInt, 0, 1, 0, 2},
    {66, kInt, 0, 1, 0, 2},
    {67, kInt, 0, 1, 0, 2},
    {68, kInt, 0, 2000, 2, 2},
    {69, kInt, 0, 2000, 2, 2},
    {70, kInt, 0, 2000, 2, 2},
    {71, kInt, 0, 600, 300, 2},
    {72, kInt, 0, 1, 0, 2},
    {73, kInt, 0, 1, 0, 2},
    {74, kPlain, 0, 100000, 1000, 2},
    {75, kInt, 0, 10, 0, 2},
    {76, kPlain, 0, 1, 0, 2},
};
// One row per track: adding or removing a track without updating the table stops the build here.
static_assert(std::size(kEveryTrack) == SynthesisParameterSet::kTrackCount);

// For the two kEmpty rows only the shape is compared; range, default and count are skipped.
TEST(SynthesisParameterSet, TracksAreSetUpWithTheirKindRangeAndDefault) {
  auto set = FreshSet();
  tkz::test::ExpectCurvesSetUpAs(set->tracks, kEveryTrack);
}

TEST(SynthesisParameterSet, ScalarChannelDefaults) {
  struct Default {
    uint32_t channel;
    float value;
  };
  // One row per scalar channel, 77 to 135, leaving out the text channels 80 to 83 and 87. The
  // count check below catches a row that goes missing.
  const Default defaults[] = {
      {77, 86.1328125f}, {78, 0},       {79, 1},   {84, 0},    {85, 1},     {86, 1},
      {88, 2600},        {89, 3400},    {90, 0},   {93, 0},    {94, 1},     {95, 0},
      {96, 10},          {97, 0.95f},   {98, 1.05f}, {99, 0},  {100, 4},    {101, 0},
      {102, 11},         {103, 1},      {104, 4},  {105, 1},   {106, 4},    {107, 0},
      {108, 0},          {109, 1},      {110, 1},  {111, 0},   {112, 1},    {113, 36},
      {114, 440},        {115, 1.3333334f}, {116, 100}, {117, 5000}, {118, 0}, {119, 15},
      {120, 5},          {121, 0},      {123, 0},  {124, 0},   {127, 0},    {128, 0},
      {129, 0},          {134, 0},      {135, 0},  {91, 0},    {92, 0},     {122, 0},
      {125, 0},          {126, 0},      {130, 0},  {131, 0},   {132, 0},    {133, 0},
  };
  // Every scalar channel has its row: 77 to 135 without the five text channels.
  ASSERT_EQ(std::size(defaults), 135u - 77u + 1u - 5u);
  auto set = FreshSet();
  for (const Default& d : defaults) {
    EXPECT_EQ(set->GetValue(d.channel, 0.0f), d.value) << "channel " << d.channel;
  }
  EXPECT_EQ(set->sampleRate, 44100.0f);
  // Text channels and channels past 135 (136, 200) are not numeric, and GetValue reads them as 1.
  for (uint32_t channel : {80u, 81u, 82u, 83u, 87u, 136u, 200u}) {
    EXPECT_EQ(set->GetValue(channel, 0.0f), 1.0f) << channel;
  }
}

TEST(SynthesisParameterSet, EightBitChannelsReadAsSignedValues) {
  auto set = FreshSet();
  // The stored field's type decides how the value comes back: 106 keeps its negative sign, and 84
  // keeps a value above the signed 32-bit range.
  set->scalars.channel106 = -3;
  set->scalars.channel84 = 4000000000u;
  EXPECT_EQ(set->GetValue(106, 0.0f), -3.0f);
  EXPECT_EQ(set->GetValue(84, 0.0f), 4000000000.0f);
}

TEST(SynthesisParameterSet, TracksOverFrequencyIgnoreTheTimeMode) {
  // Track 11 rises linearly from 3.3 at 0.15 to 7.0 at 0.5. At 0.3 that gives 3.3 + 3.7 × 0.15 /
  // 0.35 ≈ 4.886, whatever the time mode.
  const float expected = 3.3f + (7.0f - 3.3f) * (0.3f - 0.15f) / 0.35f;
  auto set = FreshSet();
  for (uint8_t mode : {1, 2, 3}) {
    set->timeMode = mode;
    set->duration = 2.0;
    EXPECT_NEAR(set->GetValue(11, 0.3f), expected, 1e-5f) << int(mode);
    // Track 29 is a step curve, so at 0.2 it holds 3.0 until its next point.
    EXPECT_FLOAT_EQ(set->GetValue(29, 0.2f), 3.0f) << int(mode);  // step interpolation
    EXPECT_FLOAT_EQ(set->GetValue(30, 1.0f), 1.4f) << int(mode);  // sampled
  }
}

// Under a normalised time mode with duration 2 every point track halves the position it is read at,
// except the tracks over frequency 11, 29 and 35.
TEST(SynthesisParameterSet, OnlyTheTracksOverFrequencyIgnoreTheTimeMode) {
  // Tracks 11, 29 and 35 are read at the position given. The other point tracks are read at
  // position / duration, so 0.5 becomes 0.25.
  const std::set<uint32_t> readAsGiven = {11, 29, 35};
  auto set = FreshSet();
  set->timeMode = 2;
  set->duration = 2.0;
  int checked = 0;
  for (uint32_t channel = 0; channel < SynthesisParameterSet::kTrackCount; ++channel) {
    NPW::CEnvelope& track = set->tracks[channel];
    if (track.GetStorage() != tkz::kEnvelopePoints) {
      continue;
    }
    // The written value must differ from the default, so the point at 0.5 actually changes the
    // curve. If the default is the maximum, the minimum is written instead.
    const float value = track.GetDefault() == track.GetMaximum() ? track.GetMinimum() : track.GetMaximum();
    track.SetValue(0.5, value);
    const double readAt = readAsGiven.contains(channel) ? 0.5 : 0.25;
    EXPECT_EQ(set->GetValue(channel, 0.5f), track.GetValue(readAt)) << "track " << channel;
    ++checked;
  }
  // 77 tracks minus the four sampled ones (30, 31, 32, 47) and the two empty ones (48, 50) leaves
  // 71 point tracks.
  EXPECT_EQ(checked, 77 - 4 - 2);  // all but the four sampled and the two empty tracks
}

TEST(SynthesisParameterSet, TimeModes) {
  auto set = FreshSet();
  set->timeMode = 1;
  // Under time mode 1, track 12 reads its default of 40 at every position, even 30, which lies
  // past the normalised range.
  for (float position : {0.0f, 0.5f, 1.0f, 30.0f}) {
    EXPECT_EQ(set->GetValue(12, position), 40.0f);
  }
  // Track 63 falls from 0 to -40 between 2000 and 2500 Hz of the normalised frequency axis.
  const float edge = 2500.0f / 22050.0f;
  set->timeMode = 2;
  set->duration = 2.0;
  // With duration 2, position 2 × edge maps to edge and reads -40. Position edge maps to about
  // 1250 Hz, before the fall, and reads 0.
  EXPECT_NEAR(set->GetValue(63, 2 * edge), -40.0f, 1e-3f);
  EXPECT_EQ(set->GetValue(63, edge), 0.0f);
  // With duration 0 the position is not scaled: edge reads -40 directly.
  set->duration = 0.0;
  EXPECT_NEAR(set->GetValue(63, edge), -40.0f, 1e-3f);
  // Time mode 3 also reads the position as given: 2250 Hz lies halfway down the fall and reads
  // -20.
  set->timeMode = 3;
  EXPECT_NEAR(set->GetValue(63, 2250.0f / 22050.0f), -20.0f, 1e-3f);
}

TEST(SynthesisParameterSet, ShapesWrittenAfterSetUp) {
  auto set = FreshSet();
  // 13 points over one period, closing on the first value.
  EXPECT_FLOAT_EQ(set->GetValue(58, 0.0f), 20.4301f);
  EXPECT_FLOAT_EQ(set->GetValue(58, 7.0f / 12), 24.7133f);
  EXPECT_FLOAT_EQ(set->GetValue(58, 1.0f), 20.4301f);
  EXPECT_FLOAT_EQ(set->GetValue(59, 3.0f / 12), 12.7686f);
  // Sampled tracks by sample number, linear between samples.
  EXPECT_FLOAT_EQ(set->GetValue(30, 0.5f), 0.95f);
  EXPECT_FLOAT_EQ(set->GetValue(31, 1.0f), 3.0f);
  EXPECT_FLOAT_EQ(set->GetValue(32, 0.0f), 10.0f);
  // Track 29 steps through 2, 5 and 6 at positions 0, 0.55 and 1.
  EXPECT_FLOAT_EQ(set->GetValue(29, 0.0f), 2.0f);
  EXPECT_FLOAT_EQ(set->GetValue(29, 0.55f), 5.0f);
  EXPECT_FLOAT_EQ(set->GetValue(29, 1.0f), 6.0f);
}

// Empty tracks read 0 at any position, unlike unknown channels, which read 1.
TEST(SynthesisParameterSet, EmptyTracksReadZero) {
  auto set = FreshSet();
  for (uint32_t channel : {48u, 50u}) {
    for (float position : {0.0f, 0.5f, 1.0f, 5.0f}) {
      EXPECT_EQ(set->GetValue(channel, position), 0.0f);
    }
  }
}

TEST(SynthesisParameterSet, UnchangedMarks) {
  struct Mark {
    uint32_t channel;
    int unchanged;
  };
  // Tracks left as set up report 1. Tracks 58, 59 and 63, which receive shapes after set-up,
  // report 0, and so does the scalar channel 77.
  const Mark marks[] = {{0, 1},  {11, 1}, {29, 1}, {30, 1}, {31, 1}, {32, 1},
                        {47, 1}, {58, 0}, {59, 0}, {63, 0}, {76, 1}};
  auto set = FreshSet();
  for (const Mark& mark : marks) {
    EXPECT_EQ(set->IsUnchanged(mark.channel), mark.unchanged) << "track " << mark.channel;
  }
  EXPECT_EQ(set->IsUnchanged(77), 0);
}

TEST(SynthesisParameterSet, Switch134) {
  struct Case {
    float value;
    int32_t stored;
  };
  // Values of 1 or more store 1, and anything below stores 0, including 0.5, 0 and negatives.
  // Every call returns 0.
  const Case cases[] = {{0.5f, 0}, {1.0f, 1}, {7.0f, 1}, {-2.0f, 0}, {0.0f, 0}, {1.0001f, 1}};
  auto set = FreshSet();
  for (const Case& c : cases) {
    EXPECT_EQ(set->SetSwitch134(c.value), 0);
    EXPECT_EQ(set->scalars.channel134, c.stored) << c.value;
    EXPECT_EQ(set->GetValue(134, 0.0f), static_cast<float>(c.stored));
  }
}

TEST(SynthesisParameterSet, Texts) {
  auto set = FreshSet();
  // text starts as a non-null pointer, so the test can see GetString write nullptr for the empty
  // text 80 (result 2). Channel 84 is not a text channel and gives 1.
  char* text = reinterpret_cast<char*>(&set);
  EXPECT_EQ(set->GetString(80, &text), 2);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(set->GetString(84, &text), 1);

  EXPECT_EQ(set->SetString(87, "model.sms"), 0);
  EXPECT_EQ(set->SetString(87, ""), 1);
  // 250 characters are refused and 249 are accepted further down. Empty texts, null texts and
  // non-text channels are refused as well.
  EXPECT_EQ(set->SetString(87, std::string(250, 'x').c_str()), 1);
  EXPECT_EQ(set->SetString(84, "x"), 1);
  EXPECT_EQ(set->SetString(87, nullptr), 1);  // no text at all: refused, the old one kept
  EXPECT_EQ(set->SetString(84, nullptr), 1);
  ASSERT_EQ(set->GetString(87, &text), 0);
  EXPECT_STREQ(text, "model.sms");
  // GetString hands back a heap copy, released here with std::free.
  std::free(text);
  EXPECT_EQ(set->SetString(82, std::string(249, 'y').c_str()), 0);
}

TEST(SynthesisParameterSet, EnvelopeAccess) {
  auto set = FreshSet();
  NPW::CEnvelope* track = nullptr;
  // Track 76 is the last track: its envelope is returned in place. Channel 77 is a scalar, so the
  // call gives 1 and sets the pointer to null.
  EXPECT_EQ(set->GetEnvelope(76, &track), 0);
  EXPECT_EQ(track, &set->tracks[76]);
  EXPECT_EQ(set->GetEnvelope(77, &track), 1);
  EXPECT_EQ(track, nullptr);
}

TEST(SynthesisParameterSet, SetDefaultsKeepsTimeModeAndDuration) {
  auto set = FreshSet();
  set->timeMode = 2;
  set->duration = 1.5;
  set->SetSwitch134(1.0f);
  set->SetString(80, "a");
  set->tracks[12].SetValue(0.5, 100.0f);
  // SetDefaults clears the switch and the text and puts track 12 back to its default of 40, but
  // leaves timeMode and duration as they were.
  EXPECT_EQ(set->SetDefaults(), 0);
  EXPECT_EQ(set->timeMode, 2);
  EXPECT_EQ(set->duration, 1.5);
  EXPECT_EQ(set->scalars.channel134, 0);
  EXPECT_EQ(set->text80[0], '\0');
  EXPECT_EQ(set->tracks[12].GetValue(0.5), 40.0f);
}

}  // namespace
