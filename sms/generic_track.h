#pragma once

// Regions laid end to end on one time line ("GTRK"), and the element that groups 1, 2 or 4 such tracks
// ("GEN ").

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/chunks/chunk.h"
#include "sms/frame_lookup.h"

namespace TKZ5 {

class CCodebook;
class CScoringNoteArray;
class CSMSFrame;
class CSMSRegion;

class CSMSGenericTrack : public CChunk {
 public:
  static constexpr uint32_t kTag = MakeTag("GTRK");
  // Statuses of the region operations.
  static constexpr int kBadRegion = 3;
  static constexpr int kNoOutput = 4;
  // Field-mask bits: which settings a stored track carries.
  static constexpr uint32_t kFieldRate = 1;
  static constexpr uint32_t kFieldHop = 2;
  static constexpr uint32_t kFieldSetting3 = 4;
  static constexpr uint32_t kFieldSetting4 = 8;
  static constexpr uint32_t kAllFields = 15;
  static constexpr double kDefaultHop = 128.0 / 22050.0;
  // The bucket index never grows past this many entries (about 48 days of regions at 0.25 s): a
  // region whose duration would need more is refused.
  static constexpr int32_t kMaxBuckets = 1 << 24;

  CSMSGenericTrack();
  ~CSMSGenericTrack() override;

  static CChunk* Create();

  // Appends (index -1 or >= count) or inserts the region and takes it. 0, or 3 for a null region, an
  // index below -1 or a duration that is negative, not finite or too long for the bucket index.
  int AddRegion(CSMSRegion* region, int32_t index);
  // Removes region index, deleting it when asked. 0, or 3 for an empty track or a bad index.
  int RemoveRegion(int32_t index, int deleteRegion);
  // Deletes the last region. 0, or 3 when empty.
  int RemoveLastRegion();
  // Removes the last region and hands it to the caller. 0; 4 for a null out pointer; 3 when empty.
  int PopLastRegion(CSMSRegion** region);
  // Removes every region (deleting them when asked), the start times, the bucket index and the notes.
  void Clear(int deleteRegions);
  void SetRegionSource(FILE* file);

  void Lock() { busy_.store(1); }
  void Unlock() { busy_.store(0); }
  bool IsBusy() const { return busy_.load() != 0; }
  bool IsReady() const { return ready_.load() != 0; }

  // The track's frame at time t; 3 for an empty track, else 0.
  int GetFrameAtTime(double t, CSMSFrame& out, uint64_t mask, uint64_t evaluationFlags,
                     const FrameLookupArguments& args, int fullInterpolation) const;
  // One spectral-change value per frame of the track in a new array (delete[] it); null when the track
  // has no frames.
  int ComputeSpectralChange(float** curve, int32_t* count) const;
  // Classifies every frame of every region against the model, keeping only the class list.
  int ClassifyFrames(const CCodebook* model);

  // The track's part of an SMS collection index: 16 bytes plus 16 per frame.
  int32_t IndexRecordSize() const;
  // Puts the track's index record into the stream owner's index and writes every region's frame block.
  int WriteIndexRecord(ChunkStream& stream);
  // Reads the track's frames back through the owner's index (or, without one, from the frames that
  // follow in the stream). 0.
  int ReadFramesFromIndex(ChunkStream& stream);

  int WriteBody(ChunkStream& stream) override;  // 0, or 1 without a file
  int ReadBody(ChunkStream& stream) override;   // 0, or 1 without a file or for a corrupt body

  int32_t RegionCount() const { return static_cast<int32_t>(regions.size()); }
  CSMSRegion* RegionAt(int32_t index) const {
    return index >= 0 && index < RegionCount() ? regions[static_cast<size_t>(index)] : nullptr;
  }
  double StartTime(int32_t index) const { return startTimes[static_cast<size_t>(index)]; }
  int32_t BucketCount() const { return static_cast<int32_t>(buckets.size()); }

  std::vector<CSMSRegion*> regions;   // owned, in time order
  std::vector<double> startTimes;     // seconds from the start of the track, one per region
  std::vector<int32_t> buckets;       // entry j: the region that covers j x bucketWidth
  double bucketWidth = 0.25;
  uint32_t fieldMask = kAllFields;
  float analysisRate = 22050.0f;
  double totalDuration = 0.0;
  double hop = kDefaultHop;
  float setting3 = 2.0f;
  uint8_t setting4 = 11;
  int32_t trackIndex = 0;
  CScoringNoteArray* scoringNotes = nullptr;  // owned

 private:
  void WaitUntilIdle() const;
  // Entry j of the bucket index: the first region covering j x width, or `uncovered`.
  int32_t CoveringRegion(int32_t bucket, int32_t uncovered) const;
  // The region that holds time t (t >= 0); the track is not empty.
  int32_t RegionIndexAt(double t) const;
  bool ReadSettings(ChunkStream& stream);
  bool AnyNoteIndex() const;

  std::atomic<int32_t> busy_{0};
  std::atomic<int32_t> ready_{1};
};

class CSMSGeneric : public CChunk {
 public:
  static constexpr uint32_t kTag = MakeTag("GEN ");
  static constexpr int kBadIndex = 6;

  CSMSGeneric();
  ~CSMSGeneric() override;

  static CChunk* Create();

  void AddTrack(CSMSGenericTrack* track);
  // -1 appends; 0..count inserts before that position; 6 otherwise.
  int InsertTrack(int32_t index, CSMSGenericTrack* track);
  // A new default track inserted at index, or null for a bad index.
  CSMSGenericTrack* CreateTrack(int32_t index);
  int RemoveTrack(int32_t index, int deleteTrack);
  int ReplaceTrack(int32_t index, CSMSGenericTrack* track);
  void ClearTracks(int deleteTracks);
  // -1 = the last track; null when empty or index >= count.
  CSMSGenericTrack* TrackAt(int32_t index) const;
  CSMSGenericTrack* LastTrack() const;
  // 1, 2 or 4 tracks for modes 1, 2 and 3; 0 for any other mode.
  int32_t TrackCountForMode() const;
  int32_t TrackCount() const { return static_cast<int32_t>(tracks.size()); }

  int32_t IndexRecordSize() const;
  int WriteIndexRecords(ChunkStream& stream);
  int ReadFramesFromIndex(ChunkStream& stream);
  int ClassifyFrames(const CCodebook* model);

  // 1 without a file; otherwise the mode byte and its 1, 2 or 4 tracks (none for another mode).
  int ReadBody(ChunkStream& stream) override;
  // 1 without a file; 2 with fewer tracks than the mode names; 3 for a mode other than 1, 2, 3 (after
  // the mode byte).
  int WriteBody(ChunkStream& stream) override;

  int32_t mode = 0;
  std::vector<CSMSGenericTrack*> tracks;  // owned
};

}  // namespace TKZ5
