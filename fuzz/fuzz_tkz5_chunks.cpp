// Arbitrary bytes as an engine-side chunk tree, in both framings, through every registered class.

#include "base/chunks/chunk.h"
#include "fuzz/chunk_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  chunk_fuzz::Run<TKZ5::ChunkStream, TKZ5::CChunk, TKZ5::CChunkArray>(data, size);
  return 0;
}
