/*
 * Implements the generic database chunks: a category array that finds phonetic units by id,
 * phonetic units that hold parts keyed by pitch, and parts that carry synthesis parameters, a
 * table of frame file offsets and cached frame data. A unit picks the two parts around a key pitch
 * with the same bracketing search the timbre model uses. For an indexed stream, a part moves its
 * offsets and sound fields in a separate block after the chunk, through one transfer routine for
 * both reading and writing. A single process-wide shared mutex is handed out for the frame cache.
 */
#include "voicedb/unit_chunks.h"

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <new>

#include "sms/frame.h"

namespace TKZ5 {

namespace {

// Searches below this many parents are taken as a cycle: no database is deeper.
constexpr int kMaxDepth = 4096;

// Only children with these six tags are searched; all others are skipped before the cast.
bool IsSearchablePhUTag(uint32_t tag) {
  static constexpr uint32_t kTags[] = {MakeTag("STAu"), MakeTag("VIBu"), MakeTag("NRLu"),
                                       MakeTag("NTNu"), MakeTag("NATu"), MakeTag("ARTu")};
  return std::find(std::begin(kTags), std::end(kTags), tag) != std::end(kTags);
}

}  // namespace

CPhoneticDictionary* FindDatabaseDictionary(CChunk* chunk) {
  CChunk* root = chunk;
  // Climbs to the topmost ancestor; after 4096 steps it stops and uses the chunk it has reached. A
  // null chunk gives null.
  for (int depth = 0; root != nullptr && root->GetParent() != nullptr && depth < kMaxDepth; ++depth) {
    root = root->GetParent();
  }
  auto* source = dynamic_cast<CDBDictionarySource*>(root);
  return source != nullptr ? source->GetDictionary() : nullptr;
}

// ------------------------------------------------------------------------------------------------
// Category

CDBData::CDBData(uint32_t tagValue) : CChunkArray(tagValue, 1, 0, 4) {
  separate = 1;
}

// The first unit with the id wins.
CDBDataPhU* CDBData::FindPhU(int32_t id) const {
  for (int i = 0; i < count; ++i) {
    CChunk* child = children[i];
    if (child == nullptr || !IsSearchablePhUTag(child->tag)) continue;
    auto* phu = dynamic_cast<CDBDataPhU*>(child);
    if (phu != nullptr && phu->phuId == id) return phu;
  }
  return nullptr;
}

// ------------------------------------------------------------------------------------------------
// Phonetic unit

CDBDataPhU::CDBDataPhU(uint32_t tagValue) : CChunkArray(tagValue, 1, 0, 4) {}

int CDBDataPhU::ReadBody(ChunkStream& stream) {
  if (!stream.IsOpen()) return 1;
  stream.Read32(phuId);
  return 0;
}

int CDBDataPhU::WriteBody(ChunkStream& stream) {
  if (!stream.IsOpen()) return 1;
  stream.Write32(phuId);
  return 0;
}

// Leaves the parts in their stored order.
int CDBDataPhU::SortChildren() {
  return 0;
}

CDBDataPhUPart* CDBDataPhU::PartAt(int index) const {
  return dynamic_cast<CDBDataPhUPart*>(GetChild(index));
}

int CDBDataPhU::GetPartKey(int index, float* key) const {
  const CDBDataPhUPart* part = PartAt(index);
  if (part == nullptr) return 1;
  *key = part->keyPitch;
  return 0;
}

// An empty unit returns 0 with lowest FLT_MAX above highest -FLT_MAX. A child that is not a part
// returns 1 with the range built so far.
int CDBDataPhU::GetKeyRange(float* lowest, float* highest) const {
  *lowest = FLT_MAX;
  *highest = -FLT_MAX;
  for (int i = 0; i < count; ++i) {
    const CDBDataPhUPart* part = PartAt(i);
    if (part == nullptr) return 1;
    *lowest = std::min(*lowest, part->keyPitch);
    *highest = std::max(*highest, part->keyPitch);
  }
  return 0;
}

int CDBDataPhU::GetPart(int index, CDBDataPhUPart** part) const {
  *part = PartAt(index);
  return 0;
}

int CDBDataPhU::GetPartPair(int index, CDBDataPhUPart** first, CDBDataPhUPart** second) const {
  *first = nullptr;
  *second = nullptr;
  if (index < -1) return 0;
  *first = PartAt(index);
  if (index < count - 1) *second = PartAt(index + 1);
  return 0;
}

int CDBDataPhU::SelectPartsByKey(float key, CDBDataPhUPart** partA, CDBDataPhUPart** partB, float* weightA,
                                 float* weightB) const {
  *partA = nullptr;
  *partB = nullptr;
  *weightA = 0.0f;
  *weightB = 0.0f;
  if (count < 1) return 0;
  // A child that is not a part counts as key 0.
  const AscendingBracket bracket = BracketAscending(count, key, [this](int i) {
    const CDBDataPhUPart* part = PartAt(i);
    return part != nullptr ? part->keyPitch : 0.0f;
  });
  *weightA = bracket.weight;
  *weightB = bracket.weight;
  *partA = PartAt(bracket.lower);
  // Unlike a timbre frame, the next part is handed out even with weight 0.
  *partB = bracket.lower < count - 1 ? PartAt(bracket.lower + 1) : nullptr;
  return 0;
}

// ------------------------------------------------------------------------------------------------
// Part

CDBDataPhUPart::CDBDataPhUPart(uint32_t tagValue) : CChunkArray(tagValue, 1, 0, 4) {
  placeholder = 1;
}

CDBDataPhUPart::~CDBDataPhUPart() {
  FreeFrameOffsets();
  ClearCache();
}

// Fields are read in the same order WriteBody writes them, except in the older layout.
int CDBDataPhUPart::ReadBody(ChunkStream& stream) {
  if (!stream.IsOpen()) return 1;
  stream.ReadDouble(storedDouble);
  stream.Read16(mark);
  stream.ReadFloat(keyPitch);
  if (stream.saveOption != 0) {
    // The older, shorter layout: dynamics before preference, no stored word and no priority.
    stream.ReadFloat(dynamics);
    stream.ReadFloat(preference);
    storedWord = 0;
    priority = 0.0f;
    return 0;
  }
  // The current layout: preference, stored word, dynamics, priority.
  stream.ReadFloat(preference);
  stream.Read32(storedWord);
  stream.ReadFloat(dynamics);
  stream.ReadFloat(priority);
  return 0;
}

int CDBDataPhUPart::WriteBody(ChunkStream& stream) {
  if (!stream.IsOpen()) return 1;
  stream.WriteDouble(storedDouble);
  stream.Write16(mark);
  stream.WriteFloat(keyPitch);
  stream.WriteFloat(preference);
  stream.Write32(storedWord);
  stream.WriteFloat(dynamics);
  stream.WriteFloat(priority);
  if (!stream.IsIndexed()) {
    // The positions are rebuilt from the file being written once the children are in it.
    frameCount = 0;
    regionRecords.clear();
    FreeFrameOffsets();
  }
  return 0;
}

int CDBDataPhUPart::PostRead(ChunkStream& stream) {
  // For a stream that is not indexed, the offsets are rebuilt from the file; otherwise they are
  // read from the index block.
  if (!stream.IsIndexed()) return LoadFrameOffsets(&stream);
  if (!stream.IsOpen()) return 0;
  IndexDataTransfer io(stream, false);
  return TransferIndexData(io);
}

int CDBDataPhUPart::PostWrite(ChunkStream& stream) {
  if (!stream.IsIndexed() || !stream.IsOpen()) return 0;
  IndexDataTransfer io(stream, true);
  return TransferIndexData(io);
}

int CDBDataPhUPart::TransferIndexData(IndexDataTransfer& io) {
  // The first word is not read back; a writer stores 0.
  int32_t unused = 0;
  io.Field(unused);
  // After the offsets and sound fields: the sample position and the four index words.
  if (TransferOffsetsAndSound(io, 8 + 16) != 0) return 1;
  io.Field(samplePosition);
  for (int32_t& word : indexWords) io.Field(word);
  return 0;
}

int CDBDataPhUPart::TransferOffsetsAndSound(IndexDataTransfer& io, uint64_t bytesAfter) {
  ChunkStream& stream = io.Stream();
  int32_t n = frameOffsets != nullptr ? frameCount : 0;
  if (!io.Required(n)) return 1;
  if (io.Writing()) {
    // Each offset takes 8 bytes.
    if (n > 0) stream.WriteBytes(frameOffsets.get(), static_cast<size_t>(n) * 8);
  } else {
    // N offsets and the sound fields, then what the caller reads: all of it must be in the chunk.
    constexpr uint64_t kSoundBytes = 4 + 2 + 4;
    // Example: n = 3 needs 24 + 10 + 24 = 58 bytes left in the chunk. A negative count is
    // rejected.
    if (n < 0 || !stream.Require(uint64_t(n) * 8 + kSoundBytes + bytesAfter)) return 1;
    // The extra slot makes n = 0 still allocate a buffer.
    std::unique_ptr<int64_t[]> offsets(new (std::nothrow) int64_t[static_cast<size_t>(n) + 1]);
    if (offsets == nullptr) {
      stream.MarkFailed();
      return 1;
    }
    if (n > 0 && stream.ReadBytes(offsets.get(), static_cast<size_t>(n) * 8) != static_cast<size_t>(n) * 8) {
      return 1;
    }
    // The old table is replaced only after a full read; on a short read the new buffer is freed
    // and the old table is kept.
    frameOffsets = std::move(offsets);
    frameCount = n;
  }
  io.Field(soundRate);
  io.Field(soundChannels);
  io.Field(sampleCount);
  return 0;
}

std::shared_mutex& UnitFrameCacheMutex() {
  // A function-local static is constructed once, on the first call, even across threads.
  static std::shared_mutex mutex;
  return mutex;
}

void CDBDataPhUPart::ClearCache() {
  headFrames.clear();
  tailFrames.clear();
  for (auto& frame : markFrames) frame.reset();
  allFrames.clear();
  cachedObject.reset();
  secondFrames.clear();
  cachedSamples.clear();
  // shrink_to_fit releases the capacity as well as the contents.
  cachedSamples.shrink_to_fit();
  headFrames.shrink_to_fit();
  tailFrames.shrink_to_fit();
  allFrames.shrink_to_fit();
  secondFrames.shrink_to_fit();
  headFrameCount = 0;
  tailFrameCount = 0;
}

int64_t CDBDataPhUPart::FrameOffsetAt(int32_t index) const {
  if (frameCount < 1 || frameOffsets == nullptr) return -1;
  // The index is clamped. Example: with 10 offsets, index 15 reads entry 9 and index -3 reads
  // entry 0.
  return frameOffsets[static_cast<size_t>(std::clamp(index, 0, frameCount - 1))];
}

void CDBDataPhUPart::SetFrameOffsets(const int64_t* offsets, int32_t n) {
  FreeFrameOffsets();
  if (n < 1) return;
  frameOffsets.reset(new int64_t[static_cast<size_t>(n)]);
  // Copies n entries; for n < 1 the table stays empty.
  std::memcpy(frameOffsets.get(), offsets, static_cast<size_t>(n) * sizeof(int64_t));
  frameCount = n;
}

void CDBDataPhUPart::FreeFrameOffsets() {
  frameOffsets.reset();
  frameCount = 0;
}

int CDBDataPhUPart::RemoveNamedChild(const char* name) {
  CChunk* child = FindChild(name);
  // A missing name returns 0 without marking the part modified.
  if (child == nullptr) return 0;
  RemoveChild(IndexOfChild(child));
  SetModified(1);
  return 0;
}

int CDBDataPhUPart::RemoveEpR() {
  return RemoveNamedChild(kEpRName);
}

int CDBDataPhUPart::RemoveRES() {
  return RemoveNamedChild(kRESName);
}

int CDBDataPhUPart::DetachRES(CChunk* chunk) {
  // The chunk is renamed first, so the search below may find the chunk itself if it is already a
  // child.
  if (chunk != nullptr) chunk->SetName(kRESName);
  CChunk* current = FindChild(kRESName);
  // The chunk being named may already be the part's own "RES": it is then not deleted under the caller.
  if (current != nullptr && current != chunk) {
    RemoveChild(IndexOfChild(current));
  } else if (current != nullptr) {
    const int index = IndexOfChild(current);
    // Moves the later pointers down and shrinks count without going through RemoveChild. Example:
    // children A, RES, B at count 3 become A, B at count 2.
    std::memmove(children + index, children + index + 1, static_cast<size_t>(count - index - 1) * sizeof(CChunk*));
    --count;
  }
  SetModified(1);
  return 0;
}

}  // namespace TKZ5
