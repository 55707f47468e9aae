#pragma once

// The engine family's chunk classes: every persistent object of the engine side is a chunk (a tagged,
// sized, named record that writes its own body and reads it back), and chunk arrays make trees of them.
//
// Derive a chunk class from TKZ5::CChunk (or TKZ5::CChunkArray) and override the virtual operations it
// needs, typically ReadBody/WriteBody (and PostRead). A body reader checks a stored count against what
// is left of its chunk before allocating:
//
//   int32_t count = 0;
//   stream.Read32(count);
//   if (count < 0 || !stream.Require(uint64_t(count) * sizeof(float))) return 1;
//
// Require marks the chunk as corrupt, so the enclosing array drops it instead of keeping half of it.
// Every primitive read is all-or-nothing and also marks the chunk when it runs past the chunk or file.

#include <cstdint>
#include <string>

#include "base/chunks/chunk_core.h"
#include "base/chunks/chunk_stream.h"

namespace TKZ5 {

// A named, tagged, sized record with a parent link and modified, deleted and separate flags.
class CChunk : public tkz::chunk::BasicChunk<ChunkFamily> {
 public:
  explicit CChunk(uint32_t tag = 0) : BasicChunk(tag) {}
};

// A chunk that owns an ordered list of child chunks, stored after its own body.
class CChunkArray : public tkz::chunk::BasicChunkArray<ChunkFamily> {
 public:
  explicit CChunkArray(uint32_t tag = MakeTag("ARR "), int ownsChildren = 1, int capacity = 0,
                       int growthStep = 4)
      : BasicChunkArray(tag, ownsChildren, capacity, growthStep) {}
  // The registry's factory for "ARR ": owns its children, growth step 4, no slots.
  static CChunk* Create();
};

// Reads or writes a header only (used to look at the next header).
class CDummyChunk : public tkz::chunk::BasicDummyChunk<ChunkFamily> {};

// A placeholder ("EMPT") that keeps a child's name and offset while its data stays in a data stream.
class CEmptyChunk : public CChunk {
 public:
  CEmptyChunk() : CChunk(MakeTag("EMPT")) {}
};

// Steps over a chunk: reads the header, not the body.
class CSkipChunk : public tkz::chunk::BasicSkipChunk<ChunkFamily> {};

// Escaping of chunk names for file paths; new texts from malloc (free them), null for a null text.
char* EncodeChunkName(const char* name);
char* DecodeChunkName(const char* text);

}  // namespace TKZ5

// The shared templates are instantiated once, in base/chunks/chunk.cpp.
extern template class tkz::chunk::BasicChunkStream<TKZ5::ChunkFamily>;
extern template class tkz::chunk::BasicChunk<TKZ5::ChunkFamily>;
extern template class tkz::chunk::BasicChunkArray<TKZ5::ChunkFamily>;
