#pragma once

// The analysis family's chunk classes, twins of the engine family's (base/chunks/chunk.h): the same virtual
// operations in the same order and the same bounded reading; names on the heap, 4-byte offsets.

#include <cstdint>
#include <string>

#include "base/chunks/chunk_core.h"
#include "npw/base/chunk_stream.h"

namespace NPW {

class CChunk : public tkz::chunk::BasicChunk<ChunkFamily> {
 public:
  explicit CChunk(uint32_t tag = 0) : BasicChunk(tag) {}
};

class CChunkArray : public tkz::chunk::BasicChunkArray<ChunkFamily> {
 public:
  // Owns its children, growth step 4, no slots.
  explicit CChunkArray(uint32_t tag = MakeTag("ARR ")) : BasicChunkArray(tag, 1, 0, 4) {}
  // The registry's factory for "ARR ".
  static CChunk* Create(uint32_t tag);
  // With the separate-file flag: a new stream over the array's own ".dat" file (the caller closes the
  // file and deletes the stream); null otherwise.
  ChunkStream* OpenSeparateFile() { return OpenSeparateStream(); }
};

class CDummyChunk : public tkz::chunk::BasicDummyChunk<ChunkFamily> {};

// A placeholder ("EMPT") standing for a child that was not loaded: its name and file offset.
class CEmptyChunk : public CChunk {
 public:
  CEmptyChunk() : CChunk(MakeTag("EMPT")) {}
};

class CSkipChunk : public tkz::chunk::BasicSkipChunk<ChunkFamily> {};

// Escaping of chunk names for file paths; new texts from malloc (free them), null for a null text.
char* EncodeChunkName(const char* name);
char* DecodeChunkName(const char* text);

}  // namespace NPW

extern template class tkz::chunk::BasicChunkStream<NPW::ChunkFamily>;
extern template class tkz::chunk::BasicChunk<NPW::ChunkFamily>;
extern template class tkz::chunk::BasicChunkArray<NPW::ChunkFamily>;
