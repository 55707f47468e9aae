/*
 * Keeps owned frame pointers in a growable slot array and maps a time to a frame. FindFrameAtTime
 * turns a time into an index, either by a grid step or by a search. Lookups then take frames
 * either by copying or by reading them again from the source file, and blend neighbours through
 * two thread-local work frames. Lookups rely on time order, which AddFrame keeps and
 * AppendUnsorted does not.
 */
#include "sms/frame_collection.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "base/chunks/chunk.h"
#include "sms/frame.h"
#include "sms/frame_list.h"
#include "sms/residual_resampling.h"

namespace TKZ5 {

namespace {

constexpr double kEps = CSMSFrameCollection::kTimeTolerance;

using tkz::sms::ResampleResidual;

}  // namespace

CSMSFrame& LookupWorkFrame(int which) {
  // Two frames per thread, reused by every blend of a lookup so that the per-frame path allocates
  // nothing once their storage has grown to the frames it meets.
  thread_local CSMSFrame work[2];
  CSMSFrame& frame = work[which & 1];
  // Each call empties the slot, so a caller must finish with a work frame before asking for the
  // same slot again; which & 1 folds any number onto the two slots.
  frame.Free(FrameBits::kAll, 1, 0);
  return frame;
}

CSMSFrameCollection::~CSMSFrameCollection() { DeleteFrames(); }

void CSMSFrameCollection::DeleteFrames() {
  // Each held frame is owned and deleted here; resetting the counts leaves an empty collection
  // that can be filled again.
  for (int32_t i = 0; i < frameCount; ++i) delete frames[i];
  std::free(frames);
  frames = nullptr;
  frameCount = 0;
  capacity_ = 0;
}

bool CSMSFrameCollection::Reserve(int32_t slots) {
  return tkz::sms::ReserveFrameSlots(frames, frameCount, capacity_, slots);
}

int CSMSFrameCollection::AddFrame(CSMSFrame* frame) {
  if (frame == nullptr) return 0;
  tkz::sms::InsertInTimeOrder(frames, frameCount, capacity_, growthStep, frame, duration);
  return 0;
}

int CSMSFrameCollection::AppendUnsorted(CSMSFrame* frame) {
  if (frame == nullptr) return 0;
  tkz::sms::AppendUnordered(frames, frameCount, capacity_, kAppendBlock, frame, duration);
  return 0;
}

int CSMSFrameCollection::RemoveFrameAt(int32_t index) { return tkz::sms::UnlinkFrameAt(frames, frameCount, index) ? 0 : 1; }

int CSMSFrameCollection::RemoveFramesInRange(double from, double to) {
  if (from > to || from > duration + kEps) return 2;
  if (frameCount == 0) return 0;
  int32_t first = 0;
  while (first < frameCount && frames[first]->time < from - kEps) ++first;
  int32_t last = first - 1;
  while (last + 1 < frameCount && frames[last + 1]->time <= to + kEps) ++last;
  if (last < first) return 0;
  for (int32_t i = first; i <= last; ++i) delete frames[i];
  const int32_t removed = last - first + 1;
  // With 5 frames and frames 1..2 removed, the 2 pointers from index 3 move down to index 1, the
  // count drops to 3, and slots 3 and 4 are cleared.
  std::memmove(frames + first, frames + last + 1, sizeof(CSMSFrame*) * static_cast<size_t>(frameCount - last - 1));
  frameCount -= removed;
  for (int32_t i = frameCount; i < frameCount + removed; ++i) frames[i] = nullptr;
  return 0;
}

int CSMSFrameCollection::FindFrameAtTime(double t, int32_t* index, float* weight) const {
  int32_t found = 0;
  double share = 0.0;
  int result = 0;
  const int32_t n = frameCount;
  if (n == 0) {
    result = 1;
  } else if (t <= -kEps) {
    result = 2;
  } else if (t < kEps) {
    // the first frame
  } else if (t >= frames[n - 1]->time - kEps) {
    found = n - 1;
  } else {
    // An unset period (-1) falls back to the second frame's time, which equals the spacing only
    // when the first frame sits at time 0.
    const double period = framePeriod != -1.0 ? framePeriod : (n > 1 ? frames[1]->time : 0.0);
    // A period that is not positive cannot index the grid; such a list is searched instead.
    if (uniform != 0 && n >= 2 && period > 0.0) {
      // Adding kEps lets a time just below a grid point land on that frame: with period 0.01, t =
      // 0.0349 gives slot 3.
      const double slot = (t + kEps) / period;
      found = slot >= static_cast<double>(n - 1) ? n - 1 : (slot > 0.0 ? static_cast<int32_t>(slot) : 0);
    } else {
      found = tkz::sms::FrameIndexBefore(frames, n, t);
    }
    if (period > 0.0) {
      // The share is measured against the period, not the actual gap, and clamped to 0..1; a NaN
      // share becomes 0.
      share = (t - frames[found]->time) / period;
      if (!(share > 0.0)) share = 0.0;
      if (share > 1.0) share = 1.0;
    }
  }
  if (index != nullptr) *index = found;
  if (weight != nullptr) *weight = static_cast<float>(share);
  return result;
}

int CSMSFrameCollection::ReadFromSource(const CSMSFrame& stored, CSMSFrame& out) const {
  if (sourceFile == nullptr) return 1;
  const double time = stored.time;
  ChunkStream stream(sourceFile, stored.offset);
  stream.formatId = sourceFormat;
  const int result = out.Read(stream);
  // The time is restored after Read, which may replace it with the file's own value.
  out.time = time;
  return result;
}

int CSMSFrameCollection::GetFrame(int32_t index, CSMSFrame& out) const {
  if (index < 0 || index >= frameCount) return 1;
  const CSMSFrame& stored = *frames[index];
  if (sourceFile != nullptr) return ReadFromSource(stored, out);
  return frames[index]->CopyTo(out, FrameBits::kAll, 1);
}

int CSMSFrameCollection::TakeFrame(int32_t index, CSMSFrame& out, uint64_t mask) const {
  // No bounds check is made here; callers pass valid indexes.
  CSMSFrame& stored = *frames[index];
  if (sourceFile == nullptr) return stored.CopyTo(out, mask, 1);
  const int result = ReadFromSource(stored, out);
  // A read brings every component, so those outside the mask are freed to match a masked copy.
  out.Free(FrameBits::kAll & ~mask, 0, 0);
  return result;
}

void CSMSFrameCollection::BlendTakenFrames(int32_t firstIndex, const CSMSFrameCollection& next, int32_t secondIndex,
                                           CSMSFrame& out, uint64_t mask, uint64_t evaluationFlags,
                                           const FrameLookupArguments& args, float factor,
                                           int fullInterpolation) const {
  CSMSFrame& first = LookupWorkFrame(0);
  CSMSFrame& second = LookupWorkFrame(1);
  // The two work slots are distinct, so taking the second frame does not empty the first.
  TakeFrame(firstIndex, first, mask);
  next.TakeFrame(secondIndex, second, mask);
  if (evaluationFlags != 0) {
    EvaluateLookupFrame(first, evaluationFlags, args);
    EvaluateLookupFrame(second, evaluationFlags, args);
  }
  const uint64_t blendMask = fullInterpolation != 0 ? mask : mask & ~kLookupUnblended;
  BlendLookupFrames(first, second, out, blendMask, factor, args);
  if (fullInterpolation == 0) first.CopyComponentsTo(&out, mask & kLookupUnblended);
}

int CSMSFrameCollection::GetFrameAtTime(double t, CSMSFrame& out, uint64_t mask, uint64_t evaluationFlags,
                                        const FrameLookupArguments& args, int fullInterpolation) const {
  if (frameCount == 0) return 1;
  // A NaN time fails the test below and becomes 0.
  if (t > duration) t = duration;
  if (!(t >= 0.0)) t = 0.0;
  out.time = t;
  int32_t i = 0;
  FindFrameAtTime(t, &i, nullptr);
  const int32_t n = frameCount;
  // At or past the last frame, that frame is returned, and this path skips residual resampling. A
  // single frame with t before its time instead takes the branch below.
  if (i >= n - 1 && !(n == 1 && t < frames[0]->time)) {
    TakeFrame(n - 1, out, mask);
    out.time = t;
    if (evaluationFlags != 0) EvaluateLookupFrame(out, evaluationFlags, args);
    return 0;
  }
  if (i + 1 >= n || t <= frames[i]->time + kEps) {
    TakeFrame(i, out, mask);
  } else if (t >= frames[i + 1]->time - kEps) {
    TakeFrame(i + 1, out, mask);
  } else {
    const double span = frames[i + 1]->time - frames[i]->time;
    // Frames at 1.00 and 1.02 with t = 1.005 give a factor of 0.25.
    const float factor = static_cast<float>((t - frames[i]->time) / span);
    BlendTakenFrames(i, *this, i + 1, out, mask, evaluationFlags, args, factor, fullInterpolation);
    out.time = t;
    return 0;
  }
  out.time = t;
  if (evaluationFlags != 0) EvaluateLookupFrame(out, evaluationFlags, args);
  // Only a frame taken whole is resampled, and only when the rate differs from 1 and the residual
  // is both requested and present.
  if (args.residualRate != 1.0f && (mask & FrameBits::kResidual) && out.Has(FrameBits::kResidual)) {
    ResampleResidual(out, args.residualRate);
  }
  return 0;
}

}  // namespace TKZ5
