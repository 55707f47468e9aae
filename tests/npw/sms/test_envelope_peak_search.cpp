#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "npw/base/envelope.h"
#include "npw/sms/frame.h"

namespace NPW {
namespace {

using namespace FrameBits;

// Eleven points at positions 0, 0.1, ..., 1 with the given values.
void BuildCurve(CEnvelope& curve, const std::vector<float>& values) {
  const int32_t n = static_cast<int32_t>(values.size());
  curve.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -200.0f, 200.0f, 0.0f, n, 1, 0);
  for (int32_t i = 0; i < n; ++i) curve.PointAt(i).value = values[i];
}

const std::vector<float> kLeaning = {-30, -25, -20, -15, -8, -5, -6, -12, -20, -25, -30};  // leans right of 5
const std::vector<float> kMirrored = {-30, -25, -20, -15, -6, -5, -8, -12, -20, -25, -30};  // leans left of 5

EnvelopePeakSearch Search(const CEnvelope& reference) {
  EnvelopePeakSearch search;
  search.reference = &reference;
  search.lowerHz = 0.3f * 22050.0f;
  search.upperHz = 0.8f * 22050.0f;
  search.scale = 22050.0f;
  return search;
}

TEST(NpwEnvelopePeakSearch, ParabolaThroughTheLocalMaximumOfThePeakCurve) {
  // Span 3..8, middle 5.5: the rising points are 3, 4, 5 and 5 is nearest; on the peak curve 5 is a
  // local maximum. Parabola through -8, -5, -6: q = 0.25, position 0.5 + 0.1 x 0.25, level -5 + 0.125.
  CEnvelope reference;
  BuildCurve(reference, kLeaning);
  CSMSFrame frame;
  FrameLayout layout;
  layout.mask = PeakEnvelopeCurve;
  frame.Allocate(layout, 1);
  ASSERT_NE(frame.peakEnvelopeCurve, nullptr);
  BuildCurve(*frame.peakEnvelopeCurve, kLeaning);
  EnvelopePeakSearch search = Search(reference);
  EXPECT_FALSE(frame.FindEnvelopePeak(search));  // the maximum lies above the chosen point
  EXPECT_EQ(search.first, 3);
  EXPECT_EQ(search.last, 8);
  EXPECT_EQ(search.chosen, 5);
  EXPECT_NEAR(search.frequency, 0.525 * 22050.0, 1e-2);
  EXPECT_NEAR(search.level, -4.875f, 1e-5);
  EXPECT_EQ(search.left, -8.0f);
  EXPECT_EQ(search.centre, -5.0f);
  EXPECT_EQ(search.right, -6.0f);
  // Leaning the other way the maximum lies below the chosen point.
  BuildCurve(*frame.peakEnvelopeCurve, kMirrored);
  search = Search(reference);
  EXPECT_TRUE(frame.FindEnvelopePeak(search));
  EXPECT_TRUE(search.found);
  EXPECT_NEAR(search.frequency, 0.475 * 22050.0, 1e-2);
  // Points two and then one away from the candidate are tried before it, the nearer ones last, and the
  // last local maximum found is chosen: 7 alone, or 4 over 7.
  BuildCurve(*frame.peakEnvelopeCurve, {-30, -25, -20, -15, -10, -9, -6, -4, -20, -25, -30});
  search = Search(reference);
  frame.FindEnvelopePeak(search);
  EXPECT_EQ(search.chosen, 7);
  BuildCurve(*frame.peakEnvelopeCurve, {-30, -25, -20, -15, -8, -9, -6, -4, -20, -25, -30});
  search = Search(reference);
  frame.FindEnvelopePeak(search);
  EXPECT_EQ(search.chosen, 4);
}

TEST(NpwEnvelopePeakSearch, WithoutAPeakCurveTheReferenceGivesTheFrequencyAndTheCentreTheLevel) {
  CEnvelope reference;
  BuildCurve(reference, kLeaning);
  CSMSFrame frame;
  EnvelopePeakSearch search = Search(reference);
  frame.FindEnvelopePeak(search);
  EXPECT_EQ(search.chosen, 5);
  EXPECT_NEAR(search.frequency, 0.525 * 22050.0, 1e-2);
  EXPECT_EQ(search.level, -5.0f);
  // A falling reference has no rising point: the highest point nearest the middle is walked to, and
  // without lower neighbours on both sides its own position is the frequency.
  CEnvelope falling;
  BuildCurve(falling, {0, -1, -2, -3, -4, -5, -6, -7, -8, -9, -10});
  search = Search(falling);
  frame.FindEnvelopePeak(search);
  EXPECT_EQ(search.chosen, 3);
  EXPECT_NEAR(search.frequency, 0.3 * 22050.0, 1e-2);
  EXPECT_EQ(search.level, -3.0f);
}

TEST(NpwEnvelopePeakSearch, BadSearchesGiveDefinedResults) {
  CEnvelope reference;
  BuildCurve(reference, kLeaning);
  CEnvelope flat;
  BuildCurve(flat, std::vector<float>(11, 0.0f));
  CEnvelope sampled;
  sampled.Setup(tkz::kEnvelopeSamples, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -200.0f, 200.0f, 0.0f, 11, 0, 0);
  CSMSFrame frame;
  struct Case {
    const char* name;
    const CEnvelope* curve;
    float lower, upper, scale;
  };
  const Case cases[] = {
      {"no curve", nullptr, 1000.0f, 5000.0f, 22050.0f},
      {"sampled curve", &sampled, 1000.0f, 5000.0f, 22050.0f},
      {"zero scale", &reference, 1000.0f, 5000.0f, 0.0f},
      {"NaN scale", &reference, 1000.0f, 5000.0f, std::nanf("")},
      {"reversed span", &reference, 18000.0f, 100.0f, 22050.0f},
      {"NaN frequencies", &reference, std::nanf(""), std::nanf(""), 22050.0f},
      {"flat curve", &flat, 1000.0f, 20000.0f, 22050.0f},
  };
  for (const Case& c : cases) {
    EnvelopePeakSearch search;
    search.reference = c.curve;
    search.lowerHz = c.lower;
    search.upperHz = c.upper;
    search.scale = c.scale;
    frame.FindEnvelopePeak(search);
    EXPECT_TRUE(std::isfinite(search.frequency)) << c.name;
    EXPECT_TRUE(std::isfinite(search.level)) << c.name;
    EXPECT_LE(search.first, search.last) << c.name;
  }
}

}  // namespace
}  // namespace NPW
