#include "kliv/db/kliv_database.h"

#include <cstring>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"
#include "platform/replacing_file.h"

namespace NPW {

namespace {

constexpr uint32_t kPlaceholderTag = MakeTag("EMPT");
constexpr uint32_t kLabelTag = MakeTag("DLAB");
constexpr uint32_t kSampleTag = MakeTag("DSAM");

bool IsPlaceholder(const CChunk* chunk) {
  return chunk != nullptr && chunk->tag == kPlaceholderTag;
}

template <class T>
void CollectChildren(const CChunkArray& array, uint32_t tag, std::vector<T*>& out) {
  out.clear();
  for (int i = 0; i < array.GetChildCount(); ++i) {
    CChunk* child = array.GetChild(i);
    if (child != nullptr && child->tag == tag) {
      if (auto* typed = dynamic_cast<T*>(child)) out.push_back(typed);
    }
  }
}

template <class T>
T* ChildAs(const CChunkArray& array, const char* name) {
  return dynamic_cast<T*>(FindChildByName(&array, name));
}

// Every placeholder of a tree with its offset: writing a tree moves placeholder offsets into the file
// written, while the tree keeps reading from the file it was opened from.
void CollectPlaceholders(CChunkArray& array, std::vector<std::pair<CChunk*, int32_t>>& out) {
  for (int i = 0; i < array.GetChildCount(); ++i) {
    CChunk* child = array.GetChild(i);
    if (IsPlaceholder(child)) {
      out.emplace_back(child, child->offset);
    } else if (auto* inner = dynamic_cast<CChunkArray*>(child)) {
      CollectPlaceholders(*inner, out);
    }
  }
}

}  // namespace

std::string_view SlotName(const char (&slot)[kKlivNameCapacity]) {
  return std::string_view(slot, strnlen(slot, kKlivNameCapacity));
}

CChunk* FindChildByName(const CChunkArray* array, const char* name) {
  if (array == nullptr || name == nullptr) return nullptr;
  return array->FindChild(name);
}

CDBKLIV* FindKlivRoot(CChunk* chunk) {
  // A tree deeper than any KLIV file (or a cycle of parent links) has no root.
  for (int steps = 0; chunk != nullptr && steps < 64; ++steps) {
    CChunk* up = chunk->GetParent();
    if (up == nullptr) return dynamic_cast<CDBKLIV*>(chunk);
    chunk = up;
  }
  return nullptr;
}

CChunk* LoadChildByName(CChunkArray* array, const char* name) {
  CChunk* placeholder = FindChildByName(array, name);
  if (!IsPlaceholder(placeholder)) return nullptr;
  CDBKLIV* root = FindKlivRoot(array);
  ChunkStream* stream = root != nullptr ? root->GetStream() : nullptr;
  if (stream == nullptr || placeholder->offset < 0) return nullptr;
  // The child's bytes are taken into memory with one read and parsed there: a frame track is
  // thousands of small chunks, and every seek on the database file would cost a system call. The
  // size is checked against the file before anything is allocated. The read goes through a stream of
  // this call's own that reads the database's file by position, so the database's stream is never
  // moved: loads of several engines (and of hosts calling the exports) run at once with no lock.
  std::vector<uint8_t> bytes;
  uint8_t window[512];
  ChunkStream reader;
  if (!reader.ReadByPosition(*stream, window, sizeof window, 1)) return nullptr;
  reader.Seek(placeholder->offset);
  int64_t start = 0;
  uint32_t size = 0;
  if (reader.LocateChunk(start, size)) {
    bytes.resize(size);
    reader.Seek(start);
    if (reader.ReadBytes(bytes.data(), size) != size) bytes.clear();
  }
  if (bytes.empty()) return nullptr;
  FILE* memory = fmemopen(bytes.data(), bytes.size(), "rb");
  if (memory == nullptr) return nullptr;
  CChunk* loaded = nullptr;
  {
    ChunkStream local(memory, 0);
    local.formatId = stream->formatId;
    local.componentMask = stream->componentMask;
    local.loadFrames = stream->loadFrames;
    local.extraOption = stream->extraOption;
    local.legacyForm = stream->legacyForm;
    // Frames are read whole: nothing may keep reading from the memory file after this call.
    local.deferFrames = 0;
    loaded = local.CreateNextChunk();
    if (loaded != nullptr) {
      loaded->SetParent(array);
      loaded->SetName(name);
      if (loaded->Read(local) != 0) {
        delete loaded;
        loaded = nullptr;
      }
    }
  }
  std::fclose(memory);
  return loaded;
}

// ---- root ---------------------------------------------------------------------------------------

CDBKLIV::CDBKLIV() : CChunkArray(MakeTag("KLIV")) {}

CDBKLIV::~CDBKLIV() {
  CloseFile();
}

void CDBKLIV::CloseFile() {
  stream_.reset();
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

int CDBKLIV::Close() {
  if (file_ == nullptr || stream_ == nullptr) return 1;
  CloseFile();
  return 0;
}

void CDBKLIV::Clear() {
  CloseFile();
  DropChildren();
  attack_ = nullptr;
  release_ = nullptr;
}

int CDBKLIV::Open(const char* path) {
  Clear();
  if (path == nullptr) return 1;
  file_ = std::fopen(path, "rb");
  if (file_ == nullptr) return 1;
  stream_ = std::make_unique<ChunkStream>(file_, 0);
  stream_->formatId = MakeTag("SMS2");
  stream_->componentMask = ChunkStream::kDefaultComponents;
  SetName(path);
  // The file holds one chunk, the root; anything else (or a read that failed) is not a database.
  const bool isRoot = [&] {
    int64_t start = 0;
    uint32_t size = 0;
    if (!stream_->LocateChunk(start, size)) return false;
    uint32_t storedTag = 0;
    stream_->Read32(storedTag);
    stream_->Seek(0);
    return storedTag == MakeTag("KLIV");
  }();
  if (!isRoot || Read(*stream_) != 0) {
    Clear();
    return 2;
  }
  stream_->ClearFailure();
  return 0;
}

int CDBKLIV::SaveFile() {
  std::string path = BuildPathText();
  if (path.empty()) return 1;
  path.pop_back();
  path += ".dat";
  if (path.size() >= tkz::chunk::kMaxChunkPath) return 1;
  // Written beside the target and moved over it once whole: the placeholders are copied out of the
  // file being replaced, and a failed write must leave it as it was.
  tkz::platform::ReplacingFile file(path, "wb");
  if (file.get() == nullptr) return 1;
  std::vector<std::pair<CChunk*, int32_t>> placeholders;
  CollectPlaceholders(*this, placeholders);
  int result;
  {
    ChunkStream out(file.get(), 0);
    out.formatId = MakeTag("SMS2");
    out.componentMask = ChunkStream::kDefaultComponents;
    sourceStream = stream_.get();
    const int64_t readPosition = stream_ != nullptr ? stream_->GetPosition() : 0;
    result = Write(out);
    sourceStream = nullptr;
    if (stream_ != nullptr) stream_->Seek(readPosition);
  }
  for (auto& [chunk, offset] : placeholders) chunk->offset = offset;
  return result == 0 && file.Commit() ? 0 : 1;
}

int CDBKLIV::EnsurePlacements() {
  for (const char* side : {"attack", "release"}) {
    if (FindChildByName(this, side) != nullptr) continue;
    auto* placement = new CDBKLIVPlacement;
    placement->SetName(side);
    if (AddChild(placement) < 0) delete placement;
  }
  return 0;
}

CDBKLIVPlacement* CDBKLIV::GetPlacement(int side) const {
  if (side >= 2) return nullptr;
  return side == 0 ? attack_ : release_;
}

CDBKLIVLabel* CDBKLIV::FindLabel(int side, const KlivLabelPath& path) const {
  if (path.depth <= 0 || path.depth > kKlivMaxDepth) return nullptr;
  CChunk* node = GetPlacement(side);
  for (int level = 0; level < path.depth && node != nullptr; ++level) {
    auto* array = dynamic_cast<CChunkArray*>(node);
    if (array == nullptr) return nullptr;
    const std::string_view wanted = SlotName(path.names[level]);
    node = nullptr;
    for (int i = 0; i < array->GetChildCount(); ++i) {
      CChunk* child = array->GetChild(i);
      if (child != nullptr && wanted == child->GetName()) {
        node = child;
        break;
      }
    }
  }
  return dynamic_cast<CDBKLIVLabel*>(node);
}

int CDBKLIV::ReadBody(ChunkStream& stream) {
  // Sides and labels are always read in place, whatever lazy flag the file stores for them.
  placeholder = 0;
  stream.Read32(headerWord);
  return 0;
}

int CDBKLIV::WriteBody(ChunkStream& stream) {
  stream.Write32(headerWord);
  return 0;
}

int CDBKLIV::PostRead(ChunkStream&) {
  attack_ = ChildAs<CDBKLIVPlacement>(*this, "attack");
  release_ = ChildAs<CDBKLIVPlacement>(*this, "release");
  return 0;
}

// ---- placement ----------------------------------------------------------------------------------

CDBKLIVPlacement::CDBKLIVPlacement() : CChunkArray(MakeTag("DPLA")) {}

int CDBKLIVPlacement::ReadBody(ChunkStream& stream) {
  placeholder = 0;
  stream.Read32(headerWord);
  return 0;
}

int CDBKLIVPlacement::WriteBody(ChunkStream& stream) {
  stream.Write32(headerWord);
  return 0;
}

int CDBKLIVPlacement::PostRead(ChunkStream&) {
  CollectChildren(*this, kLabelTag, labels_);
  return 0;
}

// ---- label --------------------------------------------------------------------------------------

CDBKLIVLabel::CDBKLIVLabel() : CChunkArray(MakeTag("DLAB")) {}

int CDBKLIVLabel::ReadBody(ChunkStream& stream) {
  placeholder = 0;
  stream.Read32(flags);
  if ((flags & kLevelStored) != 0) stream.Read32(level);
  return 0;
}

int CDBKLIVLabel::WriteBody(ChunkStream& stream) {
  stream.Write32(flags);
  if ((flags & kLevelStored) != 0) stream.Write32(level);
  return 0;
}

int CDBKLIVLabel::PostRead(ChunkStream&) {
  CollectChildren(*this, kLabelTag, subLabels_);
  CollectChildren(*this, kSampleTag, samples_);
  keywords_ = ChildAs<CDBKLIVKeywords>(*this, "keywords");
  phmap_ = ChildAs<CDBKLIVPhmap>(*this, "phmap");
  config_ = ChildAs<CDBKLIVConfig>(*this, "config");
  return 0;
}

// ---- sample -------------------------------------------------------------------------------------

CDBKLIVSample::CDBKLIVSample() : CChunkArray(MakeTag("DSAM")) {
  SetName("");
}

int CDBKLIVSample::ReadBody(ChunkStream& stream) {
  // Every child of a sample is first read as a placeholder; PostRead loads the configuration.
  placeholder = 1;
  stream.Read32(headerWord);
  return 0;
}

int CDBKLIVSample::WriteBody(ChunkStream& stream) {
  stream.Write32(headerWord);
  return 0;
}

int CDBKLIVSample::PostRead(ChunkStream& stream) {
  placeholder = 0;
  CChunk* config = FindChildByName(this, "config");
  if (IsPlaceholder(config)) {
    const int64_t here = stream.GetPosition();
    const int64_t at = config->offset;
    RemoveChild(IndexOfChild(config));
    stream.Seek(at);
    CChunk* loaded = stream.CreateNextChunk();
    if (loaded != nullptr) {
      loaded->SetParent(this);
      loaded->SetName("config");
      if (loaded->Read(stream) == 0) {
        if (AddChild(loaded) < 0) delete loaded;
      } else {
        // A configuration that cannot be read makes the whole file corrupt (the mark stays set).
        delete loaded;
      }
    }
    stream.Seek(here);
  }
  config_ = ChildAs<CDBKLIVConfig>(*this, "config");
  return 0;
}

int CDBKLIVSample::Write(ChunkStream& stream) {
  // A loaded track writes its regions' frames with it; the mark is taken off again afterwards.
  auto* track = dynamic_cast<CSMSGenericTrack*>(FindChildByName(this, "kvrna"));
  if (track == nullptr || track->RegionCount() == 0) return CChunkArray::Write(stream);
  for (CSMSRegion* region : track->regions) {
    if (region != nullptr) region->regionFlags |= CSMSRegion::kStoresFrames;
  }
  const int result = CChunkArray::Write(stream);
  for (CSMSRegion* region : track->regions) {
    if (region != nullptr) region->regionFlags &= static_cast<uint8_t>(~CSMSRegion::kStoresFrames);
  }
  return result;
}

NPW_REGISTER_CHUNK("KLIV", [](uint32_t) -> CChunk* { return new (std::nothrow) CDBKLIV; });
NPW_REGISTER_CHUNK("DPLA", [](uint32_t) -> CChunk* { return new (std::nothrow) CDBKLIVPlacement; });
NPW_REGISTER_CHUNK("DLAB", [](uint32_t) -> CChunk* { return new (std::nothrow) CDBKLIVLabel; });
NPW_REGISTER_CHUNK("DSAM", [](uint32_t) -> CChunk* { return new (std::nothrow) CDBKLIVSample; });

}  // namespace NPW
