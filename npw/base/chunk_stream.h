#pragma once

// The analysis family's chunk stream and tag registry: the twin of the engine family's (see
// base/chunks/chunk_stream.h), with 4-byte offsets, names on the heap and its own registry of 18 tags.
//
// Registering a chunk class: in the class's own .cpp file, at namespace scope,
//
//   NPW_REGISTER_CHUNK("SND ", [](uint32_t) -> NPW::CChunk* { return new (std::nothrow) CSoundIO; });
//
// A factory receives the tag it is called for. The registry's order is the fixed table of the 18 tags
// (TagAt); the first registration of a tag wins; a tag without a factory is unknown (lookups give null
// and array readers step over such chunks).

#include <cstdint>
#include <cstdio>

#include "base/chunks/chunk_core.h"

namespace NPW {

class CChunk;
class CChunkArray;
class CEmptyChunk;
class CDummyChunk;
class CSkipChunk;
class ChunkStream;
class CSMSCollection;

using tkz::chunk::MakeTag;

// A factory makes a new chunk of its class for the tag, or returns null.
using ChunkFactory = CChunk* (*)(uint32_t tag);
using ChunkFactoryNode = tkz::chunk::FactoryNode<ChunkFactory>;

// What sets the analysis family apart from the engine family (see base/chunks/chunk_core.h).
struct ChunkFamily {
  using Chunk = CChunk;
  using Array = CChunkArray;
  using Stream = ChunkStream;
  using EmptyChunk = CEmptyChunk;
  using DummyChunk = CDummyChunk;
  using SkipChunk = CSkipChunk;
  using Factory = ChunkFactory;
  using Offset = int32_t;                  // offsets are the low 32 bits of the stream position
  using Name = tkz::chunk::HeapChunkName;  // names of any length, on the heap
  static constexpr bool kNullNameKeepsName = false;     // SetName(null) gives the empty name
  static constexpr bool kEmptyStoredNameClears = true;  // a stored length of 0 reads as the empty name
  static constexpr bool kArrayReadEndsAtChunkEnd = true;
  static constexpr bool kSignedLengths = true;          // a stored length of 0 or less is no text
  static CChunk* Invoke(ChunkFactory factory, uint32_t tag);
  static const ChunkFactoryNode* FindFactory(uint32_t tag);
  static void ApplySaveOption(ChunkStream&, int) {}
};

// The read and write state over a C FILE (not owned), with the options the spectral-model classes use.
class ChunkStream : public tkz::chunk::BasicChunkStream<ChunkFamily> {
 public:
  static constexpr uint64_t kDefaultComponents = 0x2F0FFFFFFFULL;

  explicit ChunkStream(FILE* file = nullptr, int64_t start = 0);
  // Every field zero, no file.
  void Clear();

  int32_t loadFrames = 1;                       // region readers read their stored frames
  int32_t deferFrames = 0;                      // frames become stubs backed by this file
  int32_t extraOption = 1;                      // kept for the spectral-model classes
  uint64_t componentMask = kDefaultComponents;  // frame components that frame writers keep
  int32_t legacyForm = 0;                       // an old "FORM" collection is being read
  uint32_t formatId = MakeTag("SMS2");          // tag of the collection being read
  int64_t trackCounter = 0;                     // tracks written through this stream so far
  CSMSCollection* owner = nullptr;              // the collection being read (not owned)
};

class ChunkFactoryRegistry {
 public:
  static ChunkFactoryNode* Register(ChunkFactoryNode* node, uint32_t tag, ChunkFactory factory);
  static const ChunkFactoryNode* Find(uint32_t tag);
  static CChunk* Create(uint32_t tag);
  static size_t TagCount();
  static uint32_t TagAt(size_t index);
};

ChunkFactoryNode* RegisterChunkFactory(ChunkFactoryNode* node, uint32_t tag, ChunkFactory factory);
const ChunkFactoryNode* FindChunkFactory(uint32_t tag);
// Calls the tag's factory with the tag; null when the tag has none.
CChunk* CreateChunkByTag(uint32_t tag);
// Copies the chunk at the source's position, header and body byte for byte, to the destination.
int CopyChunk(ChunkStream& destination, ChunkStream& source);

class ChunkRegistrar {
 public:
  ChunkRegistrar(uint32_t tag, ChunkFactory factory) { RegisterChunkFactory(&node_, tag, factory); }

 private:
  ChunkFactoryNode node_{};
};

}  // namespace NPW

#define NPW_CHUNK_JOIN2(a, b) a##b
#define NPW_CHUNK_JOIN(a, b) NPW_CHUNK_JOIN2(a, b)
// Registers a factory for a four-character tag when the library is loaded.
#define NPW_REGISTER_CHUNK(tagText, factory) \
  static const ::NPW::ChunkRegistrar NPW_CHUNK_JOIN(npwChunkRegistrar, __LINE__)(::tkz::chunk::MakeTag(tagText), factory)
