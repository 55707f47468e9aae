#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "epr_test_support.h"
#include "npw/sms/epr_model.h"
#include "npw/sms/frame.h"
#include "npw/sms/region.h"
#include "npw/sms/resonance.h"

namespace NPW {
namespace {

using namespace FrameBits;

// A region of frames with the given excitation gains and list centres (one resonance each, or the
// counts given); frames are voiced at 200 Hz when `voiced`.
void BuildRegion(CSMSRegion& region, const std::vector<float>& gains, const std::vector<std::vector<double>>& centres,
                 bool voiced) {
  for (size_t i = 0; i < gains.size(); ++i) {
    auto* frame = new CSMSFrame();
    frame->time = 0.01 * static_cast<double>(i);
    if (voiced) {
      frame->mask |= Pitch;
      frame->pitch = 200.0f;
    }
    test::KnownModel model;
    model.gain = gains[i];
    for (double c : centres[i]) model.resonances.push_back({c, 5.0, 100.0 + 10.0 * static_cast<double>(i)});
    test::SetModel(*frame, model);
    frame->sets[0].epRCount = 0;
    region.AddFrame(frame);
  }
}

TEST(NpwRegionSmoothing, ExcitationGainsThroughBothPasses) {
  CSMSRegion region;
  BuildRegion(region, {0.0f, 0.0f, 10.0f, 0.0f, 0.0f}, std::vector<std::vector<double>>(5), false);
  EXPECT_EQ(region.SmoothEpR(0, 22050.0f, 0), 0);
  const float want[5] = {0.0f, 2.2222f, 1.5556f, 2.2222f, 0.0f};
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(region.FrameAt(i)->sets[0].gain, want[i], 1e-3) << i;
  // Unvoiced frames get no residual envelope.
  EXPECT_FALSE(region.FrameAt(2)->Has(EpRResidualEnvelope0));
}

TEST(NpwRegionSmoothing, AShortListLimitsEveryAverageThatReadsIt) {
  CSMSRegion region;
  BuildRegion(region, {-10.0f, -10.0f, -10.0f, -10.0f, -10.0f},
              {{1000.0, 2000.0}, {1100.0, 2200.0}, {1200.0}, {1300.0, 2600.0}, {1400.0, 2800.0}}, true);
  region.SmoothResonances(0, 22050.0f);
  // Index 1: every average reads frame 2, which lacks it: the centres stay.
  const double second[5] = {2000.0, 2200.0, 0.0, 2600.0, 2800.0};
  for (int i : {0, 1, 3, 4}) EXPECT_NEAR(region.FrameAt(i)->sets[0].list[1]->centre, second[i], 1e-9) << i;
  // Index 0 of a straight ramp stays on it.
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(region.FrameAt(i)->sets[0].list[0]->centre, 1000.0 + 100.0 * i, 1e-6) << i;
  // Voiced frames got their residual envelope.
  EXPECT_TRUE(region.FrameAt(2)->Has(EpRResidualEnvelope0));
}

TEST(NpwRegionSmoothing, PulledEndsAndBandwidthRamps) {
  CSMSRegion region;
  BuildRegion(region, std::vector<float>(6, -10.0f),
              {{1000.0}, {1100.0}, {1200.0}, {1300.0}, {1400.0}, {1500.0}}, false);
  region.SmoothEpR(0, 22050.0f, 1);
  // The end centres became four-frame means, pulled inwards; the end amplitudes were not averaged
  // (the absolute level stays, re-expressed at the moved centre); list resonance 0 narrowed towards
  // the narrowest (frame 0's own 100 Hz).
  const CResonance& first = *region.FrameAt(0)->sets[0].list[0];
  EXPECT_GT(first.centre, 1100.0);
  EXPECT_LT(region.FrameAt(5)->sets[0].list[0]->centre, 1400.0);
  const CSMSFrame& frame0 = *region.FrameAt(0);
  EXPECT_NEAR(first.amplitude + ExcitationLevel(frame0, 0, static_cast<float>(first.centre)),
              5.0 + ExcitationLevel(frame0, 0, 1000.0f), 1e-3);
  EXPECT_NEAR(first.bandwidth, 100.0, 1e-4);

  // Bandwidth ramps between the end frames, never outside 20 .. 1500 Hz.
  CSMSRegion ramp;
  BuildRegion(ramp, std::vector<float>(5, -10.0f), std::vector<std::vector<double>>(5, {1000.0}), false);
  ramp.FrameAt(0)->sets[0].list[0]->SetBandwidth(5.0);     // held at 20
  ramp.FrameAt(4)->sets[0].list[0]->SetBandwidth(9000.0);  // held at 1500
  EXPECT_EQ(ramp.InterpolateBandwidths(0, 22050.0f), 0);
  for (int j = 0; j < 5; ++j) EXPECT_NEAR(ramp.FrameAt(j)->sets[0].list[0]->bandwidth, 20.0 + 370.0 * j, 1e-3) << j;
  // Inner frames got a residual envelope, voiced or not.
  EXPECT_TRUE(ramp.FrameAt(2)->Has(EpRResidualEnvelope0));
  EXPECT_FALSE(ramp.FrameAt(0)->Has(EpRResidualEnvelope0));
}

TEST(NpwRegionSmoothing, ShortRegionsOnlyConvertAndReestimate) {
  for (int n : {0, 1, 2, 3, 4}) {
    CSMSRegion region;
    std::vector<float> gains;
    for (int i = 0; i < n; ++i) gains.push_back(static_cast<float>(i * 10));
    BuildRegion(region, gains, std::vector<std::vector<double>>(n, {1000.0}), true);
    EXPECT_EQ(region.SmoothEpR(0, 22050.0f, 1), 0);
    EXPECT_EQ(region.SmoothResonances(1, 22050.0f), 0);
    EXPECT_EQ(region.InterpolateBandwidths(0, 22050.0f), 0);
    if (n <= 2) {
      for (int i = 0; i < n; ++i) EXPECT_EQ(region.FrameAt(i)->sets[0].gain, gains[i]) << n;
    }
  }
}

}  // namespace
}  // namespace NPW
