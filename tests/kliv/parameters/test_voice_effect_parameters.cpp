/*
 * Checks the voice-effect parameter set: 234 curves addressed by ids 0 to 233, number settings and
 * texts at higher ids, all reached through GetValue, SetValue, GetString, SetString and GetParam.
 * Each test builds its own default set with FreshSet, so nothing written in one test is seen by
 * another. The curve table is compared with the set's curves through the curve_probe helpers.
 * Later tests pin down how values are clamped and converted, and how positions are mapped under
 * the time modes. The last tests cover what CopyTo and SetDefaults carry over and the parameter
 * names.
 */
#include "kliv/parameters/voice_effect_parameters.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <numbers>
#include <set>
#include <string>

#include "kliv/parameters/curve_probe.h"

namespace {

using tkz::test::CurveShape;
using tkz::test::Describe;

// Float pi, used for the rows whose range or default is written in multiples of pi.
constexpr float kPi = std::numbers::pi_v<float>;

// Each call default-constructs a separate set, so every test and every case that calls it starts
// from the set-up state.
std::unique_ptr<VoiceEffectParameters> FreshSet() { return std::make_unique<VoiceEffectParameters>(); }

// Every curve's set-up as the parameter list gives it, one row per id.
constexpr CurveShape kPlain = CurveShape::kPlain;
constexpr CurveShape kInt = CurveShape::kInteger;
constexpr CurveShape kIntLinear = CurveShape::kIntegerLinear;
constexpr CurveShape kStep = CurveShape::kStep;
constexpr CurveShape kSampled = CurveShape::kSampled;
// Curves 158 to 162 carry this shape. The range test skips them, and a separate test checks that
// they read 0 whatever is written.
constexpr CurveShape kEmpty = CurveShape::kNotSetUp;

// Each row reads as id, shape, minimum, maximum and default, then a size. The sampled rows' 400
// and 4 agree with the reads of sample 399 of curve 14 and of the four samples of curve 132 made
// below.
const tkz::test::ExpectedCurve kEveryCurve[] = {
    {0, kInt, 0, 7, 7, 2},
    {1, kPlain, 0, 5, 1, 2},
    {2, kPlain, 0, 5, 1, 2},
    {3, kInt, 0, 1, 1, 2},
    {4, kPlain, -10, 10, 0, 2},
    {5, kPlain, 0, 5, 1, 2},
    {6, kPlain, 0, 5, 0, 2},
    {7, kPlain, 0, 5, 1, 2},
    {8, kPlain, 0, 5, 1, 2},
    {9, kPlain, 0, 5, 1, 2},
    {10, kInt, 0, 1, 1, 2},
    {11, kPlain, -10, 10, 0, 2},
    {12, kPlain, 0, 5, 1, 2},
    {13, kPlain, 0, 5, 0, 2},
    {14, kSampled, 0, 1000, 1, 400},
    {15, kPlain, 0, 5, 1, 2},
    {16, kPlain, 0, 5, 1, 2},
    {17, kPlain, 0, 5, 1, 2},
    {18, kPlain, 0, 5, 1, 2},
    {19, kPlain, -0.99f, 5, 0, 2},
    {20, kPlain, -10000, 10000, 0, 2},
    {21, kSampled, -1000, 1000, 1, 400},
    {22, kPlain, 0, 100, 0, 2},
    {23, kPlain, 0, 100, 0, 2},
    {24, kPlain, 0, 100, 0, 2},
    {25, kPlain, 0, 100, 0, 2},
    {26, kPlain, 0, 100, 0, 2},
    {27, kPlain, 0, 100, 0, 2},
    {28, kInt, 0, 1, 1, 2},
    {29, kInt, 0, 1, 1, 2},
    {30, kPlain, 0, 1, 0, 2},  // end point written after set-up
    {31, kPlain, 0, 1, 0, 2},
    {32, kPlain, 0, 1, 1, 2},
    {33, kPlain, 0, 1, 0, 2},
    {34, kPlain, 0, 1, 1, 2},
    {35, kPlain, 0, 1, 1, 2},
    {36, kPlain, 0, 1, 1, 2},
    {37, kPlain, 0, 1, 0, 2},
    {38, kPlain, 0, 1, 1, 2},
    {39, kPlain, 0, 1, 0, 2},
    {40, kPlain, 0, 1, 1, 2},
    {41, kPlain, 0, 1, 1, 2},
    {42, kPlain, 0, 1, 0, 2},
    {43, kPlain, 0, 1, 1, 2},
    {44, kInt, 0, 1, 0, 2},
    {45, kPlain, 0, 20000, 0, 2},
    {46, kPlain, -20000, 20000, 0, 2},
    {47, kPlain, 0, 100, 1, 2},
    {48, kPlain, 0, 1, 0, 2},
    {49, kInt, 0, 1, 0, 2},
    {50, kPlain, -200, 0, -30, 2},
    {51, kPlain, -200, 200, 0, 2},
    {52, kInt, 0, 1, 0, 2},
    {53, kPlain, -200, 0, -30, 2},
    {54, kPlain, -200, 200, 0, 2},
    {55, kPlain, 0, 5, 1, 2},
    {56, kPlain, -20000, 20000, 0, 2},
    {57, kPlain, -20000, 20000, 0, 2},
    {58, kPlain, 0, 22050, 2500, 2},
    {59, kPlain, 0, 22050, 5000, 2},
    {60, kPlain, 0, 22050, 2500, 2},
    {61, kPlain, 0, 22050, 5000, 2},
    {62, kPlain, 0, 1, 0, 2},  // end point written after set-up
    {63, kInt, 0, 1, 0, 2},
    {64, kInt, 0, 1, 0, 2},
    {65, kInt, 0, 1, 0, 2},
    {66, kInt, 0, 2000, 0, 2},
    {67, kPlain, -2000, 2000, 0, 2},
    {68, kPlain, -200, 200, 0, 2},
    {69, kInt, 0, 1, 0, 2},
    {70, kPlain, 0, 1, 0.5f, 2},
    {71, kInt, 0, 1, 0, 2},
    {72, kInt, 0, 1, 1, 2},
    {73, kInt, 0, 2, 0, 2},
    {74, kPlain, -50, 0, 0, 2},
    {75, kInt, 0, 1, 1, 2},
    {76, kInt, 0, 2, 1, 2},
    {77, kPlain, 0, 2 * kPi, kPi / 4, 2},
    {78, kPlain, 0, 1, 0, 2},
    {79, kPlain, 0, 22050, 2000, 2},
    {80, kInt, 0, 1, 1, 2},
    {81, kPlain, 0, 2 * kPi, kPi, 2},
    {82, kInt, 0, 1, 1, 2},
    {83, kPlain, 0, 2 * kPi, 0, 2},
    {84, kPlain, 0, 10, 0.5f, 2},
    {85, kInt, 0, 1, 1, 2},
    {86, kInt, 0, 1, 1, 2},
    {87, kInt, 0, 1, 0, 2},
    {88, kPlain, 0, 100, 1, 2},
    {89, kPlain, 0, 100, 1, 2},
    {90, kInt, 0, 1, 1, 2},
    {91, kInt, 0, 1, 1, 2},
    {92, kInt, 0, 1, 0, 2},
    {93, kPlain, 0, 100, 1, 2},
    {94, kPlain, 0, 100, 1, 2},
    {95, kInt, 0, 1, 1, 2},
    {96, kInt, 0, 1, 1, 2},
    {97, kInt, 0, 1, 0, 2},
    {98, kPlain, 0, 100, 1, 2},
    {99, kPlain, 0, 100, 1, 2},
    {100, kInt, 0, 1, 1, 2},
    {101, kInt, 0, 1, 1, 2},
    {102, kInt, 0, 1, 0, 2},
    {103, kPlain, -100, 50, 0, 2},  // end point written after set-up
    {104, kPlain, -100, 50, 0, 2},  // end point written after set-up
    {105, kPlain, 0, 10, 1, 2},
    {106, kPlain, 0, 100, 1, 2},
    {107, kPlain, 0, 100, 1, 2},
    {108, kPlain, 0.0001f, 1000, 1, 2},
    {109, kInt, 0, 1, 1, 2},
    {110, kPlain, -200, 0, -100, 2},
    {111, kPlain, 0, 22050, 22050, 2},
    {112, kInt, 0, 1, 1, 2},
    {113, kPlain, 0, 10000, 0, 2},
    {114, kIntLinear, 0, 1000, 2, 2},
    {115, kPlain, 0, 100, 40, 2},
    {116, kInt, 0, 1, 1, 2},
    {117, kInt, 0, 1, 1, 2},
    {118, kInt, 0, 1, 0, 2},
    {119, kInt, 0, 1, 1, 2},
    {120, kInt, 0, 1, 0, 2},
    {121, kStep, 0, 22050, 2500, 2},
    {122, kInt, 0, 1, 0, 2},
    {123, kInt, 0, 1, 1, 2},
    {124, kInt, 0, 1, 1, 2},
    {125, kInt, 0, 1, 1, 2},
    {126, kInt, 0, 1, 0, 2},
    {127, kPlain, 0, kPi, kPi / 3, 2},
    {128, kPlain, 0, 100, 4, 2},
    {129, kPlain, -100, 0, -5, 2},
    {130, kPlain, 0, 22050, 20, 2},
    {131, kPlain, 0, 22050, 0, 2},
    {132, kSampled, 0, 22050, 0, 4},
    {133, kSampled, 0, 22050, 1, 4},
    {134, kSampled, 0, 22050, 4, 4},
    {135, kPlain, -200, 200, 0, 2},
    {136, kPlain, -1, 1, 0, 2},
    {137, kPlain, 0, 100, 1, 2},
    {138, kPlain, 0, 100, 1, 2},
    {139, kPlain, 0, 100, 1, 2},
    {140, kPlain, 0, 100, 0.14f, 2},
    {141, kPlain, 0, 100, 1, 2},
    {142, kPlain, 0, 100, 1, 2},
    {143, kPlain, 0, 1, 0, 2},  // end point written after set-up
    {144, kPlain, -100, 100, 0, 2},
    {145, kInt, 0, 1, 1, 2},
    {146, kInt, 0, 1, 0, 2},
    {147, kInt, 0, 1, 0, 2},
    {148, kPlain, 0, 1, 0, 2},
    {149, kPlain, 0, 20, 0, 2},
    {150, kPlain, 0, 9, 0, 2},
    {151, kPlain, 0, 20, 1, 2},
    {152, kPlain, 0, 20, 1, 2},
    {153, kPlain, 0, 1, 0, 2},
    {154, kInt, 0, 1, 1, 2},
    {155, kPlain, 0, 1, 0, 2},
    {156, kPlain, 0, 1, 0, 2},
    {157, kPlain, 0, 1, 0, 2},
    {158, kEmpty, 0, 0, 0, 0},
    {159, kEmpty, 0, 0, 0, 0},
    {160, kEmpty, 0, 0, 0, 0},
    {161, kEmpty, 0, 0, 0, 0},
    {162, kEmpty, 0, 0, 0, 0},
    {163, kPlain, 0, 1, 0, 2},
    {164, kPlain, 0, 1, 0, 2},
    {165, kPlain, 0, 1, 0, 2},
    {166, kPlain, 0, 1, 1, 2},
    {167, kInt, 0, 11, 0, 2},
    {168, kInt, 0, 20, 0, 2},
    {169, kInt, 0, 1, 0, 2},
    {170, kInt, 0, 1, 1, 2},
    {171, kPlain, -100, 0, 0, 2},
    {172, kPlain, -1, 1, 0, 2},
    {173, kPlain, 0, 22050, 0, 2},
    {174, kPlain, 0, 22050, 6850, 2},
    {175, kPlain, 0, 1, 0, 2},
    {176, kPlain, 0, 1, 0, 2},
    {177, kPlain, 0, 1, 0, 2},
    {178, kPlain, 0, 1, 0, 2},
    {179, kPlain, 0, 1, 0, 2},
    {180, kPlain, 0, 1, 0, 2},
    {181, kPlain, 0, 1, 0, 2},
    {182, kPlain, 0, 1, 0, 2},
    {183, kPlain, 0, 1, 0, 2},
    {184, kInt, 0, 1, 0, 2},
    {185, kPlain, 0.1f, 128, 1, 2},
    {186, kPlain, 0, 10, 1, 2},
    {187, kPlain, 0, 0.5f, 0.5f, 2},
    {188, kPlain, 0, 1, 0, 2},  // end point written after set-up
    {189, kPlain, 0, 1, 0.5f, 2},
    {190, kPlain, 0, 1, 0, 2},
    {191, kInt, 0, 2, 0, 2},
    {192, kInt, 0, 127, 0, 2},
    {193, kPlain, 0, 1, 1, 2},
    {194, kInt, 0, 1, 0, 2},
    {195, kPlain, 0.1f, 10, 1, 2},
    {196, kPlain, 0, 10, 1, 2},
    {197, kPlain, 0, 0.5f, 0.5f, 2},
    {198, kPlain, 0, 1, 0, 2},  // end point written after set-up
    {199, kPlain, 0, 1, 0.5f, 2},
    {200, kPlain, 0, 1, 0, 2},
    {201, kInt, 0, 2, 0, 2},
    {202, kInt, -1, 127, 0, 2},
    {203, kPlain, 0, 1, 1, 2},
    {204, kInt, 0, 1, 0, 2},
    {205, kPlain, 0.1f, 10, 1, 2},
    {206, kPlain, 0, 10, 1, 2},
    {207, kPlain, 0, 0.5f, 0.5f, 2},
    {208, kPlain, 0, 1, 0, 2},  // end point written after set-up
    {209, kPlain, 0, 1, 0.5f, 2},
    {210, kPlain, 0, 1, 0, 2},
    {211, kInt, 0, 2, 0, 2},
    {212, kInt, -1, 127, 0, 2},
    {213, kPlain, 0, 1, 1, 2},
    {214, kInt, 0, 1, 0, 2},
    {215, kPlain, 0.1f, 10, 1, 2},
    {216, kPlain, 0, 10, 1, 2},
    {217, kPlain, 0, 0.5f, 0.5f, 2},
    {218, kPlain, 0, 1, 0, 2},  // end point written after set-up
    {219, kPlain, 0, 1, 0.5f, 2},
    {220, kPlain, 0, 1, 0, 2},
    {221, kInt, 0, 2, 0, 2},
    {222, kInt, -1, 127, 0, 2},
    {223, kPlain, 0, 1, 1, 2},
    {224, kInt, 0, 1, 0, 2},
    {225, kPlain, 0.1f, 10, 1, 2},
    {226, kPlain, 0, 10, 1, 2},
    {227, kPlain, 0, 0.5f, 0.5f, 2},
    {228, kPlain, 0, 1, 0, 2},  // end point written after set-up
    {229, kPlain, 0, 1, 0.5f, 2},
    {230, kPlain, 0, 1, 0, 2},
    {231, kInt, 0, 2, 0, 2},
    {232, kInt, -1, 127, 0, 2},
    {233, kPlain, 0, 1, 1, 2},
};
// Ties the table to the set's curve count, so adding or removing a curve without changing the
// table fails to compile.
static_assert(std::size(kEveryCurve) == VoiceEffectParameters::kCurveCount);

TEST(VoiceEffectParameters, CurvesAreSetUpWithTheirKindRangeAndDefault) {
  auto set = FreshSet();
  // Compares every curve with its row in one pass, which covers shape, range and default for all
  // 234 ids.
  tkz::test::ExpectCurvesSetUpAs(set->curves, kEveryCurve);
}

TEST(VoiceEffectParameters, EveryCurveStartsWithinItsRange) {
  auto set = FreshSet();
  for (uint32_t id = 0; id < VoiceEffectParameters::kCurveCount; ++id) {
    const auto curve = Describe(set->curves[id]);
    // Empty curves have a zero range in the table, so checking their reads against it would say
    // nothing.
    if (curve.shape == kEmpty) {
      continue;
    }
    // Start, a quarter and the end: a curve whose end point is written after set-up is still
    // checked at both ends.
    for (double position : {0.0, 0.25, 1.0}) {
      const float value = set->GetValue(id, position);
      EXPECT_GE(value, curve.minimum) << id;
      EXPECT_LE(value, curve.maximum) << id;
    }
  }
}

// IsUnchanged answers with an int, 1 or 0, and the expectations compare against those numbers
// rather than a bool.
TEST(VoiceEffectParameters, UnchangedMarksAfterSetUp) {
  struct Mark {
    uint32_t id;
    int unchanged;
  };
  // Shaped ramps and filters keep their mark, the timbre maps do not, and sampled curves are written
  // sample by sample after their set-up.
  const Mark marks[] = {{0, 1},   {1, 1},   {108, 1}, {30, 1},  {62, 1},  {103, 1}, {104, 1},
                        {143, 1}, {188, 0}, {198, 0}, {208, 0}, {218, 0}, {228, 0}, {14, 0},
                        {21, 0},  {132, 0}, {133, 0}, {134, 0}, {187, 1}};
  auto set = FreshSet();
  for (const Mark& mark : marks) {
    EXPECT_EQ(set->IsUnchanged(mark.id), mark.unchanged) << "curve " << mark.id;
  }
  // Id 234 is the first past the curves, and it reports 0 rather than failing.
  EXPECT_EQ(set->IsUnchanged(234), 0);
  // A single point written at position 0.5 is enough to clear the mark of curve 108, which starts
  // at 1.
  set->SetValue(108, 2.0f, 0.5);
  EXPECT_EQ(set->IsUnchanged(108), 0);
}

TEST(VoiceEffectParameters, FreshSetReadsItsDefaults) {
  auto set = FreshSet();
  for (double position : {0.0, 0.3, 1.0, 7.0}) {
    // Curve 0 is flat at its default of 7, so even position 7.0, past the end, reads 7.
    EXPECT_EQ(set->GetValue(0, position), 7.0f);
  }
  for (uint32_t delay : {187u, 197u, 207u, 217u, 227u}) {
    EXPECT_FLOAT_EQ(set->GetValue(delay, 0.4), 0.5f) << delay;
  }
  // The synchronisation ramp and the shape filter.
  EXPECT_FLOAT_EQ(set->GetValue(30, 0.0), 0.0f);
  // Curve 30 starts at 0, and its end point of 1 is written after set-up. The midpoint therefore
  // reads 0.5, which shows a straight line between the two points.
  EXPECT_FLOAT_EQ(set->GetValue(30, 0.5), 0.5f);
  EXPECT_FLOAT_EQ(set->GetValue(30, 1.0), 1.0f);
  // Curve 103 also has its end point written after set-up, yet it must read 0 at both ends and in
  // the middle.
  for (double position : {0.0, 0.5, 1.0}) {
    EXPECT_EQ(set->GetValue(103, position), 0.0f);
  }
  // Band settings of the spectral time stretch, by sample number.
  const float bandCut[] = {250, 600, 1500, 22050};
  // For sampled curves the position argument is a sample number, not a fraction: i from 0 to 3
  // reads the four band samples directly.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(set->GetValue(132, i), bandCut[i]);
    EXPECT_EQ(set->GetValue(133, i), 1.0f);
    EXPECT_EQ(set->GetValue(134, i), 4.0f);
  }
  // Sample 399 is the last of the 400 samples of curve 14.
  EXPECT_EQ(set->GetValue(14, 399), 1.0f);
}

TEST(VoiceEffectParameters, ScalarDefaults) {
  struct Default {
    uint32_t id;
    float value;
  };
  // These are the ids from 235 to 273 not named as text ids in TextAndUnknownIds. Every default
  // here is a whole number, so exact comparison holds.
  const Default defaults[] = {
      {235, 44100}, {236, 0},   {237, 0},   {238, 1000}, {239, 0}, {240, 1000}, {241, 0}, {244, 0},
      {245, 0},     {246, 12},  {247, 2},   {248, 256},  {249, 50}, {250, 1},   {251, 1}, {252, 193},
      {253, 0},     {255, 0},   {257, 1},   {258, 1},    {259, 1}, {261, 0},    {262, 0}, {264, 0},
      {265, 0},     {266, 0},   {267, 0},   {268, 0},    {269, 0}, {270, 4},    {271, 0}, {272, 1},
      {273, 1},
  };
  auto set = FreshSet();
  for (const Default& d : defaults) {
    EXPECT_EQ(set->GetValue(d.id, 0.0), d.value) << "scalar " << d.id;
  }
}

TEST(VoiceEffectParameters, ScalarSettersClampAndConvert) {
  struct Case {
    uint32_t id;
    float value;
    float stored;
  };
  // Worked cases for id 248: the result is the largest power of two not above the truncated input,
  // held to 4 to 65536. So 300 gives 256, 65535 gives 32768, and 7.9 gives 4 while 8 stays 8. For
  // id 251, negative input gives 0, and otherwise the low 8 bits are read as signed: 300 gives 44
  // and 200 gives -56. For id 252, -1 reads back as 2^32 - 1, and 3.9 is cut to 3.
  const Case cases[] = {
      {248, 300, 256},     {248, 3, 4},         {248, 100000, 65536}, {248, 65536, 65536},
      {248, 65535, 32768}, {248, 7.9f, 4},      {248, 8, 8},          {246, 20, 15},
      {246, -3, 0},        {246, 15.7f, 15},    {235, 96000, 48000},  {235, 0, 1},
      {251, 300, 44},      {251, 200, -56},     {251, -5, 0},         {261, -5, -5},
      {262, -5, 0},        {262, 12.5f, 12.5f}, {252, -1, 4294967295.0f}, {252, 3.9f, 3},
      {249, 60, 50},       {247, 0.5f, 1},      {236, 150, 100},      {241, 0.7f, 0},
      {241, 5, 1},         {270, 12, 10},       {270, 3.7f, 3},       {273, -1, 0},
  };
  // A fresh set per case keeps one case's write from becoming the next case's starting value.
  for (const Case& c : cases) {
    auto set = FreshSet();
    // SetValue reports 0 for a known number id even when it had to clamp or convert the input.
    EXPECT_EQ(set->SetValue(c.id, c.value, 0.0), 0);
    EXPECT_EQ(set->GetValue(c.id, 0.0), c.stored) << "scalar " << c.id << " set to " << c.value;
  }
}

TEST(VoiceEffectParameters, EveryClampedScalarStopsAtBothEndsOfItsRange) {
  struct Range {
    uint32_t id;
    float minimum;
    float maximum;
  };
  const Range ranges[] = {
      {235, 1, 48000}, {236, 0, 100}, {237, 0, 10000}, {238, 0, 10000}, {239, 0, 100},
      {240, 0, 10000}, {241, 0, 1},   {244, 0, 1},     {245, 0, 1},     {246, 0, 15},
      {247, 1, 64},    {248, 4, 65536}, {249, 0, 50},  {250, 0, 1},     {253, 0, 1},
      {255, 0, 1},     {257, 0, 1},   {258, 0, 1},     {259, 0, 1},     {264, 0, 1},
      {265, 0, 1},     {266, 0, 1},   {267, 0, 1},     {268, 0, 1},     {269, 0, 1},
      {270, 0, 10},    {271, 0, 1},   {272, 0, 1},     {273, 0, 1},
  };
  auto set = FreshSet();
  for (const Range& range : ranges) {
    // Going 1000 past each end is far enough to reach the clamp for every range listed, the widest
    // being 1 to 48000.
    EXPECT_EQ(set->SetValue(range.id, range.maximum + 1000, 0.0), 0);
    EXPECT_EQ(set->GetValue(range.id, 0.0), range.maximum) << "scalar " << range.id;
    EXPECT_EQ(set->SetValue(range.id, range.minimum - 1000, 0.0), 0);
    EXPECT_EQ(set->GetValue(range.id, 0.0), range.minimum) << "scalar " << range.id;
  }
  // The rest have one limit or none.
  const Range open[] = {{251, 0, 127}, {252, 0, 5000}, {261, -5000, 5000}, {262, 0, 5000}};
  for (const Range& range : open) {
    EXPECT_EQ(set->SetValue(range.id, -5000, 0.0), 0);
    // Id 252 stores -5000 as an unsigned 32-bit value, 4294967296 - 5000 = 4294962296. Both sides
    // of the comparison round to the same float.
    EXPECT_EQ(set->GetValue(range.id, 0.0), range.id == 252 ? 4294962296.0f : range.minimum)
        << "scalar " << range.id;
    EXPECT_EQ(set->SetValue(range.id, range.maximum, 0.0), 0);
    EXPECT_EQ(set->GetValue(range.id, 0.0), range.maximum) << "scalar " << range.id;
  }
}

TEST(VoiceEffectParameters, TextAndUnknownIds) {
  auto set = FreshSet();
  // Text ids and ids past the last setting alike read 1.0 and refuse writes with 1. Id 300 shows
  // the behaviour holds well beyond the range.
  for (uint32_t id : {234u, 242u, 243u, 254u, 256u, 260u, 263u, 274u, 300u}) {
    EXPECT_EQ(set->GetValue(id, 0.0), 1.0f) << id;
    EXPECT_EQ(set->SetValue(id, 0.0f, 0.0), 1) << id;
  }
  // The pointer is preset to a non-null address so the next check can see that a failing GetParam
  // writes nullptr over it.
  NPW::CEnvelope* curve = reinterpret_cast<NPW::CEnvelope*>(&set);
  EXPECT_EQ(set->GetParam(234, &curve), 1);
  EXPECT_EQ(curve, nullptr);
  // For a curve id, GetParam returns 0 and hands out the set's own curve object, so writes through
  // it change the set.
  EXPECT_EQ(set->GetParam(233, &curve), 0);
  EXPECT_EQ(curve, &set->curves[233]);
}

TEST(VoiceEffectParameters, CurvesThatAreNeverSetUpReadZero) {
  auto set = FreshSet();
  for (uint32_t id = 158; id <= 162; ++id) {
    // Writing to an empty curve still returns 0, but it leaves the curve reading 0 at every
    // position, including 3.0 past the end.
    EXPECT_EQ(set->SetValue(id, 0.8f, 0.5), 0);
    for (double position : {0.0, 0.5, 1.0, 3.0}) {
      EXPECT_EQ(set->GetValue(id, position), 0.0f) << id;
    }
  }
}

TEST(VoiceEffectParameters, WritesAreClampedAndTruncatedByTheCurve) {
  auto set = FreshSet();
  // Curve 0 is an integer curve from 0 to 7: 3.7 is truncated to 3, and 9 is clamped to 7.
  set->SetValue(0, 3.7f, 0.5);
  EXPECT_EQ(set->GetValue(0, 0.5), 3.0f);
  set->SetValue(0, 9.0f, 0.5);
  EXPECT_EQ(set->GetValue(0, 0.5), 7.0f);
  // Curve 50 runs from -200 to 0, so a write of 20 is held at 0.
  set->SetValue(50, 20.0f, 0.5);
  EXPECT_EQ(set->GetValue(50, 0.5), 0.0f);
}

TEST(VoiceEffectParameters, NormalisedTimeModeDividesByTheDuration) {
  auto set = FreshSet();
  // Mode 2 divides positions by the duration: a write at 1.0 with duration 2 lands at 0.5 on the
  // curve.
  set->timeMode = 2;
  set->duration = 2.0;
  set->SetValue(1, 4.0f, 1.0);
  EXPECT_FLOAT_EQ(set->curves[1].GetValue(0.5), 4.0f);  // landed at curve position 0.5
  EXPECT_FLOAT_EQ(set->GetValue(1, 1.0), 4.0f);          // read at curve position 0.5
  // Position 2.0 divides to 1, where curve 1 still holds its default end value of 1.
  EXPECT_FLOAT_EQ(set->GetValue(1, 2.0), 1.0f);          // position 1: the default end point

  // The whole-curve position is passed on undivided.
  set->SetValue(2, 3.0f, VoiceEffectParameters::kWholeCurvePosition);
  EXPECT_FLOAT_EQ(set->curves[2].GetValue(0.0), 3.0f);
  EXPECT_FLOAT_EQ(set->curves[2].GetValue(1.0), 3.0f);

  // Without a duration positions are used as given.
  set->duration = 0.0;
  set->SetValue(7, 2.0f, 0.25);
  EXPECT_FLOAT_EQ(set->curves[7].GetValue(0.25), 2.0f);
  EXPECT_FLOAT_EQ(set->GetValue(7, 0.25), 2.0f);
}

// Under a normalised time mode with duration 2 every point curve either takes positions as given or
// halves them; the read and the write lists say which, id by id.
TEST(VoiceEffectParameters, EveryPointCurveFollowsTheReadAndWriteLists) {
  // Ids in a list use the position as given; every other point curve has it halved. The two lists
  // differ at 30, 103 and 188, which the next test checks one by one.
  const std::set<uint32_t> readAsGiven = {5, 6, 12, 13, 14, 16, 21, 30, 33, 34, 39, 40, 62};
  const std::set<uint32_t> writtenAsGiven = {5, 6, 12, 13, 14, 16, 21, 33, 34, 39, 40, 62, 103, 188};
  auto writes = FreshSet();
  auto reads = FreshSet();
  for (auto* set : {writes.get(), reads.get()}) {
    set->timeMode = 2;
    set->duration = 2.0;
  }
  int checked = 0;
  for (uint32_t id = 0; id < VoiceEffectParameters::kCurveCount; ++id) {
    NPW::CEnvelope& written = writes->curves[id];
    // Only curves stored as points take part, which leaves out the sampled and the empty curves.
    if (written.GetStorage() != tkz::kEnvelopePoints) {
      continue;
    }
    // A value the curve can hold and that differs from the one it starts with.
    const float value =
        written.GetDefault() == written.GetMaximum() ? written.GetMinimum() : written.GetMaximum();

    ASSERT_EQ(writes->SetValue(id, value, 0.5), 0);
    const double landed = writtenAsGiven.contains(id) ? 0.5 : 0.25;
    EXPECT_EQ(written.GetValue(landed), value) << "write of curve " << id;

    NPW::CEnvelope& read = reads->curves[id];
    // Writing straight on the curve, past the set's position mapping, gives a known point for the
    // set's read to find.
    read.SetValue(0.5, value);
    const double readAt = readAsGiven.contains(id) ? 0.5 : 0.25;
    EXPECT_EQ(reads->GetValue(id, 0.5), read.GetValue(readAt)) << "read of curve " << id;
    // Without this check, a curve that reads the same at 0.25 and 0.5 would pass whichever
    // position the set used.
    EXPECT_NE(read.GetValue(0.25), value) << "curve " << id << " cannot tell the positions apart";
    ++checked;
  }
  // 234 curves, less the sampled 14, 21, 132, 133 and 134 and the empty 158 to 162, gives 224
  // checked.
  EXPECT_EQ(checked, 234 - 5 - 5);  // all but the five sampled and the five empty curves
}

TEST(VoiceEffectParameters, ReadAndWriteListsOfAbsoluteCurvesDiffer) {
  auto set = FreshSet();
  set->timeMode = 2;
  set->duration = 2.0;
  // 30 is read at the position given but written through the time mode.
  set->SetValue(30, 0.9f, 1.0);
  EXPECT_FLOAT_EQ(set->curves[30].GetValue(0.5), 0.9f);
  EXPECT_FLOAT_EQ(set->GetValue(30, 0.5), 0.9f);
  // 103 and 188 are written at the position given but read through the time mode.
  set->SetValue(103, -20.0f, 0.5);
  // Written at 0.5 as given, then read at 1.0, which halves to 0.5.
  EXPECT_FLOAT_EQ(set->curves[103].GetValue(0.5), -20.0f);
  EXPECT_FLOAT_EQ(set->GetValue(103, 1.0), -20.0f);
  set->SetValue(188, 0.25f, 0.5);
  EXPECT_FLOAT_EQ(set->GetValue(188, 1.0), 0.25f);
  // Sampled curves use sample positions whatever the mode.
  set->SetValue(132, 700.0f, 1.0);
  EXPECT_EQ(set->GetValue(132, 1.0), 700.0f);
}

TEST(VoiceEffectParameters, ConstantTimeModeReadsPositionZero) {
  auto set = FreshSet();
  set->SetValue(1, 3.0f, 0.0);
  set->SetValue(1, 5.0f, 1.0);
  // Mode 1 makes reads of ordinary curves use position 0, so the 5 written at position 1 is never
  // seen through GetValue.
  set->timeMode = 1;
  EXPECT_FLOAT_EQ(set->GetValue(1, 0.7), 3.0f);
  EXPECT_FLOAT_EQ(set->GetValue(1, 1.0), 3.0f);
  // Curve 62 is a 0-to-1 ramp on the read list, so position 0.5 still reads 0.5.
  EXPECT_FLOAT_EQ(set->GetValue(62, 0.5), 0.5f);  // listed absolute: still the position given
  EXPECT_FLOAT_EQ(set->GetValue(14, 2.0), 1.0f);
  // Writes land at position 0, the whole-curve position included.
  set->SetValue(1, 2.0f, VoiceEffectParameters::kWholeCurvePosition);
  EXPECT_FLOAT_EQ(set->curves[1].GetValue(0.0), 2.0f);
  // The whole-curve write moved only position 0. The end point written earlier at 1.0 keeps its 5.
  EXPECT_FLOAT_EQ(set->curves[1].GetValue(1.0), 5.0f);
}

TEST(VoiceEffectParameters, Texts) {
  auto set = FreshSet();
  // The pointer is preset to a non-null address so the test can see that a GetString result of 2
  // leaves it untouched.
  char* text = reinterpret_cast<char*>(&set);
  char* const untouched = text;
  // A text id with no text gives 2, while a number id such as 235 gives 1.
  EXPECT_EQ(set->GetString(256, &text), 2);
  EXPECT_EQ(text, untouched);
  EXPECT_EQ(set->GetString(235, &text), 1);

  // 249 characters is the longest text accepted; the next case shows 250 is refused.
  const std::string longest(249, 'a');
  EXPECT_EQ(set->SetString(256, longest.c_str()), 0);
  ASSERT_EQ(set->GetString(256, &text), 0);
  EXPECT_EQ(std::string(text), longest);
  // GetString passes out a copy that the caller owns and releases with free.
  std::free(text);

  const std::string tooLong(250, 'b');
  EXPECT_EQ(set->SetString(256, tooLong.c_str()), 1);
  // A refused write keeps the text stored before it.
  EXPECT_EQ(std::string(set->impulseResponseFile), longest);
  EXPECT_EQ(set->SetString(256, nullptr), 1);  // no text at all: refused, the old one kept
  EXPECT_EQ(set->SetString(235, nullptr), 1);
  EXPECT_EQ(std::string(set->impulseResponseFile), longest);
  EXPECT_EQ(set->SetString(235, "x"), 1);
  // An empty text is accepted with 0, but afterwards GetString reports no text, as if nothing were
  // stored.
  EXPECT_EQ(set->SetString(263, ""), 0);
  EXPECT_EQ(set->GetString(263, &text), 2);
}

TEST(VoiceEffectParameters, CopyToLeavesTheSwitchesOfTheDestination) {
  auto source = FreshSet();
  auto destination = FreshSet();
  source->timeMode = 2;
  source->duration = 3.5;
  source->SetString(260, "loop.sms");
  source->SetValue(248, 1024, 0);
  source->SetValue(262, 8, 0);
  source->SetValue(264, 1, 0);
  source->SetValue(270, 9, 0);
  source->SetValue(5, 2.5f, 0.5);
  // The destination's 272 is set away from its default so the test can show CopyTo keeps it.
  destination->SetValue(272, 0, 0);

  EXPECT_EQ(source->CopyTo(destination.get()), 0);
  EXPECT_EQ(destination->timeMode, 2);
  EXPECT_EQ(destination->duration, 3.5);
  EXPECT_STREQ(destination->loopSmsFile, "loop.sms");
  EXPECT_EQ(destination->GetValue(248, 0), 1024.0f);
  EXPECT_EQ(destination->GetValue(262, 0), 8.0f);
  EXPECT_FLOAT_EQ(destination->GetValue(5, 0.5), 2.5f);
  // Ids 264, 270 and 272 keep the destination's values (0, the default 4, and the 0 written
  // above). The source's time mode, duration, text, curves and the other scalars are carried over.
  EXPECT_EQ(destination->GetValue(264, 0), 0.0f);
  EXPECT_EQ(destination->GetValue(270, 0), 4.0f);
  EXPECT_EQ(destination->GetValue(272, 0), 0.0f);
  // Both a null destination and a copy onto itself return 0, and the self-copy leaves the text and
  // curve 5 as they were.
  EXPECT_EQ(source->CopyTo(nullptr), 0);
  EXPECT_EQ(source->CopyTo(source.get()), 0);
  EXPECT_STREQ(source->loopSmsFile, "loop.sms");
  EXPECT_FLOAT_EQ(source->GetValue(5, 0.5), 2.5f);
}

TEST(VoiceEffectParameters, SetDefaultsRebuildsAllButTimeModeAndDuration) {
  auto set = FreshSet();
  set->timeMode = 1;
  set->duration = 4.0;
  set->SetValue(1, 3.0f, 0.0);
  // Writing sample 7 takes curve 132 past its four samples, so SetDefaults has to shrink it back.
  set->SetValue(132, 9.0f, 7.0);  // grows the sampled curve
  set->SetValue(248, 512, 0);
  set->SetString(234, "out.wav");
  // Curve 160 is set up here by hand, and SetDefaults must leave it empty again rather than keep
  // or redo this set-up.
  set->curves[160].Setup(3, 1, 1, 0.0f, 10.0f, 5.0f, 1, 0, 0);
  EXPECT_EQ(set->SetDefaults(), 0);
  EXPECT_EQ(set->timeMode, 1);
  EXPECT_EQ(set->duration, 4.0);
  EXPECT_EQ(set->GetValue(1, 0.0), 1.0f);
  EXPECT_EQ(Describe(set->curves[132]).count, 4);
  // Sample 3 is the last of the four band samples, restored to 22050.
  EXPECT_EQ(set->GetValue(132, 3.0), 22050.0f);
  EXPECT_EQ(set->GetValue(248, 0), 256.0f);
  // Text ids are cleared to an empty text, as the leading zero byte of id 234's text shows.
  EXPECT_EQ(set->outputSoundFile[0], '\0');
  EXPECT_EQ(set->GetValue(160, 0.5), 0.0f);  // emptied, not set up again
}

TEST(VoiceEffectParameters, Keywords) {
  EXPECT_STREQ(VoiceEffectParameters::ParameterName(0), "Type");
  EXPECT_STREQ(VoiceEffectParameters::ParameterName(183), "VibratoAfterStablePitch");
  EXPECT_STREQ(VoiceEffectParameters::ParameterName(184), "JXWLeadVoice");
  EXPECT_STREQ(VoiceEffectParameters::ParameterName(233), "JXWVoice4_Loudness");
  EXPECT_STREQ(VoiceEffectParameters::ParameterName(234), "OutputSoundFile");
  EXPECT_STREQ(VoiceEffectParameters::ParameterName(248), "FrameSize");
  EXPECT_STREQ(VoiceEffectParameters::ParameterName(268), "ChoirSynthesis");
  // Ids without a name give nullptr: 270, which still has a default and a clamp above, and 274,
  // past the last id.
  EXPECT_EQ(VoiceEffectParameters::ParameterName(270), nullptr);
  EXPECT_EQ(VoiceEffectParameters::ParameterName(274), nullptr);
}

}  // namespace
