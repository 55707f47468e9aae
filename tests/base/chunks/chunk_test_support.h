#pragma once

// Small chunk classes for the engine family's framework tests, registered under tags the engine never
// stores.

#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/chunks/chunk.h"
#include "support/byte_builder.h"

namespace tkz5_test {

// A chunk whose body is one uint32 value.
class ValueChunk : public TKZ5::CChunk {
 public:
  static constexpr uint32_t kTag = TKZ5::MakeTag("TVAL");
  explicit ValueChunk(uint32_t value = 0) : CChunk(kTag), value(value) {}
  int WriteBody(TKZ5::ChunkStream& stream) override {
    stream.Write32(value);
    savedWithOption = stream.saveOption;
    return 0;
  }
  int ReadBody(TKZ5::ChunkStream& stream) override {
    stream.Read32(value);
    return 0;
  }
  int PostRead(TKZ5::ChunkStream&) override {
    ++postReads;
    return 0;
  }
  uint32_t value;
  int postReads = 0;
  int32_t savedWithOption = -1;  // the stream's save option at the last write
};

// A chunk with a counted body: uint32 n, then n uint32 values (checks the count before allocating).
class ListChunk : public TKZ5::CChunk {
 public:
  static constexpr uint32_t kTag = TKZ5::MakeTag("TLST");
  ListChunk() : CChunk(kTag) {}
  int WriteBody(TKZ5::ChunkStream& stream) override {
    stream.Write32(static_cast<uint32_t>(values.size()));
    stream.Write32Array(values.data(), values.size());
    return 0;
  }
  int ReadBody(TKZ5::ChunkStream& stream) override {
    uint32_t n = 0;
    stream.Read32(n);
    if (!stream.Require(uint64_t{n} * 4)) return 1;
    values.assign(n, 0);
    stream.Read32Array(values.data(), n);
    return 0;
  }
  std::vector<uint32_t> values;
};

// The bytes a chunk writes to a fresh file in either framing.
inline std::vector<uint8_t> WriteToBytes(TKZ5::CChunk& chunk, bool indexed = false, int* result = nullptr) {
  FILE* file = std::tmpfile();
  TKZ5::ChunkStream stream(file, 0);
  stream.indexed = indexed ? 1 : 0;
  const int status = chunk.Write(stream);
  if (result != nullptr) *result = status;
  std::vector<uint8_t> bytes = tkz::test::ReadAll(file);
  std::fclose(file);
  return bytes;
}

}  // namespace tkz5_test
