#pragma once

// Helpers of the analysis-frame tests: writing a frame body to bytes and reading bytes back as a chunk.

#include <cstdio>
#include <vector>

#include "npw/base/chunk.h"
#include "support/byte_builder.h"

namespace NPW::test {

// The bytes a chunk writes through a stream over a temporary file (header included).
template <class Chunk>
std::vector<uint8_t> WrittenChunk(Chunk& chunk, uint64_t componentMask = 0x2F0FFFFFFFULL) {
  FILE* file = std::tmpfile();
  {
    ChunkStream stream(file, 0);
    stream.componentMask = componentMask;
    chunk.Write(stream);
  }
  std::vector<uint8_t> bytes;
  std::fseek(file, 0, SEEK_END);
  bytes.resize(static_cast<size_t>(std::ftell(file)));
  std::fseek(file, 0, SEEK_SET);
  if (!bytes.empty() && std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) bytes.clear();
  std::fclose(file);
  return bytes;
}

// Reads one chunk from the bytes into `chunk` through a stream with the given format id.
template <class Chunk>
int ReadChunk(Chunk& chunk, const std::vector<uint8_t>& bytes, uint32_t formatId = MakeTag("SMS2")) {
  tkz::test::MemoryFile file(bytes);
  ChunkStream stream(file.get(), 0);
  stream.formatId = formatId;
  return chunk.Read(stream);
}

// The body bytes of a chunk image: everything after the 8-byte header.
inline std::vector<uint8_t> Body(const std::vector<uint8_t>& chunk) {
  return chunk.size() >= 8 ? std::vector<uint8_t>(chunk.begin() + 8, chunk.end()) : std::vector<uint8_t>{};
}

// A chunk image around a body.
inline std::vector<uint8_t> ChunkImage(const char (&tag)[5], const std::vector<uint8_t>& body) {
  tkz::test::ByteBuilder b;
  b.Tag(tag).U32(static_cast<uint32_t>(body.size() + 8)).Bytes(body);
  return b.Take();
}

}  // namespace NPW::test
