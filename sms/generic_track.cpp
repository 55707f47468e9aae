/*
 * Keeps regions end to end on one time line and groups such tracks into an element. regions holds
 * them in time order, startTimes their offsets from the track start, and buckets maps each
 * bucketWidth slice of the time line to a region, so RegionIndexAt can start its walk near t. The
 * region edits wait while busy_ is set by Lock, and hold ready_ at 0 while they change the three
 * vectors together. ReadBody builds the regions through AddRegion; ReadFramesFromIndex then fills
 * them with frames whose times are made region-relative. CSMSGeneric holds 1, 2 or 4 tracks
 * according to its mode byte and passes index, classification and frame-reading calls on to each
 * track.
 */
#include "sms/generic_track.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <thread>

#include "sms/frame.h"
#include "sms/owned_list.h"
#include "sms/region.h"
#include "sms/sms_collection.h"
#include "voicedb/scoring_note.h"

namespace TKZ5 {

namespace {

// Seconds: a time within this of a region's start or end is compared as equal to it.
constexpr double kEps = 1e-8;
// A stored region is at least a chunk header: a stored region count is checked against it.
constexpr uint64_t kMinStoredRegionBytes = 8;
// What a classified frame keeps: everything but its class list is released.
constexpr uint64_t kClassifiedFreeMask = 0x6f0ffeffffULL;
// The spectral-change difference spans 1024 samples at 44,100 Hz, expressed in hops.
constexpr double kSpectralChangeSpan = 0.023219954648526078;

// trunc(x) as a bucket number, limited to 0..limit.
int32_t BucketOf(double x, int32_t limit) {
  // The negated test also sends NaN to bucket 0. Example with limit 10: 3.7 gives 3, 12.0 gives
  // 10, -1.0 gives 0.
  if (!(x > 0.0)) return 0;
  if (x >= static_cast<double>(limit)) return limit;
  return static_cast<int32_t>(x);
}

bool IsFrameTag(uint32_t tag) { return tag == MakeTag("FRM2") || tag == MakeTag("FRM "); }

// The tag of the chunk at the current position, without consuming it; 0 when none can be read.
uint32_t PeekTag(ChunkStream& stream) {
  // The position is restored so that the caller's following read still sees the chunk from its
  // header.
  const int64_t here = stream.GetPosition();
  uint32_t tag = 0;
  if (stream.CanRead(4)) stream.Read32(tag);
  stream.Seek(here);
  return tag;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Track

CSMSGenericTrack::CSMSGenericTrack() : CChunk(kTag) {}

// Clear(1) deletes every region and the scoring notes.
CSMSGenericTrack::~CSMSGenericTrack() { Clear(1); }

CChunk* CSMSGenericTrack::Create() { return new (std::nothrow) CSMSGenericTrack(); }

// Spins, yielding the thread, for as long as Lock is held; there is no timeout.
void CSMSGenericTrack::WaitUntilIdle() const {
  while (busy_.load() != 0) std::this_thread::yield();
}

// Region k ends at the next region's start or, for the last, at its start plus duration, and
// covers x when start <= x < end - kEps. Example, width 0.25, starts 0 and 1.0, durations 1.0 and
// 0.5: bucket 4 (x = 1.0) gives 1; bucket 6 (x = 1.5) is past the end and gives uncovered.
int32_t CSMSGenericTrack::CoveringRegion(int32_t bucket, int32_t uncovered) const {
  const double x = bucket * bucketWidth;
  const int32_t n = RegionCount();
  for (int32_t k = 0; k < n; ++k) {
    const double end = k + 1 < n ? startTimes[static_cast<size_t>(k) + 1]
                                 : startTimes[static_cast<size_t>(k)] + regions[static_cast<size_t>(k)]->duration;
    if (x >= startTimes[static_cast<size_t>(k)] && x < end - kEps) return k;
  }
  return uncovered;
}

int CSMSGenericTrack::AddRegion(CSMSRegion* region, int32_t index) {
  WaitUntilIdle();
  ready_.store(0);
  // A null region reads as length 0 only so that all refusals share one test.
  const double length = region != nullptr ? region->duration : 0.0;
  // The negated comparison also refuses a NaN duration; the bucket count the new total would need
  // must stay below kMaxBuckets.
  if (region == nullptr || index < -1 || !(length >= 0.0) || !std::isfinite(length) ||
      (totalDuration + length) / bucketWidth >= kMaxBuckets) {
    ready_.store(1);
    return kBadRegion;
  }
  const int32_t n = RegionCount();
  // Appending grows the bucket index to cover the new end, filling new entries with n, the
  // appended region's index. Example, width 0.25: a total of 1.0 left 5 entries; a 0.6 s region
  // gives trunc(6.4) + 1 = 7, so entries 5 and 6 get n.
  if (index == -1 || index >= n) {
    const int32_t wanted = BucketOf((totalDuration + length) / bucketWidth, kMaxBuckets) + 1;
    if (wanted > BucketCount()) buckets.resize(static_cast<size_t>(wanted), n);
    regions.push_back(region);
    startTimes.push_back(totalDuration);
  } else {
    regions.insert(regions.begin() + index, region);
    // The inserted region starts where the region it displaces started; that region and every
    // later one move later by the new length.
    startTimes.insert(startTimes.begin() + index, startTimes[static_cast<size_t>(index)]);
    for (size_t k = static_cast<size_t>(index) + 1; k < startTimes.size(); ++k) startTimes[k] += length;
  }
  totalDuration += length;
  // An insertion rebuilds the whole bucket index; n, the last index after the insertion, fills
  // slices no region covers.
  if (index >= 0 && index < n) {
    const int32_t count = BucketOf(totalDuration / bucketWidth, kMaxBuckets) + 1;
    buckets.assign(static_cast<size_t>(count), 0);
    for (int32_t j = 0; j < count; ++j) buckets[static_cast<size_t>(j)] = CoveringRegion(j, n);
  }
  // ready_ is set back to 1 on every exit, refusals included.
  ready_.store(1);
  return 0;
}

int CSMSGenericTrack::RemoveRegion(int32_t index, int deleteRegion) {
  WaitUntilIdle();
  ready_.store(0);
  const int32_t n = RegionCount();
  if (n == 0 || index < 0 || index >= n) {
    ready_.store(1);
    return kBadRegion;
  }
  CSMSRegion* removed = regions[static_cast<size_t>(index)];
  // Removing the only region resets everything, so no bucket entry is left pointing at it.
  if (n == 1) {
    regions.clear();
    startTimes.clear();
    buckets.clear();
    totalDuration = 0.0;
  } else {
    const double length = removed->duration;
    totalDuration -= length;
    regions.erase(regions.begin() + index);
    startTimes.erase(startTimes.begin() + index);
    // Every region after the removed one moves earlier by its length.
    for (size_t k = static_cast<size_t>(index); k < startTimes.size(); ++k) startTimes[k] -= length;
    const int32_t left = n - 1;
    const int32_t count = BucketCount();
    int32_t from = 0;
    // The rescan starts one slice before the start of the region that preceded the removed one
    // (slice 0 when the first is removed), limited to the last entry; entries before it are left
    // as they are.
    if (index > 0) from = BucketOf(startTimes[static_cast<size_t>(index) - 1] / bucketWidth - 1.0, kMaxBuckets);
    if (from > count - 1) from = count - 1;
    for (int32_t j = std::max(from, 0); j < count; ++j) {
      int32_t& entry = buckets[static_cast<size_t>(j)];
      // With one region left each rescanned entry becomes 0; otherwise it is recomputed, its old
      // value kept for slices no region covers.
      entry = left < 2 ? left - 1 : CoveringRegion(j, entry);
    }
  }
  // The region is deleted only after the vectors no longer refer to it; with deleteRegion 0 the
  // caller owns it again.
  if (deleteRegion != 0) delete removed;
  ready_.store(1);
  return 0;
}

int CSMSGenericTrack::RemoveLastRegion() {
  WaitUntilIdle();
  ready_.store(0);
  CSMSRegion* last = nullptr;
  // On failure last stays null, so the delete below does nothing.
  const int result = PopLastRegion(&last);
  delete last;
  ready_.store(1);
  return result;
}

int CSMSGenericTrack::PopLastRegion(CSMSRegion** region) {
  // Unlike RemoveLastRegion, this neither waits for Unlock nor changes ready_.
  if (region == nullptr) return kNoOutput;
  if (regions.empty()) return kBadRegion;
  *region = regions.back();
  totalDuration -= regions.back()->duration;
  regions.pop_back();
  startTimes.pop_back();
  // The bucket index is cut or grown to trunc(total / width + 1) entries, new ones naming the new
  // last region. Example: total 1.3 s, width 0.25: 6 entries.
  const int32_t count = BucketOf(totalDuration / bucketWidth + 1.0, kMaxBuckets);
  buckets.resize(static_cast<size_t>(count), RegionCount() - 1);
  return 0;
}

void CSMSGenericTrack::Clear(int deleteRegions) {
  if (deleteRegions != 0) {
    for (CSMSRegion* region : regions) delete region;
  }
  regions.clear();
  startTimes.clear();
  buckets.clear();
  // The notes are deleted whatever deleteRegions says.
  delete scoringNotes;
  scoringNotes = nullptr;
  totalDuration = 0.0;
}

void CSMSGenericTrack::SetRegionSource(FILE* file) {
  // Every region gets the same file; ReadFramesFromIndex passes null when frames are read into
  // memory.
  for (CSMSRegion* region : regions) region->sourceFile = file;
}

int32_t CSMSGenericTrack::RegionIndexAt(double t) const {
  const int32_t n = RegionCount();
  // A single region is the answer without consulting the buckets.
  if (n == 1) return 0;
  int32_t f = 0;
  if (!buckets.empty()) {
    const int32_t b = BucketOf(t / bucketWidth, BucketCount() - 1);
    // Entries past the end keep what they held when regions were removed: one may name a region that
    // is gone, which the walk below treats as the last one.
    f = std::clamp(buckets[static_cast<size_t>(b)], 0, n);
  }
  while (f < n && t >= startTimes[static_cast<size_t>(f)] - kEps) ++f;
  // f counts regions starting at or before t + kEps from the bucket's guess on. Example, starts 0,
  // 1.0, 1.6, t = 1.2: bucket 4 names 1, the walk stops at 2, so region 1.
  return f == 0 ? n - 1 : f - 1;
}

int CSMSGenericTrack::GetFrameAtTime(double t, CSMSFrame& out, uint64_t mask, uint64_t evaluationFlags,
                                     const FrameLookupArguments& args, int fullInterpolation) const {
  if (regions.empty()) return kBadRegion;
  // Negative and NaN times are clamped to the track start.
  if (!(t >= 0.0)) t = 0.0;
  const int32_t r = RegionIndexAt(t);
  const CSMSRegion& region = *regions[static_cast<size_t>(r)];
  const double h = startTimes[static_cast<size_t>(r)];
  const CSMSRegion* next = RegionAt(r + 1);
  // A blend is used only when a next region exists, both regions have frames, and the local time
  // is past this region's last frame.
  if (next != nullptr && region.FrameCount() > 0 && next->FrameCount() > 0 &&
      t - h > region.FrameAt(region.FrameCount() - 1)->time + kEps) {
    // Between the last frame of a region and the start of the next: blend across the gap.
    const double g = region.FrameAt(region.FrameCount() - 1)->time;
    const double l = startTimes[static_cast<size_t>(r) + 1];
    // 0 at the last frame, 1 at the next region's start. Example: h = 0, g = 0.9, l = 1.0, t =
    // 0.95 gives 0.05 / 0.1 = 0.5.
    const float factor = static_cast<float>((t - h - g) / (l - h - g));
    region.BlendTakenFrames(region.FrameCount() - 1, *next, 0, out, mask, evaluationFlags, args, factor,
                            fullInterpolation);
  } else {
    // The region handles every other time itself, including times beyond the last region's last
    // frame.
    region.GetFrameAtTime(t - h, out, mask, evaluationFlags, args, fullInterpolation);
  }
  // The returned frame carries the track time, not the region-local one.
  out.time = t;
  return 0;
}

int CSMSGenericTrack::ComputeSpectralChange(float** curve, int32_t* count) const {
  int64_t total = 0;
  for (const CSMSRegion* region : regions) total += region->FrameCount();
  // The count is given even without a curve pointer, so a caller can ask for the length alone.
  if (count != nullptr) *count = static_cast<int32_t>(total);
  if (curve == nullptr) return 0;
  *curve = nullptr;
  if (total < 1) return 0;
  const size_t n = static_cast<size_t>(total);
  constexpr int kFeatures = 20;
  std::vector<float> features(n * kFeatures, 0.0f);
  size_t row = 0;
  CSMSFrame work;
  for (const CSMSRegion* region : regions) {
    for (int32_t i = 0; i < region->FrameCount(); ++i, ++row) {
      const CSMSFrame* frame = region->FrameAt(i);
      // Frames of a region with a source file are fetched through GetFrame; when that fails the
      // frame held in the region is used.
      if (region->sourceFile != nullptr && region->GetFrame(i, work) == 0) frame = &work;
      // A frame without a feature block leaves its row at zero.
      if (frame->featureBlock && frame->Has(FrameBits::kFeatureBlock)) {
        for (int l = 0; l < kFeatures; ++l) features[row * kFeatures + l] = frame->featureBlock->Word(91 + l);
      }
    }
  }
  // d is the span in frames, rounded to nearest and capped at the frame count. Example: hop
  // 128/22050 s gives 0.02322 / 0.005805 + 0.5 = 4.5, so d = 4. A hop of 0 gives d = 0 and every
  // value 0.
  const double span = hop > 0.0 ? kSpectralChangeSpan / hop + 0.5 : 0.0;
  const int64_t d = span < static_cast<double>(total) ? static_cast<int64_t>(span) : total;
  float* values = new (std::nothrow) float[n];
  // On allocation failure the result is 1 and *curve stays null.
  if (values == nullptr) return 1;
  auto at = [&](int64_t k, int l) {
    // Indexes outside the list repeat the first or last row.
    const int64_t c = std::clamp<int64_t>(k, 0, total - 1);
    return features[static_cast<size_t>(c) * kFeatures + static_cast<size_t>(l)];
  };
  for (int64_t k = 0; k < total; ++k) {
    float sum = 0.0f;
    for (int l = 1; l < kFeatures; ++l) {
      // Features 1 to 19 are used; feature 0 never enters the sum.
      sum += std::fabs(0.375f * (2.0f * at(k + 2 * d, l) + at(k + d, l) - at(k - d, l) - 2.0f * at(k - 2 * d, l)));
    }
    values[k] = sum;
  }
  *curve = values;
  return 0;
}

int CSMSGenericTrack::ClassifyFrames(const CCodebook* model) {
  // A null model classifies nothing and still reports 0.
  if (model == nullptr) return 0;
  for (CSMSRegion* region : regions) {
    for (int32_t i = 0; i < region->FrameCount(); ++i) region->FrameAt(i)->ClassifyFeatures(model, kClassifiedFreeMask);
  }
  return 0;
}

int32_t CSMSGenericTrack::IndexRecordSize() const {
  int64_t frames = 0;
  for (const CSMSRegion* region : regions) frames += region->FrameCount();
  // 16 bytes for the 4 + 8 + 4 header and 16 per frame for the position and time that
  // ReadFramesFromIndex takes for each frame; capped at INT32_MAX.
  return static_cast<int32_t>(std::min<int64_t>(16 + 16 * frames, INT32_MAX));
}

int CSMSGenericTrack::WriteIndexRecord(ChunkStream& stream) {
  // Without an owner only the frame blocks are written.
  if (CSMSCollection* owner = stream.owner) {
    uint32_t frames = 0;
    for (const CSMSRegion* region : regions) frames += static_cast<uint32_t>(region->FrameCount());
    owner->PutIndex(&trackIndex, 4);
    owner->PutIndex(&totalDuration, 8);
    owner->PutIndex(&frames, 4);
  }
  // Each region writes its frames with its start time added, so stored times are track times.
  for (size_t r = 0; r < regions.size(); ++r) regions[r]->WriteFrames(stream, startTimes[r]);
  return 0;
}

int CSMSGenericTrack::ReadFramesFromIndex(ChunkStream& stream) {
  CSMSCollection* owner = stream.owner;
  const bool indexed = owner != nullptr && owner->HasIndex();
  int64_t wanted = -1;  // without an index: every frame that follows
  if (indexed) {
    int32_t storedIndex = 0;
    double storedDuration = 0.0;
    uint32_t frames = 0;
    wanted = 0;
    // If the header cannot be taken, wanted stays 0 and no frame is read.
    if (owner->TakeIndex(&storedIndex, 4) && owner->TakeIndex(&storedDuration, 8) && owner->TakeIndex(&frames, 4)) {
      // The index cannot list more frames than it has entries for.
      wanted = std::min<int64_t>(frames, static_cast<int64_t>(owner->IndexRemaining() / 16));
    }
  }
  const bool defer = stream.deferFrames != 0;
  // Deferred frames leave every region pointing at the stream's file; otherwise none has a source
  // file.
  SetRegionSource(defer ? stream.GetFile() : nullptr);
  for (CSMSRegion* region : regions) region->sourceFormat = stream.formatId;
  // Without an index the loop ends only at a chunk that is not a frame or at a failed read.
  for (int64_t handled = 0; wanted < 0 || handled < wanted; ++handled) {
    int64_t position = 0;
    double time = 0.0;
    if (indexed && !(owner->TakeIndex(&position, 8) && owner->TakeIndex(&time, 8))) break;
    CSMSFrame* frame = new (std::nothrow) CSMSFrame();
    if (frame == nullptr) break;
    // Deferred and indexed: the frame is built from its index entry alone, without reading the
    // stream.
    if (defer && indexed) {
      frame->offset = position;
      frame->time = time;
    } else if (defer) {
      // Without an index the frame is read only to learn where it lies and when. The region keeps an
      // empty frame with just those, as with an index, so that its statistics pass over it: the frame
      // read and stripped would still say its pitch is in cents and count as 0 cents.
      CSMSFrame read;
      if (!IsFrameTag(PeekTag(stream)) || read.Read(stream) != 0) {
        delete frame;
        break;
      }
      frame->offset = read.offset;
      frame->time = read.time;
    } else {
      // Indexed and complete: the frame is read at its indexed position, and the index time
      // replaces the stored one.
      if (indexed) stream.Seek(position);
      if (!IsFrameTag(PeekTag(stream)) || frame->Read(stream) != 0) {
        delete frame;
        break;
      }
      if (indexed) frame->time = time;
    }
    frame->trackNumber = trackIndex;
    const int32_t n = RegionCount();
    int32_t r = -1;
    if (n == 1) {
      r = 0;
    } else if (n > 1) {
      int32_t j = 0;
      while (j < n && !(startTimes[static_cast<size_t>(j)] > frame->time + kEps)) ++j;
      r = j - 1;
    }
    if (r < 0) {
      delete frame;  // no region starts at or before the frame
      continue;
    }
    CSMSRegion& region = *regions[static_cast<size_t>(r)];
    // Times are made region-relative before the region takes the frame.
    frame->time -= startTimes[static_cast<size_t>(r)];
    region.AddFrame(frame);
    if (r == n - 1) {
      // A frame beyond the last region's end lengthens that region; the track's end follows it, so that
      // the total stays the last region's start plus its duration.
      const double end = startTimes[static_cast<size_t>(r)] + region.duration;
      if (end > totalDuration) totalDuration = end;
    }
  }
  // Reports 0 even when the loop stopped on a failed read.
  return 0;
}

bool CSMSGenericTrack::AnyNoteIndex() const {
  return std::any_of(regions.begin(), regions.end(), [](const CSMSRegion* r) { return r->noteIndex != -1; });
}

bool CSMSGenericTrack::ReadSettings(ChunkStream& stream) {
  const int64_t here = stream.GetPosition();
  uint32_t stored = 0;
  if (stream.Read32(stored) != 4) return false;
  if (stored > kAllFields) {
    // The older layout has no field mask: rate, hop and setting 3 are always there.
    stream.Seek(here);
    stream.ReadFloat(analysisRate);
    stream.ReadDouble(hop);
    stream.ReadFloat(setting3);
    // The older layout has no fourth setting, so it gets 11.
    setting4 = 11;
    fieldMask = kAllFields;
  } else {
    // Settings absent from the mask keep the values they held before the read.
    fieldMask = stored;
    if (fieldMask & kFieldRate) stream.ReadFloat(analysisRate);
    if (fieldMask & kFieldHop) stream.ReadDouble(hop);
    if (fieldMask & kFieldSetting3) stream.ReadFloat(setting3);
    if (fieldMask & kFieldSetting4) stream.Read8(setting4);
  }
  // The individual reads are not checked; the stream's failure flag catches any short read here.
  return !stream.HasFailed();
}

int CSMSGenericTrack::ReadBody(ChunkStream& stream) {
  if (!stream.IsOpen()) return 1;
  // Any regions and notes held before are deleted first.
  Clear(1);
  stream.Read32(trackIndex);
  if (!ReadSettings(stream)) return 1;
  uint32_t count = 0;
  // The stream must hold at least 8 bytes per claimed region, so a corrupt count fails before any
  // region is made.
  if (stream.Read32(count) != 4 || !stream.Require(uint64_t(count) * kMinStoredRegionBytes)) return 1;
  bool notes = false;
  for (uint32_t i = 0; i < count; ++i) {
    CSMSRegion* region = new (std::nothrow) CSMSRegion();
    if (region == nullptr) return 1;
    if (region->Read(stream) != 0) {
      delete region;
      return 1;
    }
    // Each region's frame period is the hop just read for the track.
    region->framePeriod = hop;
    if (AddRegion(region, -1) != 0) {
      delete region;
      stream.MarkFailed();
      return 1;
    }
    notes = notes || region->noteIndex != -1;
  }
  // Notes are read only when some region names one, as WriteBody writes them.
  if (notes) {
    scoringNotes = new (std::nothrow) CScoringNoteArray();
    if (scoringNotes == nullptr || scoringNotes->Read(stream) != 0) return 1;
  }
  return 0;
}

int CSMSGenericTrack::WriteBody(ChunkStream& stream) {
  if (!stream.IsOpen()) return 1;
  // The stream's counter numbers the tracks in the order they are written; WriteIndexRecord stores
  // this number.
  trackIndex = stream.trackCounter++;
  // A mask above 15 would read back as the older layout.
  const uint32_t fields = fieldMask & kAllFields;
  stream.Write32(trackIndex);
  stream.Write32(fields);
  if (fields & kFieldRate) stream.WriteFloat(analysisRate);
  if (fields & kFieldHop) stream.WriteDouble(hop);
  if (fields & kFieldSetting3) stream.WriteFloat(setting3);
  if (fields & kFieldSetting4) stream.Write8(setting4);
  // The regions follow in order; ReadBody appends them in the same order.
  stream.Write32(static_cast<uint32_t>(regions.size()));
  for (CSMSRegion* region : regions) region->Write(stream);
  if (AnyNoteIndex()) {
    // A reader expects the notes whenever a region refers to one: a track without notes stores an
    // empty list rather than nothing.
    if (scoringNotes != nullptr) {
      scoringNotes->Write(stream);
    } else {
      CScoringNoteArray none;
      none.Write(stream);
    }
  }
  return 0;
}

// ------------------------------------------------------------------------------------------------
// Element

CSMSGeneric::CSMSGeneric() : CChunk(kTag) {}

// Every track is deleted with the element.
CSMSGeneric::~CSMSGeneric() { ClearTracks(1); }

CChunk* CSMSGeneric::Create() { return new (std::nothrow) CSMSGeneric(); }

void CSMSGeneric::AddTrack(CSMSGenericTrack* track) {
  // A null track is ignored without a status, unlike InsertTrack.
  if (track != nullptr) tracks.push_back(track);
}

int CSMSGeneric::InsertTrack(int32_t index, CSMSGenericTrack* track) {
  return owned_list::Insert(tracks, index, track) ? 0 : kBadIndex;
}

CSMSGenericTrack* CSMSGeneric::CreateTrack(int32_t index) { return owned_list::Create(tracks, index); }

int CSMSGeneric::RemoveTrack(int32_t index, int deleteTrack) {
  return owned_list::Remove(tracks, index, deleteTrack != 0) ? 0 : kBadIndex;
}

int CSMSGeneric::ReplaceTrack(int32_t index, CSMSGenericTrack* track) {
  // The track replaced is deleted unless it is the one passed in.
  return owned_list::Replace(tracks, index, track) ? 0 : kBadIndex;
}

void CSMSGeneric::ClearTracks(int deleteTracks) { owned_list::Clear(tracks, deleteTracks != 0); }

CSMSGenericTrack* CSMSGeneric::TrackAt(int32_t index) const { return owned_list::At(tracks, index); }

CSMSGenericTrack* CSMSGeneric::LastTrack() const { return owned_list::At(tracks, -1); }

int32_t CSMSGeneric::TrackCountForMode() const {
  // Mode 3 means 4 tracks, not 3.
  switch (mode) {
    case 1: return 1;
    case 2: return 2;
    case 3: return 4;
    default: return 0;
  }
}

int32_t CSMSGeneric::IndexRecordSize() const {
  int64_t size = 0;
  for (const CSMSGenericTrack* track : tracks) size += track->IndexRecordSize();
  // The sum is capped at INT32_MAX.
  return static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX));
}

int CSMSGeneric::WriteIndexRecords(ChunkStream& stream) {
  for (CSMSGenericTrack* track : tracks) track->WriteIndexRecord(stream);
  return 0;
}

int CSMSGeneric::ReadFramesFromIndex(ChunkStream& stream) {
  for (CSMSGenericTrack* track : tracks) track->ReadFramesFromIndex(stream);
  return 0;
}

int CSMSGeneric::ClassifyFrames(const CCodebook* model) {
  for (CSMSGenericTrack* track : tracks) track->ClassifyFrames(model);
  return 0;
}

int CSMSGeneric::ReadBody(ChunkStream& stream) {
  if (!stream.IsOpen()) return 1;
  ClearTracks(1);
  uint8_t stored = 0;
  if (stream.Read8(stored) != 1) return 1;
  // For a mode other than 1, 2 or 3 no track is read and the result is still 0.
  mode = stored;
  const int32_t n = TrackCountForMode();
  for (int32_t i = 0; i < n; ++i) {
    auto* track = new (std::nothrow) CSMSGenericTrack();
    if (track == nullptr) return 1;
    if (track->Read(stream) != 0) {
      delete track;
      return 1;
    }
    tracks.push_back(track);
  }
  return 0;
}

int CSMSGeneric::WriteBody(ChunkStream& stream) {
  if (!stream.IsOpen()) return 1;
  const int32_t n = TrackCountForMode();
  // Fewer tracks than the mode names would leave the stored element short of tracks.
  if (tracks.empty() || TrackCount() < n) return 2;
  stream.Write8(static_cast<uint8_t>(mode));
  // The mode byte is already in the stream when 3 is returned.
  if (n == 0) return 3;
  // Only the first n tracks are written; any further ones are not stored.
  for (int32_t i = 0; i < n; ++i) tracks[static_cast<size_t>(i)]->Write(stream);
  return 0;
}

}  // namespace TKZ5

TKZ5_REGISTER_CHUNK("GTRK", &TKZ5::CSMSGenericTrack::Create);
TKZ5_REGISTER_CHUNK("GEN ", &TKZ5::CSMSGeneric::Create);
