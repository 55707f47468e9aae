/*
 * Instantiates the shared chunk templates once for the engine family and registers the "ARR "
 * factory. It also forwards name escaping to the shared helpers.
 */
#include "base/chunks/chunk.h"

#include <new>

#include "base/chunks/chunk_core_impl.h"

template class tkz::chunk::BasicChunkStream<TKZ5::ChunkFamily>;
template class tkz::chunk::BasicChunk<TKZ5::ChunkFamily>;
template class tkz::chunk::BasicChunkArray<TKZ5::ChunkFamily>;

namespace TKZ5 {

CChunk* CChunkArray::Create() {
  return new (std::nothrow) CChunkArray(MakeTag("ARR "), 1, 0, 4);
}

TKZ5_REGISTER_CHUNK("ARR ", &CChunkArray::Create);

char* EncodeChunkName(const char* name) {
  return tkz::chunk::EncodeChunkNameAlloc(name);
}

char* DecodeChunkName(const char* text) {
  return tkz::chunk::DecodeChunkNameAlloc(text);
}

}  // namespace TKZ5
