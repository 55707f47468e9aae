#include "base/chunks/chunk_stream.h"

#include <iterator>

#include "base/chunks/chunk.h"

namespace TKZ5 {

namespace {

using tkz::chunk::MakeTag;

// Every tag the engine side stores, in the order in which the registry is searched. The classes
// register their own factories ("ARTx" makes an articulation part constructed as "ARTp" and "FRM " a
// frame constructed as "FRM2": the header read then sets the stored tag). "DBS " (the singer root) and
// "EMPT" (placeholders) are never created by tag.
constexpr uint32_t kEngineTags[] = {
    MakeTag("ARR "), MakeTag("CODB"), MakeTag("TDB "), MakeTag("TMF "), MakeTag("TMM "),
    MakeTag("ART "), MakeTag("ARTu"), MakeTag("ARTp"), MakeTag("ARTx"), MakeTag("NAT "),
    MakeTag("NATu"), MakeTag("NATp"), MakeTag("NRL "), MakeTag("NRLu"), MakeTag("NRLp"),
    MakeTag("NTN "), MakeTag("NTNu"), MakeTag("NTNp"), MakeTag("DBV "), MakeTag("STA "),
    MakeTag("STAu"), MakeTag("STAp"), MakeTag("VIB "), MakeTag("VIBu"), MakeTag("VIBp"),
    MakeTag("VIs "), MakeTag("VQM "), MakeTag("VQMu"), MakeTag("VQMp"), MakeTag("VQMs"),
    MakeTag("ENV "), MakeTag("HMM "), MakeTag("PHDC"), MakeTag("RESO"), MakeTag("SMS2"),
    MakeTag("FRM2"), MakeTag("FRM "), MakeTag("GEN "), MakeTag("GTRK"), MakeTag("RGN "),
};

using Registry = tkz::chunk::FactoryRegistry<ChunkFactory, std::size(kEngineTags)>;

// Constant-initialised, so registrations from any file's static initialisers find it ready.
constinit Registry g_registry{kEngineTags};

}  // namespace

CChunk* ChunkFamily::Invoke(ChunkFactory factory, uint32_t) {
  return factory();
}

const ChunkFactoryNode* ChunkFamily::FindFactory(uint32_t tag) {
  return g_registry.Find(tag);
}

void ChunkFamily::ApplySaveOption(ChunkStream& stream, int option) {
  stream.saveOption = option;
}

ChunkStream::ChunkStream(FILE* file, int64_t start) : BasicChunkStream(file, start) {}

void ChunkStream::Reset() {
  ResetCore(nullptr, 0);
  loadFrames = 1;
  deferFrames = 0;
  componentMask = kAllComponents;
  legacyForm = 0;
  formatId = MakeTag("SMS2");
  databaseVersion = 0;
  saveOption = 0;
  trackCounter = 0;
  owner = nullptr;
}

bool ChunkStream::ReadByPosition(const ChunkStream& source, uint8_t* buffer, size_t windowBytes, int windowCount) {
  loadFrames = source.loadFrames;
  deferFrames = source.deferFrames;
  componentMask = source.componentMask;
  legacyForm = source.legacyForm;
  formatId = source.formatId;
  databaseVersion = source.databaseVersion;
  saveOption = source.saveOption;
  trackCounter = 0;
  owner = nullptr;
  return BasicChunkStream::ReadByPosition(source, buffer, windowBytes, windowCount);
}

ChunkFactoryNode* ChunkFactoryRegistry::Register(ChunkFactoryNode* node, uint32_t tag, ChunkFactory factory) {
  return g_registry.Register(node, tag, factory);
}

const ChunkFactoryNode* ChunkFactoryRegistry::Find(uint32_t tag) {
  return g_registry.Find(tag);
}

CChunk* ChunkFactoryRegistry::Create(uint32_t tag) {
  const ChunkFactoryNode* node = g_registry.Find(tag);
  return node != nullptr ? node->factory() : nullptr;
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

}  // namespace TKZ5
