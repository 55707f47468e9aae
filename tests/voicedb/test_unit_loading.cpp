// Parts read from a data file: frame positions, region records and sample positions rebuilt from the
// unit's EpR track and sound chunk, the track and region loaders, and the stable-range marks.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "sms/collection_fixtures.h"
#include "sms/frame.h"
#include "sms/generic_track.h"
#include "sms/region.h"
#include "voicedb/chunk_bytes.h"
#include "voicedb/unit_chunks.h"
#include "voicedb/unit_families.h"
#include "voicedb/unit_fixtures.h"

namespace {

using namespace TKZ5;
using tkz::test::TempFile;

// A sound chunk as the data file holds it: rate, channels, sample count, then the samples.
class SoundChunk : public CChunk {
 public:
  SoundChunk() : CChunk(MakeTag("SND ")) {}
  // Writes the header fields in the order the reader expects: rate, channel count, sample count.
  // Then it writes every sample. Returning 0 tells the part's Write that the chunk succeeded; the
  // first test reads back 44100, 1 channel and 4 samples.
  int WriteBody(ChunkStream& stream) override {
    stream.Write32(int32_t{44100});
    stream.Write16(int16_t{1});
    stream.Write32(static_cast<int32_t>(samples.size()));
    stream.Write16Array(samples.data(), samples.size());
    return 0;
  }
  // Four samples; only the first, 11, is checked, after a seek to sampleDataStart.
  std::vector<int16_t> samples{11, 22, 33, 44};
};

// Region r has counts[r] frames 0.025 s apart with pitch 1000 r + 100 i; region 0 lasts 0.25 s.
CSMSGenericTrack* NewTrack(std::initializer_list<int> counts) {
  auto* track = new CSMSGenericTrack();
  int r = 0;
  for (int n : counts) {
    // Region 0 lasts 0.25 s so that region 1 starts 0.25 x 44100 = 11025 samples into the sound,
    // as checked against samplePosition. Region r's base pitch is 1000 r, so region 1's frames
    // start at pitch 1000 and region 2's at 2000.
    CSMSRegion* region = fixtures::NewRegion(n, 0.025, r == 0 ? 0.25 : 0.025 * n, 1000.0f * r);
    track->AddRegion(region, -1);
    ++r;
  }
  return track;
}

// Writes a stationary part holding the track and a sound chunk into a data file.
void WriteUnitFile(const TempFile& file, CSMSGenericTrack* track, int16_t mark = 1) {
  // The default mark 1 is the case where the unit's positions can be rebuilt; the second test
  // shows mark 2 leaves frameCount at 0.
  CDBVStationaryPhUPart part;
  part.mark = mark;
  // The part finds its children by these names. A part with no "EpR" child fails LoadFrameOffsets,
  // and LoadTrackRegion for kTrackRES returns null because no "RES" child is written.
  track->SetName("EpR");
  part.AddChild(track);
  auto* sound = new SoundChunk();
  sound->SetName("SND");
  part.AddChild(sound);
  FILE* out = std::fopen(file.path().c_str(), "wb+");
  // This ASSERT only returns from this helper, so the test that calls it keeps running.
  ASSERT_NE(out, nullptr);
  {
    // The stream lives in its own block so that it is destroyed before the FILE it writes to is
    // closed.
    ChunkStream stream(out, 0);
    ASSERT_EQ(part.Write(stream), 0);
  }
  std::fclose(out);
}

struct OpenFile {
  // file is declared before stream, so it is opened first and the stream is built on the open
  // handle.
  explicit OpenFile(const std::string& path) : file(std::fopen(path.c_str(), "rb")), stream(file, 0) {}
  ~OpenFile() {
    if (file != nullptr) std::fclose(file);
  }
  FILE* file;
  ChunkStream stream;
};

// Reads the single frame stored at a frame offset. Returns -1 if the read fails, a value no
// expected pitch equals.
float PitchAt(ChunkStream& stream, int64_t offset) {
  stream.Seek(offset);
  CSMSFrame frame;
  if (frame.Read(stream) != 0) return -1.0f;
  return frame.pitch;
}

// Region 0 is the lead-in and region 3 the lead-out, so the unit holds regions 1 and 2 only: 20 +
// 30 = 50 frames in two records. Region 1 sets its marks flag and keeps marks 4..15; region 2 has
// no flag, so its record's marks span its whole range, 20..50.
TEST(UnitLoading, FramePositionsRecordsAndSamplesComeFromTheDataFile) {
  TempFile file(".ddb");
  CSMSGenericTrack* track = NewTrack({10, 20, 30, 5});
  CSMSRegion* second = track->RegionAt(1);
  // Without this flag the stored markStart and markEnd are not used, as region 2's record shows.
  second->envelopeFlags |= CSMSRegion::kEnvelopeMarks;
  second->markStart = 4;
  second->markEnd = 15;
  WriteUnitFile(file, track);

  OpenFile data(file.path());
  CDBVStationaryPhUPart part;
  ASSERT_EQ(part.Read(data.stream), 0);
  ASSERT_EQ(part.frameCount, 50);
  ASSERT_EQ(part.regionRecords.size(), 2u);
  const UnitRegionRecord& a = part.regionRecords[0];
  const UnitRegionRecord& b = part.regionRecords[1];
  EXPECT_EQ(std::vector<int32_t>({a.firstFrame, a.endFrame, a.markStart, a.markEnd}), std::vector<int32_t>({0, 20, 4, 15}));
  EXPECT_EQ(std::vector<int32_t>({b.firstFrame, b.endFrame, b.markStart, b.markEnd}), std::vector<int32_t>({20, 50, 20, 50}));
  // Unit frames 0..19 are region 1's, 20..49 region 2's; lead-in and lead-out are not in the unit.
  EXPECT_FLOAT_EQ(PitchAt(data.stream, part.frameOffsets[0]), 1000.0f);
  // Frame i of region 1 has pitch 1000 + 100 i, so frame 19 has 1000 + 1900 = 2900.
  EXPECT_FLOAT_EQ(PitchAt(data.stream, part.frameOffsets[19]), 1000.0f + 1900.0f);
  EXPECT_FLOAT_EQ(PitchAt(data.stream, part.frameOffsets[20]), 2000.0f);
  // Unit frame 49 is frame 29 of region 2: 2000 + 100 x 29 = 4900.
  EXPECT_FLOAT_EQ(PitchAt(data.stream, part.frameOffsets[49]), 2000.0f + 2900.0f);
  EXPECT_EQ(part.soundRate, 44100);
  EXPECT_EQ(part.soundChannels, 1);
  EXPECT_EQ(part.sampleCount, 4);
  // Region 1 starts at 0.25 s: 11025 samples of two bytes after the first.
  EXPECT_EQ(part.samplePosition, part.sampleDataStart + 2 * 11025);
  data.stream.Seek(part.sampleDataStart);
  int16_t first = 0;
  data.stream.Read16(first);
  EXPECT_EQ(first, 11);
  // Read leaves the stream's loadFrames at 1.
  EXPECT_EQ(data.stream.loadFrames, 1);
}

// Neither a mark other than 1 nor a track of only two regions yields unit positions. A later
// failed LoadFrameOffsets keeps the offsets set before it and leaves the stream's position
// unchanged.
TEST(UnitLoading, TracksThatDoNotFitTheRuleKeepThePreviousPositions) {
  struct Case {
    const char* what;
    std::initializer_list<int> counts;
    int16_t mark;
  } cases[] = {{"mark 2", {3, 4, 5, 2}, 2}, {"two regions", {3, 4}, 1}};
  for (const Case& c : cases) {
    TempFile file(".ddb");
    WriteUnitFile(file, NewTrack(c.counts), c.mark);
    OpenFile data(file.path());
    CDBVStationaryPhUPart part;
    ASSERT_EQ(part.Read(data.stream), 0) << c.what;
    EXPECT_EQ(part.frameCount, 0) << c.what;
    const int64_t kept[] = {7, 8};
    part.SetFrameOffsets(kept, 2);
    const int64_t here = data.stream.GetPosition();
    // Returns 1 and keeps the two offsets {7, 8} set just before.
    EXPECT_EQ(part.LoadFrameOffsets(&data.stream), 1) << c.what;
    EXPECT_EQ(data.stream.GetPosition(), here) << c.what;
    EXPECT_EQ(part.frameCount, 2) << c.what;
  }
  CDBVStationaryPhUPart bare;
  EXPECT_EQ(bare.LoadFrameOffsets(nullptr), 1);  // no "EpR"
}

TEST(UnitLoading, TrackRegionsAreLoadedByIndexMarkOrLast) {
  TempFile file(".ddb");
  WriteUnitFile(file, NewTrack({10, 20, 30, 5}));
  OpenFile data(file.path());
  CDBVStationaryPhUPart part;
  ASSERT_EQ(part.Read(data.stream), 0);
  struct Case {
    int index;
    int loadFrames;
    int expectedFrames;  // -1: no region
  } cases[] = {{-1, 1, 20}, {2, 1, 30}, {99, 1, 5}, {-2, 1, -1}, {-1, 0, 0}};
  for (const Case& c : cases) {
    // The caller owns the returned region; unique_ptr frees it each pass.
    std::unique_ptr<CSMSRegion> region(part.LoadTrackRegion(CDBDataPhUPart::kTrackEpR, c.index, c.loadFrames, data.stream));
    if (c.expectedFrames < 0) {
      EXPECT_EQ(region, nullptr) << c.index;
      continue;
    }
    ASSERT_NE(region, nullptr) << c.index;
    EXPECT_EQ(region->FrameCount(), c.expectedFrames) << c.index;
    // Loading a region leaves the stream's loadFrames at 1, whatever loadFrames was passed.
    EXPECT_EQ(data.stream.loadFrames, 1);
  }
  EXPECT_EQ(part.LoadTrackRegion(CDBDataPhUPart::kTrackRES, -1, 1, data.stream), nullptr);  // no "RES"
}

TEST(UnitLoading, WholeTracksAndPositionsFromThePartsPath) {
  TempFile file(".ddb");
  WriteUnitFile(file, NewTrack({10, 20, 30, 5}));
  OpenFile data(file.path());
  CDBVStationaryPhUPart part;
  ASSERT_EQ(part.Read(data.stream), 0);
  // With the name set to the file's path, the loaders can open the file without an open stream.
  part.SetName(file.path().c_str());  // a root's path is its name and a separator
  std::unique_ptr<CSMSGenericTrack> track(part.LoadEpRTrack(1));
  ASSERT_NE(track, nullptr);
  EXPECT_EQ(track->RegionCount(), 4);
  EXPECT_EQ(track->RegionAt(2)->FrameCount(), 30);
  EXPECT_EQ(part.LoadRESTrack(1), nullptr);
  part.FreeFrameOffsets();
  // After FreeFrameOffsets, a null stream makes the part reopen the file by its name; this
  // rebuilds all 50 positions.
  EXPECT_EQ(part.LoadFrameOffsets(nullptr), 0);
  EXPECT_EQ(part.frameCount, 50);
  part.SetName("/nonexistent/folder/unit");
  // When the named path cannot be opened, LoadFrameOffsets returns 1 and LoadEpRTrack returns
  // null.
  EXPECT_EQ(part.LoadFrameOffsets(nullptr), 1);
  EXPECT_EQ(part.LoadEpRTrack(1), nullptr);
}

TEST(UnitLoading, AStoredFrameCountPastTheFileIsRefused) {
  TempFile file(".ddb");
  WriteUnitFile(file, NewTrack({10, 20, 30, 5}));
  int32_t blockPosition = 0;
  {
    OpenFile data(file.path());
    CDBVStationaryPhUPart part;
    ASSERT_EQ(part.Read(data.stream), 0);
    part.SetName(file.path().c_str());
    std::unique_ptr<CSMSGenericTrack> track(part.LoadEpRTrack(0));
    ASSERT_NE(track, nullptr);
    blockPosition = track->RegionAt(2)->framesBlockPosition;
  }
  std::vector<uint8_t> bytes = file.Read();
  ASSERT_GT(blockPosition, 0);
  // Overwrites the four bytes at region 2's frame block position with ff ff ff 7f. The test
  // expects Read to refuse this stored count with 1 and leave frameCount at 0.
  for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(blockPosition) + i] = i == 3 ? 0x7f : 0xff;
  tkz::test::MemoryFile corrupt(bytes);
  ChunkStream stream(corrupt.get(), 0);
  CDBVStationaryPhUPart part;
  EXPECT_EQ(part.Read(stream), 1);
  EXPECT_EQ(part.frameCount, 0);
}

// Only region 1 has kSectionFrames set before the indexed write. Afterwards region 0's bit is
// still clear and region 1's is still set. Write's result is not checked here.
TEST(UnitLoading, IndexedWritePutsBackTheRegionsFrameBit) {
  CDBVStationaryPhUPart part;
  CSMSGenericTrack* track = NewTrack({2, 3, 2});
  track->SetName("EpR");
  track->RegionAt(1)->sectionFlags |= CSMSRegion::kSectionFrames;
  part.AddChild(track);
  FILE* out = std::tmpfile();
  {
    ChunkStream stream(out, 0);
    stream.indexed = 1;
    part.Write(stream);
  }
  std::fclose(out);
  EXPECT_EQ(track->RegionAt(0)->sectionFlags & CSMSRegion::kSectionFrames, 0);
  EXPECT_NE(track->RegionAt(1)->sectionFlags & CSMSRegion::kSectionFrames, 0);
}

// ---- stable-range marks -------------------------------------------------------------------------

// Region r has counts[r] frames whose change features are constant (so every frame is stable) and
// whose feature word 6 peaks at the given unit frame.
CSMSGenericTrack* StableTrack(std::initializer_list<int> counts, int peakFrame = -1) {
  auto* track = new CSMSGenericTrack();
  int number = 0;
  for (int n : counts) {
    auto* region = new CSMSRegion();
    // number counts frames across the whole track, including region 0. With counts {5, 30, 5},
    // peak 15 is frame 10 of region 1.
    for (int i = 0; i < n; ++i, ++number) {
      CSMSFrame* frame = fixtures::NewFrame(0.005 * i);
      FrameLayout layout;
      layout.mask = FrameBits::kFeatureBlock;
      frame->Allocate(layout, 1);
      for (int w = 91; w <= 110; ++w) frame->featureBlock->Word(w) = 1.0f;
      // Word 6 is 50 only on the peak frame and 1 everywhere else; with no peak (-1), every frame
      // has the same value.
      frame->featureBlock->Word(6) = number == peakFrame ? 50.0f : 1.0f;
      region->AddFrame(frame);
    }
    // 0.005 s per frame, matching the frame times set above.
    region->duration = 0.005 * n;
    track->AddRegion(region, -1);
  }
  return track;
}

struct Marks {
  int32_t start;
  int32_t end;
};

Marks MarksOf(const CSMSGenericTrack& track, int region) {
  const CSMSRegion* r = track.RegionAt(region);
  // Also checks that the region's marks flag is set, so stored marks are what gets compared.
  EXPECT_NE(r->envelopeFlags & CSMSRegion::kEnvelopeMarks, 0);
  return {r->markStart, r->markEnd};
}

class StableRanges : public ::testing::Test {
 protected:
  void SetUp() override {
    // The dictionary's order makes a index 0, s 1, Sil 2 and aI 3; the test cases pass these
    // indices as phonemes.
    root_.dictionary = tkz::test::MakeDictionary(
        {"a", "s", "Sil", "aI"}, {{"Vowels", {"a", "aI"}}, {"UnvoicedFricatives", {"s"}}, {"Silence", {"Sil"}}});
  }
  // A stationary part of the phoneme under the root.
  CDBDataPhUPart* Stationary(int32_t phoneme) {
    // Each call adds a new category under root_, then a unit and a part under it. root_ owns them
    // all through AddChild.
    auto* category = new CDBVStationary();
    root_.AddChild(category);
    auto* phu = new CDBVStationaryPhU();
    phu->phuId = phoneme;
    category->AddChild(phu);
    auto* part = new CDBVStationaryPhUPart();
    phu->AddChild(part);
    return part;
  }
  // The category carries the first phoneme's index and the target unit's phuId the second's.
  CDBDataPhUPart* Articulation(int32_t first, int32_t second) {
    auto* category = new CDBVArticulation();
    category->phonemeIndex = first;
    root_.AddChild(category);
    auto* phu = new CDBVArticulationTargetPhU();
    phu->phuId = second;
    category->AddChild(phu);
    auto* part = new CDBVArticulationTargetPhUPart();
    phu->AddChild(part);
    return part;
  }
  tkz::test::DictionaryRoot root_;
};

TEST_F(StableRanges, FirstPhonemesEndFortyMillisecondsBeforeTheirRegionOrAtTheirNoisePeak) {
  // 40 ms at the default hop of 128 / 22050 s is 7 frames.
  struct Case {
    int32_t phoneme;
    int peak;
    Marks expected;
  } cases[] = {{0, -1, {23, 30}},   // vowel: the last stable frame 7 frames before the end
               {1, 15, {9, 30}},    // unvoiced fricative: one frame before its loudest noise frame
               {3, -1, {0, 30}}};   // glide: held from its first frame
  for (const Case& c : cases) {
    std::unique_ptr<CSMSGenericTrack> track(StableTrack({5, 30, 5}, c.peak));
    ASSERT_EQ(ComputePhUPartRegions(Stationary(c.phoneme), track.get()), 0);
    const Marks marks = MarksOf(*track, 1);
    EXPECT_EQ(marks.start, c.expected.start) << c.phoneme;
    EXPECT_EQ(marks.end, c.expected.end) << c.phoneme;
    // Region 0, the lead-in, never gets marks.
    EXPECT_EQ(track->RegionAt(0)->envelopeFlags & CSMSRegion::kEnvelopeMarks, 0);
  }
}

TEST_F(StableRanges, SecondPhonemesRunFromTheirStartToTheFirstStablePair) {
  struct Case {
    int32_t second;
    Marks expected;
  } cases[] = {{0, {0, 8}}, {2, {0, 5}}};  // a vowel; silence ends five frames in
  for (const Case& c : cases) {
    std::unique_ptr<CSMSGenericTrack> track(StableTrack({5, 20, 20, 5}));
    ASSERT_EQ(ComputePhUPartRegions(Articulation(0, c.second), track.get()), 0);
    const Marks first = MarksOf(*track, 1);
    // The first phoneme a is a vowel, so region 1's start is 20 - 7 = 13 and its end the region's
    // 20 frames.
    EXPECT_EQ(first.start, 13);
    EXPECT_EQ(first.end, 20);
    const Marks second = MarksOf(*track, 2);
    EXPECT_EQ(second.start, c.expected.start) << c.second;
    EXPECT_EQ(second.end, c.expected.end) << c.second;
  }
}

TEST_F(StableRanges, RegionsBeyondTheUnitsPhonemesTakeNoClass) {
  std::unique_ptr<CSMSGenericTrack> track(StableTrack({5, 10, 10, 10, 5}));
  // Regions 2 and 3 fall past the unit's single phoneme and take no class; these are the marks
  // they get.
  ASSERT_EQ(ComputePhUPartRegions(Stationary(2), track.get()), 0);
  EXPECT_EQ(MarksOf(*track, 2).end, 8);
  EXPECT_EQ(MarksOf(*track, 3).start, 3);
}

}  // namespace
