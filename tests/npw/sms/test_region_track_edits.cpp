#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "npw/base/envelope.h"
#include "npw/sms/frame.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"
#include "npw/sms/sms_collection.h"
#include "support/byte_builder.h"

namespace NPW {
namespace {

using namespace FrameBits;

constexpr double kHop = 0.01;

// A track at a 10 ms hop whose regions hold the given numbers of frames, one per hop, each region
// lasting its frames' hops. Frame g of the track (counting across regions) has the pitch 100 + g Hz,
// so a frame can be recognised wherever it moves.
std::unique_ptr<CSMSGenericTrack> TrackOf(const std::vector<int>& frames) {
  auto track = std::make_unique<CSMSGenericTrack>();
  track->hop = kHop;
  int g = 0;
  for (int count : frames) {
    auto* region = new CSMSRegion();
    for (int k = 0; k < count; ++k, ++g) {
      auto* frame = new CSMSFrame();
      frame->time = k * kHop;
      frame->mask = Pitch;
      frame->pitch = 100.0f + static_cast<float>(g);
      region->AddFrame(frame);
    }
    region->duration = count * kHop;
    track->AddRegion(region);
  }
  return track;
}

float PitchOf(const CSMSGenericTrack& track, int r, int k) { return track.RegionAt(r)->FrameAt(k)->pitch; }

int TotalFrames(const CSMSGenericTrack& track) {
  int n = 0;
  for (const CSMSRegion* region : track.regions) n += region->FrameCount();
  return n;
}

// The frames still run through the track in order of their pitch labels, each region's frames from
// time 0 a hop apart, and every time finds the region whose span holds it.
void ExpectConsistent(const CSMSGenericTrack& track) {
  float label = -1.0f;
  for (int r = 0; r < track.RegionCount(); ++r) {
    const CSMSRegion& region = *track.RegionAt(r);
    for (int k = 0; k < region.FrameCount(); ++k) {
      EXPECT_GT(region.FrameAt(k)->pitch, label) << r << " " << k;
      label = region.FrameAt(k)->pitch;
      EXPECT_NEAR(region.FrameAt(k)->time, k * kHop, 1e-9) << r << " " << k;
    }
    if (r + 1 < track.RegionCount()) {
      EXPECT_NEAR(track.startTimes[r] + region.duration, track.startTimes[r + 1], 1e-9) << r;
    }
  }
  for (double t = 0.005; t < track.duration; t += 0.05) {
    int32_t want = -1;
    for (int r = 0; r < track.RegionCount(); ++r) {
      if (t >= track.startTimes[r] && t < track.startTimes[r] + track.RegionAt(r)->duration) want = r;
    }
    int32_t found = -1;
    track.FindRegionAtTime(t, &found);
    EXPECT_EQ(found, want) << t;
  }
}

TEST(NpwTrackEdits, MovingABoundaryLaterCarriesFramesAcross) {
  auto track = TrackOf({100, 100});
  ASSERT_EQ(track->MoveBoundary(0, 1, 1.25), 0);
  ASSERT_EQ(track->RegionAt(0)->FrameCount(), 125);
  ASSERT_EQ(track->RegionAt(1)->FrameCount(), 75);
  EXPECT_NEAR(track->RegionAt(0)->duration, 1.25, 1e-9);
  EXPECT_NEAR(track->startTimes[1], 1.25, 1e-9);
  EXPECT_NEAR(track->RegionAt(1)->duration, 0.75, 1e-9);
  EXPECT_EQ(track->RegionAt(1)->FrameAt(0)->time, 0.0);
  EXPECT_EQ(PitchOf(*track, 0, 124), 224.0f);
  EXPECT_EQ(PitchOf(*track, 1, 0), 225.0f);
  EXPECT_NEAR(track->duration, 2.0, 1e-9);
  ExpectConsistent(*track);
}

TEST(NpwTrackEdits, MovingABoundaryEarlierCarriesFramesBack) {
  auto track = TrackOf({100, 100});
  // The boundary before region 1, moved 0.25 s earlier; the time is snapped to the hop first.
  ASSERT_EQ(track->MoveBoundary(1, 0, 0.7504), 0);
  ASSERT_EQ(track->RegionAt(0)->FrameCount(), 75);
  ASSERT_EQ(track->RegionAt(1)->FrameCount(), 125);
  EXPECT_NEAR(track->startTimes[1], 0.75, 1e-9);
  EXPECT_NEAR(track->RegionAt(0)->duration, 0.75, 1e-9);
  EXPECT_NEAR(track->RegionAt(1)->duration, 1.25, 1e-9);
  EXPECT_EQ(PitchOf(*track, 1, 0), 175.0f);
  ExpectConsistent(*track);
}

TEST(NpwTrackEdits, BoundariesThatDoNotExistOrLieOutsideTheirRegions) {
  auto track = TrackOf({100, 100});
  EXPECT_EQ(track->MoveBoundary(0, 0, 0.5), 5);
  EXPECT_EQ(track->MoveBoundary(1, 1, 1.5), 5);
  EXPECT_EQ(track->MoveBoundary(2, 1, 1.5), 3);
  EXPECT_EQ(track->MoveBoundary(-1, 1, 1.5), 3);
  EXPECT_EQ(track->RegionAt(0)->FrameCount(), 100);
  EXPECT_EQ(track->startTimes[1], 1.0);
  CSMSGenericTrack empty;
  EXPECT_EQ(empty.MoveBoundary(0, 1, 0.5), 3);

  // A move beyond the following region's end stops there: every frame crosses, the emptied region
  // stays in the track.
  ASSERT_EQ(track->MoveBoundary(0, 1, 7.0), 0);
  EXPECT_EQ(track->RegionAt(0)->FrameCount(), 200);
  EXPECT_EQ(track->RegionAt(1)->FrameCount(), 0);
  EXPECT_EQ(track->RegionCount(), 2);
  EXPECT_NEAR(track->startTimes[1], 2.0, 1e-9);
  EXPECT_NEAR(track->RegionAt(1)->duration, 0.0, 1e-9);
  // And one before the previous region's start stops at it; a region with fewer frames than its
  // duration has hops keeps one of them.
  auto back = TrackOf({50, 100});
  ASSERT_EQ(back->MoveBoundary(1, 0, -3.0), 0);
  EXPECT_EQ(back->RegionAt(0)->FrameCount(), 0);
  EXPECT_EQ(back->RegionAt(1)->FrameCount(), 150);
  EXPECT_EQ(back->startTimes[1], 0.0);
  ExpectConsistent(*back);
  auto sparse = TrackOf({50, 100});
  sparse->RegionAt(0)->duration = 0.6;
  sparse->startTimes[1] = 0.6;
  ASSERT_EQ(sparse->MoveBoundary(1, 0, 0.0), 0);
  EXPECT_EQ(sparse->RegionAt(0)->FrameCount(), 1);
  EXPECT_EQ(sparse->RegionAt(1)->FrameCount(), 149);
  // Merging does not lose that frame.
  ASSERT_EQ(sparse->MergeFirstRegion(), 0);
  ASSERT_EQ(sparse->RegionCount(), 1);
  EXPECT_EQ(sparse->RegionAt(0)->FrameCount(), 150);
  EXPECT_EQ(PitchOf(*sparse, 0, 0), 100.0f);
}

TEST(NpwTrackEdits, SplittingHalvesARegionAndTheFirstHalfInherits) {
  auto track = TrackOf({100});
  track->RegionAt(0)->regionType = 3;
  track->RegionAt(0)->classByte = 9;
  track->RegionAt(0)->regionFlags = CSMSRegion::kStatistics | CSMSRegion::kClassByte | CSMSRegion::kValueList;
  ASSERT_EQ(track->SplitRegion(0), 0);
  ASSERT_EQ(track->RegionCount(), 2);
  for (int r = 0; r < 2; ++r) {
    EXPECT_EQ(track->RegionAt(r)->FrameCount(), 50) << r;
    EXPECT_NEAR(track->RegionAt(r)->duration, 0.5, 1e-9) << r;
  }
  const CSMSRegion& first = *track->RegionAt(0);
  EXPECT_EQ(first.regionType, 3);
  EXPECT_EQ(first.classByte, 9);
  EXPECT_EQ(first.regionFlags & 0x13, CSMSRegion::kStatistics | CSMSRegion::kClassByte);
  EXPECT_EQ(PitchOf(*track, 1, 0), 150.0f);
  ExpectConsistent(*track);
  EXPECT_EQ(track->SplitRegion(2), 3);

  // Splitting an inner region keeps the lookups right around it.
  auto three = TrackOf({40, 60, 30});
  ASSERT_EQ(three->SplitRegion(1), 0);
  ASSERT_EQ(three->RegionCount(), 4);
  EXPECT_EQ(three->RegionAt(1)->FrameCount(), 30);
  EXPECT_EQ(three->RegionAt(2)->FrameCount(), 30);
  ExpectConsistent(*three);
}

TEST(NpwTrackEdits, MergingLeavesOneRegionOfType7WithEveryFrame) {
  auto track = TrackOf({40, 60, 30});
  for (CSMSRegion* region : track->regions) region->regionType = 2;
  ASSERT_EQ(track->MergeAllRegions(), 0);
  ASSERT_EQ(track->RegionCount(), 1);
  EXPECT_EQ(track->RegionAt(0)->regionType, 7);
  EXPECT_EQ(track->RegionAt(0)->FrameCount(), 130);
  EXPECT_EQ(track->startTimes[0], 0.0);
  EXPECT_NEAR(track->duration, 1.3, 1e-9);
  ExpectConsistent(*track);

  // Merging the only region empties the track, its duration included, so that the next region starts
  // at 0.
  ASSERT_EQ(track->MergeFirstRegion(), 0);
  EXPECT_EQ(track->RegionCount(), 0);
  EXPECT_EQ(track->duration, 0.0);
  EXPECT_EQ(track->MergeFirstRegion(), 3);
  auto* region = new CSMSRegion();
  region->duration = 0.5;
  ASSERT_EQ(track->AddRegion(region), 0);
  EXPECT_EQ(track->startTimes[0], 0.0);
  EXPECT_EQ(track->duration, 0.5);
}

TEST(NpwTrackEdits, RemovingAndDetachingTheLastRegion) {
  auto track = TrackOf({100, 50});
  CSMSRegion* region = nullptr;
  EXPECT_EQ(track->DetachLastRegion(nullptr), 4);
  ASSERT_EQ(track->DetachLastRegion(&region), 0);
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(region->FrameCount(), 50);
  delete region;
  EXPECT_NEAR(track->duration, 1.0, 1e-9);
  EXPECT_EQ(track->buckets.size(), 5u);
  ASSERT_EQ(track->RemoveLastRegion(), 0);
  EXPECT_EQ(track->RegionCount(), 0);
  EXPECT_EQ(track->RemoveLastRegion(), 3);
  EXPECT_EQ(track->DetachLastRegion(&region), 3);
}

TEST(NpwTrackEdits, CountingRegionsInARange) {
  auto track = TrackOf({100, 100, 100});
  struct Case {
    double t0, t1;
    int32_t count, first;
  };
  const Case cases[] = {
      {0.5, 1.2, 2, 0}, {0.5, 0.6, 1, 0}, {1.5, 2.5, 2, 1}, {0.0, 3.0, 3, 0},
      // Past the last start: the last region alone.
      {2.5, 9.0, 1, 2},
      // Not a time, or before the start: counted from 0.
      {NAN, 1.2, 2, 0}, {-FLT_MAX, 0.5, 1, 0},
  };
  for (const Case& c : cases) {
    int32_t first = 99;
    EXPECT_EQ(track->CountRegionsInRange(c.t0, c.t1, &first), c.count) << c.t0 << " " << c.t1;
    EXPECT_EQ(first, c.first) << c.t0 << " " << c.t1;
  }
  CSMSGenericTrack empty;
  int32_t first = 99;
  EXPECT_EQ(empty.CountRegionsInRange(0.0, 1.0, &first), 0);
  EXPECT_EQ(first, 99);
}

TEST(NpwTrackEdits, CopyingAWholeTrackOrAStretch) {
  auto source = TrackOf({30, 20});
  source->rate = 16000.0f;
  source->hop = kHop;
  source->attachedData = {1, 2, 3};
  CSMSGenericTrack destination;
  ASSERT_EQ(CSMSGenericTrack::CopyRange(source.get(), &destination, 1, -1.0, -1.0), 0);
  ASSERT_EQ(destination.RegionCount(), 2);
  EXPECT_EQ(destination.RegionAt(0)->FrameCount(), 30);
  EXPECT_EQ(destination.RegionAt(1)->FrameCount(), 20);
  EXPECT_NE(destination.RegionAt(1)->FrameAt(0), source->RegionAt(1)->FrameAt(0));
  EXPECT_EQ(PitchOf(destination, 1, 0), 130.0f);
  EXPECT_EQ(destination.rate, 16000.0f);
  EXPECT_EQ(destination.hop, kHop);
  EXPECT_EQ(destination.attachedData, source->attachedData);
  EXPECT_NEAR(destination.duration, 0.5, 1e-9);

  // Without frames the regions come alone.
  CSMSGenericTrack layout;
  ASSERT_EQ(CSMSGenericTrack::CopyRange(source.get(), &layout, 0, -1.0, -1.0), 0);
  EXPECT_EQ(layout.RegionCount(), 2);
  EXPECT_EQ(TotalFrames(layout), 0);

  // A stretch across the boundary becomes one region of frames a hop apart.
  CSMSGenericTrack stretch;
  ASSERT_EQ(CSMSGenericTrack::CopyRange(source.get(), &stretch, 1, 0.105, 0.405), 0);
  ASSERT_EQ(stretch.RegionCount(), 1);
  const CSMSRegion& region = *stretch.RegionAt(0);
  ASSERT_EQ(region.FrameCount(), 31);
  EXPECT_EQ(region.FrameAt(0)->pitch, 110.0f);
  EXPECT_EQ(region.FrameAt(30)->pitch, 140.0f);
  EXPECT_NEAR(region.FrameAt(30)->time, 0.3, 1e-12);
  EXPECT_NEAR(region.duration, 0.31, 1e-12);
  // t1 = -1 copies to the end.
  CSMSGenericTrack tail;
  ASSERT_EQ(CSMSGenericTrack::CopyRange(source.get(), &tail, 1, 0.45, -1.0), 0);
  EXPECT_EQ(tail.RegionAt(0)->FrameCount(), 5);

  // Without a region to copy from, or without a track, a status and nothing made.
  CSMSGenericTrack none;
  CSMSGenericTrack untouched;
  EXPECT_EQ(CSMSGenericTrack::CopyRange(&none, &untouched, 1, -1.0, -1.0), 3);
  EXPECT_EQ(CSMSGenericTrack::CopyRange(&none, &untouched, 1, 0.0, 1.0), 3);
  EXPECT_EQ(CSMSGenericTrack::CopyRange(nullptr, &untouched, 1, 0.0, 1.0), 1);
  EXPECT_EQ(CSMSGenericTrack::CopyRange(source.get(), nullptr, 1, 0.0, 1.0), 1);
  EXPECT_EQ(untouched.RegionCount(), 0);
  // A track copied onto itself is left as it is.
  EXPECT_EQ(CSMSGenericTrack::CopyRange(source.get(), source.get(), 1, -1.0, -1.0), 1);
  EXPECT_EQ(source->RegionCount(), 2);
}

TEST(NpwTrackEdits, ALayoutIsAppliedToAnotherTrack) {
  auto source = TrackOf({30, 90, 80});
  const uint8_t types[3] = {1, 4, 6};
  for (int r = 0; r < 3; ++r) {
    source->RegionAt(r)->regionType = types[r];
    source->RegionAt(r)->classByte = static_cast<uint8_t>(10 + r);
    source->RegionAt(r)->layoutValues[0] = r;
    source->RegionAt(r)->layoutValues[1] = -r;
  }
  auto destination = TrackOf({120, 80});
  ASSERT_EQ(CSMSGenericTrack::ApplyRegionLayout(source.get(), destination.get()), 0);
  ASSERT_EQ(destination->RegionCount(), 3);
  const int counts[3] = {30, 90, 80};
  for (int r = 0; r < 3; ++r) {
    const CSMSRegion& region = *destination->RegionAt(r);
    EXPECT_EQ(region.FrameCount(), counts[r]) << r;
    EXPECT_NEAR(destination->startTimes[r], source->startTimes[r], 1e-9) << r;
    EXPECT_EQ(region.regionType, types[r]);
    EXPECT_EQ(region.classByte, 10 + r);
    EXPECT_EQ(region.layoutValues[1], -r);
    EXPECT_TRUE(region.regionFlags & CSMSRegion::kClassByte);
  }
  ExpectConsistent(*destination);
  EXPECT_EQ(CSMSGenericTrack::ApplyRegionLayout(source.get(), nullptr), 1);
}

// Gives a frame a peak envelope of three points all at `value`.
void SetPeakEnvelope(CSMSFrame& frame, float value) {
  frame.AllocateVoiceModel(PeakEnvelopeCurve, 1);
  frame.peakEnvelopeCurve->Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -200.0f, 200.0f,
                                 value, 3, 1, 0);
}

TEST(NpwTrackEdits, BridgingBlendsTheNeighboursEnvelopesAcrossARegion) {
  for (bool landmarks : {false, true}) {
    SCOPED_TRACE(landmarks ? "warped by landmarks" : "plain");
    auto track = TrackOf({3, 2, 3});
    for (CSMSRegion* region : track->regions) {
      for (int k = 0; k < region->FrameCount(); ++k) SetPeakEnvelope(*region->FrameAt(k), 50.0f);
    }
    CSMSFrame& L = *track->RegionAt(0)->FrameAt(2);
    CSMSFrame& N = *track->RegionAt(2)->FrameAt(0);
    SetPeakEnvelope(L, 0.0f);
    SetPeakEnvelope(N, 10.0f);
    if (landmarks) {
      for (CSMSFrame* f : {&L, &N}) {
        f->landmarkCurve = new CEnvelope();
        f->mask |= LandmarkCurve;
        f->landmarkCurve->Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, 0.0f, 1.0f, 0.0f, 3, 1,
                                0);
      }
    }
    ASSERT_EQ(track->BridgeEnvelopes(1), 0);
    // Frames at 1/4 and 2/4 of the way (j + 1 over n + 2 with n = 2).
    EXPECT_NEAR(track->RegionAt(1)->FrameAt(0)->peakEnvelopeCurve->GetValue(0.5), 2.5f, 1e-5);
    EXPECT_NEAR(track->RegionAt(1)->FrameAt(1)->peakEnvelopeCurve->GetValue(0.5), 5.0f, 1e-5);
    // The end regions and out-of-range indexes are left alone.
    EXPECT_EQ(track->BridgeEnvelopes(0), 0);
    EXPECT_EQ(track->BridgeEnvelopes(2), 0);
    EXPECT_EQ(track->RegionAt(0)->FrameAt(0)->peakEnvelopeCurve->GetValue(0.5), 50.0f);
  }
  // A frame of the region without an envelope: nothing changes.
  auto track = TrackOf({1, 2, 1});
  SetPeakEnvelope(*track->RegionAt(0)->FrameAt(0), 0.0f);
  SetPeakEnvelope(*track->RegionAt(2)->FrameAt(0), 10.0f);
  SetPeakEnvelope(*track->RegionAt(1)->FrameAt(0), 50.0f);
  EXPECT_EQ(track->BridgeEnvelopes(1), 0);
  EXPECT_EQ(track->RegionAt(1)->FrameAt(0)->peakEnvelopeCurve->GetValue(0.5), 50.0f);
}

TEST(NpwTrackEdits, EndMarksAtTheLastFrame) {
  auto track = TrackOf({10, 0});
  track->RegionAt(1)->duration = 0.3;
  ASSERT_EQ(track->SetEndMarksToLastFrame(), 0);
  EXPECT_NEAR(track->RegionAt(0)->endSegmentStart, 0.09, 1e-12);
  EXPECT_NEAR(track->RegionAt(0)->endSegmentEnd, 0.09, 1e-12);
  EXPECT_EQ(track->RegionAt(1)->endSegmentStart, 0.3);
}

void SetFeatures(CSMSFrame& frame, float value) {
  frame.featureBlock = std::make_unique<FeatureBlockRecord>();
  frame.featureBlock->subMask = 1u << 12;  // the field of words 91..110, so that a stored frame keeps it
  frame.mask |= FeatureBlock;
  for (int c = 0; c < 20; ++c) frame.featureBlock->Word(91 + c) = value * static_cast<float>(c);
}

// The track's change curve, copied out of the array it hands back.
void ReadChangeCurve(CSMSGenericTrack& track, std::vector<float>* curve) {
  float* values = nullptr;
  int32_t count = 0;
  ASSERT_EQ(track.ComputeChangeCurve(&values, &count), 0);
  curve->assign(values, values + count);
  delete[] values;
}

// The track's change curve is, value for value, the one read before.
void ExpectSameChangeCurve(CSMSGenericTrack& track, const std::vector<float>& expected) {
  std::vector<float> now;
  ASSERT_NO_FATAL_FAILURE(ReadChangeCurve(track, &now));
  ASSERT_EQ(now.size(), expected.size());
  for (size_t f = 0; f < now.size(); ++f) EXPECT_EQ(now[f], expected[f]) << f;
}

TEST(NpwTrackEdits, ChangeCurve) {
  auto track = TrackOf({20, 20});
  for (CSMSRegion* region : track->regions) {
    for (int k = 0; k < region->FrameCount(); ++k) SetFeatures(*region->FrameAt(k), 1.0f);
  }
  float* values = nullptr;
  int32_t count = 0;
  ASSERT_EQ(track->ComputeChangeCurve(&values, &count), 0);
  ASSERT_EQ(count, 40);
  for (int f = 0; f < count; ++f) EXPECT_EQ(values[f], 0.0f) << f;
  delete[] values;

  // A step in the features at frame 20 shows within two lags (k = 2 frames at 10 ms) of it only.
  for (int k = 0; k < 20; ++k) SetFeatures(*track->RegionAt(1)->FrameAt(k), 2.0f);
  ASSERT_EQ(track->ComputeChangeCurve(&values, &count), 0);
  float coefficients = 0.0f;
  for (int c = 1; c < 20; ++c) coefficients += static_cast<float>(c);
  for (int f = 0; f < count; ++f) {
    if (f < 16 || f >= 24) {
      EXPECT_EQ(values[f], 0.0f) << f;
    }
  }
  // At frame 20: x[24] and x[22] new, x[18] and x[16] old: 0.375 (2 + 1) per unit of step.
  EXPECT_NEAR(values[20], 0.375f * 3.0f * coefficients, 1e-3);
  delete[] values;

  // A frame without its feature block: a status and nothing made.
  track->RegionAt(1)->FrameAt(5)->mask &= ~FeatureBlock;
  values = reinterpret_cast<float*>(&count);
  EXPECT_EQ(track->ComputeChangeCurve(&values, &count), 1);
  EXPECT_EQ(values, nullptr);
  EXPECT_EQ(count, 0);
  CSMSGenericTrack empty;
  EXPECT_EQ(empty.ComputeChangeCurve(&values, &count), 0);
  EXPECT_EQ(count, 0);
}

// A track saved with its file kept open holds stubs: the change curve and a copied stretch read the
// stored frames.
TEST(NpwTrackEdits, StubsAreReadForTheChangeCurveAndCopies) {
  auto track = TrackOf({12, 12});
  for (CSMSRegion* region : track->regions) {
    for (int k = 0; k < region->FrameCount(); ++k) SetFeatures(*region->FrameAt(k), k < 6 ? 1.0f : 3.0f);
  }
  std::vector<float> expected;
  ASSERT_NO_FATAL_FAILURE(ReadChangeCurve(*track, &expected));

  tkz::test::TempFile file(".sms");
  FILE* kept = nullptr;
  ASSERT_EQ(CSMSCollection::SaveSMSFrameCollection(file.path().c_str(), track.get(), FullComponentMask, 1, &kept), 0);
  ASSERT_NE(kept, nullptr);
  ASSERT_FALSE(track->RegionAt(1)->FrameAt(3)->Has(FeatureBlock));  // a stub now
  ASSERT_NO_FATAL_FAILURE(ExpectSameChangeCurve(*track, expected));

  CSMSGenericTrack stretch;
  ASSERT_EQ(CSMSGenericTrack::CopyRange(track.get(), &stretch, 1, 0.055, 0.165), 0);
  ASSERT_EQ(stretch.RegionCount(), 1);
  ASSERT_EQ(stretch.RegionAt(0)->FrameCount(), 12);
  for (int k = 0; k < 12; ++k) {
    const CSMSFrame& frame = *stretch.RegionAt(0)->FrameAt(k);
    EXPECT_NEAR(frame.GetPitchHz(), 105.0f + static_cast<float>(k), 1e-2) << k;
    EXPECT_TRUE(frame.Has(FeatureBlock)) << k;
    EXPECT_NEAR(frame.time, k * kHop, 1e-12) << k;
  }
  std::fclose(kept);
}

// Splitting a region of stubs: the new first half reads its frames from the same kept-open file.
TEST(NpwTrackEdits, SplittingARegionOfStubsKeepsItsFramesReadable) {
  auto track = TrackOf({12, 12});
  for (CSMSRegion* region : track->regions) {
    for (int k = 0; k < region->FrameCount(); ++k) SetFeatures(*region->FrameAt(k), static_cast<float>(k % 5));
  }
  std::vector<float> expected;
  ASSERT_NO_FATAL_FAILURE(ReadChangeCurve(*track, &expected));

  tkz::test::TempFile file(".sms");
  FILE* kept = nullptr;
  ASSERT_EQ(CSMSCollection::SaveSMSFrameCollection(file.path().c_str(), track.get(), FullComponentMask, 1, &kept), 0);
  ASSERT_NE(kept, nullptr);
  ASSERT_EQ(track->SplitRegion(1), 0);
  ASSERT_EQ(track->RegionCount(), 3);
  ASSERT_EQ(track->RegionAt(1)->FrameCount(), 6);
  ASSERT_FALSE(track->RegionAt(1)->FrameAt(0)->Has(FeatureBlock));  // still a stub
  ASSERT_NO_FATAL_FAILURE(ExpectSameChangeCurve(*track, expected));

  CSMSGenericTrack stretch;
  ASSERT_EQ(CSMSGenericTrack::CopyRange(track.get(), &stretch, 1, 0.125, 0.165), 0);
  ASSERT_EQ(stretch.RegionCount(), 1);
  ASSERT_EQ(stretch.RegionAt(0)->FrameCount(), 5);
  for (int k = 0; k < 5; ++k) {
    EXPECT_NEAR(stretch.RegionAt(0)->FrameAt(k)->GetPitchHz(), 112.0f + static_cast<float>(k), 1e-2) << k;
  }
  std::fclose(kept);
}

TEST(NpwTrackEdits, EditingSwitchedOffChangesNothing) {
  auto track = TrackOf({100, 100});
  track->editEnableB = 0;
  EXPECT_EQ(track->MoveBoundary(0, 1, 1.25), 0);
  EXPECT_EQ(track->SplitRegion(0), 0);
  EXPECT_EQ(track->MergeFirstRegion(), 0);
  EXPECT_EQ(track->MergeAllRegions(), 0);
  EXPECT_EQ(track->RemoveLastRegion(), 0);
  EXPECT_EQ(track->RegionCount(), 2);
  EXPECT_EQ(track->RegionAt(0)->FrameCount(), 100);
  EXPECT_TRUE(track->IsIdle());
  // Copies into a track that takes no regions leave it as it was (its regions are not cleared away)
  // and leak nothing (the sanitizer run sees it).
  auto source = TrackOf({5, 5});
  source->hop = 0.02;
  for (double t0 : {-1.0, 0.0}) {
    SCOPED_TRACE(t0);
    EXPECT_EQ(CSMSGenericTrack::CopyRange(source.get(), track.get(), 1, t0, -1.0), 0);
    ASSERT_EQ(track->RegionCount(), 2);
    EXPECT_EQ(track->RegionAt(0)->FrameCount(), 100);
    EXPECT_EQ(track->RegionAt(1)->FrameCount(), 100);
    EXPECT_NEAR(track->duration, 2.0, 1e-9);
    EXPECT_EQ(track->hop, kHop);
  }
}

// Times that are not numbers, the largest negative float, zero-width regions, a zero hop and empty
// regions through every edit: defined results, frames neither lost nor duplicated.
TEST(NpwTrackEdits, DamagedTimesAndSpansThroughEveryEdit) {
  const double times[] = {NAN, -FLT_MAX, FLT_MAX, INFINITY, -1.0, 0.0, 0.5, 1e300};
  struct Shape {
    const char* name;
    std::vector<int> frames;
    double hop;
    bool zeroWidth;
  };
  const Shape shapes[] = {
      {"plain", {10, 10, 10}, kHop, false},
      {"no hop", {10, 10, 10}, 0.0, false},
      {"negative hop", {10, 10, 10}, -kHop, false},
      {"NaN hop", {10, 10, 10}, NAN, false},
      {"zero-width regions", {10, 10, 10}, kHop, true},
      {"empty regions", {0, 0, 0}, kHop, false},
      {"one region", {10}, kHop, false},
  };
  for (const Shape& shape : shapes) {
    for (double t : times) {
      SCOPED_TRACE(std::string(shape.name) + " at " + std::to_string(t));
      auto build = [&] {
        auto track = TrackOf(shape.frames);
        track->hop = shape.hop;
        if (shape.zeroWidth) {
          for (CSMSRegion* region : track->regions) region->duration = 0.0;
          for (double& s : track->startTimes) s = 0.0;
        }
        return track;
      };
      const int total = TotalFrames(*build());
      for (int op = 0; op < 8; ++op) {
        auto track = build();
        int32_t first = 0;
        switch (op) {
          case 0: track->MoveBoundary(0, 1, t); break;
          case 1: track->MoveBoundary(track->RegionCount() - 1, 0, t); break;
          case 2: track->SplitRegion(0); break;
          case 3: track->MergeAllRegions(); break;
          case 4: track->CountRegionsInRange(t, t, &first); break;
          case 5: {
            CSMSGenericTrack out;
            CSMSGenericTrack::CopyRange(track.get(), &out, 1, t, t);
            EXPECT_LE(TotalFrames(out), total);
            break;
          }
          case 6: {
            float* values = nullptr;
            int32_t count = 0;
            track->ComputeChangeCurve(&values, &count);
            delete[] values;
            break;
          }
          case 7: track->BridgeEnvelopes(1); break;
        }
        EXPECT_EQ(TotalFrames(*track), total) << op;
        for (const CSMSRegion* region : track->regions) {
          for (int k = 0; k < region->FrameCount(); ++k) ASSERT_NE(region->FrameAt(k), nullptr);
        }
        for (int32_t b : track->buckets) {
          EXPECT_GE(b, 0);
          EXPECT_LT(b, std::max(track->RegionCount(), 1));
        }
      }
    }
  }
}

}  // namespace
}  // namespace NPW
