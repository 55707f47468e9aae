/*
 * Tests the RGN chunk: a header of duration, type and section flags, the optional sections those
 * flags select, the envelope curves and the frame block. Bodies are put together byte by byte,
 * read through ChunkStream, and checked against the fields and against the bytes written back.
 * Frames can be loaded, skipped, kept as stubs with an offset in a source file and read on demand,
 * or read one by one from the stored block. Tests follow which file a region's stubs point to
 * after deferred writes and later reads. Damaged counts, constructor defaults and CopyTo are
 * checked too.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "base/curves/envelope.h"
#include "collection_fixtures.h"
#include "sms/frame.h"
#include "sms/region.h"

namespace TKZ5 {
namespace {

using namespace fixtures;

// An "ENV " chunk of two float points (0, a) and (1, b): real values, linear, inline points.
ByteBuilder EnvelopeChunk(float a, float b) {
  ByteBuilder body;
  // Only a and b vary; the resulting curve reads a at 0 and b at 1, as the GetValue checks below
  // confirm.
  body.U32(0x00860002).I32(16).F32(-100).F32(10).F32(0).F32(0).F32(a).F32(1).F32(b);
  return ChunkOf("ENV ", body);
}

// A region body with every section but the frame block.
ByteBuilder FullRegionBody(uint32_t valueCount = 3) {
  ByteBuilder body;
  // Duration 0.75, type 3, section flags 0x7f, and statistics mask 0x1fff selecting all thirteen
  // statistics in the order that follows.
  body.F64(0.75).U8(3).U8(0x7f).U32(0x1fff);
  body.I32(5);
  for (int i = 1; i <= 7; ++i) body.F32(100.0f * i);  // pitch, words 9, 6, 8, 1, 5, 7
  // Start and end times, both as doubles.
  body.F64(0.1).F64(0.6);
  // Words 91 to 110, then words 11 to 50, then seven feature class values.
  for (int i = 0; i < 20; ++i) body.F32(i + 0.5f);
  for (int i = 0; i < 40; ++i) body.F32(-i - 0.25f);
  for (int i = 0; i < 7; ++i) body.F32(i * 2.0f);
  // Byte value 9 and note index 2, then two records of 16 bytes each.
  body.U8(9).I32(2);
  body.U32(2);
  for (int i = 0; i < 32; ++i) body.U8(static_cast<uint8_t>(i));
  // The value list: its count, then one 8-byte value per entry.
  body.U32(valueCount);
  for (uint32_t i = 0; i < valueCount; ++i) body.U64(0x1111111111111111ULL * (i + 1));
  for (int i = 0; i < 24; ++i) body.U8(static_cast<uint8_t>(0xA0 + i));
  // valueA and valueB lie between the 24-byte and the 48-byte records.
  body.I32(-4).I32(44);
  for (int i = 0; i < 48; ++i) body.U8(static_cast<uint8_t>(0x30 + i));
  body.U8(0x63);  // curves 0 and 1, the extra curve, the marks
  body.Bytes(EnvelopeChunk(-1, -2).Get()).Bytes(EnvelopeChunk(3, 4).Get()).Bytes(EnvelopeChunk(5, 6).Get());
  // Mark start and mark end close the body.
  body.I32(4).I32(9);
  return body;
}

TEST(Region, ReadsEverySectionBuiltFromTheLayoutAndWritesTheSameBytes) {
  const std::vector<uint8_t> chunk = ChunkOf("RGN ", FullRegionBody()).Take();
  CSMSRegion region;
  ASSERT_EQ(ReadFrom(region, chunk), 0);
  EXPECT_EQ(region.duration, 0.75);
  EXPECT_EQ(region.type, 3);
  EXPECT_EQ(region.sectionFlags, 0x7f);
  EXPECT_EQ(region.statisticsMask, 0x1fffu);
  const RegionStatistics& s = region.statistics;
  EXPECT_EQ(s.statistic0, 5);
  EXPECT_EQ(s.averagePitch, 100.0f);
  EXPECT_EQ(s.word9, 200.0f);
  EXPECT_EQ(s.word6, 300.0f);
  EXPECT_EQ(s.word8, 400.0f);
  EXPECT_EQ(s.word1, 500.0f);
  EXPECT_EQ(s.word5, 600.0f);
  EXPECT_EQ(s.word7, 700.0f);
  EXPECT_EQ(s.startTime, 0.1);
  EXPECT_EQ(s.endTime, 0.6);
  EXPECT_EQ(s.words91To110[19], 19.5f);
  EXPECT_EQ(s.words11To50[39], -39.25f);
  EXPECT_EQ(s.featureClass[6], 12.0f);
  EXPECT_EQ(region.byteValue, 9);
  EXPECT_EQ(region.noteIndex, 2);
  ASSERT_EQ(region.records.size(), 2u);
  EXPECT_EQ(region.records[1][15], 31);
  ASSERT_EQ(region.valueCount, 3);
  EXPECT_EQ(ValueAt<uint64_t>(std::vector<uint8_t>(region.values[2].begin(), region.values[2].end()), 0),
            0x3333333333333333ULL);
  ASSERT_TRUE(region.record24);
  EXPECT_EQ((*region.record24)[23], 0xA0 + 23);
  EXPECT_EQ(region.valueA, -4);
  EXPECT_EQ(region.valueB, 44);
  ASSERT_TRUE(region.record48);
  EXPECT_EQ((*region.record48)[0], 0x30);
  EXPECT_EQ(region.envelopeFlags, 0x63);
  EXPECT_FLOAT_EQ(region.curves[0].GetValue(1.0), -2.0f);
  EXPECT_FLOAT_EQ(region.curves[1].GetValue(0.0), 3.0f);
  ASSERT_NE(region.extraCurve, nullptr);
  EXPECT_FLOAT_EQ(region.extraCurve->GetValue(1.0), 6.0f);
  EXPECT_EQ(region.markStart, 4);
  EXPECT_EQ(region.markEnd, 9);
  EXPECT_EQ(region.FrameCount(), 0);

  // The reader keeps every field it consumed, so writing reproduces the input byte for byte.
  EXPECT_EQ(Written(region), chunk);
}

TEST(Region, StatisticsFollowTheirMaskAndExtraValuesStayUnread) {
  ByteBuilder body;
  // Flags 0x11 select the statistics and the value list; mask bits 1 and 9 store only the average
  // pitch and the end time.
  body.F64(0.5).U8(7).U8(0x11).U32((1u << 1) | (1u << 9)).F32(650.0f).F64(0.45);
  body.U32(12);
  // Twelve values are promised, but only ten follow.
  for (int i = 0; i < 10; ++i) body.U64(i);
  body.U8(0);  // read as the envelope flags: the two values beyond ten are not taken
  CSMSRegion region;
  region.statistics.word9 = 77.0f;
  // The status is ignored; only the fields are checked.
  ReadFrom(region, ChunkOf("RGN ", body).Take());
  EXPECT_EQ(region.statistics.averagePitch, 650.0f);
  EXPECT_EQ(region.statistics.endTime, 0.45);
  // Statistics outside the mask keep what the region held: the constructor's -1 start time and the
  // 77 set above.
  EXPECT_EQ(region.statistics.startTime, -1.0);
  EXPECT_EQ(region.statistics.word9, 77.0f);
  EXPECT_EQ(region.valueCount, 10);
  EXPECT_EQ(region.envelopeFlags, 0);
}

TEST(Region, ConstructedRegionIsUniformWithDefaultSectionsAndCurveZeroSetUp) {
  CSMSRegion region;
  // Defaults the later tests rely on: note index -1, no mark, and only section bit 1 set.
  EXPECT_EQ(region.uniform, 1);
  EXPECT_EQ(region.type, 7);
  EXPECT_EQ(region.sectionFlags, 1);
  EXPECT_EQ(region.statisticsMask, 0x1fffu);
  EXPECT_EQ(region.statistics.startTime, -1.0);
  EXPECT_EQ(region.byteValue, 255);
  EXPECT_EQ(region.noteIndex, -1);
  EXPECT_EQ(region.analysisFlags, 4);
  EXPECT_EQ(region.markStart, -1);
  EXPECT_EQ(region.curves[0].GetStorage(), tkz::kEnvelopePoints);
  EXPECT_EQ(region.curves[1].GetStorage(), tkz::kEnvelopeUnset);
  // The tag registry builds a CSMSRegion for RGN and gives it the tag back.
  CChunk* made = CreateChunkByTag(MakeTag("RGN "));
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->tag, MakeTag("RGN "));
  EXPECT_NE(dynamic_cast<CSMSRegion*>(made), nullptr);
  delete made;
}

TEST(Region, WithoutFrameSectionNoFramesAreStoredAndTheDurationIsKept) {
  std::unique_ptr<CSMSRegion> region(NewRegion(3, 0.01, 0.5));
  // The default section flags store the statistics but not the three frames, so the frames add no
  // bytes.
  const std::vector<uint8_t> bytes = Written(*region);
  // header 8, duration 8, type, flags, mask 4, statistics 4 + 7 x 4 + 2 x 8 + 80 + 160 + 28, envelope flags
  EXPECT_EQ(bytes.size(), 8u + 8 + 1 + 1 + 4 + (4 + 28 + 16 + 80 + 160 + 28) + 1);
  CSMSRegion read;
  ASSERT_EQ(ReadFrom(read, bytes), 0);
  // Only the duration survives; read back, the region has no frames.
  EXPECT_EQ(read.FrameCount(), 0);
  EXPECT_EQ(read.duration, 0.5);
}

ByteBuilder RegionWithFrameBlock() {
  ByteBuilder body;
  // Flags 0x80 select the frame block alone, after a zero envelope flag byte; then come the frame
  // count and three frame chunks.
  body.F64(0.3).U8(7).U8(0x80).U8(0);
  body.U32(3).Bytes(FrameChunk(0.0, 10.0f).Get()).Bytes(FrameChunk(0.1, 20.0f).Get());
  body.Bytes(FrameChunk(0.2, 30.0f).Get());
  return ChunkOf("RGN ", body);
}

TEST(Region, FrameBlockIsReadOnlyWithTheLoadFramesFlag) {
  const std::vector<uint8_t> chunk = RegionWithFrameBlock().Take();
  CSMSRegion loaded;
  ASSERT_EQ(ReadFrom(loaded, chunk), 0);
  ASSERT_EQ(loaded.FrameCount(), 3);
  EXPECT_EQ(loaded.FrameAt(2)->pitch, 30.0f);
  // The frame count's position in the chunk: 8 header bytes, 8 for the duration, then the type,
  // flags and envelope flag bytes.
  EXPECT_EQ(loaded.framesBlockPosition, 8 + 8 + 3);
  EXPECT_EQ(loaded.duration, 0.3);

  CSMSRegion skipped;
  // With loadFrames cleared the frames are skipped, but the block position is still recorded for
  // later reads.
  ASSERT_EQ(ReadWith(skipped, chunk, [](ChunkStream& s) { s.loadFrames = 0; }), 0);
  EXPECT_EQ(skipped.FrameCount(), 0);
  EXPECT_EQ(skipped.framesBlockPosition, 8 + 8 + 3);
}

TEST(Region, FramesReadCompleteNoLongerComeFromAnEarlierSourceFile) {
  // Read once with deferred frames (stubs of the first file), then again from a second file whose frames
  // lie at other offsets and are read complete: lookups must give the second file's frames.
  ByteBuilder padded;
  padded.Zeros(40).Bytes(RegionWithFrameBlock().Get());
  tkz::test::MemoryFile deferredFile(padded.Take());
  CSMSRegion region;
  {
    // The stream starts 40 bytes in, where the chunk lies; deferred frames stay stubs tied to this
    // file.
    ChunkStream stream(deferredFile.get(), 40);
    stream.deferFrames = 1;
    ASSERT_EQ(region.Read(stream), 0);
  }
  ASSERT_EQ(region.sourceFile, deferredFile.get());

  ByteBuilder other;
  other.F64(0.3).U8(7).U8(0x80).U8(0);
  other.U32(2).Bytes(FrameChunk(0.0, 500.0f).Get()).Bytes(FrameChunk(0.1, 600.0f).Get());
  // The second read is complete, so it replaces the stubs and clears sourceFile, and frame 1 now
  // comes from the new data.
  ASSERT_EQ(ReadFrom(region, ChunkOf("RGN ", other).Take()), 0);
  EXPECT_EQ(region.sourceFile, nullptr);
  CSMSFrame out;
  ASSERT_EQ(region.GetFrame(1, out), 0);
  EXPECT_EQ(out.pitch, 600.0f);
  EXPECT_EQ(out.time, 0.1);
}

TEST(Region, StoredFramesAreReadOneByOneFromTheBlock) {
  tkz::test::MemoryFile file(RegionWithFrameBlock().Take());
  ChunkStream stream(file.get(), 0);
  stream.loadFrames = 0;
  CSMSRegion region;
  ASSERT_EQ(region.Read(stream), 0);
  // The count is read from the file at framesBlockPosition.
  EXPECT_EQ(region.ReadStoredFrameCount(stream), 3);
  CSMSFrame frame;
  // Index -2 reads the last stored frame here.
  EXPECT_EQ(region.ReadStoredFrame(stream, -2, &frame), 0);
  EXPECT_EQ(frame.pitch, 30.0f);
  EXPECT_EQ(region.ReadStoredFrame(stream, 1, &frame), 0);
  EXPECT_EQ(frame.pitch, 20.0f);
  frame.pitch = -1.0f;
  // Index 3 equals the count: the status is still 0, and the frame keeps the -1 set above.
  EXPECT_EQ(region.ReadStoredFrame(stream, 3, &frame), 0);
  EXPECT_EQ(frame.pitch, -1.0f);
  // A null output is accepted with status 0.
  EXPECT_EQ(region.ReadStoredFrame(stream, 0, nullptr), 0);

  struct Case {
    double time;
    float first;
    float second;
  };
  // The first stored frame later than the time is i: i and i + 1 for an inner i, else one frame for both.
  for (const Case& c : {Case{0.05, 20.0f, 30.0f}, Case{-1.0, 10.0f, 10.0f}, Case{0.15, 30.0f, 30.0f},
                        Case{5.0, 30.0f, 30.0f}}) {
    CSMSFrame* first = nullptr;
    CSMSFrame* second = nullptr;
    int32_t number = 9;
    EXPECT_EQ(region.ReadStoredFramesAround(stream, c.time, &first, &second, &number), 0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->pitch, c.first) << c.time;
    EXPECT_EQ(second->pitch, c.second) << c.time;
    // Each case sets the number output to 0, replacing the 9.
    EXPECT_EQ(number, 0);
    // At the edges both outputs can be one object, so it is deleted only once.
    if (second != first) delete second;
    delete first;
  }
  // Outputs not asked for are not leaked.
  CSMSFrame* only = nullptr;
  // Only the outputs asked for are filled; for 0.05 s, second is frame 2 and first is frame 1.
  EXPECT_EQ(region.ReadStoredFramesAround(stream, 0.05, nullptr, &only, nullptr), 0);
  ASSERT_NE(only, nullptr);
  EXPECT_EQ(only->pitch, 30.0f);
  delete only;
  EXPECT_EQ(region.ReadStoredFramesAround(stream, 0.05, &only, nullptr, nullptr), 0);
  EXPECT_EQ(only->pitch, 20.0f);
  delete only;
  // Asking for no output at all still returns 0.
  EXPECT_EQ(region.ReadStoredFramesAround(stream, 0.05, nullptr, nullptr, nullptr), 0);

  CSMSRegion unread;
  // A region that read no frame block reports 0 stored frames.
  EXPECT_EQ(unread.ReadStoredFrameCount(stream), 0);
}

TEST(Region, StoredFrameCountBeyondTheFileEndsTheLookupsAtTheFileEnd) {
  // The block promises far more frames than the file holds; it is not loaded, so only the lookups of the
  // stored block meet the count.
  ByteBuilder body;
  body.F64(0.3).U8(7).U8(0x80).U8(0).U32(0x7FFFFFFF).Bytes(FrameChunk(0.0, 10.0f).Get());
  tkz::test::MemoryFile file(ChunkOf("RGN ", body).Take());
  ChunkStream stream(file.get(), 0);
  stream.loadFrames = 0;
  CSMSRegion region;
  ASSERT_EQ(region.Read(stream), 0);
  // The count is reported as stored, though only one frame follows it.
  EXPECT_EQ(region.ReadStoredFrameCount(stream), 0x7FFFFFFF);
  CSMSFrame out;
  out.pitch = -1.0f;
  // The last index lies far beyond the file, so the output stays untouched.
  EXPECT_EQ(region.ReadStoredFrame(stream, -2, &out), 0);
  EXPECT_EQ(out.pitch, -1.0f);
  CSMSFrame* first = nullptr;
  CSMSFrame* second = nullptr;
  // The search ends at the file's end and returns its single frame for both outputs.
  EXPECT_EQ(region.ReadStoredFramesAround(stream, 5.0, &first, &second, nullptr), 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->pitch, 10.0f);  // the last frame there is
  EXPECT_EQ(second, first);
  delete first;
}

std::vector<uint8_t> WriteDeferred(CSMSRegion& region, FILE* file) {
  ChunkStream stream(file, 0);
  // Deferred writing makes the written file the source of the region's frames; the bytes are then
  // read back from the file.
  stream.deferFrames = 1;
  region.Write(stream);
  return tkz::test::ReadAll(file);
}

TEST(Region, DeferredFramesMoveToTheFileWrittenLast) {
  std::unique_ptr<CSMSRegion> region(NewRegion(3, 0.1, 0.3, 1000.0f));
  // Only with this flag do the frames become part of the body.
  region->sectionFlags = CSMSRegion::kSectionFrames;
  FILE* first = tmpfile();
  const std::vector<uint8_t> firstBytes = WriteDeferred(*region, first);
  EXPECT_EQ(region->sourceFile, first);
  // After the deferred write the frames are stubs that keep their time but not their pitch.
  EXPECT_FALSE(region->FrameAt(1)->Has(FrameBits::kPitch));
  EXPECT_EQ(region->FrameAt(1)->time, 0.1);

  FILE* second = tmpfile();
  const std::vector<uint8_t> secondBytes = WriteDeferred(*region, second);
  // Writing the stubs again gives the same bytes; the first file is closed only after this write.
  EXPECT_EQ(secondBytes, firstBytes);
  fclose(first);
  EXPECT_EQ(region->sourceFile, second);
  CSMSFrame out;
  // GetFrame reads frame 2 from the second file, but the stub in memory stays without pitch.
  EXPECT_EQ(region->GetFrame(2, out), 0);
  EXPECT_EQ(out.pitch, 1200.0f);
  EXPECT_FALSE(region->FrameAt(2)->Has(FrameBits::kPitch));

  // Written without deferring (here 64 bytes into a file), the frames stay stubs of the file they came
  // from, at their offsets there.
  FILE* third = tmpfile();
  {
    // The stream begins 64 bytes into the file; a plain write leaves the stubs pointing at the
    // second file.
    ChunkStream stream(third, 64);
    region->Write(stream);
  }
  std::vector<uint8_t> plain = tkz::test::ReadAll(third);
  fclose(third);
  EXPECT_EQ(std::vector<uint8_t>(plain.begin() + 64, plain.end()), firstBytes);
  EXPECT_EQ(region->sourceFile, second);
  EXPECT_EQ(region->GetFrame(1, out), 0);
  EXPECT_EQ(out.pitch, 1100.0f);
  fclose(second);
  // The file was closed above, so the pointer is cleared before the region goes away.
  region->sourceFile = nullptr;
}

TEST(Region, FramesReadAgainForWritingKeepTheirRegionTimes) {
  // Stubs whose file holds the frames on a track's time line (1.0 s later): a write with offset 0 stores
  // the region's own times and leaves them in memory.
  ByteBuilder file;
  // Frames at track times 1.0 and 1.1; the second frame's offset is kept for its stub.
  file.Bytes(FrameChunk(1.0, 10.0f).Get());
  const size_t second = file.Size();
  file.Bytes(FrameChunk(1.1, 20.0f).Get());
  tkz::test::MemoryFile source(file.Get());
  CSMSRegion region;
  region.sectionFlags = CSMSRegion::kSectionFrames;
  region.sourceFile = source.get();
  // The stubs carry region times 0.0 and 0.1 and the offsets of their frames in the memory file.
  for (auto [time, at] : {std::pair{0.0, size_t{0}}, std::pair{0.1, second}}) {
    auto* stub = new CSMSFrame();
    stub->time = time;
    stub->offset = static_cast<int64_t>(at);
    region.AddFrame(stub);
  }
  const std::vector<uint8_t> bytes = Written(region);
  CSMSRegion read;
  ASSERT_EQ(ReadFrom(read, bytes), 0);
  ASSERT_EQ(read.FrameCount(), 2);
  // The stored frame takes the stub's time of 0.1 and the file's pitch of 20.
  EXPECT_EQ(read.FrameAt(1)->time, 0.1);
  EXPECT_EQ(read.FrameAt(1)->pitch, 20.0f);
  EXPECT_EQ(region.FrameAt(1)->time, 0.1);
  region.sourceFile = nullptr;
}

TEST(Region, StoredCountsBeyondTheChunkAreRefused) {
  ByteBuilder records;
  // Flags 0x08 select only the records; the count 0x10000000 of 16-byte records far exceeds the 32
  // bytes present.
  records.F64(0.5).U8(7).U8(0x08).U32(0x10000000).Zeros(32);
  CSMSRegion region;
  EXPECT_EQ(ReadFrom(region, ChunkOf("RGN ", records).Take()), 1);
  EXPECT_TRUE(region.records.empty());

  ByteBuilder frames;
  // A frame count of 0xFFFFFFFF with a single frame behind it.
  frames.F64(0.5).U8(7).U8(0x80).U8(0).U32(0xFFFFFFFF).Bytes(FrameChunk(0.0, 1.0f).Get());
  EXPECT_EQ(ReadFrom(region, ChunkOf("RGN ", frames).Take()), 1);

  // A frame block that ends early: the frames read before the damage are all there is.
  ByteBuilder shortBlock;
  shortBlock.F64(0.5).U8(7).U8(0x80).U8(0).U32(3).Bytes(FrameChunk(0.0, 1.0f).Get()).Zeros(20);
  EXPECT_EQ(ReadFrom(region, ChunkOf("RGN ", shortBlock).Take()), 1);
  // At most the one intact frame is kept.
  EXPECT_LE(region.FrameCount(), 1);
}

TEST(Region, CopyToTakesStoredSectionsCurvesAndFramesButNotNotesOrRecords) {
  CSMSRegion source;
  ASSERT_EQ(ReadFrom(source, ChunkOf("RGN ", FullRegionBody()).Take()), 0);
  // The frame section is added so CopyTo has frames to take.
  source.sectionFlags |= CSMSRegion::kSectionFrames;
  for (int i = 0; i < 2; ++i) source.AddFrame(NewFrame(0.2 * i, 50.0f * i));
  source.duration = 0.75;
  source.framePeriod = 0.2;

  CSMSRegion copy;
  copy.AddFrame(NewFrame(0.0));
  // Second argument 1 copies frames too; the copy's own frame is replaced, which leaves two.
  ASSERT_EQ(source.CopyTo(copy, 1), 0);
  EXPECT_EQ(copy.sectionFlags, source.sectionFlags);
  EXPECT_EQ(copy.statistics.endTime, 0.6);
  EXPECT_EQ(copy.byteValue, 9);
  // noteIndex stays at its default -1, and no records are copied.
  EXPECT_EQ(copy.noteIndex, -1);
  EXPECT_TRUE(copy.records.empty());
  EXPECT_EQ(copy.valueCount, 3);
  ASSERT_TRUE(copy.record24);
  // record24 and extraCurve get new storage in the copy and are not shared.
  EXPECT_NE(copy.record24.get(), source.record24.get());
  EXPECT_EQ(*copy.record24, *source.record24);
  EXPECT_EQ(copy.valueB, 44);
  ASSERT_TRUE(copy.record48);
  EXPECT_FLOAT_EQ(copy.curves[1].GetValue(1.0), 4.0f);
  ASSERT_NE(copy.extraCurve, nullptr);
  EXPECT_NE(copy.extraCurve, source.extraCurve);
  EXPECT_EQ(copy.markEnd, 9);
  ASSERT_EQ(copy.FrameCount(), 2);
  // The frames are new objects that carry the same data.
  EXPECT_NE(copy.FrameAt(1), source.FrameAt(1));
  EXPECT_EQ(copy.FrameAt(1)->pitch, 50.0f);
  EXPECT_EQ(copy.framePeriod, 0.2);
  EXPECT_EQ(copy.duration, 0.75);

  CSMSRegion bare;
  // With 0 no frames are copied.
  source.CopyTo(bare, 0);
  EXPECT_EQ(bare.FrameCount(), 0);
}

}  // namespace
}  // namespace TKZ5
