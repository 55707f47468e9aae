#pragma once

// The three levels under which every recorded unit of a singer database sits: a category (`CDBData`)
// groups units by style or by first phoneme, a phonetic unit (`CDBDataPhU`) stands for one phoneme or
// phoneme pair, and each of its parts (`CDBDataPhUPart`) is one recording of that unit.
//
// A part keeps its analysis in the singer's data file: its children "EpR" and "RES" (generic tracks of
// frames) and "SND" (16-bit samples) are placeholders pointing there, and the part carries the data-file
// position of every unit frame and of its samples, so that fetching unit frame i later costs one seek
// and one frame read.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/chunks/chunk.h"

namespace TKZ5 {

class CSMSFrame;
class CSMSGenericTrack;
class CSMSRegion;
class CPhoneticDictionary;

// Implemented by a database root that carries a phonetic dictionary, so that units can classify their
// phonemes without knowing the root's class.
class CDBDictionarySource {
 public:
  virtual ~CDBDictionarySource() = default;
  virtual CPhoneticDictionary* GetDictionary() const = 0;
};

// The dictionary of the database root above a chunk (following parents), or null.
CPhoneticDictionary* FindDatabaseDictionary(CChunk* chunk);

class CDBDataPhU;
class CDBDataPhUPart;

// One pass over the index data of a part, reading or writing: the part lists its fields once (in
// TransferIndexData) and this object moves each field in the pass's direction.
class IndexDataTransfer {
 public:
  IndexDataTransfer(ChunkStream& stream, bool writing) : stream_(stream), writing_(writing) {}
  bool Writing() const { return writing_; }
  ChunkStream& Stream() { return stream_; }
  // Each moves one field; a failed read leaves the field as it was and marks the stream failed.
  void Field(int16_t& value) { writing_ ? stream_.Write16(value) : stream_.Read16(value); }
  void Field(int32_t& value) { writing_ ? stream_.Write32(value) : stream_.Read32(value); }
  void Field(int64_t& value) { writing_ ? stream_.Write64(value) : stream_.Read64(value); }
  // A field that must be read whole for the rest to make sense: false when it was not.
  bool Required(int32_t& value) { return writing_ ? stream_.Write32(value) == 4 : stream_.Read32(value) == 4; }

 private:
  ChunkStream& stream_;
  bool writing_;
};

// A category: an array of phonetic units with an empty body.
class CDBData : public CChunkArray {
 public:
  explicit CDBData(uint32_t tag);

  // The first phonetic unit child (of the six searchable families) with that id; null when none.
  CDBDataPhU* FindPhU(int32_t phuId) const;
};

// A phonetic unit: an array of parts ordered by key pitch, identified by its PhU id.
class CDBDataPhU : public CChunkArray {
 public:
  explicit CDBDataPhU(uint32_t tag);

  int ReadBody(ChunkStream& stream) override;   // PhU id; 1 without a file
  int WriteBody(ChunkStream& stream) override;  // PhU id; 1 without a file
  // Families that keep their parts sorted override it. Base: nothing, 0.
  virtual int SortChildren();

  // The part at index (null outside 0..count-1 or for a child that is not a part).
  CDBDataPhUPart* PartAt(int index) const;
  // Key pitch of part index; 1 when that child is null.
  int GetPartKey(int index, float* key) const;
  // Lowest and highest key pitch over all parts; 1 as soon as a child is null.
  int GetKeyRange(float* lowest, float* highest) const;
  // The part at index (null outside the range). 0.
  int GetPart(int index, CDBDataPhUPart** part) const;
  // The part at index and the next one (null when index is the last); below -1 both null. 0.
  int GetPartPair(int index, CDBDataPhUPart** first, CDBDataPhUPart** second) const;
  // The parts that bracket a key pitch and the share of the second (see the .cpp). 0.
  int SelectPartsByKey(float key, CDBDataPhUPart** partA, CDBDataPhUPart** partB, float* weightA,
                       float* weightB) const;

  int32_t phuId = -1;  // dictionary index of the unit's phoneme (articulations: the second phoneme)
};

// The stable stretch of one used region of a part's EpR track, in unit frames (end and mark end are
// exclusive).
struct UnitRegionRecord {
  int32_t firstFrame;
  int32_t endFrame;
  int32_t markStart;
  int32_t markEnd;
};

// Frame numbers read from a file added as stored 32-bit values, wrapping as the stored layout does
// instead of overflowing.
inline int32_t AddFrameNumbers(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// Where a value x falls among `count` (at least 1) ascending values: walk up to the first value at or
// above x (within 1e-8), then `lower` is the value below it and `weight` the share of the one above
// (0 when the two are equal; a share that rounds to 1 takes the upper value alone, weight 0). Parts of
// a unit by key pitch and timbre frames along an axis are chosen this way.
struct AscendingBracket {
  int lower;
  float weight;
};

template <class ValueAt>
AscendingBracket BracketAscending(int count, float x, ValueAt&& valueAt) {
  float previous = valueAt(0);
  float current = previous;
  int i = 0;
  while (x > current + 1e-8 && i < count - 1) {
    ++i;
    previous = current;
    current = valueAt(i);
  }
  AscendingBracket bracket{i > 0 ? i - 1 : 0, 0.0f};
  if (current > previous) {
    bracket.weight = (x - previous) / (current - previous);
    if (bracket.weight >= 0.99999999f) {
      ++bracket.lower;
      bracket.weight = 0.0f;
    }
  }
  return bracket;
}

// Anything the frame preloading keeps with a part besides frames.
class CDBUnitCacheObject {
 public:
  virtual ~CDBUnitCacheObject() = default;
};

// One recording of a unit.
class CDBDataPhUPart : public CChunkArray {
 public:
  // Sub-chunk names and the track selector of LoadTrackRegion.
  static constexpr const char* kEpRName = "EpR";
  static constexpr const char* kRESName = "RES";
  static constexpr const char* kSoundName = "SND";
  static constexpr int kTrackEpR = 0;
  static constexpr int kTrackRES = 1;
  // Bytes of the part body, and of the shorter layout read under a nonzero save option.
  static constexpr int kBodyBytes = 30;
  static constexpr int kShortBodyBytes = 22;

  explicit CDBDataPhUPart(uint32_t tag);
  ~CDBDataPhUPart() override;

  int Write(ChunkStream& stream) override;      // the array with the frames of its real tracks
  int PostRead(ChunkStream& stream) override;   // index data, or the offsets from the data file
  // Index framing: the index data PostRead reads (after the children, before the name), so that an
  // index written from a tree whose parts know their data-file positions opens again. Nothing streamed.
  int PostWrite(ChunkStream& stream) override;
  // The index data's fields in order, read or written by the transfer; 1 when reading refused them.
  virtual int TransferIndexData(IndexDataTransfer& io);
  int ReadBody(ChunkStream& stream) override;   // 1 without a file
  int WriteBody(ChunkStream& stream) override;  // 1 without a file

  // Rebuilds frame offsets, region records, sound fields and sample positions from the data file the
  // part's "EpR" track is in: the given stream, or (null) the file at the part's path. 0, or 1 without
  // "EpR", when the file does not open or the track's regions do not fit (mark 1, at least 3 regions).
  int LoadFrameOffsets(ChunkStream* stream);
  // One region of the "EpR" (which 0) or "RES" (1) track read from the stream, with its frames when
  // asked; index -1 is the mark, an index past the end the last region. The caller owns it; null when
  // the sub-chunk is missing, the track has no region or the data cannot be read.
  CSMSRegion* LoadTrackRegion(int which, int index, int loadFrames, ChunkStream& stream);
  // The whole track read from the file at the part's path; the caller owns it; null when missing.
  CSMSGenericTrack* LoadEpRTrack(int loadFrames);
  CSMSGenericTrack* LoadRESTrack(int loadFrames);
  int RemoveEpR();
  int RemoveRES();
  // Names the chunk "RES" (when given) and removes the part's current "RES"; the caller adds the new one.
  int DetachRES(CChunk* chunk);
  // Frees every cached frame, object and sample; offsets, records and loudness stay.
  void ClearCache();

  // Data-file position of unit frame i, the index clamped to the unit; -1 when the unit has no frames.
  int64_t FrameOffsetAt(int32_t index) const;
  // Replaces the frame offsets by a copy of n positions.
  void SetFrameOffsets(const int64_t* offsets, int32_t n);
  void FreeFrameOffsets();

  float keyPitch = 0.0f;       // cents; the parts of a unit are ordered by it
  float preference = 0.0f;     // lower is preferred
  uint32_t storedWord = 0;     // carried unchanged
  float dynamics = 0.6f;       // 0..1
  float priority = 90.0f;      // higher first
  double storedDouble = 0.0;   // carried unchanged
  // Set by the synthesis once regionLoudness is filled (under the engine mutex); engines that see it set
  // read the powers without the mutex.
  std::atomic<uint8_t> loudnessDone{0};
  std::vector<float> regionLoudness;  // dB, one per region record
  int16_t mark = -1;           // index of the marked region of the EpR track
  std::unique_ptr<int64_t[]> frameOffsets;  // frameCount entries
  int32_t frameCount = 0;
  int64_t sampleDataStart = -1;  // position of the first sample of "SND"
  int64_t samplePosition = 0;    // position of the sample where the first used region starts
  int32_t soundRate = 0;
  int16_t soundChannels = 0;
  int32_t sampleCount = 0;
  std::vector<UnitRegionRecord> regionRecords;
  std::array<int32_t, 4> indexWords{-1, -1, -1, -1};

  // Caches filled by the frame preloading: 0 or 1 keep head, tail and mark frames, 2 every frame.
  int32_t cacheMode = 0;
  int32_t headFrameCount = 0;
  int32_t tailFrameCount = 0;
  std::vector<std::unique_ptr<CSMSFrame>> headFrames;
  std::vector<std::unique_ptr<CSMSFrame>> tailFrames;
  // First record's mark start and mark end - 1, second record's mark start and mark end - 1.
  std::array<std::unique_ptr<CSMSFrame>, 4> markFrames;
  std::vector<std::unique_ptr<CSMSFrame>> allFrames;
  std::unique_ptr<CDBUnitCacheObject> cachedObject;
  std::vector<std::unique_ptr<CSMSFrame>> secondFrames;
  std::vector<int16_t> cachedSamples;

 protected:
  // The track held under that name read from the stream at the placeholder's offset (regions without
  // frames); null when the child is missing or the track cannot be read.
  CSMSGenericTrack* ReadPlaceholderTrack(const char* name, ChunkStream& stream);
  CSMSGenericTrack* LoadTrackFromPath(const char* name, int loadFrames);
  int RemoveNamedChild(const char* name);
  // Index data: the frame count n, n frame offsets and the sound fields (rate, channels, sample count);
  // reading refuses (1) a count unless all of it and `bytesAfter` further bytes lie in the chunk.
  int TransferOffsetsAndSound(IndexDataTransfer& io, uint64_t bytesAfter);
  // LoadFrameOffsets over a stream that is already open; the caller restores its position.
  int ReadFrameOffsetsFrom(ChunkStream& stream);
};

// The lock of the parts' frame and sample caches (the real-time preloading), which engines read while
// they render and other engines fill and free: a reader holds it shared for as long as it reads a cache;
// whoever fills or frees one holds it alone, and holds the engine mutex too, so that what the caches
// hold is still decided under the engine mutex.
std::shared_mutex& UnitFrameCacheMutex();

// Writes the array (its own Write of the array level) with every region of the named children that are
// real generic tracks writing its frames; each region's section flags are put back afterwards.
int WriteWithTrackFrames(CChunkArray& array, const char* const* trackNames, int nameCount, ChunkStream& stream);

// The part's path without its trailing separator: the file its placeholders point into (empty when
// the path is empty or too long).
std::string PartFilePath(CDBDataPhUPart& part);

// Sets the stable-range marks of the EpR track's regions from the phoneme classes of the part's unit.
int ComputePhUPartRegions(CDBDataPhUPart* part, CSMSGenericTrack* track);

}  // namespace TKZ5
