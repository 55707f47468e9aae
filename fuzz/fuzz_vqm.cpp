// Feeds arbitrary bytes to the voice-quality sample readers. The first byte chooses how:
//   bit 0 clear: the rest is a "VQM.vdb" file; its root is read and the sample sets are built from it
//   bit 0 set:   the rest is a singer's data stream; it starts with a small header that a growl unit
//                takes its parts from (per part: int64 sample position, int32 sample count, int32 frame
//                count n, n int64 frame positions). Bits 1 and 2 hold the number of parts less one, so
//                the header ends where the seed writer ended it and positions count from there.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/chunk.h"
#include "fuzz/memory_file.h"
#include "voicedb/unit_families.h"
#include "voicedb/vqm_samples.h"

namespace {

constexpr int kMaxParts = 4;
constexpr int32_t kMaxFramesPerPart = 64;

template <class T>
bool Take(const uint8_t*& data, size_t& size, T* value) {
  if (size < sizeof(T)) return false;
  std::memcpy(value, data, sizeof(T));
  data += sizeof(T);
  size -= sizeof(T);
  return true;
}

void ReadVdb(const uint8_t* data, size_t size) {
  const fuzz_memory::InputFile file(data, size);
  if (file.get() == nullptr) return;
  std::vector<TKZ5::VQMSampleSet> sets;
  {
    TKZ5::ChunkStream stream(file.get(), 0);
    std::unique_ptr<TKZ5::CChunk> root(stream.CreateNextChunk());
    if (root == nullptr) return;
    root->Read(stream);
    // Frames a region left in the file are read through it: build while the file is open.
    TKZ5::ParseVQMSampleSets(sets, dynamic_cast<TKZ5::CChunkArray*>(root.get()));
  }
}

void ReadDataStream(int parts, const uint8_t* data, size_t size) {
  TKZ5::CDBVVQMPhU unit;
  for (int p = 0; p < parts; ++p) {
    int64_t samplePosition = 0;
    int32_t sampleCount = 0;
    int32_t frames = 0;
    if (!Take(data, size, &samplePosition) || !Take(data, size, &sampleCount) || !Take(data, size, &frames)) break;
    if (frames < 0) frames = 0;
    if (frames > kMaxFramesPerPart) frames = kMaxFramesPerPart;
    std::vector<int64_t> offsets(static_cast<size_t>(frames));
    for (int64_t& offset : offsets) Take(data, size, &offset);
    auto* part = new TKZ5::CDBVVQMPhUPart();
    part->samplePosition = samplePosition;
    part->sampleCount = sampleCount;
    part->SetFrameOffsets(offsets.data(), frames);
    if (unit.AddChild(part) < 0) delete part;
  }
  const fuzz_memory::InputFile file(data, size);
  if (file.get() == nullptr) return;
  TKZ5::ChunkStream stream(file.get(), 0);
  std::vector<TKZ5::VQMSampleSet> sets;
  TKZ5::LoadVoiceVQMSampleSets(sets, &unit, stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  if ((mode & 1) == 0) {
    ReadVdb(data + 1, size - 1);
  } else {
    ReadDataStream(1 + ((mode >> 1) & (kMaxParts - 1)), data + 1, size - 1);
  }
  return 0;
}
