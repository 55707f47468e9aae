/*
 * Tests a generic track that strings regions end to end. Each added region starts where the
 * earlier ones end, and a frame added at track time lands in the region covering it, with its time
 * made relative to that region's start. Lookups by time clamp to the first or last region.
 * GetFrame interpolates between neighbouring frames, also across a region boundary. The track's
 * lock lets its holder keep editing while other threads wait; the chunk body of a new track and
 * the reading of a bare body are checked too.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "frame_test_support.h"
#include "npw/sms/frame.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"
#include "support/byte_builder.h"

namespace NPW {
namespace {

using namespace FrameBits;
using tkz::test::ByteBuilder;

CSMSRegion* RegionOf(double duration) {
  auto* region = new CSMSRegion();
  region->duration = duration;
  return region;
}

CSMSFrame* PitchFrame(double time, float hz) {
  auto* f = new CSMSFrame();
  f->time = time;
  f->mask = Pitch;
  f->pitch = hz;
  return f;
}

TEST(NpwGenericTrack, NewTrackBody) {
  CSMSGenericTrack track;
  const auto body = test::Body(test::WrittenChunk(track));
  ByteBuilder expected;
  // Field order: track number, field mask, rate, then the values under the default mask of 15,
  // with the region count last.
  expected.I32(0).U32(15).F32(22050.0f).F64(128.0 / 22050.0).F32(2.0f).U8(11).I32(0);
  EXPECT_EQ(body, expected.Get());
  // A stored mask of 0: number, mask and region count only.
  ByteBuilder bare;
  bare.I32(4).U32(0).I32(0);
  CSMSGenericTrack back;
  ASSERT_EQ(test::ReadChunk(back, test::ChunkImage("GTRK", bare.Get())), 0);
  EXPECT_EQ(back.trackNumber, 4);
  EXPECT_EQ(back.fieldMask, 0u);
  // Values not stored keep their defaults, so the rate stays 22050.
  EXPECT_EQ(back.rate, 22050.0f);
}

TEST(NpwGenericTrack, RegionsBucketsAndLookups) {
  CSMSGenericTrack track;
  ASSERT_EQ(track.AddRegion(RegionOf(1.0)), 0);
  ASSERT_EQ(track.AddRegion(RegionOf(0.5)), 0);
  EXPECT_EQ(track.AddRegion(nullptr), 3);
  // Start times accumulate: the second region starts at the first one's 1.0 s, and the duration is
  // the sum of both.
  EXPECT_EQ(track.startTimes, (std::vector<double>{0.0, 1.0}));
  EXPECT_EQ(track.duration, 1.5);
  EXPECT_EQ(track.buckets, (std::vector<int32_t>{0, 0, 0, 0, 0, 1, 1}));
  auto* frame = PitchFrame(1.2, 100.0f);
  ASSERT_EQ(track.AddFrame(frame), 0);
  ASSERT_EQ(track.RegionAt(1)->FrameCount(), 1);
  // Frame times are made relative: 1.2 s into the track is 0.2 s into the second region.
  EXPECT_NEAR(track.RegionAt(1)->FrameAt(0)->time, 0.2, 1e-12);
  int32_t index = -1;
  // Times past the end or before the start still return 0 and clamp to the last or first region.
  EXPECT_EQ(track.FindRegionAtTime(5.0, &index), 0);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(track.FindRegionAtTime(-1.0, &index), 0);
  EXPECT_EQ(index, 0);
  CSMSFrame* found = nullptr;
  int32_t r = -1, f = -1;
  ASSERT_EQ(track.FindFrameAtTime(1.3, &found, &r, &f), 0);
  EXPECT_EQ(found, frame);
  EXPECT_EQ(r, 1);
  // A region longer than the bucket index can cover is refused.
  CSMSGenericTrack other;
  CSMSRegion* huge = RegionOf(1e12);
  // Refused regions stay with the caller, hence the deletes; accepted ones are not deleted by the
  // test.
  EXPECT_EQ(other.AddRegion(huge), 3);
  delete huge;
  CSMSRegion* negative = RegionOf(-1.0);
  EXPECT_EQ(other.AddRegion(negative), 3);
  delete negative;
}

TEST(NpwGenericTrack, GapBetweenRegionsInterpolatesWithTheNextStart) {
  CSMSGenericTrack track;
  track.AddRegion(RegionOf(1.0));
  track.AddRegion(RegionOf(1.0));
  track.AddFrame(PitchFrame(0.0, 220.0f));
  track.AddFrame(PitchFrame(0.5, 220.0f));
  track.AddFrame(PitchFrame(1.0, 880.0f));
  CSMSFrame out;
  // Halfway between the first region's last frame (0.5 s) and the second region's start (1.0 s).
  ASSERT_EQ(track.GetFrame(0.75, out, FullComponentMask, 128, 44100, 1.0f, 1), 0);
  EXPECT_NEAR(out.GetPitchHz(), 440.0f, 0.01f);
  EXPECT_EQ(out.time, 0.75);
  ASSERT_EQ(track.GetFrame(1.5, out, FullComponentMask, 128, 44100, 1.0f, 1), 0);
  EXPECT_NEAR(out.GetPitchHz(), 880.0f, 0.01f);
  CSMSGenericTrack empty;
  // An empty track has nothing to interpolate and returns 3.
  EXPECT_EQ(empty.GetFrame(0.0, out, FullComponentMask, 128, 44100, 1.0f, 1), 3);
}

TEST(NpwGenericTrack, LockWaitsForOtherThreadsOnly) {
  CSMSGenericTrack track;
  track.Lock();
  // The locking thread edits at once.
  EXPECT_EQ(track.AddRegion(RegionOf(0.1)), 0);
  std::atomic<bool> done{false};
  std::thread editor([&] {
    track.AddRegion(RegionOf(0.1));
    done = true;
  });
  // The pause gives the editor time to reach AddRegion and block behind the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(track.IsLocked());
  track.Unlock();
  editor.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(track.RegionCount(), 2);
  EXPECT_TRUE(track.IsIdle());
}

}  // namespace
}  // namespace NPW
