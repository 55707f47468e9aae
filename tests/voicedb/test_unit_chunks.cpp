/*
 * Exercises the generic unit chunks: a part (CDBDataPhUPart), a unit that holds parts (CDBDataPhU)
 * and a category that holds units (CDBData). Byte images are built by hand with ByteBuilder and
 * read through a ChunkStream in one of two framings, streamed or index-framed, chosen by the
 * stream's fields before Read is called. Written images are cut down with BodyOf and compared byte
 * for byte. A part keeps two kinds of state that the tests keep apart: index-derived positions
 * (frame offsets, region records) and caches of frames and samples. Units are built with parts in
 * a fixed order, since plain AddChild keeps insertion order.
 */
#include "voicedb/unit_chunks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "sms/frame.h"
#include "voicedb/chunk_bytes.h"
#include "voicedb/unit_families.h"
#include "voicedb/unit_fixtures.h"

namespace {

using tkz::test::BodyOf;
using tkz::test::ByteBuilder;
using tkz::test::MemoryFile;
using tkz::test::WriteChunk;
using namespace TKZ5;

// A streamed array image: header, the two array flags, the body, then no children.
std::vector<uint8_t> StreamedArray(const char* tag, const ByteBuilder& body, int32_t placeholder = 1) {
  ByteBuilder bytes;
  // The U32(0) after the tag is the size slot; once the image is complete it is patched at offset
  // 4 with the whole image length, tag and size included. The two I32 values are the separate and
  // placeholder flags, and the last U32(0) is a child count of zero.
  bytes.Tag(tag).U32(0).I32(0).I32(placeholder).Bytes(body.Get()).U32(0);
  bytes.PatchU32(4, static_cast<uint32_t>(bytes.Size()));
  return bytes.Take();
}

int ReadStreamed(CChunk& chunk, const std::vector<uint8_t>& bytes, int saveOption = 0) {
  MemoryFile file(bytes);
  ChunkStream stream(file.get(), 0);
  // Only the short-layout read below sets this, to 1, together with a 22-byte body.
  stream.saveOption = saveOption;
  return chunk.Read(stream);
}

// An index-framed array image: offset, tag, size, flags, body, no children, then the index data and
// the name.
std::vector<uint8_t> IndexedPart(const char* tag, const ByteBuilder& body, const ByteBuilder& indexData) {
  ByteBuilder bytes;
  // After the offset 1234, the tag and the size 99 come the flags 0 and 1, the body and a zero
  // child count; the index data and the name follow, and the trailing "7" becomes the part's name.
  bytes.I64(1234).Tag(tag).U32(99).I32(0).I32(1).Bytes(body.Get()).U32(0).Bytes(indexData.Get()).String("7");
  return bytes.Take();
}

int ReadIndexed(CChunk& chunk, const std::vector<uint8_t>& bytes, int32_t version = 3) {
  MemoryFile file(bytes);
  ChunkStream stream(file.get(), 0);
  // With indexed set, Read expects the framing of IndexedPart; the version picks among the
  // index-data layouts, and the articulation tests pass 3 and 2 to reach both.
  stream.indexed = 1;
  stream.databaseVersion = version;
  return chunk.Read(stream);
}

TEST(UnitPart, FreshPartHoldsTheDefaults) {
  CDBDataPhUPart part(MakeTag("STAp"));
  EXPECT_EQ(part.mark, -1);
  EXPECT_FLOAT_EQ(part.dynamics, 0.6f);
  EXPECT_FLOAT_EQ(part.priority, 90.0f);
  EXPECT_EQ(part.frameOffsets, nullptr);
  EXPECT_EQ(part.frameCount, 0);
  EXPECT_EQ(part.sampleDataStart, -1);
  EXPECT_EQ(part.placeholder, 1);
  // With no frame offsets loaded, FrameOffsetAt reports -1.
  EXPECT_EQ(part.FrameOffsetAt(0), -1);
  for (int32_t word : part.indexWords) EXPECT_EQ(word, -1);
}

TEST(UnitPart, BodyReadsInBothLayouts) {
  ByteBuilder body;
  // The arguments in order are storedDouble, mark, keyPitch, preference, storedWord, dynamics and
  // priority. The full body is 30 bytes: a double and five four-byte fields leave two bytes for
  // the mark.
  tkz::test::PartBody(body, 1.0, 1, 6000.0f, 0.5f, 7, 0.8f, 95.0f);
  CDBDataPhUPart full(MakeTag("STAp"));
  ASSERT_EQ(ReadStreamed(full, StreamedArray("STAp", body)), 0);
  EXPECT_EQ(full.storedDouble, 1.0);
  EXPECT_EQ(full.mark, 1);
  EXPECT_FLOAT_EQ(full.keyPitch, 6000.0f);
  EXPECT_FLOAT_EQ(full.preference, 0.5f);
  EXPECT_EQ(full.storedWord, 7u);
  EXPECT_FLOAT_EQ(full.dynamics, 0.8f);
  EXPECT_FLOAT_EQ(full.priority, 95.0f);

  // The short layout of 22 bytes: dynamics before preference, no word and no priority.
  std::vector<uint8_t> shortBody(body.Get().begin(), body.Get().begin() + 22);
  ByteBuilder shortBytes;
  shortBytes.Bytes(shortBody);
  CDBDataPhUPart older(MakeTag("STAp"));
  // The full body cut at 22 bytes ends after storedWord. Read in the short layout, the full
  // layout's preference 0.5 lands in dynamics and the word 7 lands in preference as raw bits,
  // while storedWord and priority are left at zero.
  ASSERT_EQ(ReadStreamed(older, StreamedArray("NATp", shortBytes), 1), 0);
  EXPECT_FLOAT_EQ(older.keyPitch, 6000.0f);
  EXPECT_FLOAT_EQ(older.dynamics, 0.5f);
  float sevenBits;
  const uint32_t seven = 7;
  // The bits of the integer 7 make a tiny subnormal float, so the check compares bytes rather than
  // float values.
  std::memcpy(&sevenBits, &seven, 4);
  EXPECT_EQ(std::memcmp(&older.preference, &sevenBits, 4), 0);
  EXPECT_EQ(older.storedWord, 0u);
  EXPECT_EQ(older.priority, 0.0f);
}

TEST(UnitPart, WritesTheThirtyByteBodyAndForgetsStreamedPositions) {
  CDBDataPhUPart part(MakeTag("NATp"));
  part.storedDouble = 2.5;
  part.mark = 1;
  part.keyPitch = 6200.0f;
  part.preference = 0.25f;
  part.storedWord = 9;
  part.dynamics = 0.7f;
  part.priority = 80.0f;
  const int64_t offsets[] = {10, 20};
  part.SetFrameOffsets(offsets, 2);
  part.regionRecords.push_back({0, 2, 0, 2});
  ByteBuilder expected;
  // A part writes separate 0 and placeholder 1.
  expected.I32(0).I32(1);
  tkz::test::PartBody(expected, 2.5, 1, 6200.0f, 0.25f, 9, 0.7f, 80.0f);
  expected.U32(0);  // no children
  EXPECT_EQ(BodyOf(WriteChunk(part)), expected.Get());
  // Writing also drops the frame offsets and region records supplied by SetFrameOffsets or by
  // index data.
  EXPECT_EQ(part.frameCount, 0);
  EXPECT_EQ(part.frameOffsets, nullptr);
  EXPECT_TRUE(part.regionRecords.empty());
}

TEST(UnitPart, BodiesWithoutAFileReturnOne) {
  // A default ChunkStream has no file, so both body methods fail with 1; a failed unit read leaves
  // phuId at its -1 default.
  ChunkStream none;
  CDBDataPhUPart part(MakeTag("STAp"));
  EXPECT_EQ(part.ReadBody(none), 1);
  EXPECT_EQ(part.WriteBody(none), 1);
  CDBDataPhU phu(MakeTag("NATu"));
  EXPECT_EQ(phu.ReadBody(none), 1);
  EXPECT_EQ(phu.WriteBody(none), 1);
  EXPECT_EQ(phu.phuId, -1);
}

TEST(UnitPart, IndexDataGivesOffsetsSoundAndWords) {
  ByteBuilder body;
  tkz::test::PartBody(body, 0.0, 1, 5000.0f, 0.0f, 0, 0.6f, 90.0f);
  ByteBuilder index;
  // Index data for a plain part: an I32 the test does not check, the frame count 3 and that many
  // I64 offsets, then sound rate, channel count as I16, sample count, sample position as I64 and
  // the four index words. This layout has no field for sampleDataStart, which stays -1.
  index.I32(77).I32(3).I64(100).I64(200).I64(300);
  index.I32(44100).I16(1).I32(5000).I64(4096).I32(1).I32(2).I32(3).I32(4);
  CDBDataPhUPart part(MakeTag("NATp"));
  ASSERT_EQ(ReadIndexed(part, IndexedPart("NATp", body, index)), 0);
  ASSERT_EQ(part.frameCount, 3);
  EXPECT_EQ(part.frameOffsets[0], 100);
  EXPECT_EQ(part.frameOffsets[2], 300);
  // Asking past the last frame clamps to it: index 9 of three offsets gives 300.
  EXPECT_EQ(part.FrameOffsetAt(9), 300);  // beyond the unit: the last frame
  EXPECT_EQ(part.soundRate, 44100);
  EXPECT_EQ(part.soundChannels, 1);
  EXPECT_EQ(part.sampleCount, 5000);
  EXPECT_EQ(part.samplePosition, 4096);
  EXPECT_EQ(part.sampleDataStart, -1);
  EXPECT_EQ(part.indexWords, (std::array<int32_t, 4>{1, 2, 3, 4}));
  EXPECT_STREQ(part.GetName(), "7");
}

TEST(UnitPart, IndexDataWithCountsTheFileCannotHoldIsRefused) {
  ByteBuilder body;
  tkz::test::PartBody(body, 0.0, 1, 5000.0f, 0.0f, 0, 0.6f, 90.0f);
  struct Case {
    const char* what;
    int32_t count;
  } cases[] = {{"huge", 0x10000000}, {"negative", -2}, {"one past the data", 2}};
  // Each count claims more offsets than the data holds: count 2 needs 16 bytes of offsets but only
  // the 8 of one offset follow, the huge count needs far more, and -2 is negative. The read fails
  // with 1 and frameCount stays 0.
  for (const Case& c : cases) {
    ByteBuilder index;
    index.I32(0).I32(c.count).I64(100);  // one offset only, and nothing after it
    CDBDataPhUPart part(MakeTag("NATp"));
    EXPECT_EQ(ReadIndexed(part, IndexedPart("NATp", body, index)), 1) << c.what;
    EXPECT_EQ(part.frameCount, 0) << c.what;
  }
}

TEST(UnitPart, ArticulationIndexDataOfCurrentVersionsAppendsRecords) {
  ByteBuilder body;
  tkz::test::PartBody(body, 0.0, 1, 5000.0f, 0.0f, 0, 0.6f, 90.0f);
  ByteBuilder index;
  // Version-3 articulation index data: count 2, two offsets, rate, I16 channels, an I32 not
  // checked here, then sampleDataStart 1000 and samplePosition 1100 as I64.
  index.I32(2).I64(500).I64(600).I32(22050).I16(1).I32(800).I64(1000).I64(1100);
  // Then a record count of 2 and that many records of four I32 each, in the order firstFrame,
  // endFrame, markStart, markEnd: {0,1,0,1} and {1,2,1,2}.
  index.I32(2).I32(0).I32(1).I32(0).I32(1).I32(1).I32(2).I32(1).I32(2);
  CDBVArticulationTargetPhUPart part;
  ASSERT_EQ(ReadIndexed(part, IndexedPart("ARTp", body, index), 3), 0);
  EXPECT_EQ(part.frameCount, 2);
  EXPECT_EQ(part.sampleDataStart, 1000);
  EXPECT_EQ(part.samplePosition, 1100);
  ASSERT_EQ(part.regionRecords.size(), 2u);
  EXPECT_EQ(part.regionRecords[1].firstFrame, 1);
  EXPECT_EQ(part.regionRecords[1].markEnd, 2);
}

TEST(UnitPart, ArticulationIndexDataOfOldVersionsBuildsTwoRecords) {
  ByteBuilder body;
  tkz::test::PartBody(body, 0.0, 1, 5000.0f, 0.0f, 0, 0.6f, 90.0f);
  for (const char* tag : {"ARTp", "ARTx"}) {
    ByteBuilder index;
    // Version-2 data starts with the boundary frame 12 and the frame count 30, then 30 offsets;
    // after rate, channels and an unchecked I32 a single I64 follows, which becomes
    // samplePosition.
    index.I32(12).I32(30);
    for (int i = 0; i < 30; ++i) index.I64(1000 + 8 * i);
    index.I32(44100).I16(1).I32(900).I64(64);
    index.I32(2).I32(9).I32(25).I32(15);  // A1, A2, B2, B1
    const bool old = std::strcmp(tag, "ARTx") == 0;
    // Only the ARTx layout carries the pair values 5 and 6; an ARTp part keeps the defaults 0 and
    // 1.
    if (old) index.I32(5).I32(6);
    CDBVArticulationTargetPhUPart part(MakeTag(old ? "ARTx" : "ARTp"));
    ASSERT_EQ(ReadIndexed(part, IndexedPart(tag, body, index), 2), 0) << tag;
    // The two records are built from the four marks: record A spans frames 0 to the boundary 12
    // with marks 2 to 9 + 1, and record B spans 12 to the frame count 30 with marks 15 to 25 + 1,
    // so each mark end is one past its stored value.
    ASSERT_EQ(part.regionRecords.size(), 2u);
    const UnitRegionRecord& a = part.regionRecords[0];
    const UnitRegionRecord& b = part.regionRecords[1];
    EXPECT_EQ(std::vector<int32_t>({a.firstFrame, a.endFrame, a.markStart, a.markEnd}),
              std::vector<int32_t>({0, 12, 2, 10}));
    EXPECT_EQ(std::vector<int32_t>({b.firstFrame, b.endFrame, b.markStart, b.markEnd}),
              std::vector<int32_t>({12, 30, 15, 26}));
    EXPECT_EQ(part.samplePosition, 64);
    EXPECT_EQ(part.pairValues[0], old ? 5 : 0);
    EXPECT_EQ(part.pairValues[1], old ? 6 : 1);
  }
}

TEST(UnitPart, ClearCacheFreesCachesAndKeepsPositions) {
  CDBDataPhUPart part(MakeTag("STAp"));
  const int64_t offsets[] = {8, 16, 24};
  part.SetFrameOffsets(offsets, 3);
  part.regionRecords.push_back({0, 3, 0, 3});
  part.regionLoudness.push_back(-12.0f);
  // With nothing cached, ClearCache leaves positions, records and loudness untouched.
  part.ClearCache();  // empty caches: nothing changes
  part.cacheMode = 2;
  part.headFrames.emplace_back(new CSMSFrame());
  part.headFrameCount = 1;
  part.markFrames[2].reset(new CSMSFrame());
  part.allFrames.emplace_back(new CSMSFrame());
  part.cachedObject.reset(new CDBUnitCacheObject());
  part.cachedSamples.assign(100, 1);
  // This call frees every cache filled above: head frames and their count, the mark frame, all
  // frames, the cache object and the samples. It keeps frame offsets, region records and loudness,
  // unlike writing, which drops offsets and records.
  part.ClearCache();
  EXPECT_TRUE(part.headFrames.empty());
  EXPECT_EQ(part.headFrameCount, 0);
  EXPECT_EQ(part.markFrames[2], nullptr);
  EXPECT_TRUE(part.allFrames.empty());
  EXPECT_EQ(part.cachedObject, nullptr);
  EXPECT_TRUE(part.cachedSamples.empty());
  EXPECT_EQ(part.frameCount, 3);
  EXPECT_EQ(part.regionRecords.size(), 1u);
  EXPECT_EQ(part.regionLoudness.size(), 1u);
}

TEST(UnitPart, RemovingAndDetachingSubChunks) {
  CDBDataPhUPart part(MakeTag("STAp"));
  auto* epr = new CEmptyChunk();
  epr->SetName("EpR");
  auto* res = new CEmptyChunk();
  res->SetName("RES");
  part.AddChild(epr);
  part.AddChild(res);
  // RemoveEpR takes the child named EpR out and marks the part modified; the RES child stays.
  EXPECT_EQ(part.RemoveEpR(), 0);
  EXPECT_EQ(part.FindChild("EpR"), nullptr);
  EXPECT_EQ(part.modified, 1);
  part.modified = 0;
  EXPECT_EQ(part.RemoveEpR(), 0);  // none left: nothing to do
  auto* replacement = new CEmptyChunk();
  // DetachRES gives the replacement the name RES and takes the current RES child out of the list
  // without adding the replacement, so the caller adds it.
  EXPECT_EQ(part.DetachRES(replacement), 0);
  EXPECT_STREQ(replacement->GetName(), "RES");
  EXPECT_EQ(part.FindChild("RES"), nullptr);
  part.AddChild(replacement);
  EXPECT_EQ(part.FindChild("RES"), replacement);
}

// A unit whose parts have the given keys.
std::unique_ptr<CDBDataPhU> UnitWithKeys(std::initializer_list<float> keys) {
  auto phu = std::make_unique<CDBDataPhU>(MakeTag("NATu"));
  for (float key : keys) {
    auto* part = new CDBDataPhUPart(MakeTag("NATp"));
    part->keyPitch = key;
    // Plain CDBDataPhU::AddChild keeps this order, so part i holds the i-th key.
    phu->AddChild(part);
  }
  return phu;
}

TEST(UnitPhU, SelectPartsByKey) {
  const auto phu = UnitWithKeys({6000.0f, 6200.0f, 6400.0f});
  struct Case {
    float key;
    int first;
    int second;  // -1: none
    float weight;
  } cases[] = {{6100.0f, 0, 1, 0.5f}, {6200.0f, 1, 2, 0.0f}, {7000.0f, 2, -1, 0.0f},
               {5000.0f, 0, 1, 0.0f}, {6300.0f, 1, 2, 0.5f}, {6000.0f, 0, 1, 0.0f}};
  // The keys are 6000, 6200 and 6400. A key picks the part at or below it and the next one, with
  // weight (key - low) / (high - low): 6100 gives parts 0 and 1 at 100 / 200 = 0.5, and 6200 gives
  // parts 1 and 2 at 0. Below the first key the first pair is used at weight 0, above the last key
  // the last part comes alone, and both weight outputs get the same value.
  for (const Case& c : cases) {
    CDBDataPhUPart* a = nullptr;
    CDBDataPhUPart* b = nullptr;
    float wa = -1.0f;
    float wb = -1.0f;
    ASSERT_EQ(phu->SelectPartsByKey(c.key, &a, &b, &wa, &wb), 0);
    EXPECT_EQ(a, phu->PartAt(c.first)) << c.key;
    EXPECT_EQ(b, c.second < 0 ? nullptr : phu->PartAt(c.second)) << c.key;
    EXPECT_FLOAT_EQ(wa, c.weight) << c.key;
    EXPECT_FLOAT_EQ(wb, c.weight) << c.key;
  }
  const auto single = UnitWithKeys({6000.0f});
  CDBDataPhUPart* a = nullptr;
  CDBDataPhUPart* b = nullptr;
  float wa = 0.0f;
  float wb = 0.0f;
  // With one part it comes back alone; with no parts the first output is null.
  single->SelectPartsByKey(6500.0f, &a, &b, &wa, &wb);
  EXPECT_EQ(a, single->PartAt(0));
  EXPECT_EQ(b, nullptr);
  const auto none = UnitWithKeys({});
  none->SelectPartsByKey(6500.0f, &a, &b, &wa, &wb);
  EXPECT_EQ(a, nullptr);
}

TEST(UnitPhU, KeyQueriesAndPairs) {
  const auto phu = UnitWithKeys({6400.0f, 5800.0f, 6000.0f});
  float low = 0.0f;
  float high = 0.0f;
  // The range is the smallest and largest key over all parts, whatever their order.
  EXPECT_EQ(phu->GetKeyRange(&low, &high), 0);
  EXPECT_FLOAT_EQ(low, 5800.0f);
  EXPECT_FLOAT_EQ(high, 6400.0f);
  float key = 0.0f;
  EXPECT_EQ(phu->GetPartKey(1, &key), 0);
  EXPECT_FLOAT_EQ(key, 5800.0f);
  // Index 3 is past the three parts and fails with 1.
  EXPECT_EQ(phu->GetPartKey(3, &key), 1);
  CDBDataPhUPart* first = nullptr;
  CDBDataPhUPart* second = nullptr;
  // GetPartPair gives parts i and i+1, with null for any index outside the parts: 2 gives part 2
  // and null, -1 gives null and part 0, and -2 gives null for the second.
  phu->GetPartPair(2, &first, &second);
  EXPECT_EQ(first, phu->PartAt(2));
  EXPECT_EQ(second, nullptr);
  phu->GetPartPair(-1, &first, &second);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(second, phu->PartAt(0));
  phu->GetPartPair(-2, &first, &second);
  EXPECT_EQ(second, nullptr);
  // A null child makes the key range fail with 1, while sorting still reports 0.
  phu->AddChild(nullptr);
  EXPECT_EQ(phu->GetKeyRange(&low, &high), 1);
  EXPECT_EQ(phu->SortChildren(), 0);
}

TEST(UnitCategory, FindPhUTakesTheFirstSearchableMatch) {
  CDBData category(MakeTag("STA "));
  // A category starts with separate set to 1.
  EXPECT_EQ(category.separate, 1);
  auto* vqm = new CDBVVQMPhU();
  vqm->phuId = 4;
  auto* first = new CDBVStationaryPhU();
  first->phuId = 4;
  auto* second = new CDBVStationaryPhU();
  second->phuId = 4;
  auto* stub = new CEmptyChunk();
  category.AddChild(vqm);
  category.AddChild(stub);
  category.AddChild(first);
  category.AddChild(second);
  // The VQM unit also carries id 4 and comes first, yet it is passed over along with the empty
  // chunk; the first stationary unit with id 4 is returned and the second never is. An unmatched
  // id gives null.
  EXPECT_EQ(category.FindPhU(4), first);
  EXPECT_EQ(category.FindPhU(5), nullptr);
}

TEST(UnitPhU, BodyIsThePhUId) {
  CDBDataPhU phu(MakeTag("NATu"));
  phu.phuId = 12;
  ByteBuilder expected;
  // A written unit body is the flags 0 and 0, the id and a zero child count; the read below passes
  // placeholder 0 to match.
  expected.I32(0).I32(0).I32(12).U32(0);
  EXPECT_EQ(BodyOf(WriteChunk(phu)), expected.Get());
  ByteBuilder body;
  body.I32(31);
  CDBDataPhU read(MakeTag("NATu"));
  ASSERT_EQ(ReadStreamed(read, StreamedArray("NATu", body, 0)), 0);
  EXPECT_EQ(read.phuId, 31);
}

}  // namespace
