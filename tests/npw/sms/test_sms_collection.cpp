#include <gtest/gtest.h>

#include <cstring>

#include "frame_test_support.h"
#include "npw/sms/frame.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"
#include "npw/sms/resonance.h"
#include "npw/sms/sms_collection.h"
#include "support/byte_builder.h"
#include "support/failing_paths.h"

namespace NPW {
namespace {

using namespace FrameBits;
using tkz::test::ByteBuilder;
using tkz::test::TempFile;

int32_t I32At(const std::vector<uint8_t>& b, size_t at) {
  int32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

double F64At(const std::vector<uint8_t>& b, size_t at) {
  double v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

// A frame as the multiphone database stores them: pitch, peaks, a set-0 resonance list, features.
CSMSFrame* KlivFrame(double time, float hz, float level) {
  auto* f = new CSMSFrame();
  FrameLayout layout;
  layout.mask = Peaks | Pitch | FeatureBlock | ResonanceList0;
  layout.peaks = 3;
  layout.resonanceLists[0] = 2;
  f->Allocate(layout, 1);
  f->time = time;
  f->pitch = hz;
  for (int i = 0; i < 3; ++i) {
    f->peakFrequencies[i] = hz * (i + 1);
    f->peakMagnitudes[i] = level - 6.0f * i;
  }
  f->sets[0].list[0]->Set(700.0 + hz, level, 100.0);
  f->sets[0].list[1]->Set(2500.0, level - 10.0, 200.0);
  f->featureBlock->subMask = 0x7F;
  f->featureBlock->Word(6) = level;
  return f;
}

// Two regions of frames (0.5 s and 0.4 s) on the track's hop of 0.1 s, with a gap between the first
// region's last frame and the second region's start.
CSMSGenericTrack* KlivTrack() {
  auto* track = new CSMSGenericTrack();
  track->hop = 0.1;
  for (double d : {0.5, 0.4}) {
    auto* region = new CSMSRegion();
    region->duration = d;
    track->AddRegion(region);
  }
  for (int i = 0; i < 5; ++i) track->AddFrame(KlivFrame(0.1 * i, 200.0f + 10.0f * i, -10.0f - i));
  for (int i = 0; i < 4; ++i) track->AddFrame(KlivFrame(0.5 + 0.1 * i, 300.0f + 10.0f * i, -20.0f - i));
  return track;
}

TEST(NpwSmsCollection, IndexAreaLayout) {
  {
    CSMSCollection collection;
    CSMSGeneric* element = collection.InsertGeneric(-1);
    element->mode = 1;
    element->NewTrack()->AddRegion(new CSMSRegion());
    TempFile file(".sms");
    ASSERT_EQ(collection.Save(file.path().c_str(), 0, nullptr, FullComponentMask), 0);
    const auto bytes = file.Read();
    ASSERT_GE(bytes.size(), 32u);
    EXPECT_EQ(I32At(bytes, 8), 20);
    EXPECT_EQ(I32At(bytes, 12), 1);  // track count
    EXPECT_EQ(I32At(bytes, 16), 0);  // track number
    EXPECT_EQ(F64At(bytes, 20), 0.0);
    EXPECT_EQ(I32At(bytes, 28), 0);  // frames
  }
  CSMSCollection collection;
  CSMSGeneric* element = collection.InsertGeneric(-1);
  element->mode = 1;
  CSMSGenericTrack* track = element->NewTrack();
  auto* region = new CSMSRegion();
  region->duration = 0.3;
  track->AddRegion(region);
  for (int i = 0; i < 3; ++i) track->AddFrame(KlivFrame(0.1 * i, 220.0f, -3.0f));
  TempFile file(".sms");
  ASSERT_EQ(collection.Save(file.path().c_str(), 0, nullptr, FullComponentMask), 0);
  const auto bytes = file.Read();
  EXPECT_EQ(I32At(bytes, 8), 68);
  EXPECT_EQ(I32At(bytes, 12), 1);
  EXPECT_EQ(I32At(bytes, 28), 3);
  for (int k = 0; k < 3; ++k) {
    const int32_t offset = I32At(bytes, 32 + 12 * k);
    EXPECT_EQ(std::string(bytes.begin() + offset, bytes.begin() + offset + 4), "FRM2");
    EXPECT_NEAR(F64At(bytes, 36 + 12 * k), 0.1 * k, 1e-12);
  }
  for (int k = 0; k < 12; ++k) EXPECT_EQ(bytes[12 + 68 - 12 + k], 0) << k;
  // Every frame stores the number of tracks written as its index.
  EXPECT_EQ(I32At(bytes, static_cast<size_t>(I32At(bytes, 32 + 24)) + 8), 1);
}

// An old collection: "SMS " with an index, one element, one track of one region and one frame whose
// EpR set 0 has no slope depth.
std::vector<uint8_t> OldCollection(const char (&tag)[5]) {
  ByteBuilder region;
  region.F64(1.0).U8(1).U8(0).U8(0);
  ByteBuilder track;
  track.I32(0).U32(0).I32(1).Bytes(test::ChunkImage("RGN ", region.Get()));
  ByteBuilder element;
  element.U8(1).Bytes(test::ChunkImage("GTRK", track.Get()));
  ByteBuilder frame;
  frame.I32(0).F64(0.25).U64(Pitch | EpR0).F32(220.0f).F32(-4.0f).F32(-0.5f).I32(0);
  const std::vector<uint8_t> frameChunk = test::ChunkImage("FRM2", frame.Get());
  const std::vector<uint8_t> elementChunk = test::ChunkImage("GEN ", element.Get());
  const int32_t indexLength = 4 + 16 + 16;
  const int32_t frameAt = 8 + 4 + indexLength + 4 + static_cast<int32_t>(elementChunk.size()) + 4;
  ByteBuilder body;
  body.I32(indexLength).I32(1).I32(0).F64(1.0).I32(1).I32(frameAt).F64(0.25).Zeros(4);
  body.I32(1).Bytes(elementChunk).I32(1).Bytes(frameChunk);
  return test::ChunkImage(tag, body.Get());
}

TEST(NpwSmsCollection, OldAndUnknownFormats) {
  TempFile file(".sms");
  file.Write(OldCollection("SMS "));
  CSMSCollection old;
  ASSERT_EQ(old.Load(file.path().c_str()), 0);
  const CSMSFrame* frame = old.GetTrack(0, 0)->RegionAt(0)->FrameAt(0);
  ASSERT_NE(frame, nullptr);
  EXPECT_NEAR(frame->pitch, -1200.0f, 1e-3);  // read in Hz, held in cents
  EXPECT_EQ(frame->sets[0].gain, -4.0f);
  EXPECT_EQ(frame->sets[0].slope, -0.5f);
  EXPECT_EQ(frame->sets[0].slopeDepth, 10000.0f);

  // Kept open, the frame is a stub until it is looked up, and it is then read by the old file's rules.
  CSMSCollection lazyOld;
  FILE* kept = nullptr;
  ASSERT_EQ(lazyOld.Load(file.path().c_str(), 1, &kept), 0);
  ASSERT_NE(kept, nullptr);
  const CSMSGenericTrack* lazyTrack = lazyOld.GetTrack(0, 0);
  ASSERT_NE(lazyTrack, nullptr);
  EXPECT_EQ(lazyTrack->RegionAt(0)->FrameAt(0)->mask, 0u);
  CSMSFrame looked;
  ASSERT_EQ(lazyTrack->GetFrame(0.25, looked, FullComponentMask, 128, 44100, 1.0f, 1), 0);
  EXPECT_TRUE(looked.Has(EpR0));
  EXPECT_EQ(looked.sets[0].gain, -4.0f);
  EXPECT_EQ(looked.sets[0].slope, -0.5f);
  EXPECT_EQ(looked.sets[0].slopeDepth, 10000.0f);
  EXPECT_NEAR(looked.pitch, -1200.0f, 1e-3);
  std::fclose(kept);

  file.Write(OldCollection("ABCD"));
  CSMSCollection unknown;
  testing::internal::CaptureStderr();
  EXPECT_EQ(unknown.Load(file.path().c_str()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error! Unknown file format with id ABCD\n");
  // Read on with the newer layout, the frame reader seeing "ABCD": still no slope depth.
  ASSERT_NE(unknown.GetTrack(0, 0), nullptr);
  EXPECT_EQ(unknown.GetTrack(0, 0)->RegionAt(0)->FrameAt(0)->sets[0].slope, -0.5f);
}

TEST(NpwSmsCollection, LegacyFormReadsFramesUntilAnotherChunk) {
  ByteBuilder region;
  region.F64(1.0).U8(1).U8(0).U8(0);
  ByteBuilder track;
  track.I32(0).U32(0).I32(1).Bytes(test::ChunkImage("RGN ", region.Get()));
  ByteBuilder element;
  element.U8(1).Bytes(test::ChunkImage("GTRK", track.Get()));
  ByteBuilder body;
  body.I32(0).Bytes(test::ChunkImage("GEN ", element.Get()));
  for (double t : {0.0, 0.5}) {
    ByteBuilder frame;
    frame.I32(0).F64(t).U32(Pitch).F32(440.0f);
    body.Bytes(test::ChunkImage("FRM ", frame.Get()));
  }
  body.Bytes(test::ChunkImage("ENV ", std::vector<uint8_t>(20, 0)));
  ByteBuilder frame;
  frame.I32(0).F64(0.7).U32(Pitch).F32(440.0f);
  body.Bytes(test::ChunkImage("FRM ", frame.Get()));
  TempFile file(".sms");
  file.Write(test::ChunkImage("FORM", body.Get()));
  CSMSCollection collection;
  ASSERT_EQ(collection.Load(file.path().c_str()), 0);
  EXPECT_EQ(collection.tag, MakeTag("SMS "));
  ASSERT_EQ(collection.GetElementCount(), 1);
  EXPECT_EQ(collection.GetTrack(0, 0)->RegionAt(0)->FrameCount(), 2);
}

TEST(NpwSmsCollection, ListsAndFiles) {
  CSMSCollection collection;
  CSMSGeneric* elements[3];
  for (CSMSGeneric*& e : elements) e = collection.InsertGeneric(-1);
  CSMSGeneric* inserted = collection.InsertGeneric(1);
  ASSERT_NE(inserted, nullptr);
  EXPECT_EQ(collection.GetElement(0), elements[0]);
  EXPECT_EQ(collection.GetElement(1), inserted);
  EXPECT_EQ(collection.GetElement(3), elements[2]);
  EXPECT_EQ(collection.InsertGeneric(9), nullptr);
  CSMSGenericTrack* first = elements[2]->NewTrack();
  CSMSGenericTrack* second = elements[2]->NewTrack();
  EXPECT_EQ(collection.GetTrack(-1, -1), second);
  EXPECT_EQ(elements[2]->RemoveTrack(0, 1), 0);
  EXPECT_EQ(elements[2]->GetTrack(0), second);
  EXPECT_EQ(elements[2]->RemoveTrack(3, 1), 6);
  (void)first;
  EXPECT_EQ(collection.Load("/nonexistent/none.sms"), 3);
  EXPECT_EQ(collection.Save("/nonexistent/dir/out.sms", 0, nullptr, FullComponentMask), 3);
  CSMSGenericTrack track;
  EXPECT_EQ(CSMSCollection::SaveSMSFrameCollection("/nonexistent/dir/out.sms", &track, FullComponentMask, 0, nullptr), 3);
  EXPECT_EQ(CSMSCollection::SaveSMSFrameCollection("/tmp/x.sms", nullptr, FullComponentMask, 0, nullptr), 1);
}

TEST(NpwSmsCollection, LazyMultiphoneTrackAnswersLikeTheLoadedOne) {
  std::unique_ptr<CSMSGenericTrack> original(KlivTrack());
  const double times[] = {0.0, 0.05, 0.2, 0.4, 0.47, 0.52, 0.6, 0.75, 0.9, 1.5};
  std::vector<std::unique_ptr<CSMSFrame>> expected;
  for (double t : times) {
    expected.emplace_back(new CSMSFrame());
    ASSERT_EQ(original->GetFrame(t, *expected.back(), FullComponentMask, 128, 44100, 1.0f, 1), 0);
  }
  TempFile file(".sms");
  FILE* kept = nullptr;
  ASSERT_EQ(CSMSCollection::SaveSMSFrameCollection(file.path().c_str(), original.get(), FullComponentMask, 1, &kept), 0);
  ASSERT_NE(kept, nullptr);
  // The saved track's own frames are stubs of the kept file now.
  EXPECT_EQ(original->RegionAt(0)->FrameAt(1)->mask, 0u);

  FILE* lazyFile = nullptr;
  CSMSCollection lazy;
  ASSERT_EQ(lazy.Load(file.path().c_str(), 1, &lazyFile), 0);
  ASSERT_NE(lazyFile, nullptr);
  const CSMSGenericTrack* track = lazy.GetTrack(0, 0);
  ASSERT_NE(track, nullptr);
  ASSERT_EQ(track->RegionCount(), 2);
  EXPECT_EQ(track->RegionAt(1)->FrameCount(), 4);
  EXPECT_EQ(track->RegionAt(1)->FrameAt(0)->mask, 0u);  // a stub
  for (size_t k = 0; k < std::size(times); ++k) {
    for (const CSMSGenericTrack* t : {track, static_cast<const CSMSGenericTrack*>(original.get())}) {
      CSMSFrame out;
      ASSERT_EQ(t->GetFrame(times[k], out, FullComponentMask, 128, 44100, 1.0f, 1), 0);
      const CSMSFrame& want = *expected[k];
      // Frames read from a file hold their pitch in cents.
      EXPECT_EQ(out.mask & ~PitchInCents, want.mask & ~PitchInCents) << times[k] << (t == track ? " lazy" : " saved");
      EXPECT_NEAR(out.GetPitchHz(), want.GetPitchHz(), 1e-2) << times[k] << (t == track ? " lazy" : " saved");
      // An exact frame carries its time in the list (region-relative), loaded from the file or not; the
      // file stores the absolute time (region start added), which a lazy lookup must not hand out.
      EXPECT_NEAR(out.time, want.time, 1e-9) << times[k] << (t == track ? " lazy" : " saved");
      ASSERT_EQ(out.peakCount, want.peakCount);
      for (int i = 0; i < out.peakCount; ++i) EXPECT_NEAR(out.peakMagnitudes[i], want.peakMagnitudes[i], 1e-4);
      ASSERT_EQ(out.sets[0].listCount, 2);
      EXPECT_NEAR(out.sets[0].list[0]->centre, want.sets[0].list[0]->centre, 1e-3) << times[k];
      EXPECT_NEAR(out.featureBlock->Word(6), want.featureBlock->Word(6), 1e-5);
    }
  }
  std::fclose(lazyFile);
  std::fclose(kept);
}

TEST(NpwSmsCollection, ALazyTrackSavedAgainStillAnswersFromItsOwnFile) {
  std::unique_ptr<CSMSGenericTrack> track(KlivTrack());
  const double times[] = {0.0, 0.25, 0.47, 0.6, 0.8};
  std::vector<float> pitches;
  for (double t : times) {
    CSMSFrame out;
    ASSERT_EQ(track->GetFrame(t, out, FullComponentMask, 128, 44100, 1.0f, 1), 0);
    pitches.push_back(out.GetPitchHz());
  }
  TempFile first(".sms");
  FILE* kept = nullptr;
  ASSERT_EQ(CSMSCollection::SaveSMSFrameCollection(first.path().c_str(), track.get(), FullComponentMask, 1, &kept), 0);
  ASSERT_NE(kept, nullptr);
  // Saved again without keep-open, leaving the feature blocks out, so the frames lie elsewhere in the
  // second file: the track's frames stay stubs of the first file, where they still are.
  TempFile second(".sms");
  ASSERT_EQ(CSMSCollection::SaveSMSFrameCollection(second.path().c_str(), track.get(), FullComponentMask & ~FeatureBlock,
                                                   0, nullptr),
            0);
  EXPECT_EQ(track->RegionAt(0)->FrameAt(1)->mask, 0u);
  for (size_t k = 0; k < std::size(times); ++k) {
    CSMSFrame out;
    ASSERT_EQ(track->GetFrame(times[k], out, FullComponentMask, 128, 44100, 1.0f, 1), 0) << times[k];
    EXPECT_NEAR(out.GetPitchHz(), pitches[k], 1e-2) << times[k];
    EXPECT_TRUE(out.Has(FeatureBlock)) << times[k];
  }
  // The second file holds the frames without their feature blocks.
  CSMSCollection reread;
  ASSERT_EQ(reread.Load(second.path().c_str()), 0);
  const CSMSFrame* stored = reread.GetTrack(0, 0)->RegionAt(1)->FrameAt(2);
  ASSERT_NE(stored, nullptr);
  EXPECT_TRUE(stored->Has(Pitch));
  EXPECT_FALSE(stored->Has(FeatureBlock));
  std::fclose(kept);
}

TEST(NpwSmsCollection, DamagedFilesAreRefused) {
  std::unique_ptr<CSMSGenericTrack> track(KlivTrack());
  TempFile file(".sms");
  ASSERT_EQ(CSMSCollection::SaveSMSFrameCollection(file.path().c_str(), track.get(), FullComponentMask, 0, nullptr), 0);
  const auto bytes = file.Read();
  for (size_t cut = 8; cut < bytes.size(); cut += 37) {
    TempFile shorter(".sms");
    std::vector<uint8_t> head(bytes.begin(), bytes.begin() + static_cast<long>(cut));
    head[4] = static_cast<uint8_t>(cut);  // a size that matches the cut file
    head[5] = static_cast<uint8_t>(cut >> 8);
    shorter.Write(head);
    CSMSCollection whole;
    EXPECT_NE(whole.Load(shorter.path().c_str()), 0) << cut;
    // Kept open, only the index is checked; a frame cut short is refused when it is loaded.
    CSMSCollection lazy;
    FILE* f = nullptr;
    if (lazy.Load(shorter.path().c_str(), 1, &f) == 0) {
      CSMSFrame out;
      for (double t = 0.0; t < 1.0; t += 0.05) lazy.GetTrack(0, 0)->GetFrame(t, out, FullComponentMask, 128, 44100, 1.0f, 1);
    }
    if (f != nullptr) std::fclose(f);
  }
  // An index offset that points outside the file is refused even when the frames stay in it.
  std::vector<uint8_t> damaged = bytes;
  const int32_t outside = 1 << 30;
  std::memcpy(damaged.data() + 32, &outside, 4);
  file.Write(damaged);
  CSMSCollection collection;
  FILE* f = nullptr;
  EXPECT_EQ(collection.Load(file.path().c_str(), 1, &f), 1);
  EXPECT_EQ(f, nullptr);
  // An offset inside the file that is not a frame is found when the stub is loaded.
  const int32_t notFrame = 12;
  std::memcpy(damaged.data() + 32, &notFrame, 4);
  file.Write(damaged);
  CSMSCollection misplaced;
  ASSERT_EQ(misplaced.Load(file.path().c_str(), 1, &f), 0);
  CSMSFrame out;
  EXPECT_EQ(misplaced.GetTrack(0, 0)->GetFrame(0.0, out, FullComponentMask, 128, 44100, 1.0f, 1), 1);
  std::fclose(f);
}

// A save that cannot write its file whole reports it (3), whether the writes fail at once or only
// when the buffer goes out (the full device), or the folder cannot be written; nothing is left under
// the name there, and a one-track save reports the same. With keep open the file is handed out all
// the same, since the frames now read from it.
TEST(NpwSmsCollection, FailedWritesAreReported) {
  tkz::test::FailingPaths paths;
  for (const int keepOpen : {0, 1}) {
    for (const std::string& path : {paths.full, paths.Unwritable("take.sms")}) {
      CSMSCollection collection;
      CSMSGeneric* element = collection.InsertGeneric(-1);
      element->mode = 1;
      element->AddTrack(KlivTrack());
      FILE* file = nullptr;
      EXPECT_EQ(collection.Save(path.c_str(), keepOpen, &file, FullComponentMask), CSMSCollection::kNoFile)
          << path << ", keep open " << keepOpen;
      if (file != nullptr) std::fclose(file);
      CSMSGenericTrack* track = KlivTrack();
      EXPECT_EQ(CSMSCollection::SaveSMSFrameCollection(path.c_str(), track, FullComponentMask, 0, nullptr),
                CSMSCollection::kNoFile)
          << path;
      delete track;
    }
  }
  EXPECT_TRUE(paths.UnwritableLeftEmpty());
  // The same collection saves whole to a file that can be written.
  tkz::test::TempFile good(".sms");
  CSMSCollection collection;
  CSMSGeneric* element = collection.InsertGeneric(-1);
  element->mode = 1;
  element->AddTrack(KlivTrack());
  EXPECT_EQ(collection.Save(good.path().c_str(), 0, nullptr, FullComponentMask), 0);
  CSMSCollection back;
  EXPECT_EQ(back.Load(good.path().c_str()), 0);
  EXPECT_EQ(back.GetTrackCount(), 1);
}

}  // namespace
}  // namespace NPW
