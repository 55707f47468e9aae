#include "npw/sms/frame_collection.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "npw/sms/frame.h"
#include "npw/sms/sms_collection.h"
#include "sms/frame_list.h"
#include "sms/residual_resampling.h"

namespace NPW {

namespace {

constexpr double kEps = CSMSFrameCollection::kTimeTolerance;
// A lookup that does not blend everything takes these from the earlier frame: both envelope curves,
// the pitch and the three level values.
constexpr uint64_t kUnblended = 0x1F80;
// The smallest frame chunk: header, index, time and a 32-bit mask.
constexpr uint64_t kMinFrameChunkBytes = 8 + 4 + 8 + 4;

using tkz::sms::ResampleResidual;

}  // namespace

CSMSFrame& LookupWorkFrame(int which) {
  thread_local CSMSFrame work[2];
  CSMSFrame& frame = work[which & 1];
  frame.Free(FullComponentMask, 1);
  // Free leaves the flags and the extra value alone; a work frame must not lend them to the next
  // lookup, whose frames may hold neither.
  frame.mask = 0;
  return frame;
}

CSMSFrameCollection::~CSMSFrameCollection() {
  DeleteFrames();
  std::free(frames);
  frames = nullptr;
}

void CSMSFrameCollection::DeleteFrames() {
  if (frameCount <= 0) return;
  for (int32_t i = 0; i < frameCount; ++i) {
    delete frames[i];
    frames[i] = nullptr;
  }
  std::free(frames);
  frames = nullptr;
  frameCount = 0;
  capacity = 0;
}

bool CSMSFrameCollection::Reserve(int32_t n) { return tkz::sms::ReserveFrameSlots(frames, frameCount, capacity, n); }

bool CSMSFrameCollection::TakeSlots(CSMSFrame** storage, int32_t room, CSMSFrame*** previous) {
  if (storage == nullptr || room < frameCount || previous == nullptr) return false;
  if (frameCount > 0) std::memcpy(storage, frames, sizeof(CSMSFrame*) * static_cast<size_t>(frameCount));
  *previous = frames;
  frames = storage;
  capacity = room;
  return true;
}

bool CSMSFrameCollection::ReplaceFrameArray(CSMSFrame* const* list, int32_t n, int32_t room) {
  if (n < 0) n = 0;
  CSMSFrame** fresh = nullptr;
  int32_t slots = 0;
  if (n > 0) {
    slots = room > n ? room : n;
    fresh = static_cast<CSMSFrame**>(std::calloc(static_cast<size_t>(slots), sizeof(CSMSFrame*)));
    if (fresh == nullptr) return false;
    std::memcpy(fresh, list, sizeof(CSMSFrame*) * static_cast<size_t>(n));
  }
  std::free(frames);
  frames = fresh;
  frameCount = n;
  capacity = slots;
  return true;
}

int CSMSFrameCollection::AddFrame(CSMSFrame* frame) {
  if (frame == nullptr) return 0;
  // A frame within the tolerance of the last one is appended after it (never dropped); one the list
  // cannot take is deleted, since the list took ownership of it.
  if (!tkz::sms::InsertInTimeOrder(frames, frameCount, capacity, growthStep, frame, duration)) delete frame;
  return 0;
}

int CSMSFrameCollection::AppendFrame(CSMSFrame* frame) {
  if (frame == nullptr) return 0;
  if (!tkz::sms::AppendUnordered(frames, frameCount, capacity, kAppendBlock, frame, duration)) delete frame;
  return 0;
}

int CSMSFrameCollection::RemoveFrameAt(int32_t index) {
  return tkz::sms::UnlinkFrameAt(frames, frameCount, index) ? 0 : 1;
}

int CSMSFrameCollection::DeleteFramesInRange(double t0, double t1) {
  if (frameCount <= 0) return 0;
  if (t0 < 0.0) t0 = 0.0;
  if (t1 < 0.0) t1 = 0.0;
  if (t0 > t1 || t0 > duration) return 2;
  int32_t first = 0;
  FindFrameAtTime(t0, &first, nullptr);
  if (t0 > frames[first]->time + kEps) ++first;
  int32_t last = frameCount - 1;
  if (first < frameCount - 1) FindFrameAtTime(t1, &last, nullptr);
  if (last > frameCount - 1) last = frameCount - 1;
  if (first > last) return 0;
  for (int32_t i = first; i <= last; ++i) delete frames[i];
  const int32_t removed = last - first + 1;
  std::memmove(frames + first, frames + last + 1, sizeof(CSMSFrame*) * static_cast<size_t>(frameCount - last - 1));
  frameCount -= removed;
  for (int32_t i = frameCount; i < frameCount + removed; ++i) frames[i] = nullptr;
  return 0;
}

int CSMSFrameCollection::FindFrameAtTime(double t, int32_t* index, float* fraction) const {
  const int32_t n = frameCount;
  int32_t found = 0;
  double share = 0.0;
  if (n <= 0) {
    if (index != nullptr) *index = 0;
    if (fraction != nullptr) *fraction = 0.0f;
    return 1;
  }
  if (t < kEps) {
    found = 0;
  } else if (t >= frames[n - 1]->time - kEps) {
    found = n - 1;
  } else {
    const double period = framePeriod;
    if (uniformSpacing != 0 && n > 1 && period > 0.0) {
      const double slot = (t + kEps) / period;
      found = slot >= static_cast<double>(n - 1) ? n - 1 : static_cast<int32_t>(slot);
      share = (t - frames[found]->time) / period;
    } else {
      found = tkz::sms::FrameIndexBefore(frames, n, t);
      if (period > 0.0) {
        share = (t - frames[found]->time) / period;
      } else if (found < n - 1) {
        share = (t - frames[found]->time) / (frames[found + 1]->time - frames[found]->time);
      }
    }
  }
  if (!(share > 0.0)) share = 0.0;
  if (share > 1.0) share = 1.0;
  if (index != nullptr) *index = found;
  if (fraction != nullptr) *fraction = static_cast<float>(share);
  return 0;
}

int CSMSFrameCollection::GetFramePairAtTime(double t, CSMSFrame** before, CSMSFrame** after, float* fraction) const {
  int32_t i = 0;
  float f = 0.0f;
  const int result = FindFrameAtTime(t, &i, &f);
  CSMSFrame* first = result == 0 ? frames[i] : nullptr;
  CSMSFrame* second = result == 0 ? (f > 0.0f && i + 1 < frameCount ? frames[i + 1] : frames[i]) : nullptr;
  if (before != nullptr) *before = first;
  if (after != nullptr) *after = second;
  if (fraction != nullptr) *fraction = result == 0 ? f : 0.0f;
  return result;
}

int CSMSFrameCollection::LoadStub(const CSMSFrame& stub, CSMSFrame& into) const {
  if (frameSource == nullptr) return 1;
  ChunkStream stream(frameSource, stub.offset);
  stream.componentMask = FullComponentMask;
  stream.formatId = frameSourceFormat;
  stream.loadFrames = 1;
  stream.deferFrames = 0;
  stream.indexed = 0;
  const int32_t offset = stub.offset;
  // The stored chunk must be a frame: anything else at the offset is a damaged file.
  uint32_t tag = 0;
  const bool frame = stream.Read32(tag) == 4 && (tag == MakeTag("FRM2") || tag == MakeTag("FRM "));
  stream.Seek(offset);
  if (!frame || offset < 0 || into.Read(stream) != 0 || stream.HasFailed()) {
    into.Free(FullComponentMask, 0);
    return 1;
  }
  return 0;
}

int CSMSFrameCollection::TakeFrame(int32_t i, CSMSFrame& into, uint64_t mask) const {
  const CSMSFrame& stored = *frames[i];
  if (frameSource == nullptr) return stored.CopyTo(into, mask, 1);
  const int result = LoadStub(stored, into);
  into.Free(FullComponentMask ^ (mask & FullComponentMask), 0);
  return result;
}

int CSMSFrameCollection::GetFrameAtTime(double t, CSMSFrame& result, uint64_t mask, int32_t, int32_t sampleRate,
                                        float residualRatio, int interpolateAll) const {
  const int32_t n = frameCount;
  if (n <= 0) return 1;
  if (!(t >= 0.0)) t = 0.0;
  if (t > duration) t = duration;
  result.time = t;
  int32_t i = 0;
  FindFrameAtTime(t, &i, nullptr);
  if (i < 0) i = 0;
  if (i + 1 >= n && !(n == 1 && t <= frames[0]->time)) {
    const int status = TakeFrame(n - 1, result, mask);
    result.time = t;
    return status == 0 ? 0 : 1;
  }
  if (i + 1 < n && t > frames[i]->time + kEps && t < frames[i + 1]->time - kEps) {
    CSMSFrame& first = LookupWorkFrame(0);
    CSMSFrame& second = LookupWorkFrame(1);
    if (TakeFrame(i, first, mask) != 0 || TakeFrame(i + 1, second, mask) != 0) return 1;
    const float f = static_cast<float>((t - frames[i]->time) / (frames[i + 1]->time - frames[i]->time));
    const uint64_t m = interpolateAll != 0 ? mask : mask & ~kUnblended;
    first.Interpolate(second, &result, m, f, 3, sampleRate, residualRatio);
    if (interpolateAll == 0 && (mask & kUnblended)) first.CopyComponents(&result, mask & kUnblended);
    result.time = t;
    return 0;
  }
  const int32_t k = t <= frames[i]->time + kEps ? i : i + 1;
  if (TakeFrame(k, result, mask) != 0) return 1;
  // The frame's time in this list (relative to its region): a stub loaded from the file carries the
  // absolute time stored there, and a lookup must answer the same whether the frames are loaded or not.
  result.time = frames[k]->time;
  if (residualRatio != 1.0f && (mask & FrameBits::Residual) && result.Has(FrameBits::Residual)) {
    ResampleResidual(result, residualRatio);
  }
  return 0;
}

int CSMSFrameCollection::WriteIndexed(ChunkStream& stream, double timeOffset) {
  stream.Write32(frameCount);
  for (int32_t i = 0; i < frameCount; ++i) {
    CSMSFrame& frame = *frames[i];
    frame.time += timeOffset;
    if (stream.owner != nullptr) {
      stream.owner->index.PutValue(static_cast<int32_t>(stream.GetPosition()));
      stream.owner->index.PutValue(frame.time);
    }
    frame.index = static_cast<int32_t>(stream.trackCounter);
    const bool stub = frameSource != nullptr;
    const int32_t storedAt = frame.offset;
    const uint64_t stubMask = frame.mask;
    if (stub) {
      // A stub that cannot be read again is written as what is left of it (its time and index).
      const double time = frame.time;
      LoadStub(frame, frame);
      frame.time = time;
    }
    frame.Write(stream);
    if (stream.deferFrames != 0) {
      frame.Free(FullComponentMask, 0);
    } else if (stub) {
      // Writing moved the frame's offset into the new file, but the list still reads its frames from
      // its own source: the frame becomes the stub of that source again.
      frame.Free(FullComponentMask, 0);
      frame.mask = stubMask;
      frame.offset = storedAt;
    }
    frame.time -= timeOffset;
  }
  if (stream.deferFrames != 0) {
    frameSource = stream.GetFile();
    frameSourceFormat = stream.formatId;
  }
  return 0;
}

int CSMSFrameCollection::ReadFrameList(ChunkStream& stream, double timeOffset) {
  DeleteFrames();
  int32_t count = 0;
  if (stream.Read32(count) != 4 || count < 0 || !stream.Require(static_cast<uint64_t>(count) * kMinFrameChunkBytes)) {
    stream.MarkFailed();
    return 1;
  }
  // Room for every stored frame first: a frame once read is then always taken (a list that could not
  // grow would delete it, and a deferred read would strip the deleted frame).
  if (!Reserve(count)) {
    stream.MarkFailed();
    return 1;
  }
  for (int32_t i = 0; i < count; ++i) {
    auto* frame = new (std::nothrow) CSMSFrame();
    if (frame == nullptr) return 1;
    if (frame->Read(stream) != 0) {
      delete frame;
      stream.MarkFailed();
      return 1;
    }
    frame->time -= timeOffset;
    AddFrame(frame);
    if (stream.deferFrames != 0) frame->Free(FullComponentMask, 0);
  }
  if (stream.deferFrames != 0) {
    frameSource = stream.GetFile();
    frameSourceFormat = stream.formatId;
  }
  return 0;
}

void CSMSFrameCollection::AppendFrames(CSMSFrameCollection& source, int copy) {
  if (&source == this) return;
  const double d = duration;
  const int32_t n = source.frameCount;
  for (int32_t i = 0; i < n; ++i) {
    CSMSFrame* frame = source.frames[i];
    if (copy != 0) {
      auto* fresh = new (std::nothrow) CSMSFrame();
      if (fresh == nullptr) continue;
      if (source.frameSource != nullptr) {
        source.LoadStub(*frame, *fresh);
        fresh->time = frame->time;
      } else {
        frame->CopyTo(*fresh, FullComponentMask, 1);
      }
      frame = fresh;
    }
    frame->time += d;
    AddFrame(frame);
  }
  if (copy == 0) {
    std::free(source.frames);
    source.frames = nullptr;
    source.frameCount = 0;
    source.capacity = 0;
  }
}

int CSMSFrameCollection::LabelFrames(const CodebookSet* codebooks) {
  if (codebooks == nullptr || frameCount <= 0) return 0;
  for (int32_t i = 0; i < frameCount; ++i) {
    if (frames[i] != nullptr) frames[i]->AssignVQLabels(codebooks, FullComponentMask & ~FrameBits::VQLabels);
  }
  return 0;
}

}  // namespace NPW
