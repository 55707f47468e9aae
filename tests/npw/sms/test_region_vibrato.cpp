#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <functional>

#include "npw/sms/frame.h"
#include "npw/sms/region.h"

namespace NPW {
namespace {

using namespace FrameBits;

constexpr double kTwoPi = 6.283185307179586;

// Words of the first model block are numbered from 0, as in the feature block: the signal is word 1
// and the results are words 90, 91 and 92 (the last of the block's 93).
float Word(const CSMSFrame& frame, int word) { return std::bit_cast<float>((*frame.modelBlockA)[word]); }
constexpr float kGuard = 12345.0f;

// A region of n frames `period` s apart with the pitch (Hz) and vibrato signal given per frame time.
void BuildRegion(CSMSRegion& region, int n, double period, const std::function<float(double)>& pitch,
                 const std::function<float(double)>& signal) {
  for (int i = 0; i < n; ++i) {
    auto* frame = new CSMSFrame();
    FrameLayout layout;
    layout.mask = ModelBlocks | Pitch;
    frame->Allocate(layout, 1);
    frame->time = period * i;
    frame->pitch = pitch(period * i);
    (*frame->modelBlockA)[1] = std::bit_cast<uint32_t>(signal(period * i));
    // Guards on both sides of the signal and below the results: only words 90 to 92 are written.
    (*frame->modelBlockA)[0] = std::bit_cast<uint32_t>(kGuard);
    (*frame->modelBlockA)[2] = std::bit_cast<uint32_t>(kGuard);
    (*frame->modelBlockA)[89] = std::bit_cast<uint32_t>(kGuard);
    region.AddFrame(frame);
  }
}

TEST(NpwRegionVibrato, SungVibratoOf5Point5HzAnd50Cents) {
  // The signal is the pitch movement in Hz a quarter cycle (and half a frame) ahead: its sign changes
  // where the pitch turns, and the frame after each change lies within half a frame of the turn, so
  // half the cents between neighbouring crossings is the depth.
  const double rate = 5.5;
  const double swing = 220.0 * (std::pow(2.0, 50.0 / 1200.0) - 1.0);
  CSMSRegion region;
  BuildRegion(
      region, 200, 0.02,
      [&](double t) { return static_cast<float>(220.0 * std::pow(2.0, 50.0 / 1200.0 * std::sin(kTwoPi * rate * t))); },
      [&](double t) { return static_cast<float>(swing * std::cos(kTwoPi * rate * (t + 0.01))); });
  region.AnalyzeVibrato(0.02, 0, 200);
  for (int i = 40; i < 160; ++i) {
    const CSMSFrame& frame = *region.FrameAt(i);
    EXPECT_GT(Word(frame, 90), 0.9f) << i;
    EXPECT_NEAR(Word(frame, 91), 50.0f, 5.0f) << i;
    EXPECT_NEAR(Word(frame, 92), 1200.0 * std::log2(220.0 / 440.0), 25.0) << i;  // the centre, within half the depth
    EXPECT_EQ(Word(frame, 0), kGuard) << i;
    EXPECT_EQ(Word(frame, 2), kGuard) << i;
    EXPECT_EQ(Word(frame, 89), kGuard) << i;
  }
}

TEST(NpwRegionVibrato, NoSignChangesAndUnvoicedFrames) {
  CSMSRegion region;
  BuildRegion(
      region, 40, 0.02, [](double t) { return t > 0.5 && t < 0.6 ? 0.0f : 200.0f; }, [](double) { return 1.0f; });
  region.AnalyzeVibrato(0.02, 0, 40);
  for (int i = 0; i < 40; ++i) {
    const CSMSFrame& frame = *region.FrameAt(i);
    EXPECT_EQ(Word(frame, 90), 0.0f) << i;
    EXPECT_EQ(Word(frame, 91), 0.0f) << i;
    if (frame.pitch > 0.0f) {
      EXPECT_NEAR(Word(frame, 92), frame.GetPitchCents(), 1e-3) << i;
    } else {
      EXPECT_EQ(Word(frame, 92), -FLT_MAX) << i;
    }
  }
}

TEST(NpwRegionVibrato, RateCostAtTenHertzAndDamagedInput) {
  // Crossings every 5 frames at 0.01 s: a 10 Hz vibrato scores below the same movement at 0.02 s (5 Hz).
  const auto build = [](CSMSRegion& region, double period) {
    BuildRegion(
        region, 80, period,
        [period](double t) {
          const double phase = t / period * kTwoPi / 10.0;
          return static_cast<float>(220.0 * std::pow(2.0, 50.0 / 1200.0 * std::sin(phase)));
        },
        [period](double t) { return static_cast<float>(6.4 * std::cos(t / period * kTwoPi / 10.0)); });
  };
  CSMSRegion fast;
  build(fast, 0.01);
  fast.AnalyzeVibrato(0.01, 0, 80);
  CSMSRegion slow;
  build(slow, 0.02);
  slow.AnalyzeVibrato(0.02, 0, 80);
  EXPECT_GT(Word(*slow.FrameAt(40), 90), 0.9f);
  EXPECT_LT(Word(*fast.FrameAt(40), 90), Word(*slow.FrameAt(40), 90));
  // Damaged values and ranges: defined results, nothing outside the region touched.
  CSMSRegion damaged;
  BuildRegion(
      damaged, 30, 0.02, [](double t) { return t < 0.3 ? std::nanf("") : FLT_MAX; },
      [](double t) { return t < 0.2 ? std::nanf("") : (static_cast<int>(t * 100) % 2 ? -FLT_MAX : FLT_MAX); });
  damaged.AnalyzeVibrato(0.0, -5, 100);
  damaged.AnalyzeVibrato(-1.0, 20, 10);
  CSMSRegion empty;
  empty.AnalyzeVibrato(0.02, 0, 10);
}

}  // namespace
}  // namespace NPW
