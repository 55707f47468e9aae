#pragma once

// A time-ordered list of spectral frames that finds the frame at a time. A collection either holds its
// frames complete in memory or, with a source file, keeps only each frame's time and file offset and
// reads a frame's data from the file when asked.

#include <cstdint>
#include <cstdio>

#include "base/chunks/chunk_core.h"
#include "sms/frame_lookup.h"

namespace TKZ5 {

class CSMSFrame;

// One of the two work frames of the calling thread that lookups blend from, emptied (storage kept).
CSMSFrame& LookupWorkFrame(int which);

class CSMSFrameCollection {
 public:
  // Two times closer than this (seconds) count as equal.
  static constexpr double kTimeTolerance = 1e-8;
  // AppendUnsorted grows the list by this many slots at a time.
  static constexpr int32_t kAppendBlock = 1000;

  CSMSFrameCollection() = default;
  virtual ~CSMSFrameCollection();
  CSMSFrameCollection(const CSMSFrameCollection&) = delete;
  CSMSFrameCollection& operator=(const CSMSFrameCollection&) = delete;

  // Inserts the frame in time order (after frames of equal time) and takes it. Always 0.
  virtual int AddFrame(CSMSFrame* frame);

  // Index of the frame at or before t and the share of the next frame (0..1). 0 found; 1 empty; 2 t at or
  // below -1e-8 (index 0 and weight 0 in both failures).
  int FindFrameAtTime(double t, int32_t* index, float* weight = nullptr) const;
  // Frame index complete into out (time included): 0, 1 for a bad index, or the copy's or read's result.
  int GetFrame(int32_t index, CSMSFrame& out) const;
  // The frame at time t (clamped to 0..duration), blended between neighbours; 1 when empty, else 0.
  int GetFrameAtTime(double t, CSMSFrame& out, uint64_t mask, uint64_t evaluationFlags,
                     const FrameLookupArguments& args, int fullInterpolation) const;
  // Deletes the frames from the first at or after `from` to the last at or before `to`; 2 for a bad range.
  int RemoveFramesInRange(double from, double to);
  // Appends without sorting (slots in blocks of 1000) and raises the duration. 0.
  int AppendUnsorted(CSMSFrame* frame);
  // Takes frame index out of the list without deleting it; 1 for an empty list or a bad index.
  int RemoveFrameAt(int32_t index);
  // Deletes every frame and the list.
  void DeleteFrames();

  int32_t FrameCount() const { return frameCount; }
  CSMSFrame* FrameAt(int32_t index) const {
    return index >= 0 && index < frameCount ? frames[index] : nullptr;
  }
  int32_t Capacity() const { return capacity_; }

  // Reads a stored frame at its offset in the source file into out; out keeps the in-memory time of
  // `stored` (the file may hold the time on a longer time line). 1 when there is no source file.
  int ReadFromSource(const CSMSFrame& stored, CSMSFrame& out) const;
  // Takes frame index into out as a lookup does: copied with the mask, or read from the source file and
  // stripped of the other components.
  int TakeFrame(int32_t index, CSMSFrame& out, uint64_t mask) const;
  // Takes frame firstIndex of this collection and frame secondIndex of `next` (this one or the next
  // region of a track) as a lookup does, evaluates both under the flags when given, and blends them into
  // out at the factor. Without full interpolation the unblended components come from the first frame.
  void BlendTakenFrames(int32_t firstIndex, const CSMSFrameCollection& next, int32_t secondIndex, CSMSFrame& out,
                        uint64_t mask, uint64_t evaluationFlags, const FrameLookupArguments& args, float factor,
                        int fullInterpolation) const;

  int32_t growthStep = 10;
  FILE* sourceFile = nullptr;  // not owned
  // The collection format the source file was read in: frames read again from it are read alike.
  uint32_t sourceFormat = tkz::chunk::MakeTag("SMS2");
  int32_t frameCount = 0;
  CSMSFrame** frames = nullptr;
  double duration = 0.0;
  int32_t uniform = 0;
  double framePeriod = -1.0;

 protected:
  // Room for this many frames (never fewer than held); false when the list cannot grow.
  bool Reserve(int32_t slots);

 private:
  int32_t capacity_ = 0;
};

}  // namespace TKZ5
