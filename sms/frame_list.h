#pragma once

// The slot storage of the time-ordered frame lists of both families: an array of owned frame pointers
// (malloc'd, grown by whole steps), with ordered insertion, unordered appending and unlinking. The
// families keep their own fields and call these with them.
//
//   if (!tkz::sms::InsertInTimeOrder(frames, frameCount, capacity, growthStep, frame, duration)) {
//     // the list could not grow: the frame was not taken
//   }
//
// Guarantees: slots past the count are null; a refused growth changes nothing; the list stays sorted.
// Readers make room for all their stored frames before reading the first (ReserveFrameSlots), so that
// no insertion can fail once a frame is read.
//
// The pointer arrays come from SlotAllocator (calloc); a test may swap it for one that fails, to see
// how the lists meet exhausted memory.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sms/frame_time_search.h"

namespace tkz::sms {

using SlotAllocatorFunction = void* (*)(size_t count, size_t size);
inline void* CallocSlots(size_t count, size_t size) { return std::calloc(count, size); }
// Not for production use: replaced only by tests, while no list is in use on another thread.
inline SlotAllocatorFunction SlotAllocator = &CallocSlots;

// Room for `slots` pointers, the first `count` kept and the rest null. False (nothing changed) when
// the size is out of range or memory is short.
template <class Frame>
bool ReserveFrameSlots(Frame**& frames, int32_t count, int32_t& capacity, int64_t slots) {
  if (slots <= capacity) return true;
  if (slots > INT32_MAX) return false;
  auto* grown = static_cast<Frame**>(SlotAllocator(static_cast<size_t>(slots), sizeof(Frame*)));
  if (grown == nullptr) return false;
  if (count > 0) std::memcpy(grown, frames, sizeof(Frame*) * static_cast<size_t>(count));
  std::free(frames);
  frames = grown;
  capacity = static_cast<int32_t>(slots);
  return true;
}

// Inserts the frame by its time (FrameInsertPosition), growing a full list to the next multiple of the
// step above the new count, and raises the duration to a later frame time. False when it cannot grow.
template <class Frame>
bool InsertInTimeOrder(Frame**& frames, int32_t& count, int32_t& capacity, int64_t growthStep, Frame* frame,
                       double& duration) {
  const int32_t n = count;
  if (n >= capacity) {
    const int64_t step = growthStep > 0 ? growthStep : 1;
    int64_t slots = step * ((n + 1) / step + 1);
    if (slots < n + 1) slots = n + 1;
    if (!ReserveFrameSlots(frames, n, capacity, slots)) return false;
  }
  const double t = frame->time;
  const int32_t at = FrameInsertPosition(frames, n, t);
  if (at < n) std::memmove(frames + at + 1, frames + at, sizeof(Frame*) * static_cast<size_t>(n - at));
  frames[at] = frame;
  count = n + 1;
  if (t > duration + kFrameTimeTolerance) duration = t;
  return true;
}

// Appends without ordering, growing by whole blocks; raises the duration. False when it cannot grow.
template <class Frame>
bool AppendUnordered(Frame**& frames, int32_t& count, int32_t& capacity, int32_t block, Frame* frame,
                     double& duration) {
  if (count >= capacity && !ReserveFrameSlots(frames, count, capacity, static_cast<int64_t>(capacity) + block)) {
    return false;
  }
  frames[count++] = frame;
  if (frame->time > duration + kFrameTimeTolerance) duration = frame->time;
  return true;
}

// Takes the pointer at index out of the list (not deleted). False for an empty list or a bad index.
template <class Frame>
bool UnlinkFrameAt(Frame** frames, int32_t& count, int32_t index) {
  if (count <= 0 || index < 0 || index >= count) return false;
  std::memmove(frames + index, frames + index + 1, sizeof(Frame*) * static_cast<size_t>(count - index - 1));
  frames[--count] = nullptr;
  return true;
}

}  // namespace tkz::sms
