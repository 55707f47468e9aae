#pragma once

#include <vector>

#include "base/chunks/chunk.h"

namespace TKZ5 {

// Blocks of doubles in the voice database bodies (codebook tables, model tables), written and read
// as they lie in memory; an empty block takes no bytes.
inline void WriteDoubleBlock(ChunkStream& stream, const std::vector<double>& values) {
  if (!values.empty()) {
    stream.WriteBytes(values.data(), values.size() * sizeof(double));
  }
}

// Fills `values` (already sized) from the stream: false when the chunk holds fewer bytes.
inline bool ReadDoubleBlock(ChunkStream& stream, std::vector<double>& values) {
  const size_t bytes = values.size() * sizeof(double);
  return bytes == 0 || stream.ReadBytes(values.data(), bytes) == bytes;
}

}  // namespace TKZ5
