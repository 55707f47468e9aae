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
class CodebookSet;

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

  // ---- editing the division into regions (npw/sms/region_track_edits.cpp); frames keep their
  // contents, the regions they move between are recomputed. The first five wait while the track is
  // locked and do nothing while editing is switched off.
  // Moves the boundary after region a (direction nonzero) or before it (0) to x, snapped to the hop
  // and held within the two regions; frames cross with it. 0; 3 for an empty track or a out of range; 5
  // for the first region's start or the last region's end.
  int MoveBoundary(int32_t a, int direction, double x);
  // Splits region i in two at its middle (the new first half inherits its type, class byte, lowest two
  // flags and frame period). 0; 3 for i out of range.
  int SplitRegion(int32_t i);
  // Moves the first region's frames into the second and deletes it (the only region: deleted, the
  // track left empty with duration 0). 0; 3 for an empty track.
  int MergeFirstRegion();
  // Merges until one region remains, which becomes type 7. 0.
  int MergeAllRegions();
  // Deletes the last region, shortening the track. 0; 3 for an empty track.
  int RemoveLastRegion();
  // As RemoveLastRegion, handing the region to the caller (unguarded). 0; 4 without out; 3 when empty.
  int DetachLastRegion(CSMSRegion** out);
  // The number of regions overlapping [t0, t1] and in *first the first of them; 0 for an empty track.
  int32_t CountRegionsInRange(double t0, double t1, int32_t* first) const;
  // t0 = t1 = -1: destination becomes copies of all source regions (frames too with withFrames) and the
  // source's attached data; otherwise one region of copies of the source frames from t0 to t1 (t1 -1:
  // the end) at the hop. The destination takes the source's rate, hop and analysis value; one with
  // editing switched off is left unchanged. 0; 1 without a track; 3 for a source without regions.
  static int CopyRange(CSMSGenericTrack* source, CSMSGenericTrack* destination, int withFrames, double t0,
                       double t1);
  // Gives destination the source's region boundaries, class bytes, types and layout values. 0; 1
  // without a track.
  static int ApplyRegionLayout(const CSMSGenericTrack* source, CSMSGenericTrack* destination);
  // Inner region i's peak envelopes become blends (warped by the landmark curves when both neighbours
  // have matching ones) of the neighbouring regions' closest frames. 0.
  int BridgeEnvelopes(int32_t i);
  // Every region's end segment marks at its last frame's time (its duration without frames). 0.
  int SetEndMarksToLastFrame();
  // Spectral change of every frame of the track from feature words 91..110 over a lag of 1024 samples
  // at 44100 Hz: *values (new[], the caller's) and *count. 0 (nothing for a track without frames); 1
  // for a frame without its feature block (nothing made, *count 0).
  int ComputeChangeCurve(float** values, int32_t* count) const;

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
  class EditGuard {
   public:
    explicit EditGuard(CSMSGenericTrack& track) : track_(track) {
      const std::thread::id self = std::this_thread::get_id();
      while (track.locked_.load() && track.owner_.load() != self) std::this_thread::yield();
      track.idle_.store(false);
    }
    ~EditGuard() { track_.idle_.store(true); }
    EditGuard(const EditGuard&) = delete;
    EditGuard& operator=(const EditGuard&) = delete;
    bool Enabled() const { return track_.editEnableA != 0 && track_.editEnableB != 0; }

   private:
    CSMSGenericTrack& track_;
  };
  // The edits' bodies, run inside a guard.
  int MoveBoundaryUnguarded(int32_t a, int direction, double x);
  int MergeFirstRegionUnguarded();
  // Statistics of region r recomputed from its frames (the finishing steps only when it holds frames
  // or `always`).
  void RecomputeRegion(int32_t r, bool always);
  // Buckets [from, to) point to the first region covering their time, searching from region `start`.
  void RefreshBuckets(int32_t from, int32_t to, int32_t start);
  // The hop snap of the edits: x to a whole number of hops when the hop is positive.
  double SnapToHop(double x) const;
  std::atomic<bool> locked_{false};
  std::atomic<std::thread::id> owner_{};
  std::atomic<bool> idle_{true};
};

}  // namespace NPW
