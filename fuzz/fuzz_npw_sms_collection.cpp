// Reads arbitrary bytes as an analysis SMS collection file, whole or with its frames left in the file
// (keep-open), then does what the multiphone renderer does with it: asks every track for frames at many
// times, labels the frames, and writes the collection back.
// Option byte: bit 0 keep-open (lazy frames). The rest is the file.

#include <cstdint>
#include <cstdio>
#include <vector>

#include "fuzz/memory_file.h"
#include "npw/sms/frame.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"
#include "npw/sms/sms_collection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t options = data[0];
  const fuzz_memory::InputFile file(data + 1, size - 1);
  if (file.get() == nullptr) return 0;
  NPW::CSMSCollection collection;
  collection.ReadFile(file.get(), options & 1);
  NPW::CSMSFrame out;
  for (const NPW::CSMSGeneric* element : collection.elements) {
    for (NPW::CSMSGenericTrack* track : element->tracks) {
      const double duration = track->duration;
      for (double t : {-1.0, 0.0, 0.003, 0.26, duration * 0.37, duration * 0.5, duration, duration + 1.0}) {
        track->GetFrame(t, out, NPW::FullComponentMask, 128, 44100, 0.75f, 1);
        track->GetFrame(t, out, NPW::FullComponentMask, 128, 44100, 1.0f, 0);
        NPW::CSMSFrame* found = nullptr;
        track->FindFrameAtTime(t, &found, nullptr, nullptr);
      }
      for (NPW::CSMSRegion* region : track->regions) {
        region->ComputeEndMarks();
        region->ComputeFeatureTracks(0.005);
      }
    }
  }
  static std::vector<uint8_t> sink(1 << 20);
  const fuzz_memory::OutputFile output(sink);
  if (output.get() != nullptr) {
    NPW::ChunkStream writer(output.get(), 0);
    collection.selectedElement = -1;
    collection.Write(writer);
  }
  return 0;
}
