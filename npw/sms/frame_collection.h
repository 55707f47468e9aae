#pragma once

// The analysis side's time-ordered frame list, on which regions, tracks and collection files are built.
// It keeps its frames sorted by time, finds the frame at or before a time with the fraction towards the
// next one, produces the frame at any time by copying or interpolating neighbours, and can hold its
// frames as stubs (time and file offset only) read from an open file when they are needed.
//
//   NPW::CSMSFrameCollection list;
//   list.AddFrame(frame);                                  // takes the frame, keeps time order
//   NPW::CSMSFrame out;
//   list.GetFrameAtTime(0.123, out, NPW::FullComponentMask, 128, 44100, 1.0f, 1);
//
// Guarantees: the list owns its frames; two times closer than 1e-8 s are equal and a frame tying with
// the last one is appended, never lost; a stub is read from the file only through a bounded chunk read
// whose failure is reported. Shared with the engine's list (sms/frame_collection.h): the insertion and
// at-or-before searches (sms/frame_time_search.h). Different: the fraction rules, the lazy stubs read
// with the "SMS2" layout and the index entries of 4-byte offsets.

#include <cstdint>
#include <cstdio>

#include "npw/base/chunk.h"

namespace NPW {

class CSMSFrame;
class CodebookSet;

// One of the calling thread's two work frames that lookups load or copy neighbouring frames into before
// blending them; handed out emptied, its storage kept, so a lookup allocates nothing once the storage
// has grown to the frames it meets.
CSMSFrame& LookupWorkFrame(int which);

class CSMSFrameCollection {
 public:
  static constexpr double kTimeTolerance = 1e-8;
  static constexpr int32_t kAppendBlock = 1000;

  CSMSFrameCollection() = default;
  virtual ~CSMSFrameCollection();
  CSMSFrameCollection(const CSMSFrameCollection&) = delete;
  CSMSFrameCollection& operator=(const CSMSFrameCollection&) = delete;

  // Inserts in time order and takes the frame; 0.
  virtual int AddFrame(CSMSFrame* frame);
  // Appends without ordering (blocks of 1000 slots); 0.
  int AppendFrame(CSMSFrame* frame);
  // Unlinks (does not delete) a frame: 0, or 1 for an empty list or an index outside [0, count).
  int RemoveFrameAt(int32_t index);
  // Deletes the frames from t0 to t1: 0, or 2 when t0 > t1 or t0 lies after the duration.
  int DeleteFramesInRange(double t0, double t1);
  // Deletes every frame, frees the array, count 0; nothing for an empty list.
  void DeleteFrames();
  // The frame at or before t and the fraction towards the next: 0, or 1 without frames.
  int FindFrameAtTime(double t, int32_t* index, float* fraction) const;
  // The frames around t: before, after (the same frame when the fraction is 0) and the fraction.
  int GetFramePairAtTime(double t, CSMSFrame** before, CSMSFrame** after, float* fraction) const;
  // The frame at t into a caller's frame: 0, or 1 without frames or when a stored frame cannot be read.
  int GetFrameAtTime(double t, CSMSFrame& result, uint64_t mask, int32_t hop, int32_t sampleRate,
                     float residualRatio, int interpolateAll) const;
  // The frame list (count + frame chunks), each frame's index entry into the stream's owner collection.
  int WriteIndexed(ChunkStream& stream, double timeOffset);
  // Replaces the frames by a list read from the stream: 0, or 1 for a list that cannot be read.
  int ReadFrameList(ChunkStream& stream, double timeOffset);
  // Appends the frames of source at this list's duration (copies when asked; else source ends empty).
  void AppendFrames(CSMSFrameCollection& source, int copy);
  // Labels every frame, keeping only its labels.
  int LabelFrames(const CodebookSet* codebooks);

  // Reads the stored frame of a stub into `into` (the stub itself for an in-place load): 0, or 1 when
  // there is no frame source or the stored frame cannot be read (`into` is then emptied).
  int LoadStub(const CSMSFrame& stub, CSMSFrame& into) const;
  // Frame i into `into` as a lookup takes it: a stub loaded and trimmed to the mask, or a copy.
  int TakeFrame(int32_t i, CSMSFrame& into, uint64_t mask) const;

  // The list becomes the n frames of `list` (time order is the caller's) in new storage of max(room, n)
  // slots; the old pointer array is freed, not the frames it held, and an empty list keeps no storage.
  // False, with nothing changed, when memory is short.
  bool ReplaceFrameArray(CSMSFrame* const* list, int32_t n, int32_t room);

  int32_t FrameCount() const { return frameCount; }
  CSMSFrame* FrameAt(int32_t i) const { return i >= 0 && i < frameCount ? frames[i] : nullptr; }
  int32_t Capacity() const { return capacity; }
  // Room for at least n frame pointers (old ones kept, new slots null); false when memory is short.
  bool ReserveSlots(int32_t n) { return Reserve(n); }
  // Makes `storage` (an array of `room` null pointers from SlotAllocator, made elsewhere) the list's
  // array: the frame pointers move into it, and *previous receives the old array for its owner to free.
  // Nothing is allocated or freed. False, with nothing changed, when the room is below the count.
  bool TakeSlots(CSMSFrame** storage, int32_t room, CSMSFrame*** previous);

  uint32_t growthStep = 10;
  FILE* frameSource = nullptr;  // not owned
  // The format id of the file the stubs are read from: an older file's frames hold no slope depth.
  uint32_t frameSourceFormat = MakeTag("SMS2");
  int32_t frameCount = 0;
  CSMSFrame** frames = nullptr;
  double duration = 0.0;
  int32_t uniformSpacing = 0;
  double framePeriod = -1.0;

 protected:
  // Room for at least n frame pointers (old ones kept, new slots null); false when memory is short.
  bool Reserve(int32_t n);
  int32_t capacity = 0;
};

}  // namespace NPW
