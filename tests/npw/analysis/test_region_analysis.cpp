#include "npw/analysis/region_analysis.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "base/curves/envelope_core.h"
#include "npw/sms/frame.h"
#include "npw/sms/frame_layout.h"
#include "npw/sms/sms_collection.h"

#include "kliv/parameters/synthesis_parameter_set.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"
#include "analysis_settings.h"

namespace {

using analysis_test::Defaults;
using analysis_test::SetChannel;

TEST(RegionAnalysis, StartRegionMakesAnUnappendedType7Region) {
  auto set = Defaults();
  NPW::CSMSRegionAnalysis analysis(44100, set.get());
  EXPECT_EQ(analysis.currentRegion, nullptr);
  NPW::CSMSGenericTrack track;
  analysis.track = &track;
  EXPECT_EQ(analysis.StartRegion(), 0);
  ASSERT_NE(analysis.currentRegion, nullptr);
  EXPECT_EQ(analysis.currentRegion->regionType, 7);
  EXPECT_DOUBLE_EQ(analysis.currentRegion->framePeriod, analysis.Period());
  EXPECT_EQ(track.RegionCount(), 0);
  // A second StartRegion replaces (and frees) the region never appended; the destructor frees the last
  // one, which the leak checker of the sanitizer build verifies.
  EXPECT_EQ(analysis.StartRegion(), 0);
  // A region the caller appends belongs to the track.
  ASSERT_EQ(track.AddRegion(analysis.currentRegion), 0);
  analysis.track = nullptr;
  analysis.currentRegionAppended = true;
}

NPW::CSMSFrame* FrameWithPitch(double time, uint64_t mask, float pitch) {
  auto* frame = new NPW::CSMSFrame();
  frame->time = time;
  frame->mask = mask;
  frame->pitch = pitch;
  return frame;
}

// Region types along a pitch sequence: 'v' a voiced frame (cents), 'u' an unvoiced one (-FLT_MAX),
// 'm' a frame without Pitch (window mode 2), 'l' a voiced frame below 440 Hz (negative cents).
std::vector<std::pair<int, int>> RegionsOf(const char* pattern, bool split) {
  auto set = Defaults();
  if (split) SetChannel(*set, 47, 1.0f);
  NPW::CSMSRegionAnalysis analysis(44100, set.get());
  NPW::CSMSGenericTrack track;
  analysis.track = &track;
  analysis.StartRegion();
  const uint64_t cents = NPW::FrameBits::Pitch | NPW::FrameBits::PitchInCents;
  for (int i = 0; pattern[i] != '\0'; ++i) {
    const double t = i * analysis.Period();
    switch (pattern[i]) {
      case 'v': analysis.AddFrame(FrameWithPitch(t, cents, 100.0f)); break;
      case 'l': analysis.AddFrame(FrameWithPitch(t, cents, -1200.0f)); break;
      case 'u': analysis.AddFrame(FrameWithPitch(t, cents, -FLT_MAX)); break;
      default: analysis.AddFrame(FrameWithPitch(t, 0, 0.0f)); break;
    }
  }
  analysis.Finish();
  std::vector<std::pair<int, int>> regions;  // (type, frame count)
  for (int32_t r = 0; r < track.RegionCount(); ++r)
    regions.emplace_back(track.RegionAt(r)->regionType, track.RegionAt(r)->FrameCount());
  return regions;
}

TEST(RegionAnalysis, VoicingSplitsRegionsAfterFiveFrames) {
  using R = std::vector<std::pair<int, int>>;
  // Without channel 47 everything stays in one type-7 region.
  EXPECT_EQ(RegionsOf("vvvvvvvuuuuuuvvv", false), (R{{7, 16}}));
  // The first five frames stay whatever their voicing; the sixth opens the next region.
  EXPECT_EQ(RegionsOf("uuuuuuuvvvvvvuuu", true), (R{{7, 7}, {1, 6}, {7, 3}}));
  EXPECT_EQ(RegionsOf("uuuuuvvuuuuvvv", true), (R{{7, 5}, {1, 5}, {7, 4}}));
  EXPECT_EQ(RegionsOf("uuuuuvvvvvuuuuu", true), (R{{7, 5}, {1, 5}, {7, 5}}));
  // An empty region takes the voicing of its first frame: a sound that starts voiced opens with a voiced
  // region. (Kept at StartRegion's type 7 until its sixth frame, it would file the first five voiced
  // frames as an unvoiced region, {7, 5}, before a voiced one of two.)
  EXPECT_EQ(RegionsOf("vvvvvvvuuuuuuvvv", true), (R{{1, 7}, {7, 6}, {1, 3}}));
  EXPECT_EQ(RegionsOf("vvvvvvv", true), (R{{1, 7}}));
  // A voiced frame below 440 Hz (negative cents) is voiced; a frame without Pitch is not.
  EXPECT_EQ(RegionsOf("uuuuullllllmmmmm", true), (R{{7, 5}, {1, 6}, {7, 5}}));
  EXPECT_EQ(RegionsOf("", true), (R{{7, 0}}));
}

TEST(RegionAnalysis, FinishWithoutARegionDoesNothingAndStatisticsFollowChannel124) {
  auto set = Defaults();
  {
    NPW::CSMSRegionAnalysis analysis(44100, set.get());
    EXPECT_EQ(analysis.Finish(), 0);
    EXPECT_EQ(analysis.currentRegion, nullptr);
  }
  for (const int statistics : {0, 1}) {
    set->scalars.channel124 = statistics;
    NPW::CSMSRegionAnalysis analysis(44100, set.get());
    NPW::CSMSGenericTrack track;
    analysis.track = &track;
    analysis.StartRegion();
    for (int i = 0; i < 8; ++i)
      analysis.AddFrame(FrameWithPitch(i * analysis.Period(), NPW::FrameBits::Pitch | NPW::FrameBits::PitchInCents, 0.0f));
    analysis.Finish();
    ASSERT_EQ(track.RegionCount(), 1);
    EXPECT_EQ((track.RegionAt(0)->regionFlags & NPW::CSMSRegion::kBlockStatistics) != 0, statistics != 0);
    EXPECT_EQ(track.RegionAt(0)->frameBlockStatistics != nullptr, statistics != 0);
    // The last frame's time and one period more.
    EXPECT_NEAR(track.RegionAt(0)->duration, 8 * analysis.Period(), 1e-9);
  }
}

// A track whose editing is off takes no region yet reports success: a closed region is freed and the
// last one stays the analysis' own (the destructor frees it; the sanitizer build checks for leaks).
TEST(RegionAnalysis, RegionsATrackDoesNotTakeAreNotLost) {
  auto set = Defaults();
  SetChannel(*set, 47, 1.0f);
  NPW::CSMSGenericTrack track;  // outlives the analysis, whose destructor looks for its region on it
  NPW::CSMSRegionAnalysis analysis(44100, set.get());
  track.editEnableA = 0;
  analysis.track = &track;
  analysis.StartRegion();
  const uint64_t cents = NPW::FrameBits::Pitch | NPW::FrameBits::PitchInCents;
  for (int i = 0; i < 14; ++i)
    analysis.AddFrame(FrameWithPitch(i * analysis.Period(), cents, i < 7 ? -FLT_MAX : 100.0f));
  EXPECT_EQ(analysis.Finish(), 0);
  EXPECT_EQ(track.RegionCount(), 0);
  EXPECT_FALSE(analysis.currentRegionAppended);
  ASSERT_NE(analysis.currentRegion, nullptr);
  EXPECT_EQ(analysis.currentRegion->FrameCount(), 7);
}

TEST(RegionAnalysis, ReleasedFramesWithClassesAreTagged) {
  auto set = Defaults();
  NPW::CSMSRegionAnalysis analysis(44100, set.get());
  auto* withClasses = FrameWithPitch(0.0, NPW::FrameBits::FeatureClasses, 0.0f);
  withClasses->featureClasses = std::make_unique<NPW::FeatureClassRecord>();
  analysis.currentFrame = withClasses;
  analysis.TagCurrentFrame();
  EXPECT_EQ(withClasses->featureClasses->classes[0], 7);
  auto* without = FrameWithPitch(0.0, 0, 0.0f);
  analysis.currentFrame = without;
  EXPECT_EQ(analysis.TagCurrentFrame(), 0);
  EXPECT_FALSE(without->featureClasses);
  delete withClasses;
  delete without;
  analysis.currentFrame = nullptr;
}

// 0.4 s of a 220 Hz harmonic tone and 0.3 s of noise, alternating: regions alternate type 1 and 7 with
// their boundaries within two frames of the truth, and the voiced pitches lie within 20 cents.
TEST(RegionAnalysis, AnalyzeSoundAlternatesVoicedAndUnvoicedRegions) {
  auto set = Defaults();
  set->scalars.channel106 = 4;
  SetChannel(*set, 47, 1.0f);
  const int rate = 44100;
  std::vector<float> signal;
  std::vector<double> boundaries;
  uint32_t seed = 12345;
  boundaries.push_back(0.0);
  for (int part = 0; part < 4; ++part) {
    const bool tone = part % 2 == 0;
    const int n = static_cast<int>((tone ? 0.4 : 0.3) * rate);
    for (int i = 0; i < n; ++i) {
      double x = 0.0;
      if (tone) {
        for (int h = 1; h <= 8; ++h) x += 6000.0 / h * std::sin(2.0 * std::numbers::pi * 220.0 * h * i / rate);
      } else {
        seed = seed * 1664525u + 1013904223u;
        x = 3000.0 * (static_cast<double>(seed >> 8) / 8388608.0 - 1.0);
      }
      signal.push_back(static_cast<float>(x));
    }
    boundaries.push_back(static_cast<double>(signal.size()) / rate);
  }
  NPW::CSMSRegionAnalysis analysis(rate, set.get());
  NPW::CSMSCollection collection;
  NPW::AnalysisBuffer buffer{signal.data(), static_cast<int>(signal.size()), rate};
  ASSERT_EQ(analysis.AnalyzeSound(nullptr, &collection, &buffer), 0);
  NPW::CSMSGenericTrack& track = *analysis.track;
  ASSERT_EQ(track.RegionCount(), 4);
  const float cents220 = 1200.0f * std::log(0.5f) / 0.6931471805599f;
  double start = 0.0;
  for (int32_t r = 0; r < track.RegionCount(); ++r) {
    NPW::CSMSRegion* region = track.RegionAt(r);
    EXPECT_EQ(region->regionType, r % 2 == 0 ? 1 : 7) << r;
    const double end = start + region->duration;
    if (r + 1 < track.RegionCount()) {
      EXPECT_NEAR(end, boundaries[static_cast<size_t>(r) + 1], 2.0 * analysis.Period()) << r;
    }
    if (r % 2 == 0) {
      for (int32_t i = 0; i < region->FrameCount(); ++i) {
        const NPW::CSMSFrame* frame = region->FrameAt(i);
        const double t = start + frame->time;
        // Frames whose window reaches across a boundary of the signal are left out.
        bool nearBoundary = false;
        for (const double b : boundaries) nearBoundary |= std::fabs(t - b) < 2.0 * analysis.Period();
        if (!nearBoundary && NPW::CSMSRegionAnalysis::IsVoiced(*frame)) {
          EXPECT_NEAR(frame->pitch, cents220, 20.0f) << r << " " << i;
        }
      }
    }
    start = end;
  }
}

}  // namespace

namespace {

// The caller puts the first region on the track while it is empty (as a renderer does): when a split
// closes it, the track learns its length, so the next region starts at its end and the frame times of
// the next region count from there.
TEST(RegionAnalysis, CallerAppendedRegionGrowsOnTheTrackAtASplit) {
  auto set = Defaults();
  SetChannel(*set, 47, 1.0f);
  for (bool flagged : {true, false}) {
    NPW::CSMSGenericTrack track;
    NPW::CSMSRegionAnalysis analysis(44100, set.get());
    analysis.track = &track;
    analysis.StartRegion();
    ASSERT_EQ(track.AddRegion(analysis.currentRegion), 0);
    analysis.currentRegionAppended = flagged;
    const double p = analysis.Period();
    const uint64_t cents = NPW::FrameBits::Pitch | NPW::FrameBits::PitchInCents;
    for (int i = 0; i < 14; ++i) analysis.AddFrame(FrameWithPitch(i * p, cents, i < 7 ? 100.0f : -FLT_MAX));
    analysis.Finish();
    ASSERT_EQ(track.RegionCount(), 2) << flagged;
    const NPW::CSMSRegion& first = *track.RegionAt(0);
    const NPW::CSMSRegion& second = *track.RegionAt(1);
    EXPECT_EQ(first.regionType, 1);
    EXPECT_EQ(second.regionType, 7);
    EXPECT_NEAR(first.duration, 7 * p, 1e-9);
    EXPECT_NEAR(track.startTimes[1], first.duration, 1e-9);
    EXPECT_NEAR(track.duration, first.duration + second.duration, 1e-9);
    ASSERT_GT(second.FrameCount(), 0);
    EXPECT_NEAR(second.FrameAt(0)->time, 0.0, 1e-9);
  }
}

// The track (with its collection) may go before the analysis: the destructor then frees a region that
// never reached the track without looking at the track (the sanitizer build catches a read of it).
TEST(RegionAnalysis, DestructorDoesNotReadAGoneTrack) {
  auto set = Defaults();
  SetChannel(*set, 47, 1.0f);
  auto* track = new NPW::CSMSGenericTrack();
  {
    NPW::CSMSRegionAnalysis analysis(44100, set.get());
    analysis.track = track;
    analysis.StartRegion();
    const uint64_t cents = NPW::FrameBits::Pitch | NPW::FrameBits::PitchInCents;
    for (int i = 0; i < 8; ++i) analysis.AddFrame(FrameWithPitch(i * analysis.Period(), cents, i < 6 ? 100.0f : -FLT_MAX));
    ASSERT_EQ(track->RegionCount(), 1);  // the closed region; the current one is the analysis' own
    EXPECT_FALSE(analysis.currentRegionAppended);
    delete track;
  }
}

}  // namespace
