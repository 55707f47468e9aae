// Reads arbitrary bytes as an SMS collection file (or, with option bit 2, as whatever chunk its header
// names: a region, a generic track or element), then does what a user of the file does: looks frames
// up on every track, computes spectral change, and writes the whole thing back.
// Option byte: bit 0 leave the frames in the file (deferred), bit 1 do not load frames, bit 2 read the
// root by its tag. The rest is the file.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/chunks/chunk.h"
#include "fuzz/memory_file.h"
#include "sms/frame.h"
#include "sms/generic_track.h"
#include "sms/region.h"
#include "sms/sms_collection.h"

namespace {

void ExerciseTrack(const TKZ5::CSMSGenericTrack& track) {
  TKZ5::FrameLookupArguments args;
  args.residualRate = 0.75f;
  TKZ5::CSMSFrame out;
  int full = 0;
  for (double t : {-1.0, 0.0, 0.013, 0.26, 1.0, track.totalDuration * 0.5, track.totalDuration, 1e9}) {
    track.GetFrameAtTime(t, out, TKZ5::FrameBits::kAll, 0, args, full);
    full ^= 1;
  }
  float* curve = nullptr;
  int32_t count = 0;
  track.ComputeSpectralChange(&curve, &count);
  delete[] curve;
}

void ExerciseRegion(TKZ5::CSMSRegion& region, TKZ5::ChunkStream& stream) {
  TKZ5::FrameLookupArguments args;
  TKZ5::CSMSFrame out;
  for (double t : {0.0, 0.01, region.duration * 0.5, region.duration}) {
    region.GetFrameAtTime(t, out, TKZ5::FrameBits::kAll, 0, args, 1);
  }
  TKZ5::CSMSRegion copy;
  region.CopyTo(copy, 1);
  // The stored frame block, looked up in the file as the singer database does.
  stream.ClearFailure();
  region.ReadStoredFrameCount(stream);
  region.ReadStoredFrame(stream, -2, &out);
  TKZ5::CSMSFrame* first = nullptr;
  TKZ5::CSMSFrame* second = nullptr;
  region.ReadStoredFramesAround(stream, 0.01, &first, &second, nullptr);
  if (second != first) delete second;
  delete first;
}

void WriteBack(TKZ5::CChunk& chunk) {
  static std::vector<uint8_t> sink(1 << 20);
  const fuzz_memory::OutputFile file(sink);
  if (file.get() == nullptr) return;
  TKZ5::ChunkStream stream(file.get(), 0);
  chunk.Write(stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t options = data[0];
  const fuzz_memory::InputFile file(data + 1, size - 1);
  if (file.get() == nullptr) return 0;
  {
    TKZ5::ChunkStream stream(file.get(), 0);
    stream.deferFrames = options & 1;
    stream.loadFrames = (options & 2) ? 0 : 1;
    std::unique_ptr<TKZ5::CChunk> root;
    if (options & 4) {
      root.reset(stream.CreateNextChunk());
    } else {
      root.reset(new TKZ5::CSMSCollection());
    }
    if (root) {
      root->Read(stream);
      stream.owner = nullptr;
      if (auto* collection = dynamic_cast<TKZ5::CSMSCollection*>(root.get())) {
        for (const TKZ5::CSMSGeneric* element : collection->elements) {
          for (const TKZ5::CSMSGenericTrack* track : element->tracks) ExerciseTrack(*track);
        }
      } else if (auto* element = dynamic_cast<TKZ5::CSMSGeneric*>(root.get())) {
        for (const TKZ5::CSMSGenericTrack* track : element->tracks) ExerciseTrack(*track);
      } else if (auto* track = dynamic_cast<TKZ5::CSMSGenericTrack*>(root.get())) {
        ExerciseTrack(*track);
      } else if (auto* region = dynamic_cast<TKZ5::CSMSRegion*>(root.get())) {
        ExerciseRegion(*region, stream);
      }
      WriteBack(*root);
    }
  }
  return 0;
}
