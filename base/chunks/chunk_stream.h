#pragma once

// The engine family's chunk stream and tag registry.
//
// Registering a chunk class: in the class's own .cpp file, at namespace scope,
//
//   TKZ5_REGISTER_CHUNK("ENV ", []() -> TKZ5::CChunk* { return new (std::nothrow) CEnvelope; });
//
// The registry's order is the fixed table of the engine's 40 tags (TagAt), whatever order the files'
// static initialisers run in; a registration fills the factory of its tag, and the first registration
// of a tag wins. Tags outside the table are appended after it in registration order. A tag with no
// factory yet is unknown: CreateChunkByTag returns null and readers step over such chunks.

#include <cstdint>
#include <cstdio>

#include "base/chunks/chunk_core.h"

namespace TKZ5 {

class CChunk;
class CChunkArray;
class CEmptyChunk;
class CDummyChunk;
class CSkipChunk;
class ChunkStream;
class CSMSCollection;

using tkz::chunk::MakeTag;

// A factory makes a new chunk of its class, or returns null when memory is exhausted.
using ChunkFactory = CChunk* (*)();
using ChunkFactoryNode = tkz::chunk::FactoryNode<ChunkFactory>;

// What sets the engine family apart from the analysis family (see base/chunks/chunk_core.h).
struct ChunkFamily {
  using Chunk = CChunk;
  using Array = CChunkArray;
  using Stream = ChunkStream;
  using EmptyChunk = CEmptyChunk;
  using DummyChunk = CDummyChunk;
  using SkipChunk = CSkipChunk;
  using Factory = ChunkFactory;
  using Offset = int64_t;                         // 8-byte offsets in index streams
  using Name = tkz::chunk::FixedChunkName<260>;   // names of at most 260 characters, kept in the chunk
  static constexpr bool kNullNameKeepsName = true;
  static constexpr bool kEmptyStoredNameClears = false;
  static constexpr bool kArrayReadEndsAtChunkEnd = false;
  static constexpr bool kSignedLengths = false;  // text lengths are uint32: 0 is no text
  static CChunk* Invoke(ChunkFactory factory, uint32_t tag);
  static const ChunkFactoryNode* FindFactory(uint32_t tag);
  static void ApplySaveOption(ChunkStream& stream, int option);
};

// The read and write state over a C FILE (not owned: whoever opened the file closes it), with the
// options that chunk bodies consult while they are read or written.
class ChunkStream : public tkz::chunk::BasicChunkStream<ChunkFamily> {
 public:
  static constexpr uint64_t kAllComponents = 0x6f0fffffffULL;

  explicit ChunkStream(FILE* file = nullptr, int64_t start = 0);
  // The defaults of a stream without a file.
  void Reset();
  // Reading the source's file by position (see BasicChunkStream::ReadByPosition), with the source's
  // reading options.
  bool ReadByPosition(const ChunkStream& source, uint8_t* buffer, size_t windowBytes, int windowCount);

  int32_t loadFrames = 1;                    // region bodies read their stored frames
  int32_t deferFrames = 0;                   // frames stay in the file and are read again on demand
  uint64_t componentMask = kAllComponents;   // frame components that frame bodies store
  int32_t legacyForm = 0;                    // an SMS collection stored under "FORM" is being read
  uint32_t formatId = MakeTag("SMS2");       // tag of the SMS collection being read
  int32_t databaseVersion = 0;               // version of the singer database read or written
  int32_t saveOption = 0;                    // the option handed to an array's Save
  int32_t trackCounter = 0;                  // generic tracks written through this stream so far
  CSMSCollection* owner = nullptr;           // the collection being read or written (not owned)
};

// The engine family's registry (static operations over one process-wide table).
class ChunkFactoryRegistry {
 public:
  static ChunkFactoryNode* Register(ChunkFactoryNode* node, uint32_t tag, ChunkFactory factory);
  static const ChunkFactoryNode* Find(uint32_t tag);
  static CChunk* Create(uint32_t tag);
  // The table of known tags, in registry order.
  static size_t TagCount();
  static uint32_t TagAt(size_t index);
};

// Fills the tag's factory (or links the node after the table for a tag outside it); returns the node.
ChunkFactoryNode* RegisterChunkFactory(ChunkFactoryNode* node, uint32_t tag, ChunkFactory factory);
// The first node with that tag and a factory, or null.
const ChunkFactoryNode* FindChunkFactory(uint32_t tag);
// A new chunk made by the tag's factory, or null when the tag has none.
CChunk* CreateChunkByTag(uint32_t tag);

// A static registration; see TKZ5_REGISTER_CHUNK.
class ChunkRegistrar {
 public:
  ChunkRegistrar(uint32_t tag, ChunkFactory factory) { RegisterChunkFactory(&node_, tag, factory); }

 private:
  ChunkFactoryNode node_{};
};

}  // namespace TKZ5

#define TKZ_CHUNK_JOIN2(a, b) a##b
#define TKZ_CHUNK_JOIN(a, b) TKZ_CHUNK_JOIN2(a, b)
// Registers a factory for a four-character tag when the library is loaded.
#define TKZ5_REGISTER_CHUNK(tagText, factory) \
  static const ::TKZ5::ChunkRegistrar TKZ_CHUNK_JOIN(tkz5ChunkRegistrar, __LINE__)(::tkz::chunk::MakeTag(tagText), factory)
