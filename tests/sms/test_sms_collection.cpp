#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "collection_fixtures.h"
#include "sms/frame.h"
#include "sms/generic_track.h"
#include "sms/region.h"
#include "sms/sms_collection.h"
#include "support/failing_paths.h"

namespace TKZ5 {
namespace {

using namespace fixtures;
using tkz::test::TempFile;

// A track of regions with the given frame counts, frames 0.1 s apart, each region lasting its frames.
// Pitches count up across the track: 100 x (frame number on the track) + base.
CSMSGenericTrack* NewTrack(const std::vector<int>& frameCounts, float base = 0.0f) {
  auto* track = new CSMSGenericTrack();
  track->hop = 0.1;  // regions read back take the track's hop as their frame period
  float pitch = base;
  for (int n : frameCounts) {
    auto* region = new CSMSRegion();
    region->framePeriod = 0.1;
    for (int i = 0; i < n; ++i, pitch += 100.0f) region->AddFrame(NewFrame(0.1 * i, pitch));
    region->duration = 0.1 * n;
    track->AddRegion(region, -1);
  }
  return track;
}

CSMSGeneric* NewElement(int mode, std::vector<CSMSGenericTrack*> tracks) {
  auto* element = new CSMSGeneric();
  element->mode = mode;
  for (CSMSGenericTrack* track : tracks) element->AddTrack(track);
  return element;
}

TEST(SMSCollection, FileHoldsTheIndexTheElementsAndTheFrameArea) {
  CSMSCollection collection;
  collection.AddElement(NewElement(1, {NewTrack({3, 5})}));
  EXPECT_EQ(collection.IndexSize(), 148u);
  EXPECT_EQ(collection.TrackCount(), 1u);
  TempFile file(".sms");
  ASSERT_EQ(collection.WriteToFile(file.path().c_str(), 0, nullptr, nullptr, 1, ChunkStream::kAllComponents), 0);
  const std::vector<uint8_t> bytes = file.Read();

  ASSERT_GT(bytes.size(), 12u + 148u + 4u);
  EXPECT_EQ(ValueAt<uint32_t>(bytes, 0), MakeTag("SMS2"));
  EXPECT_EQ(ValueAt<uint32_t>(bytes, 4), bytes.size());  // the size covers the frame area
  EXPECT_EQ(ValueAt<uint32_t>(bytes, 8), 148u);
  const size_t blob = 12;
  EXPECT_EQ(ValueAt<uint32_t>(bytes, blob), 1u);
  EXPECT_EQ(ValueAt<int32_t>(bytes, blob + 4), 0);
  EXPECT_DOUBLE_EQ(ValueAt<double>(bytes, blob + 8), 0.8);
  EXPECT_EQ(ValueAt<uint32_t>(bytes, blob + 16), 8u);
  const double times[] = {0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7};
  for (int k = 0; k < 8; ++k) {
    const size_t entry = blob + 20 + 16 * k;
    const auto position = static_cast<size_t>(ValueAt<int64_t>(bytes, entry));
    EXPECT_NEAR(ValueAt<double>(bytes, entry + 8), times[k], 1e-12) << k;
    // Each entry points at its frame, stored with its time on the track's time line.
    EXPECT_EQ(ValueAt<uint32_t>(bytes, position), MakeTag("FRM2")) << k;
    EXPECT_NEAR(ValueAt<double>(bytes, position + 12), times[k], 1e-12) << k;
    EXPECT_EQ(ValueAt<float>(bytes, position + 28), 100.0f * k) << k;
  }
  EXPECT_EQ(ValueAt<uint32_t>(bytes, blob + 148), 1u);  // element count
  EXPECT_EQ(ValueAt<uint32_t>(bytes, blob + 152), MakeTag("GEN "));
  // The region itself stays as it was.
  EXPECT_EQ(collection.TrackAt(0, 0)->RegionAt(1)->FrameAt(0)->time, 0.0);
}

TEST(SMSCollection, ReadsFramesBackIntoTheirRegions) {
  CSMSCollection written;
  written.AddElement(NewElement(1, {NewTrack({3, 5})}));
  TempFile file(".sms");
  ASSERT_EQ(written.WriteToFile(file.path().c_str(), 0, nullptr, nullptr, 1, ChunkStream::kAllComponents), 0);

  CSMSCollection read;
  ASSERT_EQ(read.ReadFromFile(file.path().c_str(), 0, nullptr), 0);
  ASSERT_EQ(read.ElementCount(), 1);
  CSMSGenericTrack* track = read.TrackAt(0, 0);
  ASSERT_NE(track, nullptr);
  ASSERT_EQ(track->RegionCount(), 2);
  ASSERT_EQ(track->RegionAt(0)->FrameCount(), 3);
  ASSERT_EQ(track->RegionAt(1)->FrameCount(), 5);
  EXPECT_NEAR(track->RegionAt(1)->FrameAt(2)->time, 0.2, 1e-12);
  EXPECT_EQ(track->RegionAt(1)->FrameAt(2)->pitch, 500.0f);
  EXPECT_DOUBLE_EQ(track->totalDuration, 0.8);
  EXPECT_EQ(track->RegionAt(1)->sourceFile, nullptr);
  EXPECT_EQ(read.Index().size(), 148u);

  // Read into a collection that holds elements, the file's elements are appended with their frames.
  ASSERT_EQ(read.ReadFromFile(file.path().c_str(), 0, nullptr), 0);
  ASSERT_EQ(read.ElementCount(), 2);
  EXPECT_EQ(read.TrackAt(0, 0), track);
  EXPECT_EQ(read.TrackAt(1, 0)->RegionAt(1)->FrameCount(), 5);
  EXPECT_EQ(track->RegionAt(1)->FrameCount(), 5);
}

// A current file built from the layout: one element of mode 1 whose track (hop 0.125 s) holds regions of
// 0.25 s and 0.5 s; the index lists three frames on the track's time line (0, 0.125 and 0.375 s), which lie
// in the frame area after the element. Frame pitches 10, 20 and 30; times are exact in binary.
std::vector<uint8_t> IndexedFile() {
  ByteBuilder first;
  first.F64(0.25).U8(7).U8(0).U8(0);
  ByteBuilder second;
  second.F64(0.5).U8(7).U8(0).U8(0);
  ByteBuilder track;
  track.I32(0).U32(15).F32(22050.0f).F64(0.125).F32(2.0f).U8(11).U32(2);
  track.Bytes(ChunkOf("RGN ", first).Get()).Bytes(ChunkOf("RGN ", second).Get());
  ByteBuilder element;
  element.U8(1).Bytes(ChunkOf("GTRK", track).Get());
  const ByteBuilder gen = ChunkOf("GEN ", element);
  const uint32_t length = 4 + 16 + 16 * 3;
  // header 8, L 4, the index, E 4, the element; then the frame area: count 2, two frames, count 1, a frame.
  const size_t area = 8 + 4 + length + 4 + gen.Size();
  const size_t frameSize = FrameChunk(0.0, 0.0f).Size();
  const int64_t positions[3] = {static_cast<int64_t>(area + 4), static_cast<int64_t>(area + 4 + frameSize),
                                static_cast<int64_t>(area + 4 + 2 * frameSize + 4)};
  const double times[3] = {0.0, 0.125, 0.375};
  ByteBuilder body;
  body.U32(length).U32(1).I32(0).F64(0.75).U32(3);
  for (int k = 0; k < 3; ++k) body.I64(positions[k]).F64(times[k]);
  body.U32(1).Bytes(gen.Get());
  body.U32(2).Bytes(FrameChunk(0.0, 10.0f, 1).Get()).Bytes(FrameChunk(0.125, 20.0f, 1).Get());
  body.U32(1).Bytes(FrameChunk(0.375, 30.0f, 1).Get());
  return ChunkOf("SMS2", body).Take();
}

TEST(SMSCollection, ReadsAFileBuiltFromTheLayoutThroughItsIndex) {
  for (int defer : {0, 1}) {
    SCOPED_TRACE(defer);
    tkz::test::MemoryFile file(IndexedFile());
    ChunkStream stream(file.get(), 0);
    stream.deferFrames = defer;
    CSMSCollection collection;
    ASSERT_EQ(collection.Read(stream), 0);
    ASSERT_EQ(collection.Index().size(), 68u);
    const CSMSGenericTrack* track = collection.TrackAt(0, 0);
    ASSERT_NE(track, nullptr);
    ASSERT_EQ(track->RegionCount(), 2);
    EXPECT_EQ(track->StartTime(1), 0.25);
    EXPECT_EQ(track->totalDuration, 0.75);
    const CSMSRegion& early = *track->RegionAt(0);
    const CSMSRegion& late = *track->RegionAt(1);
    ASSERT_EQ(early.FrameCount(), 2);
    ASSERT_EQ(late.FrameCount(), 1);
    // The frame at 0.375 s on the track lies 0.125 s into the region that starts at 0.25 s.
    EXPECT_EQ(late.FrameAt(0)->time, 0.125);
    EXPECT_EQ(late.FrameAt(0)->trackNumber, 0);
    EXPECT_EQ(late.sourceFile, defer != 0 ? file.get() : nullptr);
    EXPECT_EQ(early.FrameAt(1)->Has(FrameBits::kPitch), defer == 0);
    CSMSFrame out;
    ASSERT_EQ(early.GetFrame(1, out), 0);
    EXPECT_EQ(out.pitch, 20.0f);
    EXPECT_EQ(out.time, 0.125);
    ASSERT_EQ(late.GetFrame(0, out), 0);
    EXPECT_EQ(out.pitch, 30.0f);
    EXPECT_EQ(out.time, 0.125);
  }
}

TEST(SMSCollection, WritesTheBytesOfTheLayout) {
  auto* track = new CSMSGenericTrack();
  track->hop = 0.125;
  const std::pair<double, std::vector<std::pair<double, float>>> regions[] = {
      {0.25, {{0.0, 10.0f}, {0.125, 20.0f}}}, {0.5, {{0.125, 30.0f}}}};
  for (const auto& [duration, frames] : regions) {
    auto* region = new CSMSRegion();
    region->sectionFlags = 0;
    for (const auto& [time, pitch] : frames) region->AddFrame(NewFrame(time, pitch));
    region->duration = duration;
    ASSERT_EQ(track->AddRegion(region, -1), 0);
  }
  CSMSCollection collection;
  collection.AddElement(NewElement(1, {track}));
  collection.selection = -1;
  EXPECT_EQ(Written(collection), IndexedFile());
}

TEST(SMSCollection, KeptOpenTheFramesStayInTheFile) {
  CSMSCollection written;
  written.AddElement(NewElement(1, {NewTrack({2, 3})}));
  TempFile file(".sms");
  ASSERT_EQ(written.WriteToFile(file.path().c_str(), 0, nullptr, nullptr, 1, ChunkStream::kAllComponents), 0);

  CSMSCollection read;
  FILE* open = nullptr;
  ASSERT_EQ(read.ReadFromFile(file.path().c_str(), 1, &open), 0);
  ASSERT_NE(open, nullptr);
  CSMSGenericTrack* track = read.TrackAt(-1, -1);
  ASSERT_EQ(track->RegionAt(1)->FrameCount(), 3);
  const CSMSRegion& region = *track->RegionAt(1);
  EXPECT_EQ(region.sourceFile, open);
  EXPECT_FALSE(region.FrameAt(2)->Has(FrameBits::kPitch));
  CSMSFrame frame;
  ASSERT_EQ(region.GetFrame(2, frame), 0);
  EXPECT_EQ(frame.pitch, 400.0f);
  EXPECT_NEAR(frame.time, 0.2, 1e-12);
  FrameLookupArguments args;
  ASSERT_EQ(track->GetFrameAtTime(0.3, frame, FrameBits::kAll, 0, args, 0), 0);
  EXPECT_EQ(frame.pitch, 300.0f);

  // Written again while deferred, the frames are copied out of the open file into the new one.
  TempFile again(".sms");
  ASSERT_EQ(read.WriteToFile(again.path().c_str(), 0, nullptr, nullptr, 1, ChunkStream::kAllComponents), 0);
  fclose(open);
  for (CSMSGeneric* element : read.elements) {
    for (CSMSGenericTrack* t : element->tracks) t->SetRegionSource(nullptr);
  }
  EXPECT_EQ(again.Read(), file.Read());
}

TEST(SMSCollection, SelectionWritesOneElement) {
  CSMSCollection collection;
  collection.AddElement(NewElement(1, {NewTrack({1})}));
  collection.AddElement(NewElement(2, {NewTrack({2}), NewTrack({3}, 1000.0f)}));
  collection.AddElement(NewElement(1, {NewTrack({4})}));
  TempFile file(".sms");
  ElementSelector selector;
  selector.index = 1;
  ASSERT_EQ(collection.WriteToFile(file.path().c_str(), 0, nullptr, &selector, 1, ChunkStream::kAllComponents), 0);
  EXPECT_EQ(collection.selection, 1);
  EXPECT_EQ(collection.TrackCount(), 2u);
  const std::vector<uint8_t> bytes = file.Read();
  const uint32_t length = ValueAt<uint32_t>(bytes, 8);
  EXPECT_EQ(length, 4u + (16 + 16 * 2) + (16 + 16 * 3));
  EXPECT_EQ(ValueAt<uint32_t>(bytes, 12), 2u);
  EXPECT_EQ(ValueAt<uint32_t>(bytes, 12 + length), 1u);

  CSMSCollection read;
  ASSERT_EQ(read.ReadFromFile(file.path().c_str(), 0, nullptr), 0);
  ASSERT_EQ(read.ElementCount(), 1);
  ASSERT_EQ(read.ElementAt(0)->TrackCount(), 2);
  ASSERT_EQ(read.TrackAt(0, 1)->RegionAt(0)->FrameCount(), 3);
  EXPECT_EQ(read.TrackAt(0, 1)->RegionAt(0)->FrameAt(2)->pitch, 1200.0f);

  // A selector of another kind, or one naming no element, writes every element.
  selector.tag = MakeTag("GTRK");
  collection.WriteToFile(file.path().c_str(), 0, nullptr, &selector, 1, ChunkStream::kAllComponents);
  EXPECT_EQ(collection.selection, -1);
  selector.tag = MakeTag("GEN ");
  selector.index = 3;
  collection.WriteToFile(file.path().c_str(), 0, nullptr, &selector, 1, ChunkStream::kAllComponents);
  EXPECT_EQ(collection.selection, -1);
  EXPECT_EQ(ValueAt<uint32_t>(file.Read(), 12 + collection.IndexSize()), 3u);
}

TEST(SMSCollection, SelectionOfNoElementWritesNone) {
  CSMSCollection collection;  // selection 0, but no element 0
  EXPECT_EQ(collection.IndexSize(), 4u);
  EXPECT_EQ(collection.TrackCount(), 0u);
  ByteBuilder expected;
  expected.U32(4).U32(0).U32(0);
  EXPECT_EQ(Written(collection), ChunkOf("SMS2", expected).Take());
}

// An old "FORM" file: the ignored index length, one element (no count), then the frames.
ByteBuilder FormFile() {
  ByteBuilder region;
  region.F64(0.3).U8(7).U8(0).U8(0);
  ByteBuilder track;
  track.I32(0).U32(15).F32(22050.0f).F64(0.1).F32(2.0f).U8(11).U32(1).Bytes(ChunkOf("RGN ", region).Get());
  ByteBuilder element;
  element.U8(1).Bytes(ChunkOf("GTRK", track).Get());
  ByteBuilder oldFrame;  // "FRM ": 32-bit mask, pitch in Hz
  oldFrame.I32(0).F64(0.1).U32(0x200).F32(440.0f);
  ByteBuilder body;
  body.U32(99).Bytes(ChunkOf("GEN ", element).Get()).Bytes(FrameChunk(0.0, 700.0f).Get());
  body.Bytes(ChunkOf("FRM ", oldFrame).Get());
  return ChunkOf("FORM", body);
}

TEST(SMSCollection, FormFileIsReadAsOneElementWithoutIndex) {
  tkz::test::MemoryFile file(FormFile().Take());
  ChunkStream stream(file.get(), 0);
  CSMSCollection collection;
  ASSERT_EQ(collection.Read(stream), 0);
  EXPECT_EQ(collection.tag, MakeTag("SMS "));
  EXPECT_EQ(stream.formatId, MakeTag("SMS "));
  EXPECT_EQ(stream.legacyForm, 1);
  EXPECT_FALSE(collection.HasIndex());
  ASSERT_EQ(collection.ElementCount(), 1);
  const CSMSRegion& region = *collection.TrackAt(0, 0)->RegionAt(0);
  ASSERT_EQ(region.FrameCount(), 2);
  EXPECT_EQ(region.FrameAt(0)->pitch, 700.0f);
  EXPECT_EQ(region.FrameAt(1)->pitch, 0.0f);  // 440 Hz in cents
  EXPECT_EQ(region.FrameAt(1)->tag, MakeTag("FRM2"));

  // Written back it is a current file: read as "SMS " its frames would miss the EpR slope depth.
  CSMSFrame& frame = *collection.TrackAt(0, 0)->RegionAt(0)->FrameAt(0);
  frame.AllocateEpR(EpRMask(0), 1);
  frame.epRGain = -7.0f;
  frame.epRSlopeDepth = 4.0f;
  frame.epRSlope = -0.25f;
  TempFile written(".sms");
  ASSERT_EQ(collection.WriteToFile(written.path().c_str(), 0, nullptr, nullptr, 1, ChunkStream::kAllComponents), 0);
  EXPECT_EQ(ValueAt<uint32_t>(written.Read(), 0), MakeTag("SMS2"));
  CSMSCollection again;
  ASSERT_EQ(again.ReadFromFile(written.path().c_str(), 0, nullptr), 0);
  const CSMSFrame& read = *again.TrackAt(0, 0)->RegionAt(0)->FrameAt(0);
  EXPECT_EQ(read.epRSlopeDepth, 4.0f);
  EXPECT_EQ(read.epRSlope, -0.25f);
  EXPECT_EQ(read.pitch, 700.0f);
}

TEST(SMSCollection, DeferredFramesOfAnOlderFormAreReadAgainInThatForm) {
  // An "SMS " file: its frames' EpR groups hold gain, slope and count, without the slope depth.
  ByteBuilder region;
  region.F64(0.2).U8(7).U8(0).U8(0);
  ByteBuilder track;
  track.I32(0).U32(15).F32(22050.0f).F64(0.1).F32(2.0f).U8(11).U32(1).Bytes(ChunkOf("RGN ", region).Get());
  ByteBuilder element;
  element.U8(1).Bytes(ChunkOf("GTRK", track).Get());
  ByteBuilder frame;
  frame.I32(0).F64(0.0).U64(FrameBits::kEpR).F32(-9.0f).F32(-0.5f).I32(0);
  ByteBuilder body;
  body.U32(0).U32(1).Bytes(ChunkOf("GEN ", element).Get()).Bytes(ChunkOf("FRM2", frame).Get());
  tkz::test::MemoryFile file(ChunkOf("SMS ", body).Take());
  ChunkStream stream(file.get(), 0);
  stream.deferFrames = 1;
  CSMSCollection collection;
  ASSERT_EQ(collection.Read(stream), 0);
  const CSMSRegion& read = *collection.TrackAt(0, 0)->RegionAt(0);
  ASSERT_EQ(read.FrameCount(), 1);
  EXPECT_EQ(read.sourceFile, file.get());
  CSMSFrame out;
  ASSERT_EQ(read.GetFrame(0, out), 0);
  EXPECT_EQ(out.epRGain, -9.0f);
  EXPECT_EQ(out.epRSlope, -0.5f);
  EXPECT_EQ(out.epRResonanceCount, 0);
}

// An "SMS2" file without an index area, as another tool writes it: one element with one track of two
// regions whose stored average pitch is the average of their frames (300 and 1500 cents), the frames
// following the element.
std::vector<uint8_t> IndexlessFileWithAverages() {
  const struct {
    double duration;
    float average;
    std::vector<float> pitches;
  } regions[] = {{0.3, 300.0f, {100.0f, 200.0f, 600.0f}}, {0.2, 1500.0f, {1000.0f, 2000.0f}}};
  ByteBuilder track;
  track.I32(0).U32(15).F32(22050.0f).F64(0.1).F32(2.0f).U8(11).U32(2);
  ByteBuilder frames;
  double start = 0.0;
  for (const auto& r : regions) {
    ByteBuilder region;
    // Section flags: statistics only; statistics mask bit 1: the average pitch alone.
    region.F64(r.duration).U8(7).U8(CSMSRegion::kSectionStatistics).U32(0x2).F32(r.average).U8(0);
    track.Bytes(ChunkOf("RGN ", region).Get());
    for (size_t i = 0; i < r.pitches.size(); ++i) frames.Bytes(FrameChunk(start + 0.1 * i, r.pitches[i]).Get());
    start += r.duration;
  }
  ByteBuilder element;
  element.U8(1).Bytes(ChunkOf("GTRK", track).Get());
  ByteBuilder body;
  body.U32(0).U32(1).Bytes(ChunkOf("GEN ", element).Get()).Bytes(frames.Get());
  return ChunkOf("SMS2", body).Take();
}

std::vector<float> AveragePitches(const CSMSCollection& collection) {
  std::vector<float> averages;
  const CSMSGenericTrack* track = collection.TrackAt(0, 0);
  for (int32_t r = 0; track != nullptr && r < track->RegionCount(); ++r) {
    averages.push_back(track->RegionAt(r)->statistics.averagePitch);
  }
  return averages;
}

// Read whole, the regions' averages come from their frames; read with the file kept open, the
// deferred frames hold only offset and time and the averages stay as stored. Both give the same, and
// the file written from the deferred read stores them too.
TEST(SMSCollection, IndexlessFileKeepsItsRegionAveragesWhetherFramesAreReadOrDeferred) {
  TempFile file(".sms");
  file.Write(IndexlessFileWithAverages());
  const std::vector<float> expected = {300.0f, 1500.0f};

  CSMSCollection whole;
  ASSERT_EQ(whole.ReadFromFile(file.path().c_str(), 0, nullptr), 0);
  EXPECT_EQ(AveragePitches(whole), expected);
  ASSERT_EQ(whole.TrackAt(0, 0)->RegionAt(0)->FrameCount(), 3);
  EXPECT_TRUE(whole.TrackAt(0, 0)->RegionAt(0)->FrameAt(2)->Has(FrameBits::kPitch));

  CSMSCollection deferred;
  FILE* open = nullptr;
  ASSERT_EQ(deferred.ReadFromFile(file.path().c_str(), 1, &open), 0);
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(AveragePitches(deferred), expected);
  const CSMSRegion& late = *deferred.TrackAt(0, 0)->RegionAt(1);
  ASSERT_EQ(late.FrameCount(), 2);
  EXPECT_EQ(late.FrameAt(1)->mask, 0u);  // nothing but offset and time in memory
  CSMSFrame frame;
  ASSERT_EQ(late.GetFrame(1, frame), 0);
  EXPECT_EQ(frame.pitch, 2000.0f);
  EXPECT_NEAR(frame.time, 0.1, 1e-12);

  TempFile written(".sms");
  ASSERT_EQ(deferred.WriteToFile(written.path().c_str(), 0, nullptr, nullptr, 1, ChunkStream::kAllComponents), 0);
  fclose(open);
  CSMSCollection again;  // frames deferred again: the averages are the ones stored
  FILE* reopened = nullptr;
  ASSERT_EQ(again.ReadFromFile(written.path().c_str(), 1, &reopened), 0);
  EXPECT_EQ(AveragePitches(again), expected);
  fclose(reopened);
}

TEST(SMSCollection, UnknownTagIsReportedAndReadAsCurrentForm) {
  CSMSCollection written;
  written.AddElement(NewElement(1, {NewTrack({2})}));
  TempFile file(".sms");
  ASSERT_EQ(written.WriteToFile(file.path().c_str(), 0, nullptr, nullptr, 1, ChunkStream::kAllComponents), 0);
  std::vector<uint8_t> bytes = file.Read();
  bytes[0] = 'X';
  bytes[1] = 'Y';
  bytes[2] = 'Z';
  bytes[3] = '1';
  tkz::test::MemoryFile memory(bytes);
  ChunkStream stream(memory.get(), 0);
  CSMSCollection read;
  testing::internal::CaptureStderr();
  const int result = read.Read(stream);
  const std::string message = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(message, "Error! Unknown file format with id XYZ1\n");
  EXPECT_EQ(stream.legacyForm, 0);
  ASSERT_EQ(read.ElementCount(), 1);
  EXPECT_EQ(read.TrackAt(0, 0)->RegionAt(0)->FrameCount(), 2);
}

TEST(SMSCollection, WithoutFrequenciesThePeaksAreStoredWithoutThem) {
  CSMSGenericTrack* track = NewTrack({1});
  CSMSFrame& frame = *track->RegionAt(0)->FrameAt(0);
  FrameLayout layout;
  layout.mask = FrameBits::kPeakFrequencies | FrameBits::kPeakMagnitudes;
  layout.peaks = 2;
  frame.Allocate(layout, 1);
  CSMSCollection collection;
  collection.AddElement(NewElement(1, {track}));
  TempFile file(".sms");
  ASSERT_EQ(collection.WriteToFile(file.path().c_str(), 0, nullptr, nullptr, 0, ChunkStream::kAllComponents), 0);
  CSMSCollection read;
  ASSERT_EQ(read.ReadFromFile(file.path().c_str(), 0, nullptr), 0);
  const CSMSFrame& stored = *read.TrackAt(0, 0)->RegionAt(0)->FrameAt(0);
  EXPECT_FALSE(stored.Has(FrameBits::kPeakFrequencies));
  EXPECT_TRUE(stored.Has(FrameBits::kPeakMagnitudes));
  EXPECT_TRUE(frame.Has(FrameBits::kPeakFrequencies));  // the frame in memory keeps them
}

TEST(SMSCollection, WriteTrackToFileLeavesTheTrackWithTheCaller) {
  TempFile file(".sms");
  EXPECT_EQ(CSMSCollection::WriteTrackToFile(file.path().c_str(), nullptr, ChunkStream::kAllComponents, 0, nullptr), 1);
  std::unique_ptr<CSMSGenericTrack> track(NewTrack({2, 2}));
  ASSERT_EQ(CSMSCollection::WriteTrackToFile(file.path().c_str(), track.get(), ChunkStream::kAllComponents, 0, nullptr),
            0);
  EXPECT_EQ(track->RegionCount(), 2);
  CSMSCollection read;
  ASSERT_EQ(read.ReadFromFile(file.path().c_str(), 0, nullptr), 0);
  ASSERT_EQ(read.ElementCount(), 1);
  EXPECT_EQ(read.ElementAt(0)->mode, 1);
  EXPECT_EQ(read.TrackAt(0, 0)->RegionAt(1)->FrameAt(1)->pitch, 300.0f);
  // A file that cannot be created is reported (3), not taken for written; the track stays the caller's.
  EXPECT_EQ(CSMSCollection::WriteTrackToFile("/nonexistent-folder/x.sms", track.get(), ChunkStream::kAllComponents,
                                             0, nullptr),
            3);
  EXPECT_EQ(track->RegionCount(), 2);
}

TEST(SMSCollection, FilesThatDoNotOpenAndCorruptContent) {
  CSMSCollection collection;
  EXPECT_EQ(collection.ReadFromFile("/nonexistent-folder/x.sms", 0, nullptr), 3);
  EXPECT_EQ(collection.WriteToFile("/nonexistent-folder/x.sms", 0, nullptr, nullptr, 1, ChunkStream::kAllComponents),
            3);

  struct Case {
    const char* name;
    ByteBuilder body;
  };
  std::vector<Case> cases;
  cases.push_back({"index longer than the file", ByteBuilder().U32(0xFFFFFF00).U32(0)});
  cases.push_back({"too many elements", ByteBuilder().U32(4).U32(0).U32(0x7FFFFFFF)});
  cases.push_back({"element cut short", ByteBuilder().U32(4).U32(0).U32(1).Tag("GEN ").U32(40).U8(1)});
  for (Case& c : cases) {
    TempFile file(".sms");
    file.Write(ChunkOf("SMS2", c.body).Take());
    CSMSCollection read;
    EXPECT_EQ(read.ReadFromFile(file.path().c_str(), 0, nullptr), 1) << c.name;
  }

  // An index that promises more frames than it lists: only the listed ones are taken.
  CSMSCollection written;
  written.AddElement(NewElement(1, {NewTrack({2})}));
  TempFile file(".sms");
  ASSERT_EQ(written.WriteToFile(file.path().c_str(), 0, nullptr, nullptr, 1, ChunkStream::kAllComponents), 0);
  std::vector<uint8_t> bytes = file.Read();
  bytes[12 + 16] = 0xFF;  // frame count of the track: 255 + ...
  bytes[12 + 17] = 0xFF;
  file.Write(bytes);
  CSMSCollection read;
  EXPECT_EQ(read.ReadFromFile(file.path().c_str(), 0, nullptr), 0);
  EXPECT_EQ(read.TrackAt(0, 0)->RegionAt(0)->FrameCount(), 2);
}

TEST(SMSCollection, ElementListOperations) {
  CSMSCollection collection;
  EXPECT_EQ(collection.ElementAt(-1), nullptr);
  EXPECT_EQ(collection.LastElement(), nullptr);
  CSMSGeneric* a = collection.CreateElement(-1);
  CSMSGeneric* b = collection.CreateElement(0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(collection.CreateElement(3), nullptr);
  EXPECT_EQ(collection.ElementAt(0), b);
  EXPECT_EQ(collection.ElementAt(-1), a);
  EXPECT_EQ(collection.ElementAt(2), nullptr);
  EXPECT_EQ(collection.InsertElement(-2, a), 1);
  EXPECT_EQ(collection.RemoveElement(2, 1), 1);
  EXPECT_EQ(collection.ReplaceElement(5, a), 1);
  auto* c = new CSMSGeneric();
  EXPECT_EQ(collection.ReplaceElement(0, c), 0);  // b is deleted
  EXPECT_EQ(collection.ElementAt(0), c);
  c->AddTrack(new CSMSGenericTrack());
  EXPECT_NE(collection.TrackAt(0, -1), nullptr);
  EXPECT_EQ(collection.TrackAt(1, 0), nullptr);
  EXPECT_EQ(collection.RemoveElement(0, 0), 0);
  delete c;
  collection.ClearElements(1);
  EXPECT_EQ(collection.ElementCount(), 0);

  CChunk* made = CreateChunkByTag(MakeTag("SMS2"));
  ASSERT_NE(made, nullptr);
  EXPECT_NE(dynamic_cast<CSMSCollection*>(made), nullptr);
  delete made;
}

// A write that cannot reach its file whole reports it (3): the full device (where the writes fail once
// the buffer goes out) and a folder that cannot be written, which is left with nothing in it; a
// one-track file reports the same, and a keep-open write still hands the file out.
TEST(SMSCollection, FailedWritesAreReported) {
  tkz::test::FailingPaths paths;
  for (const int keepOpen : {0, 1}) {
    for (const std::string& path : {paths.full, paths.Unwritable("take.sms")}) {
      CSMSCollection collection;
      collection.AddElement(NewElement(1, {NewTrack({40, 30})}));
      FILE* file = nullptr;
      EXPECT_EQ(collection.WriteToFile(path.c_str(), keepOpen, &file, nullptr, 1, ChunkStream::kAllComponents), 3)
          << path << ", keep open " << keepOpen;
      if (file != nullptr) std::fclose(file);
      std::unique_ptr<CSMSGenericTrack> track(NewTrack({4}));
      EXPECT_EQ(CSMSCollection::WriteTrackToFile(path.c_str(), track.get(), ChunkStream::kAllComponents, 0, nullptr), 3)
          << path;
    }
  }
  EXPECT_TRUE(paths.UnwritableLeftEmpty());
}

}  // namespace
}  // namespace TKZ5
