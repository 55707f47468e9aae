// Editing how a track's frames are divided into regions: moving a boundary, splitting, merging and
// removing regions, copying stretches and layouts between tracks, bridging envelopes across a region
// and the spectral change curve of the whole track. Frames move between regions whole; the regions
// they leave and join have their statistics recomputed.

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "npw/base/envelope.h"
#include "npw/sms/frame.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"

namespace NPW {

using namespace FrameBits;

namespace {

// Tolerance for time comparisons: a time within 1e-8 of a boundary counts as being on it, so
// rounding error never leaves a bucket or frame on the wrong side.
constexpr double kEps = 1e-8;
// The lag of the change curve: 1024 samples at 44100 Hz.
constexpr double kChangeLag = 0.023219954648526078;
// Each frame adds this many consecutive words of its feature block, starting at word 91, to the
// change curve; the sum below skips coefficient 0.
constexpr int kChangeCoefficients = 20;
constexpr int kFirstChangeWord = 91;

// trunc(v) as an int, held within [lo, hi] (NaN gives lo).
int32_t TruncClamped(double v, int32_t lo, int32_t hi) {
  // The negated comparisons also send NaN to lo. Example: (3.7, 0, 10) gives 3 and (-2.5, 0, 10)
  // gives 0.
  if (!(v > lo)) return lo;
  if (!(v < hi)) return hi;
  return static_cast<int32_t>(v);
}

// Room for n frames in whole growth steps with at least one spare.
int32_t FrameRoom(int64_t n, uint32_t growthStep) {
  const int64_t step = growthStep > 0 ? growthStep : 1;
  // Example: n = 10 with step 8 gives 8 * (11 / 8 + 1) = 16, and n = 15 gives 8 * (16 / 8 + 1) =
  // 24; a zero step counts as 1, so n = 5 gives 7.
  const int64_t room = step * ((n + 1) / step + 1);
  return room > INT32_MAX ? INT32_MAX : static_cast<int32_t>(room);
}

// The region `region` takes as its own, deleted when the track would not take it (editing off).
bool Append(CSMSGenericTrack& track, CSMSRegion* region) {
  const int32_t before = track.RegionCount();
  // Success needs both a zero status and exactly one more region; either failing means the track
  // kept no reference, so the region is freed here.
  if (track.AddRegion(region) == 0 && track.RegionCount() == before + 1) return true;
  delete region;
  return false;
}

}  // namespace

double CSMSGenericTrack::SnapToHop(double x) const {
  // A zero, negative or NaN hop leaves times unsnapped.
  if (!(hop > 0.0)) return x;
  // Rounds to the nearest multiple of hop. Example: hop 0.01 and x = 0.0149 gives trunc(1.49 +
  // 0.5) = 1, so 0.01.
  return std::trunc(x / hop + 0.5) * hop;
}

// Rebuilds a region's statistics from scratch after frames join or leave it: reset, feed every
// frame in order, then derive the whole-region figures. With `always` false, an emptied region
// stops after the reset and gets no derived figures.
void CSMSGenericTrack::RecomputeRegion(int32_t r, bool always) {
  CSMSRegion* region = RegionAt(r);
  if (region == nullptr) return;
  region->Reset();
  for (int32_t k = 0; k < region->FrameCount(); ++k) {
    const CSMSFrame* frame = region->FrameAt(k);
    region->UpdatePitchStatistics(frame, k);
    region->AccumulateEnvelope(frame);
    region->AccumulatePeaksIfEnabled(frame);
  }
  if (!always && region->FrameCount() <= 0) return;
  region->ComputeEnvelopeStatistics(rate);
  region->FindFormantCandidates(rate);
  region->ComputeStatistics(hop, rate);
}

// Bucket b holds the index of the region covering time b * bucketWidth. Buckets [from, to) are
// rescanned, each search beginning at region `start`, so callers pass an index known to lie at or
// before the answer. A time no region covers maps to the last region.
void CSMSGenericTrack::RefreshBuckets(int32_t from, int32_t to, int32_t start) {
  const int32_t n = RegionCount();
  const int32_t count = static_cast<int32_t>(buckets.size());
  if (n <= 0) return;
  from = std::max(from, 0);
  to = std::min(to, count);
  start = std::min(std::max(start, 0), n - 1);
  for (int32_t b = from; b < to; ++b) {
    const double t = b * bucketWidth;
    int32_t found = n - 1;
    for (int32_t r = start; r < n; ++r) {
      // A region ends where the next one starts; only the last region's end comes from its own
      // duration.
      const double end = r + 1 < n ? startTimes[static_cast<size_t>(r + 1)]
                                   : startTimes[static_cast<size_t>(r)] + regions[static_cast<size_t>(r)]->duration;
      if (startTimes[static_cast<size_t>(r)] <= t && t < end - kEps) {
        found = r;
        break;
      }
    }
    buckets[static_cast<size_t>(b)] = found;
  }
}

int CSMSGenericTrack::MoveBoundary(int32_t a, int direction, double x) {
  EditGuard guard(*this);
  // With editing switched off, nothing changes and the call still reports 0.
  if (!guard.Enabled()) return 0;
  return MoveBoundaryUnguarded(a, direction, x);
}

// Direction 0 picks the boundary at the start of region a, any other value the one at its end.
// Frames move whole across the boundary, both regions' durations and frame times are rebased, and
// only buckets near the moved span are rewritten.
int CSMSGenericTrack::MoveBoundaryUnguarded(int32_t a, int direction, double x) {
  const int32_t n = RegionCount();
  // kNoRegion for an empty track or an index out of range; 5 for the track's own start or end,
  // which cannot move.
  if (n == 0 || a < 0 || a >= n) return kNoRegion;
  if ((a == 0 && direction == 0) || (a == n - 1 && direction != 0)) return 5;
  const int32_t ia = direction != 0 ? a + 1 : a;  // the region after the boundary
  const int32_t ib = ia - 1;                      // and the one before it
  CSMSRegion& after = *regions[static_cast<size_t>(ia)];
  CSMSRegion& before = *regions[static_cast<size_t>(ib)];
  double& startAfter = startTimes[static_cast<size_t>(ia)];
  const double startBefore = startTimes[static_cast<size_t>(ib)];
  const double d = startAfter;
  const double h = hop;
  const double w = bucketWidth;
  const int32_t bucketCount = static_cast<int32_t>(buckets.size());
  x = SnapToHop(x);

  // `earlier` means the boundary moves left, into `before`; otherwise it moves right, into
  // `after`.
  const bool earlier = x < d - kEps;
  double e = 0.0;
  if (earlier) {
    if (x < startBefore - kEps) x = startBefore;
    e = d - x;
  } else {
    if (!(x <= d + after.duration)) x = d + after.duration;  // also a time that is not a number
    e = x - d;
  }
  int32_t m = 0;
  // m is the number of frames crossing. With a hop it is e / h rounded, e.g. e = 0.05 and h = 0.01
  // give trunc(5.5) = 5. Without one, frame times are searched in the region that gives frames up.
  if (h > 0.0) {
    m = TruncClamped(e / h + 0.5, 0, INT32_MAX);
  } else if (earlier) {
    int32_t k = 0;
    const double rel = x - startBefore;
    before.FindFrameAtTime(rel, &k, nullptr);
    const CSMSFrame* at = before.FrameAt(k);
    // Counts the frames from k to the end of `before`, less one when frame k lies before the new
    // boundary. Example: 10 frames, k = 6 and frame 6 earlier than rel give 3.
    m = before.FrameCount() - k - (at != nullptr && rel > at->time ? 1 : 0);
  } else {
    int32_t k = 0;
    const double rel = x - d;
    after.FindFrameAtTime(rel, &k, nullptr);
    const CSMSFrame* at = after.FrameAt(k);
    m = k + (at != nullptr && rel > at->time ? 1 : 0);
  }
  // A zero or NaN distance changes nothing, whatever m came to.
  if (!(e > 0.0)) return 0;
  if (m < 0) m = 0;

  if (earlier) {
    // Frames go from the end of `before` to the front of `after`.
    const int32_t nb = before.FrameCount();
    // When more frames are asked for than exist, all but one stay in `before`; a request for
    // exactly nb empties it below.
    if (m > nb) m = nb - 1 > 0 ? nb - 1 : 0;
    after.duration += e;
    // The start of `after` moves earlier by e, so its own frames sit e later relative to it. Moved
    // frames are not yet in it and are retimed separately below.
    for (int32_t k = 0; k < after.FrameCount(); ++k) after.FrameAt(k)->time += e;
    if (m > 0) {
      const int32_t na = after.FrameCount();
      std::vector<CSMSFrame*> joined;
      joined.reserve(static_cast<size_t>(m + na));
      for (int32_t k = nb - m; k < nb; ++k) joined.push_back(before.FrameAt(k));
      for (int32_t k = 0; k < na; ++k) joined.push_back(after.FrameAt(k));
      // The moved frames go first in the new array, ahead of the frames `after` already had.
      if (!after.ReplaceFrameArray(joined.data(), m + na, FrameRoom(static_cast<int64_t>(na) + m, frameGrowthStep))) {
        // Out of memory: the frames stay where they were (times undone).
        for (int32_t k = 0; k < after.FrameCount(); ++k) after.FrameAt(k)->time -= e;
        after.duration -= e;
        return 0;
      }
      // With every frame gone, the array of `before` is released; otherwise its tail slots are
      // nulled, since those frames now belong to `after`.
      if (nb - m == 0) {
        before.ReplaceFrameArray(nullptr, 0, 0);
      } else {
        for (int32_t k = nb - m; k < nb; ++k) before.frames[k] = nullptr;
        before.frameCount = nb - m;
      }
    }
    before.duration = SnapToHop(before.duration - e);
    for (int32_t k = 0; k < m; ++k) {
      CSMSFrame& frame = *after.FrameAt(k);
      // A moved frame still carries its time within `before`. With a hop it is rebased by the
      // shortened duration, e.g. frame at 0.95 with new duration 0.9 gives 0.05; without one, by
      // the shift from the old start of `after` to its new one.
      frame.time = h > 0.0 ? frame.time - before.duration : frame.time + startBefore - d + e;
    }
    // Statistics are rebuilt only when frames crossed; an emptied `before` is just reset.
    if (m > 0) {
      RecomputeRegion(ib, false);
      RecomputeRegion(ia, true);
    }
    startAfter -= e;
    // Only buckets from one before the new start to one past the old start are checked, and those
    // inside the grown `after` are pointed at it.
    const int32_t from = std::max(TruncClamped(startAfter / w - 1.0, INT32_MIN, INT32_MAX), 0);
    const int32_t to = std::min(bucketCount - 1, TruncClamped((startAfter + e) / w + 1.0, INT32_MIN, INT32_MAX));
    for (int32_t j = from; j <= to; ++j) {
      const double t = j * w;
      if (t >= startAfter && t < startAfter + after.duration - kEps) buckets[static_cast<size_t>(j)] = ia;
    }
  } else {
    // Frames go from the front of `after` to the end of `before`.
    const int32_t na = after.FrameCount();
    // At least one frame stays in `after`; with fewer than two frames, none moves.
    if (m > na) m = na < 2 ? 0 : na - 1;
    const double f = before.duration;
    before.duration += e;
    for (int32_t k = 0; k < m; ++k) {
      CSMSFrame* frame = after.FrameAt(k);
      // Moved frames are appended after the old end of `before`; without a hop their absolute
      // times are turned into times within `before`.
      frame->time = h > 0.0 ? f + frame->time : d + frame->time - startBefore;
      before.AddFrame(frame);
    }
    // The array of `after` is rebuilt from its remaining tail; the first m pointers are already
    // owned by `before`.
    if (!after.ReplaceFrameArray(after.frames + m, na - m, FrameRoom(static_cast<int64_t>(na) - m, frameGrowthStep))) {
      // Out of memory: the moved frames are unlinked from `after` in place instead.
      for (int32_t k = 0; k < m; ++k) after.RemoveFrameAt(0);
    }
    after.duration = SnapToHop(after.duration - e);
    if (after.FrameCount() > 0) {
      const double first = after.FrameAt(0)->time;
      // With a hop the first remaining frame is rebased to time 0; without one every frame shifts
      // by the distance moved.
      for (int32_t k = 0; k < after.FrameCount(); ++k) after.FrameAt(k)->time -= h > 0.0 ? first : e;
    }
    if (m > 0) {
      RecomputeRegion(ib, false);
      RecomputeRegion(ia, true);
    }
    startAfter += e;
    const int32_t from = std::max(TruncClamped((startAfter - e) / w - 1.0, INT32_MIN, INT32_MAX), 0);
    const int32_t to = std::min(bucketCount - 1, TruncClamped(startAfter / w + 1.0, INT32_MIN, INT32_MAX));
    for (int32_t i = from; i <= to; ++i) {
      const double t = i * w;
      if (t >= startBefore && t < startAfter - kEps) buckets[static_cast<size_t>(i)] = ib;
    }
  }
  // Feature tracks are recomputed for both regions even when no frame crossed.
  before.ComputeFeatureTracks(h);
  after.ComputeFeatureTracks(h);
  return 0;
}

// Inserts an empty region at i carrying the old region's type, class, frame period and frame
// source, then moves the boundary between it and the old region (now i + 1) to the old midpoint.
// The front frames pass into the new region. Example: start 2.0 and duration 1.0 put the boundary
// at 2.5.
int CSMSGenericTrack::SplitRegion(int32_t i) {
  EditGuard guard(*this);
  if (!guard.Enabled()) return 0;
  const int32_t n = RegionCount();
  if (i < 0 || i >= n) return kNoRegion;
  CSMSRegion& old = *regions[static_cast<size_t>(i)];
  auto* fresh = new (std::nothrow) CSMSRegion();
  if (fresh == nullptr) return 0;
  constexpr uint8_t kInherited = CSMSRegion::kStatistics | CSMSRegion::kClassByte;
  // Only the statistics and class-byte flags are taken from the old region; the other flag bits
  // keep the new region's defaults.
  fresh->regionFlags = static_cast<uint8_t>((fresh->regionFlags & ~kInherited) | (old.regionFlags & kInherited));
  fresh->regionType = old.regionType;
  fresh->classByte = old.classByte;
  fresh->framePeriod = old.framePeriod;
  // Frames held as stubs of a kept-open file stay readable in the half they move to.
  fresh->frameSource = old.frameSource;
  fresh->frameSourceFormat = old.frameSourceFormat;
  const double start = startTimes[static_cast<size_t>(i)];
  const double oldDuration = old.duration;
  regions.insert(regions.begin() + i, fresh);
  startTimes.insert(startTimes.begin() + i, start);
  const int32_t last = static_cast<int32_t>(buckets.size()) - 1;
  // Rescans from one bucket before the preceding region's start to one past the end of the region
  // after the split one. The search starts at the region the earlier bucket names, while the new
  // region still has the same start as the old one.
  if (i < n - 1 && last >= 0) {
    // Old region i is now i + 1; the one that followed it, i + 2.
    const int32_t A = i == 0 ? 0 : std::min(std::max(TruncClamped(startTimes[static_cast<size_t>(i - 1)] / bucketWidth - 1.0,
                                                                  INT32_MIN, INT32_MAX), 0), last);
    const CSMSRegion& following = *regions[static_cast<size_t>(i + 2)];
    const int32_t C = std::min(
        last, TruncClamped((startTimes[static_cast<size_t>(i + 2)] + following.duration) / bucketWidth + 1.0, INT32_MIN,
                           INT32_MAX));
    RefreshBuckets(A, C, A == 0 ? 0 : buckets[static_cast<size_t>(A - 1)]);
  }
  MoveBoundaryUnguarded(i, 1, start + oldDuration / 2.0);
  return 0;
}

int CSMSGenericTrack::MergeFirstRegion() {
  EditGuard guard(*this);
  if (!guard.Enabled()) return 0;
  return MergeFirstRegionUnguarded();
}

// Empties region 0 into region 1, removes it, and shifts every later start and the track's
// duration back by whatever duration remained.
int CSMSGenericTrack::MergeFirstRegionUnguarded() {
  const int32_t n = RegionCount();
  if (n == 0) return kNoRegion;
  if (n == 1) {
    // The track is left empty, its duration included (a later region is appended at 0).
    delete regions[0];
    regions.clear();
    startTimes.clear();
    buckets.clear();
    duration = 0.0;
    return 0;
  }
  // Moving the boundary to the track's start pushes the frames of region 0 into region 1 through
  // the leftward branch.
  MoveBoundaryUnguarded(0, 1, startTimes[0]);
  // The boundary move leaves the first region one frame when it holds fewer frames than its duration
  // has hops; that frame (or any other left) goes to the next region rather than being deleted.
  CSMSRegion& first = *regions[0];
  CSMSRegion& second = *regions[1];
  if (first.FrameCount() > 0) {
    // Leftover frames are taken from the end and shifted by the gap between the two starts, with
    // negative or NaN times clamped to 0.
    const double shift = startTimes[0] - startTimes[1];
    while (first.FrameCount() > 0) {
      CSMSFrame* frame = first.FrameAt(first.FrameCount() - 1);
      first.RemoveFrameAt(first.FrameCount() - 1);
      frame->time += shift;
      if (!(frame->time >= 0.0)) frame->time = 0.0;
      second.CSMSFrameCollection::AddFrame(frame);
    }
    RecomputeRegion(1, true);
  }
  const double rest = regions[0]->duration;
  duration -= rest;
  for (size_t j = 1; j < startTimes.size(); ++j) startTimes[j] -= rest;
  delete regions[0];
  regions.erase(regions.begin());
  startTimes.erase(startTimes.begin());
  // Every region index has dropped by one, so all buckets are rebuilt.
  RefreshBuckets(0, static_cast<int32_t>(buckets.size()), 0);
  return 0;
}

int CSMSGenericTrack::MergeAllRegions() {
  // Merges the first region n - 1 times, each under its own guard; once editing is off, it stops
  // and returns 0.
  for (int32_t left = RegionCount() - 1; left > 0; --left) {
    EditGuard guard(*this);
    if (!guard.Enabled()) return 0;
    MergeFirstRegionUnguarded();
  }
  EditGuard guard(*this);
  if (guard.Enabled() && RegionCount() > 0) regions[0]->regionType = 7;
  return 0;
}

// Hands the last region to the caller, who then owns it; the track keeps no pointer to it. Returns
// 4 when there is nowhere to put it.
int CSMSGenericTrack::DetachLastRegion(CSMSRegion** out) {
  if (out == nullptr) return 4;
  const int32_t n = RegionCount();
  if (n == 0) return kNoRegion;
  CSMSRegion* region = regions.back();
  duration -= region->duration;
  regions.pop_back();
  startTimes.pop_back();
  // The bucket table is resized to the shortened duration. Example: duration 2.5 with width 1.0
  // gives trunc(3.5) = 3 buckets. New and old entries are capped at the new last index, or 0 when
  // no region remains.
  const int32_t count = TruncClamped(duration / bucketWidth + 1.0, 0, kMaxBuckets);
  buckets.resize(static_cast<size_t>(count), n - 2 > 0 ? n - 2 : 0);
  for (int32_t& b : buckets) b = std::min(b, n - 2 > 0 ? n - 2 : 0);
  *out = region;
  return 0;
}

int CSMSGenericTrack::RemoveLastRegion() {
  EditGuard guard(*this);
  if (!guard.Enabled()) return 0;
  CSMSRegion* region = nullptr;
  const int status = DetachLastRegion(&region);
  // On failure, region is still null and deleting it does nothing.
  delete region;
  return status;
}

// Returns how many regions overlap the span from t0 to the later of t0 and t1, capped at the track
// duration. *first gets the region holding t0.
int32_t CSMSGenericTrack::CountRegionsInRange(double t0, double t1, int32_t* first) const {
  const int32_t n = RegionCount();
  if (n == 0) return 0;
  int32_t dummy = 0;
  int32_t& out = first != nullptr ? *first : dummy;
  out = -1;
  if (n == 1) {
    out = 0;
    return 1;
  }
  if (!(t0 >= 0.0)) t0 = 0.0;
  const int32_t bucketCount = static_cast<int32_t>(buckets.size());
  const int32_t b = std::min(bucketCount - 1, TruncClamped(t0 / bucketWidth, 0, INT32_MAX));
  int32_t found = -1;
  // The bucket holding t0 gives the earliest region worth checking; the scan finds the first
  // region starting after t0.
  for (int32_t i = b >= 0 ? std::min(std::max(buckets[static_cast<size_t>(b)], 0), n - 1) : 0; i < n; ++i) {
    if (t0 < startTimes[static_cast<size_t>(i)] - kEps) {
      found = i;
      break;
    }
  }
  // No region starting after t0 (found -1), or t0 before region 0 (found 0): both report the last
  // region alone.
  if (found <= 0) {
    out = n - 1;
    return 1;
  }
  out = found - 1;
  const double c = std::min(duration, std::max(t0, t1));
  int32_t more = 0;
  for (int32_t i = out + 1; i < n && startTimes[static_cast<size_t>(i)] < c; ++i) ++more;
  return 1 + more;
}

// Both times at -1 copy every region whole, after clearing the destination. Otherwise the frames
// from t0 to t1, or to the end when t1 is -1, become one new region. Rate and hop follow the
// source in both cases.
int CSMSGenericTrack::CopyRange(CSMSGenericTrack* source, CSMSGenericTrack* destination, int withFrames, double t0,
                                double t1) {
  if (source == nullptr || destination == nullptr) return 1;
  if (source->RegionCount() == 0) return kNoRegion;
  if (source == destination) return 1;
  // A destination with editing switched off would be cleared and then refuse the copies: it is left
  // as it stands instead, like every other edit of such a track.
  if (destination->editEnableA == 0 || destination->editEnableB == 0) return 0;
  if (t0 == -1.0 && t1 == -1.0) {
    destination->Clear();
    for (const CSMSRegion* region : source->regions) {
      auto* copy = new (std::nothrow) CSMSRegion();
      // A failed allocation stops the copy with the regions made so far; a region the destination
      // refuses is freed by Append.
      if (copy == nullptr) break;
      region->CopyTo(*copy, withFrames);
      Append(*destination, copy);
    }
    destination->attachedData = source->attachedData;
  } else {
    if (t1 == -1.0) t1 = source->duration;
    int32_t r0 = 0, k0 = 0, r1 = 0, k1 = 0;
    source->FindFrameAtTime(t0, nullptr, &r0, &k0);
    source->FindFrameAtTime(t1, nullptr, &r1, &k1);
    auto* region = new (std::nothrow) CSMSRegion();
    if (region == nullptr) return 0;
    region->growthStep = source->frameGrowthStep;
    const double h = source->hop;
    for (int32_t r = r0; r <= r1; ++r) {
      const CSMSRegion& from = *source->regions[static_cast<size_t>(r)];
      const int32_t first = r == r0 ? k0 : 0;
      const int32_t last = r == r1 ? k1 : from.FrameCount() - 1;
      for (int32_t k = first; k <= last && k < from.FrameCount(); ++k) {
        auto* frame = new (std::nothrow) CSMSFrame();
        // Only the current region's loop ends on allocation failure; copying goes on with the next
        // region.
        if (frame == nullptr) break;
        from.TakeFrame(k, *frame, FullComponentMask);
        // Copied frames are spaced one hop apart from 0. Example: three frames with hop 0.01 get
        // 0, 0.01 and 0.02, and the region lasts 0.03.
        frame->time = region->FrameCount() * h;
        region->AddFrame(frame);
      }
    }
    region->duration = region->FrameCount() * h;
    Append(*destination, region);
  }
  destination->rate = source->rate;
  destination->hop = source->hop;
  destination->analysisValue = source->analysisValue;
  return 0;
}

int CSMSGenericTrack::ApplyRegionLayout(const CSMSGenericTrack* source, CSMSGenericTrack* destination) {
  if (source == nullptr || destination == nullptr) return 1;
  if (source == destination) return 0;  // a track has its own layout already
  // The destination is merged to one region, then for each source boundary its latest region is
  // split and the new boundary is moved onto the source's start time. Each step goes through its
  // own guard.
  destination->MergeAllRegions();
  for (int32_t i = 1; i < source->RegionCount(); ++i) {
    destination->SplitRegion(i - 1);
    destination->MoveBoundary(i, 0, source->startTimes[static_cast<size_t>(i)]);
  }
  // Class, type and the two layout values are copied only for indices both tracks have.
  for (int32_t i = 0; i < source->RegionCount() && i < destination->RegionCount(); ++i) {
    const CSMSRegion& from = *source->regions[static_cast<size_t>(i)];
    CSMSRegion& to = *destination->regions[static_cast<size_t>(i)];
    to.classByte = from.classByte;
    to.regionType = from.regionType;
    to.layoutValues[0] = from.layoutValues[0];
    to.layoutValues[1] = from.layoutValues[1];
    to.regionFlags |= CSMSRegion::kClassByte;
  }
  return 0;
}

// Replaces the envelopes of region i with blends from the last frame of the region before to the
// first frame of the region after. It does nothing unless i has a neighbour on each side and every
// frame involved holds an envelope.
int CSMSGenericTrack::BridgeEnvelopes(int32_t i) {
  if (i < 1 || i > RegionCount() - 2) return 0;
  const CSMSRegion& previous = *regions[static_cast<size_t>(i - 1)];
  CSMSRegion& region = *regions[static_cast<size_t>(i)];
  const CSMSRegion& next = *regions[static_cast<size_t>(i + 1)];
  const int32_t n = region.FrameCount();
  if (previous.FrameCount() <= 0 || n <= 0 || next.FrameCount() <= 0) return 0;
  for (int32_t j = 0; j < n; ++j) {
    const CSMSFrame* frame = region.FrameAt(j);
    if (!frame->Has(PeakEnvelopeCurve) || frame->peakEnvelopeCurve == nullptr) return 0;
  }
  const CSMSFrame& L = *previous.FrameAt(previous.FrameCount() - 1);
  const CSMSFrame& N = *next.FrameAt(0);
  auto holdsEnvelope = [](const CSMSFrame& f) { return f.Has(PeakEnvelopeCurve) && f.peakEnvelopeCurve != nullptr; };
  if (!holdsEnvelope(L) || !holdsEnvelope(N)) return 0;

  // Warping needs both end frames to hold point landmark curves with equal point counts.
  const bool landmarks = L.Has(LandmarkCurve) && N.Has(LandmarkCurve) && L.landmarkCurve != nullptr &&
                         N.landmarkCurve != nullptr && L.landmarkCurve->IsPointCurve() &&
                         N.landmarkCurve->IsPointCurve() &&
                         L.landmarkCurve->GetPointCount() == N.landmarkCurve->GetPointCount();
  CEnvelope warp;
  if (landmarks) {
    warp.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, 0.0f, 100.0f, 0.0f, 1, 0, 0);
    warp.SetValue(0.0, 0.0f);
    warp.SetValue(1.0, 1.0f);
    const int32_t p = L.landmarkCurve->GetPointCount();
    // Inner landmarks map positions in the earlier frame to those in the later one, with 0 and 1
    // pinned; pairs holding NaN are skipped.
    for (int32_t j = 1; j <= p - 2; ++j) {
      const double from = L.landmarkCurve->PointAt(j).position;
      const double to = N.landmarkCurve->PointAt(j).position;
      if (from == from && to == to) warp.SetValue(from, static_cast<float>(to));
    }
  }
  for (int32_t j = 0; j < n; ++j) {
    CSMSFrame& frame = *region.FrameAt(j);
    // Blend weight of frame j is (j + 1) / (n + 2). Example: n = 3 gives 0.2, 0.4 and 0.6.
    const float e = static_cast<float>(j + 1) / static_cast<float>(n + 2);
    if (landmarks) {
      L.peakEnvelopeCurve->InterpolateWarped(*N.peakEnvelopeCurve, *frame.peakEnvelopeCurve, 1.0f - e, e, &warp, 0.0);
    } else {
      L.peakEnvelopeCurve->Interpolate(*N.peakEnvelopeCurve, *frame.peakEnvelopeCurve, e, nullptr);
    }
  }
  return 0;
}

// Collapses each region's end segment to the time of its last frame, or to the region's duration
// when there is no last frame.
int CSMSGenericTrack::SetEndMarksToLastFrame() {
  for (CSMSRegion* region : regions) {
    const CSMSFrame* last = region->FrameAt(region->FrameCount() - 1);
    const double mark = last != nullptr ? last->time : region->duration;
    region->endSegmentStart = mark;
    region->endSegmentEnd = mark;
  }
  return 0;
}

// Produces one value per frame across all regions, each a smoothed slope of coefficients 1 to 19
// between frames lag and 2 * lag away. The array is allocated with new[], and the caller owns it.
// Returns 1 with outputs cleared when a frame lacks its feature block or the size would overflow.
int CSMSGenericTrack::ComputeChangeCurve(float** values, int32_t* count) const {
  if (values != nullptr) *values = nullptr;
  if (count != nullptr) *count = 0;
  int64_t total = 0;
  for (const CSMSRegion* region : regions) total += region->FrameCount();
  if (total == 0 || values == nullptr || count == nullptr) return 0;
  if (total > INT32_MAX / kChangeCoefficients) return 1;

  std::vector<float> x(static_cast<size_t>(total) * kChangeCoefficients);
  CSMSFrame loaded;
  size_t row = 0;
  for (const CSMSRegion* region : regions) {
    for (int32_t k = 0; k < region->FrameCount(); ++k, ++row) {
      const CSMSFrame* frame = region->FrameAt(k);
      if (region->frameSource != nullptr) {
        // Frames of a region with a frame source are loaded into one scratch frame, which holds
        // only the frame being read.
        region->TakeFrame(k, loaded, FeatureBlock);
        frame = &loaded;
      }
      if (!frame->Has(FeatureBlock) || !frame->featureBlock) return 1;
      for (int c = 0; c < kChangeCoefficients; ++c) x[row * kChangeCoefficients + c] = frame->featureBlock->Word(kFirstChangeWord + c);
    }
  }
  const int64_t n = total;
  // Lag in frames, rounded. Example: hop 512 / 44100 gives 2.
  const int64_t lag = TruncClamped(kChangeLag / hop + 0.5, 0, INT32_MAX);
  auto at = [&](int64_t f, int c) {
    // Indices past either end read the first or last frame, so edge frames compare against
    // repeated values.
    const int64_t i = f < 0 ? 0 : (f > n - 1 ? n - 1 : f);
    return x[static_cast<size_t>(i) * kChangeCoefficients + c];
  };
  auto* out = new (std::nothrow) float[static_cast<size_t>(n)];
  if (out == nullptr) return 1;
  for (int64_t f = 0; f < n; ++f) {
    double sum = 0.0;
    for (int c = 1; c < kChangeCoefficients; ++c) {
      sum += std::fabs(0.375 * (2.0 * at(f + 2 * lag, c) + at(f + lag, c) - at(f - lag, c) - 2.0 * at(f - 2 * lag, c)));
    }
    out[f] = static_cast<float>(sum);
  }
  *values = out;
  *count = static_cast<int32_t>(n);
  return 0;
}

}  // namespace NPW
