// Writes seed inputs for the analysis-side frame and collection fuzz targets: frame chunks of every
// component kind and collection files (a multiphone-style track, an older "SMS " file and a "FORM"
// file), made by our own writers, each preceded by the target's option byte.
// Usage: seeds_npw_sms <folder>  (files go to <folder>/fuzz_npw_frame_body/ and
// <folder>/fuzz_npw_sms_collection/).

#include <cstdio>
#include <string>
#include <vector>

#include "npw/base/envelope.h"
#include "npw/sms/frame.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"
#include "npw/sms/resonance.h"
#include "npw/sms/sms_collection.h"
#include "tools/effect_template_writer.h"
#include "tools/seed_files.h"

namespace {

using namespace NPW::FrameBits;

// Serializes any chunk type that has a Write(ChunkStream&) member and returns the bytes that
// tkz_seeds::BytesWrittenBy collects from the file it hands to the lambda.
template <class Chunk>
std::vector<uint8_t> WriteChunk(Chunk& chunk) {
  return tkz_seeds::BytesWrittenBy([&](FILE* file) {
    NPW::ChunkStream stream(file, 0);
    chunk.Write(stream);
  });
}

// Builds a heap frame with every component in FullComponentMask, plus the compact peak and
// envelope bits when `compact` is set; the caller deletes it. The counts in the layout must match
// the loops below (6 peaks, 8 envelope points, 12 residual samples), because the loops write
// exactly that many entries into the arrays Allocate sizes from the layout.
NPW::CSMSFrame* RichFrame(double time, float hz, bool compact) {
  auto* f = new NPW::CSMSFrame();
  NPW::FrameLayout layout;
  layout.mask = NPW::FullComponentMask | (compact ? CompactPeaks | CompactEnvelope : 0);
  layout.peaks = 6;
  layout.envelopePoints = 8;
  layout.residualSamples = 12;
  layout.vqLabels = 5;
  layout.valueListA = 2;
  layout.valuePairList = 2;
  layout.valueListB = 3;
  layout.resonanceLists[0] = 4;
  layout.resonanceLists[1] = 2;
  layout.epRResonances[0] = 1;
  layout.epRResonances[1] = 1;
  // The value fields are filled only after Allocate, because the peak, envelope, residual and
  // feature arrays exist only once the layout has been applied.
  f->Allocate(layout, 1);
  f->time = time;
  f->pitch = hz;
  for (int i = 0; i < 6; ++i) {
    // Full frames hold harmonics of the pitch, so with hz 220 the peaks are 220, 440, ... 1320;
    // compact frames hold the small values 1 to 6 instead.
    f->peakFrequencies[i] = compact ? static_cast<float>(i + 1) : hz * (i + 1);
    f->peakMagnitudes[i] = -6.0f * i;
    f->peakPhases[i] = 0.5f * i;
  }
  for (int i = 0; i < 8; ++i) {
    f->envelopeMagnitudes[i] = -3.0f * i;
    f->envelopePhases[i] = 0.25f * i;
  }
  // Residual samples run from -1800 (i = 0) to 1500 (i = 11) in steps of 300, well inside the
  // int16_t range.
  for (int i = 0; i < 12; ++i) f->residual[i] = static_cast<int16_t>(i * 300 - 1800);
  // The sub-mask sets the low 20 bits; words 1 to 137 then get 0.01 to 1.37, and word 0 is not
  // written.
  f->featureBlock->subMask = 0xFFFFF;
  for (int w = 1; w < 138; ++w) f->featureBlock->Word(w) = 0.01f * w;
  f->peakEnvelopeCurve->SetValue(0.2, -10.0f);
  f->landmarkCurve->Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, 0.0f, 100.0f, 0.0f, 2, 0, 0);
  f->landmarkCurve->SetValue(0.3, 1.0f);
  f->sets[0].residualEnvelope->SetValue(0.4, -20.0f);
  f->sets[0].gain = -2.0f;
  f->sets[0].slopeDepth = 3.0f;
  f->sets[0].slope = -0.001f;
  return f;
}

// An older "FRM " chunk: 32-bit mask, two peaks (frequencies and magnitudes) and a pitch in Hz.
std::vector<uint8_t> OldFrameChunk() {
  std::vector<uint8_t> bytes;
  auto put = [&bytes](const void* value, size_t n) {
    const auto* p = static_cast<const uint8_t*>(value);
    bytes.insert(bytes.end(), p, p + n);
  };
  // The tag and a 32-bit size come first, followed by index, time, mask, peak count and then the
  // float values in native byte order.
  const char tag[4] = {'F', 'R', 'M', ' '};
  put(tag, 4);
  const uint32_t size = 8 + 4 + 8 + 4 + 4 + 2 * 8 + 4;
  put(&size, 4);
  const int32_t index = 0;
  const double time = 0.25;
  const uint32_t mask = static_cast<uint32_t>(PeakFrequencies | PeakMagnitudes | Pitch);
  const int32_t peaks = 2;
  // The values are read as the two peak frequencies, the two peak magnitudes and then the pitch,
  // matching the three mask bits.
  const float values[5] = {220.0f, 440.0f, -6.0f, -12.0f, 220.0f};
  put(&index, 4);
  put(&time, 8);
  put(&mask, 4);
  put(&peaks, 4);
  put(values, sizeof values);
  return bytes;
}

// Gives a track with a 0.01 s hop and two regions whose durations match their frames: 5 frames ×
// 0.01 = 0.05 s, then 4 × 0.01 = 0.04 s. The first five frames rise from 200 to 220 Hz, and the
// odd ones (i = 1, 3) are compact; the last four stay at 300 Hz.
NPW::CSMSGenericTrack* MultiphoneTrack() {
  auto* track = new NPW::CSMSGenericTrack();
  track->hop = 0.01;
  for (double d : {0.05, 0.04}) {
    auto* region = new NPW::CSMSRegion();
    region->duration = d;
    track->AddRegion(region);
  }
  for (int i = 0; i < 5; ++i) track->AddFrame(RichFrame(0.01 * i, 200.0f + 5.0f * i, (i & 1) != 0));
  for (int i = 0; i < 4; ++i) track->AddFrame(RichFrame(0.05 + 0.01 * i, 300.0f, false));
  return track;
}

// Writes a collection holding one generic element that carries `track`, then overwrites the first
// four bytes with `tag`. This way the "SMS2", "SMS " and "ABCD" variants differ only in their
// leading tag. If fewer than four bytes were written, nothing is overwritten.
std::vector<uint8_t> CollectionFile(NPW::CSMSGenericTrack* track, const char (&tag)[5]) {
  std::vector<uint8_t> bytes = tkz_seeds::BytesWrittenBy([&](FILE* file) {
    NPW::CSMSCollection collection;
    NPW::CSMSGeneric* element = collection.InsertGeneric(-1);
    element->mode = 1;
    element->AddTrack(track);
    collection.selectedElement = -1;
    NPW::ChunkStream stream(file, 0);
    collection.Write(stream);
    // The track is detached before the collection is destroyed at the end of the lambda, because
    // the same track is written again by later calls and deleted by main.
    element->ClearTracks(0);
  });
  for (int i = 0; i < 4 && bytes.size() >= 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(tag[i]);
  return bytes;
}

}  // namespace

// Exits with 2 when no seed root is given and with 1 when either target folder cannot be made.
int main(int argc, char** argv) {
  const std::string root = tkz_seeds::SeedRoot(argc, argv);
  if (root.empty()) return 2;
  const std::string frames = tkz_seeds::TargetFolder(root, "fuzz_npw_frame_body");
  const std::string collections = tkz_seeds::TargetFolder(root, "fuzz_npw_sms_collection");
  if (frames.empty() || collections.empty()) return 1;

  // Each frame goes out twice with identical chunk bytes; only the leading option byte differs (0
  // or 3).
  for (bool compact : {false, true}) {
    NPW::CSMSFrame* frame = RichFrame(0.5, 220.0f, compact);
    const std::vector<uint8_t> bytes = WriteChunk(*frame);
    tkz_seeds::WriteSeedFile(frames, compact ? "compact" : "full", {0}, bytes);
    tkz_seeds::WriteSeedFile(frames, compact ? "compact_sms" : "full_sms", {3}, bytes);
    delete frame;
  }
  tkz_seeds::WriteSeedFile(frames, "old_tag", {0}, OldFrameChunk());
  {
    // Shaped like the voice-effect templates: the whisper noise frame and a choir harmonic frame.
    NPW::CSMSFrame noise;
    effect_template_writer::NoiseFrame(noise);
    tkz_seeds::WriteSeedFile(frames, "template_whisper", {0}, WriteChunk(noise));
    NPW::CSMSFrame* harmonic = kliv_fixture::HarmonicFrame(0.0, 162.5, 40);
    tkz_seeds::WriteSeedFile(frames, "template_phase_alignment", {0}, WriteChunk(*harmonic));
    delete harmonic;
  }

  // The same track feeds four collection seeds: "SMS2" under option bytes 0 and 1, then the "SMS "
  // and "ABCD" tags.
  NPW::CSMSGenericTrack* track = MultiphoneTrack();
  const std::vector<uint8_t> sms2 = CollectionFile(track, "SMS2");
  tkz_seeds::WriteSeedFile(collections, "multiphone", {0}, sms2);
  tkz_seeds::WriteSeedFile(collections, "multiphone_lazy", {1}, sms2);
  tkz_seeds::WriteSeedFile(collections, "older", {0}, CollectionFile(track, "SMS "));
  tkz_seeds::WriteSeedFile(collections, "unknown", {1}, CollectionFile(track, "ABCD"));
  delete track;
  NPW::CSMSGenericTrack* choir = effect_template_writer::Harmonic(247.17, 0.1);
  tkz_seeds::WriteSeedFile(collections, "template_choir", {0}, CollectionFile(choir, "SMS2"));
  delete choir;
  return 0;
}
