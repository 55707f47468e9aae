/*
 * Four database chunk kinds: configuration values, keyword text, a phoneme map of string lists,
 * and baseline points. Each has one Transfer template that serves both directions, since ReadBody
 * passes a BodyReader and WriteBody a BodyWriter, so the field order is written only once. Every
 * body starts with a flags word, and the payload follows only when bit 0 is set. The registrations
 * at the end let the chunk layer create each kind from its four-letter tag.
 */
#include "kliv/db/kliv_leaf_chunks.h"

#include <new>

#include "kliv/db/leaf_body_io.h"

namespace NPW {

namespace {

constexpr uint32_t kPayloadFlag = 1;

template <class Chunk>
int ReadWith(Chunk& chunk, ChunkStream& stream) {
  // The reader wraps the stream only for the length of one body transfer.
  tkz::kliv::BodyReader reader(stream);
  chunk.Transfer(reader);
  return 0;
}

template <class Chunk>
int WriteWith(Chunk& chunk, ChunkStream& stream) {
  tkz::kliv::BodyWriter writer(stream);
  chunk.Transfer(writer);
  return 0;
}

}  // namespace

// ---- configuration ------------------------------------------------------------------------------

CDBKLIVConfig::CDBKLIVConfig() : CChunk(MakeTag("DCFG")) {
  SetName("config");
}

template <class Io>
int CDBKLIVConfig::Transfer(Io& io) {
  // The flags word always comes first; if it cannot be transferred, Transfer returns 1.
  if (!io.Word(flags)) return 1;
  // Called before the flag test, so it runs whether or not a payload follows.
  io.Clear(values);
  if ((flags & kPayloadFlag) == 0) return 0;
  // The 4 is the least number of bytes one element takes, here one float.
  return io.List(values, 4, [&](float& value) { return io.Float(value); }) ? 0 : 1;
}

int CDBKLIVConfig::ReadBody(ChunkStream& stream) { return ReadWith(*this, stream); }
int CDBKLIVConfig::WriteBody(ChunkStream& stream) { return WriteWith(*this, stream); }

// ---- keywords -----------------------------------------------------------------------------------

CDBKLIVKeywords::CDBKLIVKeywords() : CChunk(MakeTag("DKEY")) {
  SetName("keywords");
}

template <class Io>
int CDBKLIVKeywords::Transfer(Io& io) {
  if (!io.Word(flags)) return 1;
  // Only reading empties the text; when writing, the text is the data to store.
  if constexpr (Io::kReading) text.clear();
  if ((flags & kPayloadFlag) == 0) return 0;
  return io.Text(text) ? 0 : 1;
}

int CDBKLIVKeywords::ReadBody(ChunkStream& stream) { return ReadWith(*this, stream); }
int CDBKLIVKeywords::WriteBody(ChunkStream& stream) { return WriteWith(*this, stream); }

// ---- phoneme map --------------------------------------------------------------------------------

CDBKLIVPhmap::CDBKLIVPhmap() : CChunk(MakeTag("DPHM")) {
  SetName("phmap");
}

template <class Io>
int CDBKLIVPhmap::Transfer(Io& io) {
  if (!io.Word(flags)) return 1;
  io.Clear(entries);
  if ((flags & kPayloadFlag) == 0) return 0;
  // Every entry holds at least its string count, every string at least its length.
  const bool whole = io.List(entries, 4, [&](std::vector<std::string>& entry) {
    // An entry is itself a counted list of strings, each transferred with io.Text.
    return io.List(entry, 4, [&](std::string& text) { return io.Text(text); });
  });
  return whole ? 0 : 1;
}

int CDBKLIVPhmap::ReadBody(ChunkStream& stream) { return ReadWith(*this, stream); }
int CDBKLIVPhmap::WriteBody(ChunkStream& stream) { return WriteWith(*this, stream); }

// ---- baseline -----------------------------------------------------------------------------------

CDBKLIVBaseline::CDBKLIVBaseline() : CChunk(MakeTag("DBLN")) {
  SetName("baseline");
}

template <class Io>
int CDBKLIVBaseline::Transfer(Io& io) {
  if (!io.Word(flags)) return 1;
  io.Clear(points);
  if ((flags & kPayloadFlag) == 0) return 0;
  // 12 bytes is the size of one point: three 4-byte floats in the order time, value, f0.
  const bool whole = io.List(points, 12, [&](KlivBaselinePoint& point) {
    return io.Float(point.time) && io.Float(point.value) && io.Float(point.f0);
  });
  return whole ? 0 : 1;
}

int CDBKLIVBaseline::ReadBody(ChunkStream& stream) { return ReadWith(*this, stream); }
int CDBKLIVBaseline::WriteBody(ChunkStream& stream) { return WriteWith(*this, stream); }

// The factories use nothrow new, so a failed allocation gives null instead of throwing; the tag
// argument is ignored.
NPW_REGISTER_CHUNK("DCFG", [](uint32_t) -> CChunk* { return new (std::nothrow) CDBKLIVConfig; });
NPW_REGISTER_CHUNK("DKEY", [](uint32_t) -> CChunk* { return new (std::nothrow) CDBKLIVKeywords; });
NPW_REGISTER_CHUNK("DPHM", [](uint32_t) -> CChunk* { return new (std::nothrow) CDBKLIVPhmap; });
NPW_REGISTER_CHUNK("DBLN", [](uint32_t) -> CChunk* { return new (std::nothrow) CDBKLIVBaseline; });

}  // namespace NPW
