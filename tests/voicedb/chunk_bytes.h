#pragma once

// Helpers for chunk body tests: a streamed chunk image around a body built byte by byte, and a chunk
// written to bytes or read from bytes through a real chunk stream.

#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "base/chunks/chunk.h"
#include "support/byte_builder.h"

namespace tkz::test {

// A streamed chunk: tag, total size (the 8 header bytes included), body.
inline std::vector<uint8_t> ChunkImage(std::string_view tag, const std::vector<uint8_t>& body) {
  ByteBuilder chunk;
  chunk.Tag(tag).U32(static_cast<uint32_t>(body.size() + 8)).Bytes(body);
  return chunk.Take();
}

inline std::vector<uint8_t> ChunkImage(std::string_view tag, const ByteBuilder& body) {
  return ChunkImage(tag, body.Get());
}

// Every byte the chunk writes, streamed, into a fresh file.
inline std::vector<uint8_t> WriteChunk(TKZ5::CChunk& chunk) {
  FILE* file = std::tmpfile();
  if (file == nullptr) {
    return {};
  }
  {
    TKZ5::ChunkStream stream(file, 0);
    chunk.Write(stream);
  }
  std::vector<uint8_t> bytes = ReadAll(file);
  std::fclose(file);
  return bytes;
}

// Reads the chunk from the bytes through a stream over them; the chunk's read status.
inline int ReadChunk(TKZ5::CChunk& chunk, const std::vector<uint8_t>& bytes) {
  MemoryFile file(bytes);
  TKZ5::ChunkStream stream(file.get(), 0);
  return chunk.Read(stream);
}

// The body of a streamed chunk (what follows its 8-byte header).
inline std::vector<uint8_t> BodyOf(const std::vector<uint8_t>& chunk) {
  return chunk.size() < 8 ? std::vector<uint8_t>{} : std::vector<uint8_t>(chunk.begin() + 8, chunk.end());
}

}  // namespace tkz::test
