/*
 * Tests CSMSRegion end to end: how its chunk bodies are written and read, how value lists and
 * owned curves are parsed, the end marks, random access to frames stored inside a chunk, the
 * running means and peak clouds built as frames are added, envelope and formant statistics,
 * feature tracks and block statistics, and value-list editing and copying. The frames are built on
 * the heap and handed to AddFrame; the tests never delete them themselves. The last test swaps the
 * frame list's slot allocator for one that always fails, to check that a read which cannot hold
 * its frames is refused whole.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>

#include "frame_test_support.h"
#include "npw/sms/frame.h"
#include "npw/sms/region.h"
#include "support/byte_builder.h"

namespace NPW {
namespace {

using namespace FrameBits;
using tkz::test::ByteBuilder;

// Builds a frame whose only component is a feature block, with word 6 and the time set; the raw
// pointer goes straight to AddFrame in every caller.
CSMSFrame* FeatureFrame(double time, float feature6) {
  auto* f = new CSMSFrame();
  FrameLayout layout;
  layout.mask = FeatureBlock;
  f->Allocate(layout, 1);
  f->featureBlock->Word(6) = feature6;
  f->time = time;
  return f;
}

TEST(NpwRegion, FreshAndEmptyBodies) {
  CSMSRegion region;
  const auto body = test::Body(test::WrittenChunk(static_cast<CChunk&>(region)));
  // A fresh region writes 331 body bytes; once regionFlags is cleared only 8 + 1 + 1 + 1 = 11
  // remain, the same shape as the flag-free body read back further down.
  ASSERT_EQ(body.size(), 331u);
  ByteBuilder head;
  // The expected start of a fresh body: time 0.0, the byte 7, flags 0x01, then a 32-bit field
  // holding 0x1FFF.
  head.F64(0.0).U8(7).U8(0x01).U32(0x1FFF);
  EXPECT_TRUE(std::equal(head.Get().begin(), head.Get().end(), body.begin()));
  EXPECT_EQ(body.back(), 0);  // curve mask
  region.regionFlags = 0;
  EXPECT_EQ(test::Body(test::WrittenChunk(static_cast<CChunk&>(region))).size(), 11u);
}

// Writes a kValueList body with a signed count and that many values i + 0.25 (none for a count of
// zero or less), then an owned ENV chunk whose size field is its 8-byte header plus a 20-byte
// payload.
std::vector<uint8_t> ValueListRegion(int32_t count) {
  ByteBuilder b;
  b.F64(0.5).U8(1).U8(CSMSRegion::kValueList).I32(count);
  for (int i = 0; i < (count > 0 ? count : 0); ++i) b.F64(i + 0.25);
  b.U8(0x20);  // curve mask: an owned curve follows
  b.Tag("ENV ").U32(8 + 20).U32(0).U32(0).F32(0).F32(0).F32(0);
  return test::ChunkImage("RGN ", b.Get());
}

TEST(NpwRegion, ValueListCountsAndOwnedCurve) {
  CSMSRegion region;
  ASSERT_EQ(test::ReadChunk(static_cast<CChunk&>(region), ValueListRegion(12)), 0);
  // Twelve values were written but only ten are kept; the last kept one is 9 + 0.25.
  EXPECT_EQ(region.valueListCount, 10);
  EXPECT_EQ(region.valueList[9], 9.25);
  // The extra values were stepped over: the curve after them was read.
  EXPECT_NE(region.ownedCurve, nullptr);
  EXPECT_EQ(region.duration, 0.5);
  CSMSRegion refused;
  // A negative count makes the read return nonzero.
  EXPECT_NE(test::ReadChunk(static_cast<CChunk&>(refused), ValueListRegion(-1)), 0);
  // Curve-mask bit 5 clear deletes an owned curve the region held.
  ByteBuilder b;
  // Time, a byte, flags 0 and curve mask 0, read into the region that still holds the curve from
  // the first read.
  b.F64(0.5).U8(1).U8(0).U8(0);
  ASSERT_EQ(test::ReadChunk(static_cast<CChunk&>(region), test::ChunkImage("RGN ", b.Get())), 0);
  EXPECT_EQ(region.ownedCurve, nullptr);
}

TEST(NpwRegion, EndMarks) {
  CSMSRegion shortRegion;
  shortRegion.AddFrame(FeatureFrame(0.0, 6));
  shortRegion.AddFrame(FeatureFrame(0.01, 6));
  shortRegion.ComputeEndMarks();
  // With only two frames the end marks span the whole region, from the first frame's time to the
  // last.
  EXPECT_EQ(shortRegion.endSegmentStart, 0.0);
  EXPECT_EQ(shortRegion.endSegmentEnd, 0.01);
  CSMSRegion region;
  // 31 frames 10 ms apart, from 0.00 to 0.30 s.
  for (int i = 0; i <= 30; ++i) region.AddFrame(FeatureFrame(i / 100.0, 6));
  region.ComputeEndMarks();
  EXPECT_NEAR(region.endSegmentEnd, 0.25, 1e-9);
  EXPECT_NEAR(region.endSegmentStart, 0.17, 1e-9);
}

// A region storing n frames 0.1 s apart with pitches 100, 101, ... Hz, written as a chunk.
std::vector<uint8_t> StoredRegionChunk(int n) {
  CSMSRegion region;
  // kStoresFrames makes the written chunk carry the frames, so they can be read back from the
  // stream later.
  region.regionFlags = CSMSRegion::kStoresFrames;
  for (int i = 0; i < n; ++i) {
    auto* f = new CSMSFrame();
    f->time = 0.1 * i;
    f->mask = Pitch;
    f->pitch = 100.0f + i;
    region.AddFrame(f);
  }
  return test::WrittenChunk(static_cast<CChunk&>(region));
}

TEST(NpwRegion, StoredFramesAreReadFromTheChunk) {
  const auto bytes = StoredRegionChunk(4);
  tkz::test::MemoryFile file(bytes);
  ChunkStream stream(file.get(), 0);
  CSMSRegion back;
  ASSERT_EQ(static_cast<CChunk&>(back).Read(stream), 0);
  ASSERT_EQ(back.FrameCount(), 4);
  EXPECT_EQ(back.GetStoredFrameCount(stream), 4);
  CSMSFrame last;
  // Index -2 yields the last stored frame, whose pitch is 100 + 3.
  ASSERT_EQ(back.ReadStoredFrame(stream, -2, &last), 0);
  EXPECT_NEAR(last.GetPitchHz(), 103.0f, 1e-3);
  CSMSFrame none;
  // Index 4 is one past the end: the frame is left with an empty mask.
  back.ReadStoredFrame(stream, 4, &none);
  EXPECT_EQ(none.mask, 0u);
  CSMSFrame* first = nullptr;
  CSMSFrame* second = nullptr;
  int32_t index = -1;
  // t = 0.15 lies between the frames at 0.1 and 0.2; the caller owns the two frames returned and
  // deletes them below.
  ASSERT_EQ(back.ReadStoredFramesAround(stream, 0.15, &first, &second, &index), 0);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NEAR(first->time, 0.1, 1e-12);  // the pair brackets t
  EXPECT_NEAR(second->time, 0.2, 1e-12);
  EXPECT_EQ(index, 1);
  delete first;
  delete second;
}

TEST(NpwRegionStatistics, RunningMeansCountUnvoicedFrames) {
  CSMSRegion region;
  auto* voiced = new CSMSFrame();
  voiced->mask = Pitch | PitchInCents;
  voiced->pitch = 100.0f;
  region.AddFrame(voiced);
  region.AddFrame(new CSMSFrame());  // unvoiced, no feature block
  // The unvoiced frame leaves the mean at 100 but is still counted: after the third frame it is
  // (100 + 100 + 400) / 3 = 200, as if the unvoiced frame carried the running mean.
  EXPECT_EQ(region.meanPitchCents, 100.0f);
  auto* third = new CSMSFrame();
  third->mask = Pitch | PitchInCents;
  third->pitch = 400.0f;
  third->time = 0.2;
  region.AddFrame(third);
  EXPECT_FLOAT_EQ(region.meanPitchCents, (2 * 100.0f + 400.0f) / 3);
}

TEST(NpwRegionStatistics, EnvelopePeaksEnterThePeakCloud) {
  CSMSRegion region;
  // Flags 2 and 4 make added frames feed their peak envelope points into peakCloud.
  region.accumulationFlags = 2 | 4;
  auto* f = new CSMSFrame();
  FrameLayout layout;
  layout.mask = PeakEnvelopeCurve | PeakMagnitudeOffset;
  f->Allocate(layout, 1);
  f->peakMagnitudeOffset = 3.0f;
  f->peakEnvelopeCurve->SetValue(0.1, 0.0f);
  f->peakEnvelopeCurve->SetValue(0.2, 10.0f);
  f->peakEnvelopeCurve->SetValue(0.3, 0.0f);
  region.AddFrame(f);
  float value = 0;
  double position = 0;
  int32_t index = 0;
  ASSERT_EQ(region.peakCloud.GetPointCount(), 3);
  EXPECT_NEAR(region.peakCloud.PointAt(1).position, 0.2, 1e-6);
  // The middle point is its envelope value plus the frame's magnitude offset: 10 + 3 = 13.
  EXPECT_NEAR(region.peakCloud.PointAt(1).value, 13.0f, 1e-4);
  (void)value;
  (void)position;
  (void)index;
}

TEST(NpwRegionStatistics, MeanEnvelopeWindowsAndFormantPruning) {
  CSMSRegion region;
  region.accumulationFlags = 1;
  region.ComputeEnvelopeStatistics(22050.0f);
  // One point per window for centres 15 .. 22035 Hz; the first and last windows land on the ends,
  // which then hold -50 dB.
  EXPECT_EQ(region.meanEnvelope.GetPointCount(), 735);
  EXPECT_EQ(region.meanEnvelope.PointAt(734).value, -50.0f);
  EXPECT_EQ(region.meanEnvelope.PointAt(0).value, -50.0f);
  CSMSRegion tiny;
  tiny.accumulationFlags = 1;
  // A 15 Hz range still gives two points, one at each end.
  tiny.ComputeEnvelopeStatistics(15.0f);
  EXPECT_EQ(tiny.meanEnvelope.GetPointCount(), 2);

  // Two candidates 500 Hz / -30 dB and 600 Hz / -15 dB: the lower is dropped.
  CSMSRegion peaks;
  peaks.accumulationFlags = 2;
  peaks.AddFrame(new CSMSFrame());
  // Positions are normalised by 22050 Hz; these candidates are 100 Hz apart.
  for (double hz : {500.0, 600.0}) peaks.peakCloud.SetValue(hz / 22050.0, hz < 550 ? -30.0f : -15.0f);
  peaks.FindFormantCandidates(22050.0f);
  ASSERT_EQ(peaks.formantCandidateCount, 1);
  EXPECT_NEAR(peaks.formantCandidates[0].frequency, 600.0f, 0.5f);
  EXPECT_EQ(peaks.formantCandidates[0].level, -15.0f);
  // At 400 Hz and 600 Hz both stay.
  CSMSRegion apart;
  apart.accumulationFlags = 2;
  apart.AddFrame(new CSMSFrame());
  // Here they are 200 Hz apart.
  for (double hz : {400.0, 600.0}) apart.peakCloud.SetValue(hz / 22050.0, hz < 550 ? -30.0f : -15.0f);
  apart.FindFormantCandidates(22050.0f);
  EXPECT_EQ(apart.formantCandidateCount, 2);
}

TEST(NpwRegionStatistics, FeatureTracksAndBlockStatistics) {
  CSMSRegion region;
  for (int i = 0; i < 20; ++i) {
    auto* f = FeatureFrame(0.01 * i, 2.0f * i);
    f->mask |= Pitch | PitchInCents;
    f->pitch = 100.0f + 10.0f * i;
    FrameLayout layout;
    layout.mask = Block52;
    f->Allocate(layout, 1);
    // Word 0 cycles through 1, 2, 3 while word 1 stays at 2; memcpy puts the float bits straight
    // into the block words.
    const float v0 = 1.0f + (i % 3);
    const float v1 = 2.0f;
    std::memcpy(&(*f->block52)[0], &v0, 4);
    std::memcpy(&(*f->block52)[1], &v1, 4);
    region.AddFrame(f);
  }
  region.ComputeFeatureTracks(0.01);
  ASSERT_NE(region.featureTrackValues, nullptr);
  EXPECT_NEAR(region.featureTrackValues->values[1], 190.0f, 1e-3);
  EXPECT_NEAR(region.featureTrackValues->values[2], 0.2f, 1e-6);
  EXPECT_NEAR(region.featureTrackValues->values[4], 1000.0f, 0.5f);
  EXPECT_NEAR(region.featureTrackValues->values[5], 200.0f, 0.5f);

  region.regionFlags |= CSMSRegion::kBlockStatistics;
  // The block-statistics record is allocated by the test before ComputeStatistics fills it.
  region.frameBlockStatistics = new CSMSRegion::BlockStatistics{};
  region.ComputeStatistics(0.01, 22050.0f);
  const CSMSRegion::BlockStatistics first = *region.frameBlockStatistics;
  // Word 0's maximum 3 and minimum 1 across the frames.
  EXPECT_EQ(first.values[0], 3.0f);
  EXPECT_EQ(first.values[1], 1.0f);
  EXPECT_EQ(first.values[5], 0.0f);  // word 1 does not vary
  // A second computation gives the same record (the accumulators start afresh).
  region.ComputeStatistics(0.01, 22050.0f);
  EXPECT_EQ(std::memcmp(&first, region.frameBlockStatistics, sizeof first), 0);
}

TEST(NpwRegionStatistics, ValueListAndCopy) {
  CSMSRegion region;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(region.AddListValue(i), i);
  // The list holds at most ten values: the eleventh add returns 10 and stores nothing.
  EXPECT_EQ(region.AddListValue(99.0), 10);
  EXPECT_EQ(region.valueListCount, 10);
  // Index 10 is past the end, so nothing is removed; removing index 0 shifts the rest down.
  region.RemoveListValue(10);
  EXPECT_EQ(region.valueListCount, 10);
  region.RemoveListValue(0);
  EXPECT_EQ(region.valueList[0], 1.0);
  region.AddFrame(FeatureFrame(0.0, 1.0f));
  region.AddFrame(FeatureFrame(0.1, 2.0f));
  CSMSRegion copy;
  // The copy takes both frames, the nine remaining values and the same running mean.
  region.CopyTo(copy, 1);
  ASSERT_EQ(copy.FrameCount(), 2);
  EXPECT_EQ(copy.FrameAt(1)->featureBlock->Word(6), 2.0f);
  EXPECT_EQ(copy.valueListCount, 9);
  EXPECT_EQ(copy.meanFeature6, region.meanFeature6);
}

}  // namespace
}  // namespace NPW

#include "sms/frame_list.h"

namespace NPW {
namespace {

// Makes every growth of a frame list fail while it lives.
class FailingSlotAllocation {
 public:
  // Saves the global slot allocator and installs one that returns nullptr for every request; the
  // destructor puts the saved one back, so the failure lasts only for the enclosing scope.
  FailingSlotAllocation() : saved_(tkz::sms::SlotAllocator) {
    tkz::sms::SlotAllocator = [](size_t, size_t) -> void* { return nullptr; };
  }
  ~FailingSlotAllocation() { tkz::sms::SlotAllocator = saved_; }

 private:
  tkz::sms::SlotAllocatorFunction saved_;
};

// A region or frame list whose stored frames the list cannot hold is refused as a whole, in both
// reading modes, and touches no frame it gave up (a deferred read used to strip a frame the full list
// had already deleted).
TEST(NpwRegion, StoredFramesTheListCannotHoldRefuseTheRead) {
  const auto bytes = StoredRegionChunk(3);
  // Both values of deferFrames, one per reading mode.
  for (const int defer : {1, 0}) {
    tkz::test::MemoryFile file(bytes);
    ChunkStream stream(file.get(), 0);
    stream.deferFrames = defer;
    CSMSRegion back;
    {
      FailingSlotAllocation failing;
      // A refused read returns 1 and leaves the region without frames.
      EXPECT_EQ(static_cast<CChunk&>(back).Read(stream), 1) << defer;
    }
    EXPECT_EQ(back.FrameCount(), 0) << defer;
    // With memory back the same bytes read whole.
    stream.Seek(0);
    stream.ClearFailure();
    ASSERT_EQ(static_cast<CChunk&>(back).Read(stream), 0) << defer;
    EXPECT_EQ(back.FrameCount(), 3) << defer;
  }
}

}  // namespace
}  // namespace NPW
