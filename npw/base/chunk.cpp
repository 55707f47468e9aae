/*
 * Instantiates the analysis family's chunk stream, chunk and array templates once, registers the
 * plain array's factory and forwards name escaping to the shared allocating helpers.
 */
#include "npw/base/chunk.h"

#include <new>

#include "base/chunks/chunk_core_impl.h"

template class tkz::chunk::BasicChunkStream<NPW::ChunkFamily>;
template class tkz::chunk::BasicChunk<NPW::ChunkFamily>;
template class tkz::chunk::BasicChunkArray<NPW::ChunkFamily>;

namespace NPW {

// Ignores its tag; the nothrow new gives null when allocation fails.
CChunk* CChunkArray::Create(uint32_t) {
  return new (std::nothrow) CChunkArray(MakeTag("ARR "));
}

NPW_REGISTER_CHUNK("ARR ", &CChunkArray::Create);

char* EncodeChunkName(const char* name) {
  return tkz::chunk::EncodeChunkNameAlloc(name);
}

char* DecodeChunkName(const char* text) {
  return tkz::chunk::DecodeChunkNameAlloc(text);
}

}  // namespace NPW
