#pragma once

// The timbre database of a singer ("TDB "): for every voiced phoneme a timbre model ("TMM ") with three
// axis arrays ("pitch", "dynamics", "opening"), each holding timbre frames ("TMF ") that carry one
// reference spectral frame and its two coordinates on the timbre shaper's grid.
//
// Bodies, after the array flags:
//   "TDB "  empty
//   "TMM "  int32 phoneme index
//   "ARR "  empty (an axis array)
//   "TMF "  float first coordinate, float second coordinate, then the frame as a complete "FRM2" chunk

#include <cstdint>
#include <string>

#include "base/chunks/chunk.h"
#include "voicedb/unit_chunks.h"

namespace TKZ5 {

class CPhoneticDictionary;
class CSMSFrame;
class CSMSGenericTrack;
class CSMSRegion;
class CDBTimbreFrame;

// Axis codes of a timbre model and their names (the synthesis addresses axes by either).
enum TimbreAxis : int32_t { kTimbreAxisPitch = 0, kTimbreAxisDynamics = 1, kTimbreAxisOpening = 2 };
inline constexpr int32_t kTimbreAxisCount = 3;
inline constexpr const char* kTimbreAxisNames[kTimbreAxisCount] = {"pitch", "dynamics", "opening"};
// The name of an axis code; null outside 0..2.
const char* TimbreAxisName(int32_t code);
// The code of an axis name; -1 for any other name (or null).
int32_t TimbreAxisCode(const char* name);

// Feature-block words that hold the "dynamics" and "opening" axis values of a frame.
inline constexpr int kTimbreDynamicsWord = 135;
inline constexpr int kTimbreOpeningWord = 134;

// A phoneme index given to CDBTimbre::DeleteFrame (the model is looked up through the phoneme table).
struct TimbrePhoneme {
  int32_t index;
};

// One axis array of a model: frames named "0", "1", ...
class CDBTimbreFrameArray : public CChunkArray {
 public:
  CDBTimbreFrameArray();
  ~CDBTimbreFrameArray() override = default;
};

// A model: the reference frames of one phoneme along the three axes.
class CDBTimbreModel : public CChunkArray {
 public:
  static constexpr uint32_t kTag = MakeTag("TMM ");

  // The three axis arrays, in the order pitch, dynamics, opening.
  explicit CDBTimbreModel(int32_t phonemeIndex = -1);
  ~CDBTimbreModel() override = default;

  // Removes (and deletes) every child, so that the stored axis arrays replace the constructor's, then
  // reads the phoneme index. 0.
  int ReadBody(ChunkStream& stream) override;
  int WriteBody(ChunkStream& stream) override;

  // Adds the frame to the axis array of that name (made when missing) and names it with the smallest
  // number that no other frame of the array carries. 1 for a null name or frame, or when the array or
  // the frame cannot be added; 0 (nothing added) for an empty name; else 0.
  int AddFrame(CDBTimbreFrame* frame, const char* axisName);
  // Marks frame `index` of the axis deleted (dropped at the next streamed write of the axis array) and
  // the axis array modified; nothing for a missing array, a bad index or an axis code outside 0..2. 0.
  int DeleteFrame(int32_t axisCode, int32_t index);
  int DeleteFrame(const char* axisName, int32_t index);

  // The axis value of frame `index`: 0 (value written); 0 with nothing written for a name that is not
  // an axis name; 1 when the model has no child of that name; 2 when the frame is missing or lacks the
  // data (no spectral frame; for "dynamics" and "opening" no feature block).
  int GetAxisValue(const char* axisName, int32_t index, float& value) const;
  // The axis values of the first and the last frame; the first failing status of GetAxisValue.
  int GetAxisRange(const char* axisName, float& first, float& last) const;
  // The frames that bracket x along the axis and the weight of the second. 0.
  int SelectFramesByAxis(const char* axisName, float x, CDBTimbreFrame*& frameA, CDBTimbreFrame*& frameB,
                         float& weight) const;
  // Sorts the frames of the axis by their axis value, ascending; nothing for other names.
  void SortAxis(const char* axisName);

  // The timbre frame at index of the axis array, or null.
  CDBTimbreFrame* GetFrame(const char* axisName, int32_t index) const;

  int32_t phonemeIndex = -1;
};

// One reference frame of a model with its grid coordinates; its sub-chunks "EpR" and "RES" (generic
// tracks) are kept as placeholders that point into the file it was read from.
class CDBTimbreFrame : public CChunkArray {
 public:
  static constexpr uint32_t kTag = MakeTag("TMF ");
  // Body status for a stream without a file.
  static constexpr int kNoFile = 1;

  // Takes the frame (which may be null).
  explicit CDBTimbreFrame(CSMSFrame* frame = nullptr);
  ~CDBTimbreFrame() override;

  // Writes the array with the frames of the "EpR" and "RES" tracks it holds in memory.
  int Write(ChunkStream& stream) override;
  int WriteBody(ChunkStream& stream) override;
  int ReadBody(ChunkStream& stream) override;

  // The whole "EpR" or "RES" track read from this chunk's file, with or without the regions' frames;
  // the caller owns it. Null when the sub-chunk is missing, the file does not open or the track cannot
  // be read.
  CSMSGenericTrack* LoadEpRTrack(int loadFrames);
  CSMSGenericTrack* LoadRESTrack(int loadFrames);
  // One region (which: 0 "EpR", 1 "RES") with its frames as the load-frames flag asks; an index at or
  // above the region count takes the last region. The caller owns it. Null for a negative index, a
  // missing sub-chunk or track, a track without regions, a file that does not open or a region that
  // cannot be read.
  CSMSRegion* LoadTrackRegion(int32_t which, int32_t regionIndex, int loadFrames);

  CSMSFrame* frame = nullptr;  // owned
  float firstCoordinate = 0.0f;
  float secondCoordinate = 0.6f;

 private:
  CSMSGenericTrack* LoadTrack(const char* name, int loadFrames);
  // This chunk's file path without a trailing separator; empty when it cannot be built.
  std::string FilePath();
};

// A singer's timbre database: one model per voiced phoneme and the table from phoneme to model. Its
// parent, the singer database root, offers its phonetic dictionary as a CDBDictionarySource.
class CDBTimbre : public CDBData {
 public:
  static constexpr uint32_t kTag = MakeTag("TDB ");
  static constexpr int kTableSize = 256;

  CDBTimbre();
  ~CDBTimbre() override = default;

  // Orders the models by phoneme index and rebuilds the table.
  int PostRead(ChunkStream& stream) override;
  // Stores the parent; with a dictionary the table maps voiced phonemes to running numbers, then (with
  // models) by name.
  void SetParent(CChunkArray* parent) override;
  int WriteBody(ChunkStream& stream) override;
  int ReadBody(ChunkStream& stream) override;
  // The array operations, followed by RebuildPhonemeTable.
  int AddChild(CChunk* child) override;
  int RemoveChild(int index) override;

  // Creates a model for every voiced phoneme of the parent's dictionary that has none. 0.
  int BuildModels();
  // Every entry -1; then, with models and a dictionary, entry p = the first model named like phoneme p.
  void RebuildPhonemeTable();

  // CDBTimbreModel::DeleteFrame on the model given by index, by chunk or by phoneme index; 1 when the
  // model cannot be found, else 0.
  int DeleteFrame(int32_t modelIndex, int32_t axisCode, int32_t frameIndex);
  int DeleteFrame(int32_t modelIndex, const char* axisName, int32_t frameIndex);
  int DeleteFrame(const CDBTimbreModel* model, int32_t axisCode, int32_t frameIndex);
  int DeleteFrame(const CDBTimbreModel* model, const char* axisName, int32_t frameIndex);
  int DeleteFrame(TimbrePhoneme phoneme, int32_t axisCode, int32_t frameIndex);
  int DeleteFrame(TimbrePhoneme phoneme, const char* axisName, int32_t frameIndex);

  // The model of phoneme p through the table; null when none.
  CDBTimbreModel* GetModelOfPhoneme(int32_t phoneme) const;
  CDBTimbreModel* GetModel(int32_t index) const;
  // The dictionary of the parent, or null.
  const CPhoneticDictionary* GetDictionary() const;

  int32_t phonemeTable[kTableSize];

 private:
  // The model index that a phoneme index leads to; -1 when there is none.
  int32_t ModelIndexOfPhoneme(int32_t phoneme) const;
};

}  // namespace TKZ5
