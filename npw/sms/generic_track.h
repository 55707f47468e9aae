#pragma once

// A track of regions of the analysis side: one analysed signal laid out on a time line as regions, each
// with a start time. It answers which region and which frame lie at a time and what the frame at any
// time is (interpolating across the gap between two regions), receives frames and regions from the
// analysis, and is the chunk "GTRK" inside a collection element.
//
//   NPW::CSMSGenericTrack track;
//   track.AddRegion(region);                  // starts at the track's current end
//   track.AddFrame(frame);                    // absolute time; placed into the covering region
//   track.GetFrame(1.234, out, NPW::FullComponentMask, 128, 44100, 1.0f, 1);
//
// Guarantees: the track owns its regions; region lookups start from a bucket index of 0.25 s buckets;
// Lock makes other threads' edits wait, never the locking thread's own.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "npw/base/chunk.h"

namespace NPW {

class CSMSFrame;
class CSMSRegion;
struct CodebookSet;

class CSMSGenericTrack : public CChunk {
 public:
  static constexpr int kNoRegion = 3;
  // The bucket index never grows past this many entries (about 48 days at 0.25 s): a region longer
  // than that is refused.
  static constexpr int32_t kMaxBuckets = 1 << 24;

  CSMSGenericTrack();
  ~CSMSGenericTrack() override;
  static CChunk* Create(uint32_t tag);

  int Clear();
  // 0; 3 for a missing region or one whose duration is negative, not finite or beyond the index.
  int AddRegion(CSMSRegion* region);
  int AddFrame(CSMSFrame* frame);
  int FindRegionAtTime(double t, int32_t* index) const;
  int FindFrameAtTime(double t, CSMSFrame** frame, int32_t* regionIndex, int32_t* frameIndex) const;
  int GetFrame(double t, CSMSFrame& result, uint64_t mask, int32_t hop, int32_t sampleRate, float residualRatio,
               int interpolateAll) const;
  int SetFrameSource(FILE* file);
  int LabelFrames(const CodebookSet* codebooks);
  int64_t GetIndexSize() const;
  int WriteFrames(ChunkStream& stream);
  int ReadFrames(ChunkStream& stream);

  // While locked, edits from other threads wait; the locking thread edits freely.
  void Lock();
  void Unlock();
  bool IsLocked() const { return locked_.load(); }
  bool IsIdle() const { return idle_.load(); }

  int WriteBody(ChunkStream& stream) override;
  int ReadBody(ChunkStream& stream) override;

  int32_t RegionCount() const { return static_cast<int32_t>(regions.size()); }
  CSMSRegion* RegionAt(int32_t i) const {
    return i >= 0 && i < RegionCount() ? regions[static_cast<size_t>(i)] : nullptr;
  }

  uint32_t frameGrowthStep = 10;
  std::vector<CSMSRegion*> regions;  // owned, in time order
  std::vector<double> startTimes;    // seconds, one per region
  std::vector<int32_t> buckets;      // first region to examine for each bucket
  double bucketWidth = 0.25;
  uint32_t fieldMask = 15;
  float rate = 22050.0f;
  double duration = 0.0;
  double hop = 128.0 / 22050.0;
  uint32_t analysisValue = 0x40000000u;  // the bits of 2.0f
  uint8_t analysisByte = 11;
  std::vector<uint8_t> attachedData;     // carried by edits, not stored
  int32_t editEnableA = 1;
  int32_t editEnableB = 1;
  int32_t trackNumber = 0;

 private:
  // Waits while another thread holds the lock; marks an edit running until the guard ends.
  class EditGuard;
  std::atomic<bool> locked_{false};
  std::atomic<std::thread::id> owner_{};
  std::atomic<bool> idle_{true};
};

}  // namespace NPW
