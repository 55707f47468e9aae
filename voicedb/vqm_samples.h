#pragma once

// The sample sets of the voice-quality effects (growl, tense voice, breathiness): for each recorded
// sample its audio as a looped float buffer and its spectral-model frames as a region. Two sources
// give them: the singer database's own growl unit ("voice" / "vqm" / "GROWL"), whose audio and frames
// lie in the singer's data stream, and the separate file "VQM.vdb" with its "TENSE" and "BRWSP" sets.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/chunks/chunk.h"
#include "platform/aligned.h"
#include "sms/region.h"

namespace TKZ5 {

class CDBDataPhU;
class CDBSinger;

struct VQMSampleEntry {
  static constexpr float kConstant = 0.743038535f;
  static constexpr int kIndexTableSize = 500;

  VQMSampleEntry();

  float constant = kConstant;
  float duration = 0.0f;         // seconds: (frame count + 128) hops of 256 samples at 44,100 Hz
  float sampleParameter = 0.0f;  // the first value of the sample's chunk
  std::map<int32_t, int32_t> idMap;
  std::array<int32_t, kIndexTableSize> indexTable;  // 0, 1, ..., 499
  int32_t frameCount = 0;
  int32_t integerA = 0;
  int32_t integerB = 0;  // frame count + 256
  std::unique_ptr<CSMSRegion> region;
  tkz::platform::AlignedArray<float> loopBuffer;  // sample count + 65536 floats, or null
  int32_t loopSampleCount = 0;                     // the sample count n of the loop buffer
  std::string texts[2];
};

struct VQMSampleSet {
  // Kinds of set; the effect made for a set is chosen by it.
  static constexpr int32_t kGrowl = 1;
  static constexpr int32_t kTense = 2;
  static constexpr int32_t kBreathiness = 3;

  VQMSampleSet() = default;
  VQMSampleSet(VQMSampleSet&&) = default;
  VQMSampleSet& operator=(VQMSampleSet&&) = default;

  // Deletes every entry's region and loop buffer.
  void FreeRegions();

  std::string kindName;
  int32_t kind = 0;
  std::vector<VQMSampleEntry> entries;
  uint8_t flagA = 0;
  uint8_t flagB = 1;
  uint8_t flagC = 1;
  int32_t mode = 0;  // 2 for a breathiness set from "VQM.vdb"
  uint8_t flagD = 0;
  uint8_t flagE = 0;  // 1 for the set from the singer database
};

// The kind names by kind index: "MODAL", "GROWL", "TENSE", "BRWSP".
const char* VQMKindName(int kindIndex);

// Replaces `sets` by the sets found under the root of "VQM.vdb" (null: no sets).
void ParseVQMSampleSets(std::vector<VQMSampleSet>& sets, const CChunkArray* root);
// Gives every entry of a set from "VQM.vdb" its loop buffer and region, from the kind chunk's samples.
void FillVQMSampleRegions(VQMSampleSet& set, const CChunkArray* kindChunk);

// Replaces `sets` by one growl set built from the parts of the singer's VQM unit, whose samples and
// frames are read from the singer's data stream.
void LoadVoiceVQMSampleSets(std::vector<VQMSampleSet>& sets, const CDBDataPhU* unit, ChunkStream& dataStream);
void FillVQMSampleRegionsFromStream(VQMSampleSet& set, const CDBDataPhU* unit, ChunkStream& dataStream);

// The singer's growl unit: the chunk "voice" / "vqm" / "GROWL", or, when that is a VQM category, its
// first phonetic unit; null when the singer has none.
const CDBDataPhU* FindSingerGrowlUnit(const CDBSinger& singer);
// Replaces the singer's own sample sets by the growl set of its growl unit (none without one), read
// from the singer's data stream. 0, or 1 when the singer has no growl unit or no data stream.
int LoadSingerVQMSampleSets(CDBSinger& singer);
// Frees a set made on the heap with its regions and buffers (the deleter of the singer's sets).
void DeleteVQMSampleSet(VQMSampleSet* set);

// Reads the "VQM.vdb" at `path` into `sets` (ParseVQMSampleSets over its chunk tree): false when the file
// does not open. A file that cannot be read whole leaves the sets read up to the fault.
bool ReadVQMSampleFile(const std::string& path, std::vector<VQMSampleSet>& sets);
// The sample sets of the "VQM.vdb" at `path`, read once and shared read-only by every engine that asks
// for that file while any of them holds them (once all have let go, the next asks read it again). Null
// when the file does not open. Thread-safe: engines configured on several threads read the file once.
std::shared_ptr<const std::vector<VQMSampleSet>> SharedVQMSampleSets(const std::string& path);

// Writes n + 65536 floats: the n samples scaled to +-1 and faded in and out over 64 samples at
// dst[32768..], with 32768 mirrored samples on either side so a reader may run past both ends.
// n <= 0 writes 65536 zeros (n = 0) or nothing (n < 0).
void MakeLoopBuffer(const int16_t* samples, float* dst, int32_t n);

}  // namespace TKZ5
