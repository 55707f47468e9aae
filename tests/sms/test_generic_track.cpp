/*
 * Exercises a track whose regions lie end to end on one time line, and the GEN element that groups
 * such tracks. A track keeps a start time per region, a total duration and a bucket index; entry j
 * sits at j times bucketWidth and names a region from which a time lookup walks forward. Adding,
 * inserting, removing and popping regions must keep all three in step. Later tests cover frame
 * lookup and blending across a gap, the spectral change curve over all frames, the GTRK body in
 * its current and old forms with any scoring notes, the element's mode and track list, locking,
 * and classification by a codebook. Bodies are built field by field with the fixtures' ByteBuilder
 * and read or written through ChunkStream helpers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "collection_fixtures.h"
#include "sms/frame.h"
#include "sms/generic_track.h"
#include "sms/region.h"
#include "voicedb/scoring_note.h"

namespace TKZ5 {
namespace {

using namespace fixtures;

// Fixes the first two fixture arguments at 0 and 0.01, so only the duration differs between the
// regions these tests build.
CSMSRegion* RegionOf(double duration) { return NewRegion(0, 0.01, duration); }

// Three regions of 1.0, 0.5 and 0.3 s appended.
void FillThree(CSMSGenericTrack& track) {
  // ASSERT_EQ inside a void helper returns only from the helper, so a caller goes on after a
  // failed append; status 0 means each region was taken.
  for (double d : {1.0, 0.5, 0.3}) ASSERT_EQ(track.AddRegion(RegionOf(d), -1), 0);
}

// A lookup walks forward from its bucket's region, so no entry may name a region that starts after it.
void ExpectBucketsLeadToTheirRegion(const CSMSGenericTrack& track) {
  for (int32_t j = 0; j < track.BucketCount(); ++j) {
    const double x = j * track.bucketWidth;
    const int32_t r = track.buckets[static_cast<size_t>(j)];
    ASSERT_GE(r, 0);
    ASSERT_LT(r, track.RegionCount());
    // The 1e-8 margin absorbs rounding in j * bucketWidth, so a region that starts exactly on a
    // bucket's time still passes.
    EXPECT_LE(track.StartTime(r), x + 1e-8) << j;
  }
}

TEST(GenericTrack, AppendedRegionsLieEndToEnd) {
  CSMSGenericTrack track;
  FillThree(track);
  // Start times are running sums of the earlier durations: 0, then 1.0, then 1.0 + 0.5.
  EXPECT_EQ(track.startTimes, (std::vector<double>{0.0, 1.0, 1.5}));
  EXPECT_DOUBLE_EQ(track.totalDuration, 1.8);
  // The counts in these tests fit buckets of 0.25 s, numbering floor(total / 0.25) + 1: 1.8 / 0.25
  // = 7.2 gives 7 + 1 = 8.
  EXPECT_EQ(track.BucketCount(), 8);
  ExpectBucketsLeadToTheirRegion(track);
  EXPECT_TRUE(track.IsReady());
}

TEST(GenericTrack, InsertedRegionMovesTheLaterOnesAndRebuildsTheBuckets) {
  CSMSGenericTrack track;
  FillThree(track);
  // Index 1 inserts before the 0.5 s region, so the starts become 0, 1.0, 1.2 and 1.7, and the 2.0
  // s total gives 8 + 1 = 9 buckets.
  ASSERT_EQ(track.AddRegion(RegionOf(0.2), 1), 0);
  ASSERT_EQ(track.RegionCount(), 4);
  EXPECT_DOUBLE_EQ(track.StartTime(1), 1.0);
  EXPECT_DOUBLE_EQ(track.StartTime(2), 1.2);
  EXPECT_DOUBLE_EQ(track.StartTime(3), 1.7);
  EXPECT_DOUBLE_EQ(track.totalDuration, 2.0);
  EXPECT_EQ(track.BucketCount(), 9);
  EXPECT_EQ(track.buckets[8], 3);  // 2.0 s: no region covers it
  // Rebuilt: every covered entry names exactly its region.
  const std::vector<int32_t> covering = {0, 0, 0, 0, 1, 2, 2, 3, 3};
  // At 0.25 s steps, 1.0 falls in region 1, 1.25 and 1.5 fall in region 2 (1.2 to 1.7), and 1.75
  // falls in region 3.
  EXPECT_EQ(track.buckets, covering);
}

TEST(GenericTrack, RemovingRegionsClosesTheGap) {
  CSMSGenericTrack track;
  FillThree(track);
  // With second argument 1 the track deletes the removed region; the 0.3 s region moves back to
  // start at 1.0.
  ASSERT_EQ(track.RemoveRegion(1, 1), 0);
  EXPECT_EQ(track.startTimes, (std::vector<double>{0.0, 1.0}));
  EXPECT_DOUBLE_EQ(track.totalDuration, 1.3);
  EXPECT_EQ(track.BucketCount(), 8);  // not reduced
  // Covered entries are rebuilt; those past the end keep what they held.
  const std::vector<int32_t> rebuilt = {0, 0, 0, 0, 1, 1, 1, 2};
  // Entry 6 (1.5 s) now names region 1, while entry 7 (1.75 s) keeps the 2 it held before the
  // removal.
  EXPECT_EQ(track.buckets, rebuilt);
  FrameLookupArguments args;
  CSMSFrame out;
  // 1.8 s lies past the new 1.3 s end and falls in entry 7; the lookup must still return 0.
  EXPECT_EQ(track.GetFrameAtTime(1.8, out, FrameBits::kAll, 0, args, 0), 0);

  CSMSGenericTrack single;
  ASSERT_EQ(single.AddRegion(RegionOf(0.4), -1), 0);
  ASSERT_EQ(single.RemoveRegion(0, 1), 0);
  EXPECT_EQ(single.RegionCount(), 0);
  EXPECT_EQ(single.totalDuration, 0.0);
  // Removing the only region leaves no buckets at all; the next append starts again at 0, and 0.7
  // s gives floor(2.8) + 1 = 3 buckets.
  EXPECT_EQ(single.BucketCount(), 0);
  ASSERT_EQ(single.AddRegion(RegionOf(0.7), -1), 0);
  EXPECT_EQ(single.StartTime(0), 0.0);
  EXPECT_EQ(single.BucketCount(), 3);
}

TEST(GenericTrack, RegionOperationsRefuseBadArguments) {
  CSMSGenericTrack track;
  // Status 3 refuses an argument here: a null region, an index below -1, a negative duration, or a
  // duration the index cannot cover.
  EXPECT_EQ(track.AddRegion(nullptr, -1), 3);
  std::unique_ptr<CSMSRegion> region(RegionOf(0.1));
  EXPECT_EQ(track.AddRegion(region.get(), -2), 3);
  region->duration = -0.5;
  EXPECT_EQ(track.AddRegion(region.get(), -1), 3);
  region->duration = 1e30;  // the bucket index cannot cover it
  EXPECT_EQ(track.AddRegion(region.get(), -1), 3);
  // Every removal is refused with 3 on an empty track.
  EXPECT_EQ(track.RemoveRegion(0, 1), 3);
  EXPECT_EQ(track.RemoveLastRegion(), 3);
  CSMSRegion* out = nullptr;
  EXPECT_EQ(track.PopLastRegion(&out), 3);
  // The track is empty and the pointer is null, yet the status is 4, so the null output is checked
  // before emptiness.
  EXPECT_EQ(track.PopLastRegion(nullptr), 4);
  EXPECT_EQ(track.RegionCount(), 0);
  EXPECT_TRUE(track.IsReady());
}

TEST(GenericTrack, PoppedRegionGoesToTheCaller) {
  CSMSGenericTrack track;
  FillThree(track);
  CSMSRegion* last = nullptr;
  // The popped region leaves the track and the caller must delete it, here through the unique_ptr.
  ASSERT_EQ(track.PopLastRegion(&last), 0);
  std::unique_ptr<CSMSRegion> owned(last);
  EXPECT_EQ(last->duration, 0.3);
  EXPECT_DOUBLE_EQ(track.totalDuration, 1.5);
  // Unlike the removal from the middle above, popping and removing the last region shrink the
  // buckets: 1.5 s gives 7 and 1.0 s gives 5.
  EXPECT_EQ(track.BucketCount(), 7);
  ASSERT_EQ(track.RemoveLastRegion(), 0);
  EXPECT_DOUBLE_EQ(track.totalDuration, 1.0);
  EXPECT_EQ(track.BucketCount(), 5);
  // Taken before the call, because second argument 0 releases the region without deleting it.
  CSMSRegion* first = track.RegionAt(0);
  ASSERT_EQ(track.RemoveRegion(0, 0), 0);  // not deleted: the caller's now
  EXPECT_EQ(track.RegionCount(), 0);
  delete first;
}

TEST(GenericTrack, FrameAtTimeComesFromTheRegionThatHoldsIt) {
  CSMSGenericTrack track;
  // Each region holds three frames 0.1 s apart, and the second region starts at 0.3 s. So 0.4 s is
  // its middle frame, pitch 1100, and out.time is the track time asked for.
  track.AddRegion(NewRegion(3, 0.1, 0.3, 0.0f), -1);
  track.AddRegion(NewRegion(3, 0.1, 0.3, 1000.0f), -1);
  FrameLookupArguments args;
  CSMSFrame out;
  EXPECT_EQ(track.GetFrameAtTime(0.4, out, FrameBits::kAll, 0, args, 0), 0);
  EXPECT_EQ(out.pitch, 1100.0f);
  EXPECT_DOUBLE_EQ(out.time, 0.4);
  // Times before the start clamp to the first frame, its time included; times past the end give
  // the last frame.
  EXPECT_EQ(track.GetFrameAtTime(-1.0, out, FrameBits::kAll, 0, args, 0), 0);
  EXPECT_EQ(out.pitch, 0.0f);
  EXPECT_EQ(out.time, 0.0);
  EXPECT_EQ(track.GetFrameAtTime(99.0, out, FrameBits::kAll, 0, args, 0), 0);
  EXPECT_EQ(out.pitch, 1200.0f);
  CSMSGenericTrack empty;
  // With no region there is no frame, and the lookup returns 3.
  EXPECT_EQ(empty.GetFrameAtTime(0.0, out, FrameBits::kAll, 0, args, 0), 3);
}

TEST(GenericTrack, LookupInTheGapAfterARegionsLastFrameBlendsIntoTheNextRegion) {
  CSMSGenericTrack track;
  track.AddRegion(NewRegion(2, 0.1, 0.5, 100.0f), -1);  // frames at 0 and 0.1; the region lasts 0.5
  track.AddRegion(NewRegion(2, 0.1, 0.2, 900.0f), -1);
  FrameLookupArguments args;
  CSMSFrame out;
  // With 0 as last argument, 0.45 s takes the first region's last frame, at 0.1 s, unchanged.
  ASSERT_EQ(track.GetFrameAtTime(0.45, out, FrameBits::kAll, 0, args, 0), 0);
  EXPECT_EQ(out.pitch, 200.0f);  // pitch is not blended: it comes from the earlier frame
  EXPECT_DOUBLE_EQ(out.time, 0.45);
  // Blended fully, the factor is (0.45 - 0 - 0.1) / (0.5 - 0 - 0.1) = 0.875 between 200 and 900 cents.
  CSMSFrame blended;
  // Last argument 1 asks for the blend with the first frame of the next region.
  ASSERT_EQ(track.GetFrameAtTime(0.45, blended, FrameBits::kAll, 0, args, 1), 0);
  EXPECT_NEAR(blended.pitch, 200.0f + 0.875f * 700.0f, 1e-2);
}

TEST(GenericTrack, SpectralChangeOfFeatureRamps) {
  CSMSGenericTrack track;
  // 20 frames in two regions; feature word 92 (feature 1) ramps with the frame number, word 91
  // (feature 0, unused) jumps about.
  int number = 0;
  // Frame numbers run on across both regions, so the ramp has no step where the second region
  // begins, and frames 8 to 11 straddle the boundary.
  for (int r = 0; r < 2; ++r) {
    auto* region = new CSMSRegion();
    for (int i = 0; i < 10; ++i, ++number) {
      CSMSFrame* frame = NewFrame(0.01 * i);
      FrameLayout layout;
      layout.mask = FrameBits::kFeatureBlock;
      frame->Allocate(layout, 1);
      frame->featureBlock->Word(91) = (number % 2) * 1000.0f;
      frame->featureBlock->Word(92) = static_cast<float>(number);
      region->AddFrame(frame);
    }
    region->duration = 0.1;
    track.AddRegion(region, -1);
  }
  float* curve = nullptr;
  int32_t count = 0;
  // One value per frame over all regions, 10 + 10 = 20, in an array the caller frees with
  // delete[].
  ASSERT_EQ(track.ComputeSpectralChange(&curve, &count), 0);
  ASSERT_EQ(count, 20);
  ASSERT_NE(curve, nullptr);
  // Inner frames: 0.375 x (2 x 8 + 4 + 4 + 2 x 8) = 15 with d = 4 frames.
  for (int k = 8; k < 12; ++k) EXPECT_FLOAT_EQ(curve[k], 15.0f) << k;
  // At the start the earlier frames clamp to frame 0: 0.375 x (2 x 8 + 4) = 7.5.
  EXPECT_FLOAT_EQ(curve[0], 7.5f);
  delete[] curve;

  CSMSGenericTrack empty;
  // A non-null sentinel shows that an empty track writes nullptr and 0 instead of leaving the
  // outputs alone.
  curve = reinterpret_cast<float*>(1);
  EXPECT_EQ(empty.ComputeSpectralChange(&curve, &count), 0);
  EXPECT_EQ(curve, nullptr);
  EXPECT_EQ(count, 0);
}

TEST(GenericTrack, SpectralChangeOfConstantFeaturesIsZero) {
  CSMSGenericTrack track;
  auto* region = new CSMSRegion();
  for (int i = 0; i < 12; ++i) {
    CSMSFrame* frame = NewFrame(0.01 * i);
    FrameLayout layout;
    layout.mask = FrameBits::kFeatureBlock;
    frame->Allocate(layout, 1);
    // Every frame carries the same words 91 to 110, so each difference in the curve is zero, at
    // the edges as well as inside.
    for (int w = 91; w <= 110; ++w) frame->featureBlock->Word(w) = 3.0f * w;
    region->AddFrame(frame);
  }
  track.AddRegion(region, -1);
  float* curve = nullptr;
  int32_t count = 0;
  track.ComputeSpectralChange(&curve, &count);
  ASSERT_EQ(count, 12);
  for (int k = 0; k < count; ++k) EXPECT_EQ(curve[k], 0.0f);
  delete[] curve;
}

// A "GTRK" body in the current form with one region without frames.
ByteBuilder TrackBody(uint32_t fieldMask) {
  ByteBuilder body;
  // Track index 6, then the mask; each set bit adds one field in this order: bit 0 the analysis
  // rate, bit 1 the hop, bit 2 setting3, bit 3 setting4 as a byte.
  body.I32(6).U32(fieldMask);
  if (fieldMask & 1) body.F32(44100.0f);
  if (fieldMask & 2) body.F64(0.01);
  if (fieldMask & 4) body.F32(3.5f);
  if (fieldMask & 8) body.U8(4);
  ByteBuilder region;
  // Region body: duration 0.25, type 7, a zero section flag byte and a zero envelope flag byte.
  region.F64(0.25).U8(7).U8(0).U8(0);
  // A region count of 1, then the one RGN chunk.
  body.U32(1).Bytes(ChunkOf("RGN ", region).Get());
  return body;
}

TEST(GenericTrack, ReadsTheCurrentFormBuiltFromTheLayout) {
  CSMSGenericTrack track;
  ASSERT_EQ(ReadFrom(track, ChunkOf("GTRK", TrackBody(15)).Take()), 0);
  EXPECT_EQ(track.trackIndex, 6);
  EXPECT_EQ(track.fieldMask, 15u);
  EXPECT_EQ(track.analysisRate, 44100.0f);
  EXPECT_EQ(track.hop, 0.01);
  EXPECT_EQ(track.setting3, 3.5f);
  EXPECT_EQ(track.setting4, 4);
  ASSERT_EQ(track.RegionCount(), 1);
  // The region gets the track's hop as its frame period, and the track total follows the region's
  // 0.25 s.
  EXPECT_EQ(track.RegionAt(0)->framePeriod, 0.01);
  EXPECT_EQ(track.totalDuration, 0.25);

  CSMSGenericTrack partial;
  ASSERT_EQ(ReadFrom(partial, ChunkOf("GTRK", TrackBody(2)).Take()), 0);
  EXPECT_EQ(partial.fieldMask, 2u);
  EXPECT_EQ(partial.hop, 0.01);
  // With only bit 1 set, the rate and setting4 come out as 22050 and 11.
  EXPECT_EQ(partial.analysisRate, 22050.0f);
  EXPECT_EQ(partial.setting4, 11);
}

TEST(GenericTrack, OldFormIsReadAndWrittenBackInTheCurrentForm) {
  ByteBuilder body;
  body.I32(0).U8(0x00).U8(0x44).U8(0xAC).U8(0x46);  // the float 22050.0 where the field mask would be
  body.F64(0.02).F32(1.5f).U32(0);
  CSMSGenericTrack track;
  // Set beforehand so the test sees the old form overwrite it.
  track.setting4 = 3;
  ASSERT_EQ(ReadFrom(track, ChunkOf("GTRK", body).Take()), 0);
  EXPECT_EQ(track.analysisRate, 22050.0f);
  EXPECT_EQ(track.hop, 0.02);
  EXPECT_EQ(track.setting3, 1.5f);
  // The old form has no setting4 byte, yet setting4 becomes 11 and all four mask bits are set.
  EXPECT_EQ(track.setting4, 11);
  EXPECT_EQ(track.fieldMask, 15u);

  ByteBuilder expected;
  // Written back: the mask 15 follows the index, then all four fields, setting4 as the byte 11.
  expected.I32(0).U32(15).F32(22050.0f).F64(0.02).F32(1.5f).U8(11).U32(0);
  EXPECT_EQ(Written(track), ChunkOf("GTRK", expected).Take());
}

TEST(GenericTrack, WritingNumbersTracksThroughTheStream) {
  CSMSGenericTrack first;
  CSMSGenericTrack second;
  FILE* file = tmpfile();
  {
    ChunkStream stream(file, 0);
    // Each Write takes the stream's counter as its track index and advances it, so two writes from
    // 4 give 4 and 5 and leave 6.
    stream.trackCounter = 4;
    first.Write(stream);
    second.Write(stream);
    EXPECT_EQ(stream.trackCounter, 6);
  }
  fclose(file);
  EXPECT_EQ(first.trackIndex, 4);
  EXPECT_EQ(second.trackIndex, 5);
}

TEST(GenericTrack, ScoringNotesAreStoredWhenARegionRefersToOne) {
  CSMSGenericTrack track;
  CSMSRegion* region = RegionOf(0.2);
  // The flag and note index 0 make the region refer to a note, which brings the track's scoring
  // note list into the written body.
  region->sectionFlags |= CSMSRegion::kSectionNoteIndex;
  region->noteIndex = 0;
  track.AddRegion(region, -1);
  track.scoringNotes = new CScoringNoteArray();
  track.scoringNotes->AddNote(new CScoringNote("a", 1.0, 2.0, 3));
  const std::vector<uint8_t> bytes = Written(track);
  CSMSGenericTrack read;
  ASSERT_EQ(ReadFrom(read, bytes), 0);
  ASSERT_NE(read.scoringNotes, nullptr);
  ASSERT_EQ(read.scoringNotes->GetCount(), 1);
  EXPECT_EQ(read.scoringNotes->GetNote(0)->number, 3);

  // A referring region without notes on the track: an empty list is stored, so the body reads back.
  CSMSGenericTrack withoutNotes;
  CSMSRegion* referring = RegionOf(0.1);
  referring->sectionFlags |= CSMSRegion::kSectionNoteIndex;
  referring->noteIndex = 2;
  withoutNotes.AddRegion(referring, -1);
  CSMSGenericTrack readBack;
  ASSERT_EQ(ReadFrom(readBack, Written(withoutNotes)), 0);
  ASSERT_NE(readBack.scoringNotes, nullptr);
  EXPECT_EQ(readBack.scoringNotes->GetCount(), 0);
  EXPECT_EQ(readBack.RegionAt(0)->noteIndex, 2);

  // Without a referring region the notes are not stored.
  region->noteIndex = -1;
  CSMSGenericTrack plain;
  ASSERT_EQ(ReadFrom(plain, Written(track)), 0);
  EXPECT_EQ(plain.scoringNotes, nullptr);
}

TEST(GenericTrack, CorruptBodiesAreRefused) {
  ByteBuilder manyRegions;
  // Index 0 and an empty mask, then a region count of 0x40000000 with no region chunks behind it;
  // the read fails with 1 and keeps no regions.
  manyRegions.I32(0).U32(0).U32(0x40000000);
  CSMSGenericTrack track;
  EXPECT_EQ(ReadFrom(track, ChunkOf("GTRK", manyRegions).Take()), 1);
  EXPECT_EQ(track.RegionCount(), 0);

  // A region lasting longer than the bucket index can cover.
  ByteBuilder endless;
  ByteBuilder region;
  region.F64(1e300).U8(7).U8(0).U8(0);
  endless.I32(0).U32(0).U32(1).Bytes(ChunkOf("RGN ", region).Get());
  // The same track is read again; this failed read also leaves no regions.
  EXPECT_EQ(ReadFrom(track, ChunkOf("GTRK", endless).Take()), 1);
  EXPECT_EQ(track.RegionCount(), 0);
}

TEST(GenericElement, ModeNamesTheNumberOfTracks) {
  struct Case {
    uint8_t mode;
    int32_t tracks;
  };
  // Mode sets the track count: 1 gives 1, 2 gives 2, 3 gives 4, and 0 or 5 give none; the body is
  // the mode byte followed by that many GTRK chunks.
  for (const Case& c : {Case{1, 1}, Case{2, 2}, Case{3, 4}, Case{5, 0}, Case{0, 0}}) {
    ByteBuilder body;
    body.U8(c.mode);
    for (int i = 0; i < c.tracks; ++i) body.Bytes(ChunkOf("GTRK", TrackBody(15)).Get());
    CSMSGeneric element;
    ASSERT_EQ(ReadFrom(element, ChunkOf("GEN ", body).Take()), 0) << int(c.mode);
    EXPECT_EQ(element.mode, c.mode);
    EXPECT_EQ(element.TrackCount(), c.tracks);
    EXPECT_EQ(element.TrackCountForMode(), c.tracks);
  }
}

TEST(GenericElement, WriteStatuses) {
  CSMSGeneric element;
  element.mode = 2;
  FILE* file = tmpfile();
  ChunkStream stream(file, 0);
  // Status 2 for fewer tracks than the mode needs. It is checked before anything is written, as
  // the unmoved position below shows.
  EXPECT_EQ(element.WriteBody(stream), 2);  // no tracks
  element.AddTrack(new CSMSGenericTrack());
  EXPECT_EQ(element.WriteBody(stream), 2);  // fewer than the mode names
  EXPECT_EQ(stream.GetPosition(), 0);
  element.mode = 7;
  // Mode 7 gets status 3 only after its mode byte is written.
  EXPECT_EQ(element.WriteBody(stream), 3);
  EXPECT_EQ(stream.GetPosition(), 1);  // the mode byte only
  // A stream built with no file makes both writing and reading return 1.
  ChunkStream none;
  EXPECT_EQ(element.WriteBody(none), 1);
  EXPECT_EQ(element.ReadBody(none), 1);
  fclose(file);
}

TEST(GenericElement, TrackListOperations) {
  CSMSGeneric element;
  // -1 appends and 0 inserts at the front, so b comes before a; index 5 lies past the end and
  // nothing is created.
  CSMSGenericTrack* a = element.CreateTrack(-1);
  CSMSGenericTrack* b = element.CreateTrack(0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(element.CreateTrack(5), nullptr);
  EXPECT_EQ(element.TrackAt(0), b);
  // -1 names the last track; an index equal to the count gives nullptr.
  EXPECT_EQ(element.TrackAt(-1), a);
  EXPECT_EQ(element.LastTrack(), a);
  EXPECT_EQ(element.TrackAt(2), nullptr);
  auto* c = new CSMSGenericTrack();
  // Insertion is allowed up to the count, 2 here, which appends; index 3 gets status 6.
  EXPECT_EQ(element.InsertTrack(3, c), 6);
  EXPECT_EQ(element.InsertTrack(2, c), 0);
  // Second argument 1 deletes the removed track; with 0 it goes back to the caller, and the test
  // deletes a below.
  EXPECT_EQ(element.RemoveTrack(0, 1), 0);
  EXPECT_EQ(element.TrackAt(0), a);
  EXPECT_EQ(element.RemoveTrack(2, 1), 6);
  auto* d = new CSMSGenericTrack();
  EXPECT_EQ(element.ReplaceTrack(1, d), 0);  // c is deleted
  EXPECT_EQ(element.TrackAt(1), d);
  EXPECT_EQ(element.ReplaceTrack(2, d), 6);
  EXPECT_EQ(element.RemoveTrack(0, 0), 0);
  delete a;
  // ClearTracks(1) deletes d along with the list; afterwards -1 finds no last track.
  element.ClearTracks(1);
  EXPECT_EQ(element.TrackCount(), 0);
  EXPECT_EQ(element.TrackAt(-1), nullptr);
}

}  // namespace
}  // namespace TKZ5

namespace TKZ5 {
namespace {

TEST(GenericTrack, EditsWaitWhileTheTrackIsLocked) {
  CSMSGenericTrack track;
  // While locked the track reports busy, and an AddRegion from another thread must wait.
  track.Lock();
  EXPECT_TRUE(track.IsBusy());
  std::atomic<bool> added{false};
  std::thread editor([&] {
    track.AddRegion(fixtures::NewRegion(0, 0.01, 0.5), -1);
    added = true;
  });
  // 50 ms gives the editor time to run; had it not waited, added would already be true and the
  // count 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(added.load());
  EXPECT_EQ(track.RegionCount(), 0);
  // Unlocking lets the blocked add finish; join makes its effects visible before the checks.
  track.Unlock();
  editor.join();
  EXPECT_TRUE(added.load());
  EXPECT_EQ(track.RegionCount(), 1);
  EXPECT_FALSE(track.IsBusy());
  EXPECT_TRUE(track.IsReady());
}

}  // namespace
}  // namespace TKZ5

#include "voicedb/codebook.h"

namespace TKZ5 {
namespace {

TEST(GenericTrack, ClassifiedFramesKeepOnlyTheirClassList) {
  CCodebook model;
  // Table 0 looks at word 91 with two classes, 0.0 and 10.0; the other tables are empty.
  model.SetupTable(0, 1, 2);
  // Divisor 1 leaves word 91 unscaled, so 1.0 lies nearest class 0 (0.0) and 9.0 lies nearest
  // class 1 (10.0).
  model.tables[0].divisors[0] = 1.0;
  model.tables[0].Class(0)[0] = 0.0;
  model.tables[0].Class(1)[0] = 10.0;
  CSMSGenericTrack track;
  auto* region = new CSMSRegion();
  for (int i = 0; i < 2; ++i) {
    CSMSFrame* frame = fixtures::NewFrame(0.01 * i, 5.0f);
    FrameLayout layout;
    layout.mask = FrameBits::kFeatureBlock;
    frame->Allocate(layout, 1);
    frame->featureBlock->Word(91) = i == 0 ? 1.0f : 9.0f;
    region->AddFrame(frame);
  }
  track.AddRegion(region, -1);
  // Without a model the call returns 0 and the frames keep their feature block.
  EXPECT_EQ(track.ClassifyFrames(nullptr), 0);
  EXPECT_TRUE(region->FrameAt(0)->Has(FrameBits::kFeatureBlock));
  ASSERT_EQ(track.ClassifyFrames(&model), 0);
  for (int i = 0; i < 2; ++i) {
    const CSMSFrame& frame = *region->FrameAt(i);
    EXPECT_TRUE(frame.Has(FrameBits::kIntList));
    // Has is asked for the feature block and pitch bits together, and must answer false after
    // classification.
    EXPECT_FALSE(frame.Has(FrameBits::kFeatureBlock | FrameBits::kPitch));
    // Five entries per frame: entry 0 is the class table 0 chose, equal to the frame number here,
    // and a table with no classes gives -1.
    ASSERT_EQ(frame.intListCount, 5);
    EXPECT_EQ(frame.intList[0], i) << i;
    EXPECT_EQ(frame.intList[1], -1);
  }
}

}  // namespace
}  // namespace TKZ5
