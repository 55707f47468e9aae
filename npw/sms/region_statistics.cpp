// Statistics of a region: running means while frames are added, then the mean envelope, the peak
// density with its formant candidates, the feature tracks and the statistics of the frames' Block52.

#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "npw/base/square_matrix.h"
#include "npw/sms/frame.h"
#include "npw/sms/line_fit.h"
#include "npw/sms/region.h"

namespace NPW {

using namespace FrameBits;

namespace {

// Collects region statistics in two phases. While frames are added, running means of pitch and
// features are kept, and envelope breakpoints and parabolic envelope peaks are gathered into two
// point clouds, each gated by its bit of accumulationFlags (4, 1 and 2). Afterwards the breakpoint
// cloud is averaged into meanEnvelope, and the peak cloud's density is turned into pruned formant
// candidates. Feature tracks and Block52 statistics are read from the finished frames, the latter
// also writing window ratios back into each frame's block. CopyTo carries over whichever results
// the region's flag and curve bits mark as present.
float RunningMean(float mean, float value, float n) { return (n * mean + value) / (n + 1.0f); }

const FeatureBlockRecord* FeaturesOf(const CSMSFrame* f) {
  return f != nullptr && f->Has(FeatureBlock) ? f->featureBlock.get() : nullptr;
}

// Word k of a frame's Block52 as a float (0 without the block).
float BlockWord(const CSMSFrame* f, int k) {
  // The word's four bytes are reinterpreted as a float, not converted; a missing block reads 0,
  // which several statistics below skip as absent.
  if (f == nullptr || !f->Has(Block52) || !f->block52) return 0.0f;
  float v;
  std::memcpy(&v, &(*f->block52)[static_cast<size_t>(k)], 4);
  return v;
}

void SetBlockWord(CSMSFrame* f, int k, float v) {
  // Writing into a frame without the block does nothing.
  if (f == nullptr || !f->Has(Block52) || !f->block52) return;
  std::memcpy(&(*f->block52)[static_cast<size_t>(k)], &v, 4);
}

// Mean position and value of the curve's points with lo <= x <= hi, scanning from *start (moved on to
// the first point at or after lo, so windows sliding to the right rescan nothing). False when none.
bool MeanOfPoints(const CEnvelope& curve, double lo, double hi, int32_t* start, double* meanX, double* meanY) {
  const int32_t n = curve.IsPointCurve() ? curve.GetPointCount() : 0;
  int32_t i = *start;
  while (i < n && curve.PointAt(i).position < lo) ++i;
  *start = i;
  double sx = 0.0;
  double sy = 0.0;
  int32_t count = 0;
  // The scan stops at the first point beyond hi, so it relies on points lying in ascending
  // position.
  for (; i < n && curve.PointAt(i).position <= hi; ++i) {
    sx += curve.PointAt(i).position;
    sy += curve.PointAt(i).value;
    ++count;
  }
  if (count == 0) return false;
  *meanX = sx / count;
  *meanY = sy / count;
  return true;
}

}  // namespace

int CSMSRegion::UpdatePitchStatistics(const CSMSFrame* frame, int32_t index) {
  if (frame == nullptr || !(accumulationFlags & 4)) return 0;
  // index is the number of frames already averaged: index 0 makes the new value the mean, and a
  // mean of 10 over 2 frames with value 16 becomes (2 * 10 + 16) / 3 = 12.
  const float n = static_cast<float>(index);
  if (const FeatureBlockRecord* block = FeaturesOf(frame)) {
    meanFeature1 = RunningMean(meanFeature1, block->Word(1), n);
    meanFeature6 = RunningMean(meanFeature6, block->Word(6), n);
    meanFeature5 = RunningMean(meanFeature5, block->Word(5), n);
    meanFeature7 = RunningMean(meanFeature7, block->Word(7), n);
    meanFeature9 = RunningMean(meanFeature9, block->Word(9), n);
    meanFeature8 = RunningMean(meanFeature8, block->Word(8), n);
    // Feature words 91 to 110 feed the 20 upper means and words 11 to 50 the 40 band means.
    for (int k = 0; k < 20; ++k) meanUpperFeatures[k] = RunningMean(meanUpperFeatures[k], block->Word(91 + k), n);
    for (int k = 0; k < 40; ++k) meanBandFeatures[k] = RunningMean(meanBandFeatures[k], block->Word(11 + k), n);
  }
  const float cents = frame->GetPitchCents();
  // A frame reporting -FLT_MAX cents leaves the pitch mean unchanged.
  if (cents > -FLT_MAX) meanPitchCents = RunningMean(meanPitchCents, cents, n);
  if (const FeatureBlockRecord* block = FeaturesOf(frame)) {
    if (block->Word(6) > maxFeature6) maxFeature6 = block->Word(6);
  }
  if (frame->Has(FeatureClasses) && frame->featureClasses) {
    // Seven class scores are averaged when the frame holds them.
    for (int k = 0; k < 7; ++k) meanClassScores[k] = RunningMean(meanClassScores[k], frame->featureClasses->values[k], n);
  }
  return 0;
}

int CSMSRegion::AccumulateEnvelope(const CSMSFrame* frame) {
  if (frame == nullptr || !(accumulationFlags & 1) || !frame->Has(PeakEnvelopeCurve) || !frame->peakEnvelopeCurve) {
    return 0;
  }
  const CEnvelope& curve = *frame->peakEnvelopeCurve;
  if (!curve.IsPointCurve()) return 0;
  for (int32_t i = 0; i < curve.GetPointCount(); ++i) {
    // Every breakpoint of the frame's point curve is added to the cloud at its own position.
    breakpointCloud.SetValue(curve.PointAt(i).position, curve.PointAt(i).value);
  }
  return 0;
}

int CSMSRegion::AccumulateEnvelopePeaks(const CSMSFrame* frame) {
  // This does not test accumulationFlags or the PeakEnvelopeCurve bit; AccumulatePeaksIfEnabled
  // adds both checks.
  if (frame == nullptr || !frame->peakEnvelopeCurve) return 0;
  const CEnvelope& curve = *frame->peakEnvelopeCurve;
  if (!curve.IsPointCurve() || curve.GetPointCount() <= 2) return 0;
  const int32_t n = curve.GetPointCount();
  for (int32_t i = 1; i <= n - 2; ++i) {
    const tkz::EnvelopePoint& p0 = curve.PointAt(i - 1);
    const tkz::EnvelopePoint& p1 = curve.PointAt(i);
    const tkz::EnvelopePoint& p2 = curve.PointAt(i + 1);
    // Only strict local maxima among consecutive points are refined; the first and last points are
    // never peaks.
    if (!(p1.value > p0.value && p1.value > p2.value)) continue;
    // The parabola y = a x^2 + b x + c through the three points, by Cramer's rule.
    const float xs[3] = {static_cast<float>(p0.position), static_cast<float>(p1.position),
                         static_cast<float>(p2.position)};
    const float ys[3] = {p0.value, p1.value, p2.value};
    auto det = [&](int replaced) {
      SquareMatrix m(3);
      for (int r = 0; r < 3; ++r) {
        const float row[3] = {xs[r] * xs[r], xs[r], 1.0f};
        for (int c = 0; c < 3; ++c) m.Set(r, c, c == replaced ? ys[r] : row[c]);
      }
      return m.Determinant();
    };
    // det(-1) replaces no column and gives the system's determinant; it is 0 when two positions
    // coincide, and such triples are skipped.
    const float d = det(-1);
    if (d == 0.0f) continue;
    const float a = det(0) / d;
    const float b = det(1) / d;
    const float c = det(2) / d;
    if (a == 0.0f) continue;
    // The vertex lies at x = -b / 2a with height c - b^2 / 4a, raised by the frame's peak
    // magnitude offset. Points (0, 0), (1, 2), (2, 0) give a = -2, b = 4, c = 0 and vertex (1, 2).
    peakCloud.SetValue(-b / (2.0f * a), c - b * b / (4.0f * a) + frame->peakMagnitudeOffset);
  }
  return 0;
}

int CSMSRegion::AccumulatePeaksIfEnabled(const CSMSFrame* frame) {
  if (frame != nullptr && (accumulationFlags & 2) && frame->Has(PeakEnvelopeCurve)) AccumulateEnvelopePeaks(frame);
  return 0;
}

int CSMSRegion::ComputeEnvelopeStatistics(float nyquistHz) {
  if (!(accumulationFlags & 1)) return 0;
  // The envelope is rebuilt from scratch with both ends at -50.
  meanEnvelope.Reset();
  meanEnvelope.SetValue(0.0, -50.0f);
  meanEnvelope.SetValue(1.0, -50.0f);
  const double n = nyquistHz;
  if (n > 15.0) {
    // start is carried across windows because each window's lower edge only moves right.
    int32_t start = 0;
    // Windows reach 30 Hz either side of centres every 30 Hz from 15 Hz, with positions divided by
    // nyquistHz. With nyquistHz = 100 the centres are 15, 45 and 75. The last window reaches 105,
    // and the loop then stops because 100 is not above 105.
    for (double c = 15.0;; c += 30.0) {
      const double lo = (c - 30.0) / n;
      const double hi = (c + 30.0) / n;
      double mx = 0.0;
      double my = 0.0;
      if (MeanOfPoints(breakpointCloud, lo, hi, &start, &mx, &my)) {
        meanEnvelope.SetValue(mx, static_cast<float>(my));
      } else {
        // An empty window takes the cloud's own value at its midpoint.
        const double x = (lo + hi) / 2.0;
        meanEnvelope.SetValue(x, breakpointCloud.GetValue(x));
      }
      if (!(n > c + 30.0)) break;
    }
  }
  meanEnvelope.SetValue(0.0, -50.0f);
  meanEnvelope.SetValue(1.0, -50.0f);
  // Bit 1 of curveMask marks meanEnvelope as valid, and CopyTo copies it only then.
  curveMask |= 1;
  return 0;
}

int CSMSRegion::FindFormantCandidates(float nyquistHz) {
  if (!(accumulationFlags & 2)) return 0;
  peakDensity.Reset();
  formantCandidateCount = 0;
  const double n = nyquistHz;
  if (!(n > 0.0)) return 0;
  float p1 = 0.0f;
  float p2 = 0.0f;
  // Density is sampled every 50 Hz from 100 to 5950 Hz, stopping once the candidate table is full.
  for (int f = 100; f <= 5950 && formantCandidateCount < kFormantCandidates; f += 50) {
    int32_t first = 0;
    const int32_t c = peakCloud.FindPointsInRange((f - 50) / n, (f + 50) / n, &first);
    // e is the count of peaks within 50 Hz of f per frame of the region; 30 peaks over 60 frames
    // give 0.5, and no frames give 0.
    const float e = frameCount > 0 ? static_cast<float>(c) / static_cast<float>(frameCount) : 0.0f;
    peakDensity.SetValue(f / n, e);
    // A candidate is the previous step's density p1 (at f - 50) when it is above 0.25 and no lower
    // than both neighbours; f >= 350 keeps candidates at 300 Hz and above.
    if (f >= 350 && p1 > 0.25f && p1 >= p2 && p1 >= e) {
      FormantCandidate& candidate = formantCandidates[formantCandidateCount++];
      // Its frequency and level are the mean of the peaks from f - 100 to f, or else the cloud's
      // value at that band's midpoint.
      const double lo = (f - 100) / n;
      const double hi = f / n;
      int32_t start = 0;
      double mx = 0.0;
      double my = 0.0;
      if (MeanOfPoints(peakCloud, lo, hi, &start, &mx, &my)) {
        candidate.frequency = static_cast<float>(mx * n);
        candidate.level = static_cast<float>(my);
      } else {
        const double x = (lo + hi) / 2.0;
        candidate.frequency = static_cast<float>(x * n);
        candidate.level = peakCloud.GetValue(x);
      }
      candidate.density = e;
    }
    p2 = p1;
    p1 = e;
  }
  if (formantCandidateCount >= 2) {
    bool kept[kFormantCandidates];
    for (bool& k : kept) k = true;
    bool dropped = false;
    for (int32_t j = 1; j < formantCandidateCount; ++j) {
      const FormantCandidate& lower = formantCandidates[j - 1];
      const FormantCandidate& upper = formantCandidates[j];
      // A lower candidate above 0.8 of the upper's frequency and more than 10 below it is dropped.
      // An upper candidate below 1.1 times the lower's frequency and more than 10 below the lower
      // is dropped too; e.g. 1000 at -30 beside 1200 at -15 loses the 1000 one. Tests use the
      // unpruned list, and survivors are compacted afterwards.
      if (upper.level - 10.0f > lower.level && lower.frequency > 0.8f * upper.frequency) {
        kept[j - 1] = false;
        dropped = true;
      } else if (lower.level - 10.0f > upper.level && 1.1f * lower.frequency > upper.frequency) {
        kept[j] = false;
        dropped = true;
      }
    }
    if (dropped) {
      int32_t count = 0;
      for (int32_t j = 0; j < formantCandidateCount; ++j) {
        if (kept[j]) formantCandidates[count++] = formantCandidates[j];
      }
      formantCandidateCount = count;
    }
  }
  return 0;
}

bool CSMSRegion::LoadStubs(int32_t last) {
  // Without a frame source the frames are used as held and false is returned.
  if (frameSource == nullptr) return false;
  for (int32_t i = 0; i <= last && i < frameCount; ++i) {
    const double time = frames[i]->time;
    // Each frame is reloaded from its own stub in place, keeping its time.
    LoadStub(*frames[i], *frames[i]);
    frames[i]->time = time;
  }
  return true;
}

int CSMSRegion::ComputeFeatureTracks(double framePeriod) {
  if (frameCount <= 0) return 0;
  const int32_t last = frameCount - 1;
  const bool loaded = LoadStubs(last);
  // If this allocation fails, ComputeFeatureTrack finds no values and writes nothing.
  if (featureTrackValues == nullptr) featureTrackValues = new (std::nothrow) FeatureTrackValues{};
  for (int id = 93; id <= 98; ++id) ComputeFeatureTrack(framePeriod, 0, last, id);
  if (loaded) {
    // Frames loaded only for the tracks have all their components released again.
    for (int32_t i = 0; i <= last; ++i) frames[i]->Free(FullComponentMask, 0);
  }
  return 0;
}

int CSMSRegion::ComputeFeatureTrack(double framePeriod, int32_t first, int32_t last, int trackId) {
  if (frames == nullptr || featureTrackValues == nullptr || frameCount <= 0) return 0;
  if (first < 0) first = 0;
  if (last > frameCount - 1) last = frameCount - 1;
  if (first > last) return 0;
  float* slots = featureTrackValues->values;
  std::vector<float> x;
  std::vector<float> y;
  // voiced collects the time and cents of the frames in [first, last] whose cents are above
  // -FLT_MAX.
  auto voiced = [&]() {
    x.clear();
    y.clear();
    for (int32_t i = first; i <= last; ++i) {
      const float cents = frames[i]->GetPitchCents();
      if (cents > -FLT_MAX) {
        x.push_back(static_cast<float>(frames[i]->time));
        y.push_back(cents);
      }
    }
  };
  switch (trackId) {
    case 93: {
      voiced();
      double sum = 0.0;
      for (float v : y) sum += v;
      slots[0] = y.empty() ? 0.0f : static_cast<float>(sum / static_cast<double>(y.size()));
      break;
    }
    case 94:
      voiced();
      // Track 94 is the last voiced cents minus the first.
      slots[1] = y.empty() ? 0.0f : y.back() - y.front();
      break;
    case 95:
      // Track 95 is the time span plus one frame period, so times 0.0 and 0.5 with period 0.01
      // give 0.51.
      slots[2] = static_cast<float>(frames[last]->time - frames[first]->time + framePeriod);
      break;
    case 97: {
      voiced();
      float offset = 0.0f;
      float slope = 0.0f;
      // Tracks 97 and 98 store the slope FitLine returns over time, and 0 when there are no
      // points.
      if (!y.empty()) FitLine(static_cast<int32_t>(y.size()), x.data(), y.data(), &offset, &slope);
      slots[4] = y.empty() ? 0.0f : slope;
      break;
    }
    case 98: {
      x.clear();
      y.clear();
      for (int32_t i = first; i <= last; ++i) {
        if (const FeatureBlockRecord* block = FeaturesOf(frames[i])) {
          x.push_back(static_cast<float>(frames[i]->time));
          y.push_back(block->Word(6));
        }
      }
      float offset = 0.0f;
      float slope = 0.0f;
      if (!y.empty()) FitLine(static_cast<int32_t>(y.size()), x.data(), y.data(), &offset, &slope);
      slots[5] = y.empty() ? 0.0f : slope;
      break;
    }
    default:
      break;  // 96 and others write nothing
  }
  return 0;
}

int CSMSRegion::ComputeStatistics(double, float) {
  if (!(regionFlags & kBlockStatistics) || frameBlockStatistics == nullptr) return 0;
  *frameBlockStatistics = BlockStatistics{};
  float* slot = frameBlockStatistics->values;
  const int32_t n = frameCount;
  if (n <= 0) return 0;
  // Every computation starts its accumulators afresh, so a second call gives the same result.
  const double initial[6] = {-1000.0, 2000.0, 0.0, -1000.0, 2000.0, 0.0};
  // Accumulators hold the max, min and sum of word 0 in [0..2] and of word 1 in [3..5]; -1000 and
  // 2000 are the starting max and min.
  std::memcpy(blockAccumulators, initial, sizeof initial);

  float largest = -10000.0f;
  float smallest = 10000.0f;
  double s = 0.0;
  // Slots 0 and 1 are the largest and smallest nonzero word 0; when every word 0 is 0 they stay
  // -10000 and 10000.
  for (int32_t j = 0; j < n; ++j) {
    const float v0 = BlockWord(frames[j], 0);
    s += v0;
    if (v0 != 0.0f) {
      if (v0 > largest) largest = v0;
      if (v0 < smallest) smallest = v0;
    }
  }
  slot[0] = largest;
  slot[1] = smallest;

  // Ten-frame windows, i - 5 to i + 4 for i from 5 to n - 13, give each such frame the spread (max
  // - min) / mean of words 0 and 1. A zero anywhere in the window makes that ratio 0. No window
  // runs below 18 frames.
  for (int32_t i = 5; i <= n - 13; ++i) {
    double mean[2] = {0.0, 0.0};
    bool zero[2] = {false, false};
    float mx[2] = {-1000.0f, -1000.0f};
    float mn[2] = {2000.0f, 2000.0f};
    for (int32_t j = i - 5; j <= i + 4; ++j) {
      for (int k = 0; k < 2; ++k) {
        const float v = BlockWord(frames[j], k);
        mean[k] += v;
        if (v == 0.0f) {
          zero[k] = true;
        } else {
          if (v > mx[k]) mx[k] = v;
          if (v < mn[k]) mn[k] = v;
        }
      }
    }
    double q[2];
    for (int k = 0; k < 2; ++k) {
      const double m = zero[k] ? 0.0 : mean[k] / 10.0;
      q[k] = m != 0.0 ? (mx[k] - mn[k]) / m : 0.0;
    }
    // The ratios go to words 5 and 4, while the windows read only words 0 and 1, so these writes
    // never feed later windows.
    SetBlockWord(frames[i], 5, static_cast<float>(q[0]));
    SetBlockWord(frames[i], 4, static_cast<float>(std::fabs(q[1])));
    blockAccumulators[2] += q[0];
    blockAccumulators[5] += q[1];
  }

  for (int32_t j = 0; j < n; ++j) {
    for (int k = 0; k < 2; ++k) {
      const double v = BlockWord(frames[j], k);
      double* acc = blockAccumulators + 3 * k;
      if (v > acc[0]) acc[0] = v;
      if (v < acc[1]) acc[1] = v;
      acc[2] += v;
    }
  }
  blockAccumulators[2] /= n;
  blockAccumulators[5] /= n;
  // A mean of 0 has no relative range.
  slot[6] = blockAccumulators[2] != 0.0
                ? static_cast<float>((blockAccumulators[0] - blockAccumulators[1]) / blockAccumulators[2])
                : 0.0f;
  slot[5] = blockAccumulators[5] != 0.0
                ? static_cast<float>((blockAccumulators[3] - blockAccumulators[4]) / blockAccumulators[5])
                : 0.0f;

  const double mean0 = s / n;
  // Slot 2 is the standard deviation of word 0 over all frames, dividing by n.
  double variance = 0.0;
  for (int32_t j = 0; j < n; ++j) {
    const double d = BlockWord(frames[j], 0) - mean0;
    variance += d * d;
  }
  slot[2] = static_cast<float>(std::sqrt(variance / n));
  double a = 0.0;
  double l = 0.0;
  for (int32_t j = 0; j + 1 < n; ++j) {
    const double v0 = BlockWord(frames[j], 0);
    const double w0 = BlockWord(frames[j + 1], 0);
    const double v1 = BlockWord(frames[j], 1);
    const double w1 = BlockWord(frames[j + 1], 1);
    // Neighbour pairs with any zero word add nothing but still count in the n - 1 divisor.
    if (v0 == 0.0 || w0 == 0.0 || v1 == 0.0 || w1 == 0.0) continue;
    a += std::fabs(v0 - w0);
    // l sums the log of |v0 * v1| / |w0 * w1|, the change in the product of words 0 and 1 from
    // each frame to the next.
    l += std::log(std::fabs(v1 * v0) / std::fabs(w1 * w0));
  }
  // A one-frame region has no neighbouring pairs: its change statistics are 0.
  slot[3] = n > 1 ? static_cast<float>(a / (n - 1)) : 0.0f;
  slot[4] = n > 1 ? static_cast<float>(l / (n - 1)) : 0.0f;
  double sum7 = 0.0;
  for (int32_t j = 0; j < n; ++j) sum7 += BlockWord(frames[j], 7);
  // Slot 9 is the mean of word 7 over all frames.
  slot[9] = static_cast<float>(sum7 / n);
  if (frames[0]->Has(Block52) && frames[0]->block52) {
    // Element 12 is converted to an integer, not reinterpreted as BlockWord does.
    frameBlockStatistics->firstFrameWord12 = static_cast<int32_t>((*frames[0]->block52)[12]);
  }
  return 0;
}

int CSMSRegion::AddListValue(double value) {
  // The first add while the flag is clear starts the list empty.
  if (!(regionFlags & kValueList)) {
    valueListCount = 0;
    regionFlags |= kValueList;
  }
  const int32_t before = valueListCount;
  // A full list drops the value. The return is the index the value took, e.g. 3 for the fourth
  // value, or the capacity when the value was dropped.
  if (valueListCount < kValueListCapacity) valueList[valueListCount++] = value;
  return before;
}

void CSMSRegion::RemoveListValue(int32_t index) {
  if (!(regionFlags & kValueList) || index < 0 || index >= valueListCount) return;
  // Later values shift down one place to close the gap.
  for (int32_t i = index; i + 1 < valueListCount; ++i) valueList[i] = valueList[i + 1];
  --valueListCount;
}

int CSMSRegion::CopyTo(CSMSRegion& target, int withFrames) const {
  if (&target == this) return 0;
  // The target's frames are deleted first, and its flags and statistics mask become the source's.
  target.DeleteFrames();
  target.regionFlags = regionFlags;
  target.statisticsMask = statisticsMask;
  if (regionFlags & kStatistics) {
    target.auxStatistic = auxStatistic;
    target.meanPitchCents = meanPitchCents;
    target.meanFeature9 = meanFeature9;
    target.meanFeature6 = meanFeature6;
    target.meanFeature8 = meanFeature8;
    target.meanFeature1 = meanFeature1;
    target.meanFeature5 = meanFeature5;
    target.meanFeature7 = meanFeature7;
    target.endSegmentStart = endSegmentStart;
    target.endSegmentEnd = endSegmentEnd;
    std::memcpy(target.meanUpperFeatures, meanUpperFeatures, sizeof meanUpperFeatures);
    std::memcpy(target.meanBandFeatures, meanBandFeatures, sizeof meanBandFeatures);
    std::memcpy(target.meanClassScores, meanClassScores, sizeof meanClassScores);
    target.classByte = classByte;
  }
  if ((regionFlags & kFeatureTracks) && featureTrackValues != nullptr) {
    if (target.featureTrackValues == nullptr) target.featureTrackValues = new (std::nothrow) FeatureTrackValues{};
    if (target.featureTrackValues != nullptr) *target.featureTrackValues = *featureTrackValues;
    target.featureTrackExtra[0] = featureTrackExtra[0];
    target.featureTrackExtra[1] = featureTrackExtra[1];
  }
  if ((regionFlags & kBlockStatistics) && frameBlockStatistics != nullptr) {
    if (target.frameBlockStatistics == nullptr) target.frameBlockStatistics = new (std::nothrow) BlockStatistics{};
    if (target.frameBlockStatistics != nullptr) *target.frameBlockStatistics = *frameBlockStatistics;
  }
  if (regionFlags & kValueList) {
    target.valueListCount = valueListCount;
    std::memcpy(target.valueList, valueList, sizeof valueList);
  }
  target.curveMask = curveMask;
  // Bit 1 of curveMask covers meanEnvelope, bit 2 << k covers auxiliary curve k, and 0x20 covers
  // the owned curve, which the target gets as a fresh copy.
  if (curveMask & 1) meanEnvelope.CopyTo(target.meanEnvelope);
  for (int k = 0; k < kAuxiliaryCurves; ++k) {
    if (curveMask & (2u << k)) auxiliaryCurves[k].CopyTo(target.auxiliaryCurves[k]);
  }
  if ((curveMask & 0x20) && ownedCurve != nullptr) {
    delete target.ownedCurve;
    target.ownedCurve = new (std::nothrow) CEnvelope();
    if (target.ownedCurve != nullptr) ownedCurve->CopyTo(*target.ownedCurve);
  }
  if (withFrames != 0 && frameCount > 0) {
    // Slots are rounded past the frame count to a multiple of growthStep in 64-bit arithmetic: 10
    // frames with step 8 give (11 / 8 + 1) * 8 = 16.
    const int64_t step = growthStep > 0 ? growthStep : 1;
    const int64_t slots = ((frameCount + 1) / step + 1) * step;
    if (slots <= INT32_MAX && target.Reserve(static_cast<int32_t>(slots))) {
      for (int32_t i = 0; i < frameCount; ++i) {
        auto* frame = new (std::nothrow) CSMSFrame();
        // A failed frame allocation stops the copy, leaving the target with the frames made so
        // far.
        if (frame == nullptr) break;
        if (frameSource != nullptr) {
          // With a frame source, each frame is rebuilt from its stub rather than copied, taking
          // the source frame's time.
          LoadStub(*frames[i], *frame);
          frame->time = frames[i]->time;
        } else {
          frames[i]->CopyTo(*frame, FullComponentMask, 1);
        }
        target.frames[target.frameCount++] = frame;
      }
    }
  }
  target.duration = duration;
  target.uniformSpacing = uniformSpacing;
  target.framePeriod = framePeriod;
  target.layoutValues[0] = layoutValues[0];
  target.layoutValues[1] = layoutValues[1];
  return 0;
}

}  // namespace NPW
