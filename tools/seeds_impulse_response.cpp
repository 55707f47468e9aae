// Seed writer for fuzz_impulse_response: impulse-response collections as the analysis processor takes
// them (one element of one track, regions of frames with envelopes; the first frame is not listed).
// Usage: seeds_impulse_response <folder>  (files go to <folder>/fuzz_impulse_response/).

#include <cstdio>
#include <string>
#include <vector>

#include "impulse_response_writer.h"
#include "npw/base/chunk_stream.h"
#include "npw/sms/frame.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"
#include "npw/sms/sms_collection.h"
#include "seed_files.h"

namespace {

// Builds one frame holding only an envelope of count values: magnitudes drop 0.1 per bin and 3 per
// hundredth of a second, so bin 10 at time 0.01 is -6 - 1 - 3 = -10; phases, when asked for, rise
// 0.01 per bin. The mask bits and envelopeCount are set by hand after AllocateEnvelope.
NPW::CSMSFrame* ResponseFrame(double time, int count, bool phases) {
  auto* frame = new NPW::CSMSFrame();
  const uint64_t bits = NPW::FrameBits::EnvelopeMagnitudes | (phases ? NPW::FrameBits::EnvelopePhases : 0);
  frame->AllocateEnvelope(count, bits, 1);
  frame->mask |= bits;
  frame->envelopeCount = count;
  frame->time = time;
  for (int i = 0; i < count; ++i) {
    frame->envelopeMagnitudes[i] = -6.0f - 0.1f * i - 3.0f * static_cast<float>(time * 100.0);
    if (phases) frame->envelopePhases[i] = 0.01f * i;
  }
  return frame;
}

std::vector<uint8_t> ResponseFile(int frames, int count, bool phases) {
  // FillResponseCollection is handed the frame count and a callback that ignores the index and
  // builds each frame from its time; the filled collection is then written to the temporary file.
  return tkz_seeds::BytesWrittenBy([&](FILE* file) {
    NPW::CSMSCollection collection;
    impulse_response_writer::FillResponseCollection(
        collection, frames, [&](int, double time) { return ResponseFrame(time, count, phases); });
    NPW::ChunkStream stream(file, 0);
    collection.Write(stream);
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = tkz_seeds::SeedRoot(argc, argv);
  if (root.empty()) return 2;
  const std::string folder = tkz_seeds::TargetFolder(root, "fuzz_impulse_response");
  if (folder.empty()) return 1;
  // No selector bytes; the write results are not checked, so the exit status is 0 once the folder
  // exists.
  tkz_seeds::WriteSeedFile(folder, "two_frames", {}, ResponseFile(2, 129, true));
  tkz_seeds::WriteSeedFile(folder, "four_frames_no_phases", {}, ResponseFile(4, 129, false));
  tkz_seeds::WriteSeedFile(folder, "short_envelopes", {}, ResponseFile(3, 17, true));
  return 0;
}
