#include "npw/base/chunk_stream.h"

#include <iterator>

#include "npw/base/chunk.h"

namespace NPW {

namespace {

using tkz::chunk::MakeTag;

// Every tag the analysis side stores, in the order in which the registry is searched. The classes
// register their own factories: "ARR " the plain array, "KLIV" .. "DBLN" the compact KLIV database
// (root, placements, labels, configuration, phoneme map, keywords, samples, baselines), "SND " the
// sound buffer, "ENV " the curve, "FRM " and "FRM2" the spectral frame (both made as "FRM2"; the header
// read then tells the layouts apart), "GTRK", "GEN ", "SMS2" the track, element and collection, "RGN "
// the region (its chunk part) and "RESO" the resonance.
constexpr uint32_t kAnalysisTags[] = {
    MakeTag("ARR "), MakeTag("KLIV"), MakeTag("DPLA"), MakeTag("DLAB"), MakeTag("DCFG"), MakeTag("DPHM"),
    MakeTag("DKEY"), MakeTag("DSAM"), MakeTag("DBLN"), MakeTag("SND "), MakeTag("ENV "), MakeTag("FRM "),
    MakeTag("FRM2"), MakeTag("GTRK"), MakeTag("GEN "), MakeTag("SMS2"), MakeTag("RGN "), MakeTag("RESO"),
};

using Registry = tkz::chunk::FactoryRegistry<ChunkFactory, std::size(kAnalysisTags)>;

constinit Registry g_registry{kAnalysisTags};

}  // namespace

CChunk* ChunkFamily::Invoke(ChunkFactory factory, uint32_t tag) {
  return factory(tag);
}

const ChunkFactoryNode* ChunkFamily::FindFactory(uint32_t tag) {
  return g_registry.Find(tag);
}

ChunkStream::ChunkStream(FILE* file, int64_t start) : BasicChunkStream(file, start) {}

void ChunkStream::Clear() {
  ResetCore(nullptr, 0);
  loadFrames = 0;
  deferFrames = 0;
  extraOption = 0;
  componentMask = 0;
  legacyForm = 0;
  formatId = 0;
  trackCounter = 0;
  owner = nullptr;
}

ChunkFactoryNode* ChunkFactoryRegistry::Register(ChunkFactoryNode* node, uint32_t tag, ChunkFactory factory) {
  return g_registry.Register(node, tag, factory);
}

const ChunkFactoryNode* ChunkFactoryRegistry::Find(uint32_t tag) {
  return g_registry.Find(tag);
}

CChunk* ChunkFactoryRegistry::Create(uint32_t tag) {
  const ChunkFactoryNode* node = g_registry.Find(tag);
  return node != nullptr ? node->factory(tag) : nullptr;
}

size_t ChunkFactoryRegistry::TagCount() {
  return Registry::TableSize();
}

uint32_t ChunkFactoryRegistry::TagAt(size_t index) {
  return g_registry.TableTag(index);
}

ChunkFactoryNode* RegisterChunkFactory(ChunkFactoryNode* node, uint32_t tag, ChunkFactory factory) {
  return ChunkFactoryRegistry::Register(node, tag, factory);
}

const ChunkFactoryNode* FindChunkFactory(uint32_t tag) {
  return ChunkFactoryRegistry::Find(tag);
}

CChunk* CreateChunkByTag(uint32_t tag) {
  return ChunkFactoryRegistry::Create(tag);
}

int CopyChunk(ChunkStream& destination, ChunkStream& source) {
  return destination.CopyChunkFrom(source);
}

}  // namespace NPW
