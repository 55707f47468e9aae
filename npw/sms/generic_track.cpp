/*
 * Keeps one analysed signal as an ordered list of owned regions laid end to end, with each
 * region's start time in startTimes and a bucket index that maps each bucketWidth slice of time to
 * the first region worth scanning. AddRegion appends a region at the current duration and extends
 * the buckets. AddFrame, FindRegionAtTime, FindFrameAtTime and GetFrame turn an absolute time into
 * a region plus a time relative to that region's start. ReadBody and WriteBody store the track's
 * settings and its regions. ReadFrames and WriteFrames move the frames, either through the owner's
 * collection index or as consecutive frame chunks. Frames read while the track has no regions are
 * dropped, so the regions must be read first.
 */
#include "npw/sms/generic_track.h"

#include <cmath>
#include <new>

#include "npw/sms/frame.h"
#include "npw/sms/frame_collection.h"
#include "npw/sms/region.h"
#include "npw/sms/sms_collection.h"

namespace NPW {

namespace {

// Tolerance for comparing a time with a region start, so a frame stamped a hair before a boundary
// still lands in the later region.
constexpr double kEps = 1e-8;
// Mask bits that GetFrame copies from the earlier frame instead of interpolating, unless
// interpolateAll is set.
constexpr uint64_t kUnblended = 0x1F80;
// A stored region is at least a chunk header and its duration, type, flags and curve mask.
constexpr uint64_t kMinRegionChunkBytes = 8 + 8 + 1 + 1 + 1;
// One index entry, as ReadFrames takes it: a 32-bit file offset and a double time.
constexpr uint64_t kIndexEntryBytes = 4 + 8;
// The smallest frame chunk: header, index, time and a 32-bit mask.
constexpr uint64_t kMinFrameChunkBytes = 8 + 4 + 8 + 4;

// Both tags are read as frame chunks.
bool IsFrameTag(uint32_t tag) { return tag == MakeTag("FRM ") || tag == MakeTag("FRM2"); }

// Peeks at the next chunk's tag without moving the stream.
bool NextIsFrame(ChunkStream& stream) {
  // The position is restored even when the read fails, so the caller can go on to read the chunk
  // itself.
  const int64_t at = stream.GetPosition();
  uint32_t tag = 0;
  const bool read = stream.Read32(tag) == 4;
  stream.Seek(at);
  return read && IsFrameTag(tag);
}

}  // namespace

// The tag passed to CChunk is the one this class is registered under at the end of the file.
CSMSGenericTrack::CSMSGenericTrack() : CChunk(MakeTag("GTRK")) {}

// Clear deletes every region, which is how the track's ownership of them is kept.
CSMSGenericTrack::~CSMSGenericTrack() { Clear(); }

// Returns null instead of throwing when allocation fails.
CChunk* CSMSGenericTrack::Create(uint32_t) { return new (std::nothrow) CSMSGenericTrack(); }

// The owner is stored before the flag, so any EditGuard that sees the flag set also finds the
// locking thread's id and lets that thread through.
void CSMSGenericTrack::Lock() {
  owner_.store(std::this_thread::get_id());
  locked_.store(true);
}

// The flag is cleared first, so waiting guards stop on the flag before the owner id is reset.
void CSMSGenericTrack::Unlock() {
  locked_.store(false);
  owner_.store(std::thread::id{});
}

// Resets only the contents; bucketWidth, trackNumber and the stored analysis fields keep their
// values.
int CSMSGenericTrack::Clear() {
  for (CSMSRegion* region : regions) delete region;
  regions.clear();
  startTimes.clear();
  buckets.clear();
  attachedData.clear();
  duration = 0.0;
  return 0;
}

int CSMSGenericTrack::AddRegion(CSMSRegion* region) {
  EditGuard guard(*this);
  if (!guard.Enabled()) return 0;
  if (region == nullptr) return kNoRegion;
  const double d = region->duration;
  if (!(d >= 0.0) || !std::isfinite(d)) return kNoRegion;
  // The bucket count needed to cover the new end, plus one. For example, with width 0.25, duration
  // 1.0 and d 0.5, end is 1.5 / 0.25 + 1 = 7.
  const double end = (duration + d) / bucketWidth + 1.0;
  // Written as a negated comparison so that a NaN end is refused as well.
  if (!(end < static_cast<double>(kMaxBuckets))) return kNoRegion;
  const int32_t index = RegionCount();
  regions.push_back(region);
  startTimes.push_back(duration);
  const int32_t bucketEnd = static_cast<int32_t>(end);
  // Only the new buckets are filled, all pointing at the new region. Earlier buckets keep their
  // first region, because a region's start never moves when another is appended.
  if (bucketEnd > static_cast<int32_t>(buckets.size())) buckets.resize(static_cast<size_t>(bucketEnd), index);
  duration += d;
  return 0;
}

int CSMSGenericTrack::AddFrame(CSMSFrame* frame) {
  if (frame == nullptr) return 0;
  const int32_t n = RegionCount();
  if (n == 0) return kNoRegion;
  const double t = frame->time;
  int32_t r = 0;
  if (n > 1) {
    // A time at or past the last start goes to the last region without scanning.
    if (t >= startTimes.back() - kEps) {
      r = n - 1;
    } else {
      int32_t next = 0;
      while (next < n && !(startTimes[static_cast<size_t>(next)] - kEps > t)) ++next;
      // A time before the first start has no region; the frame stays the caller's, and ReadFrames
      // deletes it.
      if (next == 0) return kNoRegion;
      r = next - 1;
    }
    // Frames inside a region hold times relative to its start; in the example above 1.7 becomes
    // 0.7. With a single region the time is kept as given.
    frame->time = t - startTimes[static_cast<size_t>(r)];
  }
  CSMSRegion* region = regions[static_cast<size_t>(r)];
  region->CSMSFrameCollection::AddFrame(frame);
  if (r == n - 1 && region->duration > duration) duration = region->duration;
  return 0;
}

int CSMSGenericTrack::FindRegionAtTime(double t, int32_t* index) const {
  const int32_t n = RegionCount();
  int32_t found = -1;
  int result = 0;
  if (n == 0) {
    result = kNoRegion;
  } else if (t <= 0.0) {
    found = 0;
  } else if (t >= startTimes.back()) {
    found = n - 1;
  } else {
    const int32_t bucketCount = static_cast<int32_t>(buckets.size());
    // Starts one bucket earlier than the time's own. For example, t 1.2 with width 0.25 gives
    // bucket 3, so a region that starts just before the bucket edge is not skipped.
    double b = t / bucketWidth - 1.0;
    if (!(b > 0.0)) b = 0.0;
    int32_t bucket = b >= bucketCount - 1 ? bucketCount - 1 : static_cast<int32_t>(b);
    if (bucket < 0) bucket = 0;
    const int32_t start = bucketCount > 0 ? buckets[static_cast<size_t>(bucket)] : 0;
    for (int32_t i = start; i < n - 1; ++i) {
      // A region covers [its start, the next start), both shifted by kEps like AddFrame, so
      // lookups and insertions agree at boundaries.
      if (t >= startTimes[static_cast<size_t>(i)] - kEps && t < startTimes[static_cast<size_t>(i + 1)] - kEps) {
        found = i;
        break;
      }
    }
    if (found < 0) {
      const double last = startTimes.back();
      // The last region has no next start, so its own duration bounds it.
      if (t >= last - kEps && t < last + regions.back()->duration - kEps) {
        found = n - 1;
      } else {
        result = kNoRegion;
      }
    }
  }
  // The index is -1 whenever the result is kNoRegion.
  if (index != nullptr) *index = found;
  return result;
}

int CSMSGenericTrack::FindFrameAtTime(double t, CSMSFrame** frame, int32_t* regionIndex, int32_t* frameIndex) const {
  if (frame != nullptr) *frame = nullptr;
  int32_t r = -1;
  if (FindRegionAtTime(t, &r) != 0) return kNoRegion;
  const CSMSRegion& region = *regions[static_cast<size_t>(r)];
  int32_t i = 0;
  // The region is searched with the time relative to its start. When it has no frame there, 1 is
  // returned with both indexes zeroed and the frame left null.
  if (region.FindFrameAtTime(t - startTimes[static_cast<size_t>(r)], &i, nullptr) != 0) {
    if (regionIndex != nullptr) *regionIndex = 0;
    if (frameIndex != nullptr) *frameIndex = 0;
    return 1;
  }
  if (frame != nullptr) *frame = region.FrameAt(i);
  if (regionIndex != nullptr) *regionIndex = r;
  if (frameIndex != nullptr) *frameIndex = i;
  return 0;
}

int CSMSGenericTrack::GetFrame(double t, CSMSFrame& result, uint64_t mask, int32_t hopSamples, int32_t sampleRate,
                               float residualRatio, int interpolateAll) const {
  const int32_t n = RegionCount();
  if (n == 0) return kNoRegion;
  if (!(t >= 0.0)) t = 0.0;
  int32_t r = 0;
  if (n > 1) {
    const int32_t bucketCount = static_cast<int32_t>(buckets.size());
    const double b = t / bucketWidth;
    // Unlike FindRegionAtTime, no bucket is stepped back here.
    int32_t bucket = b >= bucketCount - 1 ? bucketCount - 1 : static_cast<int32_t>(b);
    if (bucket < 0) bucket = 0;
    int32_t next = -1;
    for (int32_t i = bucketCount > 0 ? buckets[static_cast<size_t>(bucket)] : 0; i < n; ++i) {
      if (startTimes[static_cast<size_t>(i)] - kEps > t) {
        next = i;
        break;
      }
    }
    // When no region starts after t, the last region is taken.
    r = next <= 0 ? n - 1 : next - 1;
  }
  const CSMSRegion& region = *regions[static_cast<size_t>(r)];
  const double h = startTimes[static_cast<size_t>(r)];
  const CSMSRegion* following = r + 1 < n ? regions[static_cast<size_t>(r + 1)] : nullptr;
  // Only a time past the region's last frame, with frames on both sides, is bridged.
  if (following != nullptr && region.FrameCount() > 0 && following->FrameCount() > 0 &&
      t - h > region.FrameAt(region.FrameCount() - 1)->time + kEps) {
    // Between two regions: the last frame of this one and the first of the next, placed at its start.
    const double g = region.FrameAt(region.FrameCount() - 1)->time;
    // The following region's start, so its first frame counts as lying at time l on the track.
    const double l = startTimes[static_cast<size_t>(r + 1)];
    CSMSFrame& first = LookupWorkFrame(0);
    CSMSFrame& second = LookupWorkFrame(1);
    // Work frames 0 and 1 receive copies of the two neighbour frames, restricted to mask.
    if (region.TakeFrame(region.FrameCount() - 1, first, mask) != 0 || following->TakeFrame(0, second, mask) != 0) {
      return 1;
    }
    // The gap runs from the last frame at h + g to l. For example, h 2.0, g 0.9 and l 3.0 give a
    // span of 0.1, and t 2.95 gives f 0.5. A zero or negative span takes the second frame whole.
    const double span = l - h - g;
    const float f = span > 0.0 ? static_cast<float>((t - h - g) / span) : 1.0f;
    const uint64_t m = interpolateAll != 0 ? mask : mask & ~kUnblended;
    first.Interpolate(second, &result, m, f > 1.0f ? 1.0f : f, 3, sampleRate, residualRatio);
    // The excluded bits were left out of the blend above and are filled from the earlier frame
    // alone.
    if (interpolateAll == 0 && (mask & kUnblended)) first.CopyComponents(&result, mask & kUnblended);
  } else {
    // An empty region answers 1, which is not passed on; a stored frame that cannot be read is.
    if (region.GetFrameAtTime(t - h, result, mask, hopSamples, sampleRate, residualRatio, interpolateAll) != 0 &&
        region.FrameCount() > 0) {
      // The result carries the absolute time even on failure.
      result.time = t;
      return 1;
    }
  }
  result.time = t;
  return 0;
}

int CSMSGenericTrack::SetFrameSource(FILE* file) {
  // Every region reads its stored frames from this file; null detaches them.
  for (CSMSRegion* region : regions) region->frameSource = file;
  return 0;
}

int CSMSGenericTrack::LabelFrames(const CodebookSet* codebooks) {
  if (codebooks == nullptr) return 0;
  for (CSMSRegion* region : regions) region->LabelFrames(codebooks);
  return 0;
}

// The 16 covers the three header values WriteFrames puts into the index: 4 + 8 + 4 bytes.
int64_t CSMSGenericTrack::GetIndexSize() const {
  int64_t frames = 0;
  for (const CSMSRegion* region : regions) frames += region->FrameCount();
  return 16 + 16 * frames;
}

int CSMSGenericTrack::WriteFrames(ChunkStream& stream) {
  if (stream.owner != nullptr) {
    int32_t frames = 0;
    for (const CSMSRegion* region : regions) frames += region->FrameCount();
    stream.owner->index.PutValue(trackNumber);
    stream.owner->index.PutValue(duration);
    stream.owner->index.PutValue(frames);
  }
  // Each region writes its frames with its own start, so they can be placed back on the track's
  // time line.
  for (size_t i = 0; i < regions.size(); ++i) regions[i]->WriteIndexed(stream, startTimes[i]);
  return 0;
}

int CSMSGenericTrack::ReadFrames(ChunkStream& stream) {
  tkz::sms::CollectionIndex* index =
      stream.owner != nullptr && !stream.owner->index.Empty() ? &stream.owner->index : nullptr;
  int64_t wanted = -1;  // -1: read until a chunk that is not a frame
  int32_t number = trackNumber;
  if (index != nullptr) {
    double storedDuration = 0.0;
    int32_t count = 0;
    // A count whose entries could not fit in what remains of the index is refused before any frame
    // is made.
    if (!index->TakeValue(number) || !index->TakeValue(storedDuration) || !index->TakeValue(count) || count < 0 ||
        static_cast<uint64_t>(count) * kIndexEntryBytes > index->Remaining()) {
      stream.MarkFailed();
      return 1;
    }
    wanted = count;
  }
  const bool keepOpen = stream.deferFrames != 0;
  // With deferred frames, the regions keep the open file to load frames from later; otherwise they
  // are detached from any file.
  SetFrameSource(keepOpen ? stream.GetFile() : nullptr);
  // Stubs are loaded later with the rules of the file they lie in.
  if (keepOpen) {
    for (CSMSRegion* region : regions) region->frameSourceFormat = stream.formatId;
  }
  // Without an index the loop runs until NextIsFrame sees another chunk; with an index it runs
  // exactly count times.
  for (int64_t k = 0; wanted < 0 || k < wanted; ++k) {
    auto* frame = new (std::nothrow) CSMSFrame();
    if (frame == nullptr) return 1;
    if (index != nullptr) {
      int32_t offset = 0;
      double time = 0.0;
      index->TakeValue(offset);
      index->TakeValue(time);
      // An indexed frame must lie inside the file: an entry pointing elsewhere is damage.
      if (offset < 0 || static_cast<int64_t>(offset) + static_cast<int64_t>(kMinFrameChunkBytes) > stream.GetFileSize()) {
        delete frame;
        stream.MarkFailed();
        return 1;
      }
      if (keepOpen) {
        // A stub: the chunk at its offset is checked when it is loaded.
        frame->offset = offset;
        frame->time = time;
      } else {
        stream.Seek(offset);
        if (!NextIsFrame(stream)) {
          delete frame;
          stream.MarkFailed();
          return 1;
        }
        if (frame->Read(stream) != 0) {
          delete frame;
          stream.MarkFailed();
          return 1;
        }
      }
    } else {
      if (!NextIsFrame(stream)) {
        delete frame;
        break;
      }
      if (frame->Read(stream) != 0) {
        delete frame;
        stream.MarkFailed();
        return 1;
      }
      // Read in full to learn its time, then its data is dropped so it will be loaded from the
      // kept file later.
      if (keepOpen) frame->Free(FullComponentMask, 0);
    }
    // Frames are stamped with the track number taken from the index, or this track's own when
    // there is no index.
    frame->index = number;
    // A frame before the first region is dropped without failing the read.
    if (AddFrame(frame) != 0) delete frame;
  }
  return 0;
}

int CSMSGenericTrack::WriteBody(ChunkStream& stream) {
  if (!stream.IsOpen()) return 1;
  // Tracks are numbered in the order they are written, and the index written by WriteFrames refers
  // to them by this number.
  trackNumber = static_cast<int32_t>(stream.trackCounter++);
  stream.Write32(trackNumber);
  // Each set bit of fieldMask adds one optional field. ReadBody reads them back in this same
  // order, so the two must change together.
  stream.Write32(fieldMask);
  if (fieldMask & 1) stream.WriteFloat(rate);
  if (fieldMask & 2) stream.WriteDouble(hop);
  if (fieldMask & 4) stream.Write32(analysisValue);
  if (fieldMask & 8) stream.Write8(analysisByte);
  stream.Write32(RegionCount());
  for (CSMSRegion* region : regions) static_cast<CChunk*>(region)->Write(stream);
  return 0;
}

int CSMSGenericTrack::ReadBody(ChunkStream& stream) {
  if (!stream.IsOpen()) return 1;
  // Clearing first resets duration to 0, so the regions read here are laid out from time zero.
  Clear();
  int32_t count = 0;
  if (stream.Read32(trackNumber) != 4 || stream.Read32(fieldMask) != 4 ||
      ((fieldMask & 1) && stream.ReadFloat(rate) != 4) || ((fieldMask & 2) && stream.ReadDouble(hop) != 8) ||
      ((fieldMask & 4) && stream.Read32(analysisValue) != 4) || ((fieldMask & 8) && stream.Read8(analysisByte) != 1) ||
      stream.Read32(count) != 4 || count < 0 || !stream.Require(static_cast<uint64_t>(count) * kMinRegionChunkBytes)) {
    stream.MarkFailed();
    return 1;
  }
  for (int32_t i = 0; i < count; ++i) {
    auto* region = new (std::nothrow) CSMSRegion();
    if (region == nullptr) return 1;
    if (static_cast<CChunk*>(region)->Read(stream) != 0) {
      delete region;
      stream.MarkFailed();
      return 1;
    }
    // Regions take the track's hop as their frame period, as the hop was read above.
    region->framePeriod = hop;
    if (AddRegion(region) != 0) {
      delete region;
      stream.MarkFailed();
      return 1;
    }
  }
  return 0;
}

}  // namespace NPW

// Lets the chunk reader build a track whenever it meets the tag "GTRK".
NPW_REGISTER_CHUNK("GTRK", &NPW::CSMSGenericTrack::Create);
