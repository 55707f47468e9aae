// Arbitrary bytes as an analysis-side chunk tree, in both framings, through every registered class;
// sound chunks that are read are also mixed into and copied.

#include "fuzz/chunk_fuzz.h"
#include "fuzz/memory_file.h"
#include "npw/base/chunk.h"
#include "npw/base/sound_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  chunk_fuzz::Run<NPW::ChunkStream, NPW::CChunk, NPW::CChunkArray>(data, size);
  if (size < 2) return 0;
  // The same bytes as one "SND " body read straight from the start of the file.
  const fuzz_memory::InputFile file(data + 1, size - 1);
  if (file.get() == nullptr) return 0;
  {
    NPW::ChunkStream stream(file.get(), 0);
    NPW::CSoundIO sound;
    if (sound.Read(stream) == 0 && sound.sampleCount > 0) {
      int16_t window[64];
      int16_t* out = window;
      const int start = static_cast<int8_t>(data[0]) * 4;
      sound.GetSamples(&out, 64, start, NPW::CSoundIO::kCopy);
      float floats[64];
      sound.GetFloatSamples(floats, 64, start);
      sound.Clear();
      sound.storageMode = 2;
      for (int i = 0; i < 64; ++i) floats[i] = static_cast<float>(window[i]) * 3.0f;
      sound.MixFloatSamples(floats, 64, data[0]);
      sound.MixSamples(window, 64, data[0] / 2);
    }
  }
  return 0;
}
