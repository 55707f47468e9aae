#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <vector>

#include "epr_test_support.h"
#include "npw/sms/frame.h"
#include "npw/sms/region.h"
#include "npw/sms/resonance.h"

namespace NPW {
namespace {

using namespace FrameBits;

// A region of frames 10 ms apart whose pitch (Hz) is pitch(i); set 0 holds an excitation and a list of
// `listed` resonances (fewer in frame `shortFrame`).
void BuildRegion(CSMSRegion& region, int n, const std::function<float(int)>& pitch, int listed = 2,
                 int shortFrame = -1) {
  for (int i = 0; i < n; ++i) {
    auto* frame = new CSMSFrame();
    frame->time = 0.01 * i;
    frame->mask |= Pitch;
    frame->pitch = pitch(i);
    test::KnownModel model;
    model.gain = -10.0f;
    for (int k = 0; k < (i == shortFrame ? 1 : listed); ++k) model.resonances.push_back({800.0 + 1000.0 * k + 5.0 * i, 6.0, 150.0});
    test::SetModel(*frame, model);
    frame->sets[0].epRCount = 0;
    region.AddFrame(frame);
  }
}

std::vector<float> Expected(const std::vector<float>& detrended) {
  // Step e: the first min(n, 15) frames are pulled towards the mean.
  const int n = static_cast<int>(detrended.size());
  float sum = 0.0f;
  for (float v : detrended) sum += v;
  const float mean = sum / static_cast<float>(n);
  std::vector<float> out = detrended;
  const int g = n < 15 ? n : 15;
  for (int i = 0; i < g; ++i) out[i] = (mean - out[i]) * static_cast<float>(g - i) / static_cast<float>(g) + out[i];
  return out;
}

TEST(NpwRegionTrends, ConstantTrendOf21Frames) {
  // n = 21: trend points at 0.5 (mean of frames 0..19) and 1.0 (frames 10..20), the latter replaced by
  // the former: every frame moves by base - mean(0..19).
  CSMSRegion region;
  auto pitch = [](int i) { return 200.0f + 3.0f * static_cast<float>(i % 4); };
  BuildRegion(region, 21, pitch);
  double sum = 0.0;
  for (int i = 0; i < 20; ++i) sum += pitch(i);
  std::vector<float> detrended;
  for (int i = 0; i < 21; ++i) detrended.push_back(pitch(i) - static_cast<float>(sum / 20.0) + pitch(0));
  ASSERT_EQ(region.RemoveEpRTrends(0, 22050.0f), 0);
  const std::vector<float> want = Expected(detrended);
  for (int i = 0; i < 21; ++i) EXPECT_NEAR(region.FrameAt(i)->pitch, want[i], 1e-3) << i;
}

TEST(NpwRegionTrends, RampOf31FramesIsFlattenedBetweenTheWindowCentres) {
  // n = 31 on a ramp 100 + i: trend 109.5 up to frame 10, 99.5 + i to frame 20, 119.5 after; the last
  // window's mean is not used.
  CSMSRegion region;
  BuildRegion(region, 31, [](int i) { return 100.0f + static_cast<float>(i); });
  region.RemoveEpRTrends(0, 22050.0f);
  for (int i = 15; i <= 20; ++i) EXPECT_NEAR(region.FrameAt(i)->pitch, 100.5f, 1e-3) << i;
  for (int i = 21; i < 31; ++i) EXPECT_NEAR(region.FrameAt(i)->pitch, 80.5f + i, 1e-3) << i;
  // The resonance centres drift 5 Hz a frame and are flattened alike.
  EXPECT_NEAR(region.FrameAt(17)->sets[0].list[0]->centre, region.FrameAt(18)->sets[0].list[0]->centre, 1e-2);
}

TEST(NpwRegionTrends, ShortListsLimitTheIndexesAndUnvoicedFramesStayOut) {
  CSMSRegion region;
  BuildRegion(region, 25, [](int i) { return i == 12 ? 0.0f : 150.0f + static_cast<float>(i); }, 2, 3);
  const double untouched = region.FrameAt(5)->sets[0].list[1]->centre;
  region.RemoveEpRTrends(0, 22050.0f);
  // Frame 3 holds one resonance: index 1 is left as it was in every frame.
  EXPECT_NEAR(region.FrameAt(5)->sets[0].list[1]->centre, untouched, 1e-3);
  // The unvoiced frame keeps its pitch; the voiced ones around it were flattened.
  EXPECT_EQ(region.FrameAt(12)->pitch, 0.0f);
  EXPECT_NEAR(region.FrameAt(20)->pitch, region.FrameAt(21)->pitch, 1.01f);
  // Voiced frames got a residual envelope.
  EXPECT_TRUE(region.FrameAt(20)->Has(EpRResidualEnvelope0));
}

TEST(NpwRegionTrends, TenFramesOrFewerAndDamagedValues) {
  CSMSRegion region;
  BuildRegion(region, 10, [](int i) { return 100.0f + 10.0f * static_cast<float>(i); });
  region.RemoveEpRTrends(0, 22050.0f);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(region.FrameAt(i)->pitch, 100.0f + 10.0f * static_cast<float>(i));
    // Amplitudes go to absolute form and back: unchanged.
    EXPECT_NEAR(region.FrameAt(i)->sets[0].list[1]->amplitude, 6.0, 1e-4);
  }
  CSMSRegion empty;
  EXPECT_EQ(empty.RemoveEpRTrends(0, 22050.0f), 0);
  CSMSRegion damaged;
  BuildRegion(damaged, 12, [](int i) { return i == 4 ? std::nanf("") : 100.0f; });
  damaged.FrameAt(6)->sets[0].gain = -FLT_MAX;
  damaged.FrameAt(7)->sets[0].list[0]->Set(FLT_MAX, 10000.0, 1e9);
  EXPECT_EQ(damaged.RemoveEpRTrends(1, 0.0f), 0);
  EXPECT_EQ(damaged.RemoveEpRTrends(0, 22050.0f), 0);
}

}  // namespace
}  // namespace NPW
