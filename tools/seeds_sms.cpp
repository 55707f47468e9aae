// Writes seed inputs for the SMS collection fuzz target: collection files, regions and tracks made by
// our own writers, each preceded by the target's option byte (deferred frames, no frames, root by tag).
// Usage: seeds_sms <folder>  (files go to <folder>/fuzz_sms_collection/).

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/chunks/chunk.h"
#include "base/curves/envelope.h"
#include "sms/frame.h"
#include "sms/generic_track.h"
#include "sms/region.h"
#include "sms/sms_collection.h"
#include "tools/seed_files.h"
#include "voicedb/scoring_note.h"

namespace {

using namespace TKZ5::FrameBits;

// The chunk is written through a ChunkStream opened with flag 0 on the FILE that BytesWrittenBy
// hands in, and those bytes are returned; the stream lives only inside the lambda.
std::vector<uint8_t> WriteChunk(TKZ5::CChunk& chunk) {
  return tkz_seeds::BytesWrittenBy([&](FILE* file) {
    TKZ5::ChunkStream stream(file, 0);
    chunk.Write(stream);
  });
}

// The single option byte goes in front of the bytes, so the target reads it first and the chunk or
// collection starts at the second byte.
void Save(const std::string& folder, const std::string& name, uint8_t options, const std::vector<uint8_t>& bytes) {
  tkz_seeds::WriteSeedFile(folder, name, {options}, bytes);
}

TKZ5::CSMSFrame* Frame(double time, float pitch, bool rich) {
  auto* frame = new TKZ5::CSMSFrame();
  TKZ5::FrameLayout layout;
  // Plain frames store only pitch; rich ones also allocate peaks, residual, feature block and sine
  // envelope, sized by the 4 peaks and 16 residual samples that the loops below fill.
  layout.mask = kPitch | (rich ? kPeaks | kResidual | kFeatureBlock | kSineEnvelope : 0);
  layout.peaks = 4;
  layout.residualSamples = 16;
  frame->Allocate(layout, 1);
  frame->mask |= kPitchInCents;
  frame->time = time;
  frame->pitch = pitch;
  if (rich) {
    for (int i = 0; i < 4; ++i) frame->peakFrequencies[i] = 220.0f * (i + 1);
    for (int i = 0; i < 16; ++i) frame->residual[i] = static_cast<int16_t>(i * 100 - 800);
    // Feature words 91 through 110 (twenty words) are scaled by the frame's pitch; for example,
    // word 100 at pitch 150 gets 100 * 150 * 0.001 = 15.
    for (int w = 91; w <= 110; ++w) frame->featureBlock->Word(w) = static_cast<float>(w) * pitch * 0.001f;
    frame->sineEnvelope->SetValue(0.25, -12.0f);
  }
  return frame;
}

TKZ5::CSMSRegion* Region(int frames, double period, float base, bool rich) {
  auto* region = new TKZ5::CSMSRegion();
  region->framePeriod = period;
  // Frame i sits at time period*i with pitch base+50*i, so 3 frames at period 0.01 from base 0
  // have times 0, 0.01, 0.02, pitches 0, 50, 100 and a duration of 0.03.
  for (int i = 0; i < frames; ++i) region->AddFrame(Frame(period * i, base + 50.0f * i, rich));
  region->duration = period * frames;
  return region;
}

TKZ5::CSMSGenericTrack* Track(const std::vector<int>& counts, bool rich) {
  auto* track = new TKZ5::CSMSGenericTrack();
  float base = 0.0f;
  for (int n : counts) {
    // Each region takes the track's own hop as its frame period, and each later region starts 300
    // higher, so counts {3, 5} give regions based at 0 and 300.
    track->AddRegion(Region(n, track->hop, base, rich), -1);
    base += 300.0f;
  }
  return track;
}

// WriteToFile takes a path, so a unique temporary file is made with mkstemp and its descriptor
// closed before the write; the bytes are read back and the file removed, and an empty vector comes
// back if the file can't be made.
std::vector<uint8_t> WriteCollection(TKZ5::CSMSCollection& collection, const TKZ5::ElementSelector* selector) {
  std::string path = (std::filesystem::temp_directory_path() / "tkz_seed_sms_XXXXXX").string();
  const int fd = mkstemp(path.data());
  if (fd < 0) return {};
  close(fd);
  collection.WriteToFile(path.c_str(), 0, nullptr, selector, 1, TKZ5::ChunkStream::kAllComponents);
  std::vector<uint8_t> bytes;
  if (FILE* file = fopen(path.c_str(), "rb")) {
    bytes = tkz_seeds::ReadWholeFile(file);
    fclose(file);
  }
  remove(path.c_str());
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  if (const int status = tkz_seeds::SeedFolderFromArguments(argc, argv, "fuzz_sms_collection", &folder)) return status;

  // A collection of three elements (modes 1, 2 and 3) with frames in the frame area.
  TKZ5::CSMSCollection collection;
  // The three elements use modes 1, 2 and 3; the third holds four tracks of 1 to 4 frames, of
  // which only the first has rich frames.
  auto* one = new TKZ5::CSMSGeneric();
  one->mode = 1;
  one->AddTrack(Track({3, 5}, true));
  collection.AddElement(one);
  auto* two = new TKZ5::CSMSGeneric();
  two->mode = 2;
  two->AddTrack(Track({2}, false));
  two->AddTrack(Track({1, 1, 2}, false));
  collection.AddElement(two);
  auto* four = new TKZ5::CSMSGeneric();
  four->mode = 3;
  for (int i = 0; i < 4; ++i) four->AddTrack(Track({i + 1}, i == 0));
  collection.AddElement(four);
  const std::vector<uint8_t> file = WriteCollection(collection, nullptr);
  // The same collection bytes are saved under option bytes 0, 1 and 2, so one file is read in
  // three ways.
  Save(folder, "collection", 0, file);
  Save(folder, "collection_deferred", 1, file);
  Save(folder, "collection_no_frames", 2, file);
  TKZ5::ElementSelector selector;
  // Element index 1 in the selector is handed to WriteToFile, so this seed is written from a
  // selection of the same collection.
  selector.index = 1;
  Save(folder, "collection_selected", 0, WriteCollection(collection, &selector));

  // A track whose region refers to a scoring note, as its own file.
  TKZ5::CSMSGenericTrack* noted = Track({4}, true);
  // The note-index section flag with index 0 makes the first region refer to note 0 of
  // scoringNotes, which holds the single note added next.
  noted->RegionAt(0)->sectionFlags |= TKZ5::CSMSRegion::kSectionNoteIndex;
  noted->RegionAt(0)->noteIndex = 0;
  noted->scoringNotes = new TKZ5::CScoringNoteArray();
  noted->scoringNotes->AddNote(new TKZ5::CScoringNote("a", 0.5, 1.5, 2));
  Save(folder, "track", 4, WriteChunk(*noted));
  TKZ5::CSMSCollection single;
  auto* holder = new TKZ5::CSMSGeneric();
  holder->mode = 1;
  // The track just written alone is now given to holder, so the track seed and collection_noted
  // carry the same track.
  holder->AddTrack(noted);
  single.AddElement(holder);
  Save(folder, "collection_noted", 1, WriteCollection(single, nullptr));

  // A region with every stored section, its curves and its own frame block.
  TKZ5::CSMSRegion* region = Region(6, 0.01, 100.0f, true);
  // All eight low section bits are set, and the fields below give those sections content: two
  // records, three values, zero-filled Record24 and Record48, and envelope flags 0x7f over curves
  // that each get one point at 0.5.
  region->sectionFlags = 0xff;
  region->records.resize(2);
  region->valueCount = 3;
  region->record24.reset(new TKZ5::CSMSRegion::Record24{});
  region->record48.reset(new TKZ5::CSMSRegion::Record48{});
  region->envelopeFlags = 0x7f;
  for (auto& curve : region->curves) curve.SetValue(0.5, 1.0f);
  region->extraCurve = new TKZ5::CEnvelope();
  // The extra curve gets one point at 0.25 with value 2 after its setup, so it's stored with
  // content.
  region->extraCurve->Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -10, 10, 0, 1, 0, 0);
  region->extraCurve->SetValue(0.25, 2.0f);
  Save(folder, "region", 4, WriteChunk(*region));
  // The same region goes out under option 5, which differs from option 4 in its low bit, the bit
  // set on collection_deferred.
  Save(folder, "region_deferred", 5, WriteChunk(*region));
  // The region was never added to a collection or track, so it's deleted here.
  delete region;
  return 0;
}
