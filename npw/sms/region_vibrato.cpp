// Vibrato analysis over a region's frames: per frame, the half-cycles of the vibrato signal in a window
// of voiced frames around it are scored against a sinusoid and against what a sung vibrato looks like
// (rate, regular periods and amplitudes, a steady centre, enough depth); the score becomes a likelihood,
// stored with the depth and the base pitch in the frame's first model block.

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "npw/sms/frame.h"
#include "npw/sms/line_fit.h"
#include "npw/sms/region.h"

namespace NPW {

using namespace FrameBits;

namespace {

constexpr int32_t kReach = 15;             // frames either side of the analysed one
constexpr int32_t kMaxEntries = 32;        // crossings of a window of at most 31 frames, with its cuts
// Frame i plus kReach frames on each side, 31 in all. The window found for any frame never exceeds
// this, so it sizes the signal buffer s.
constexpr int32_t kMaxWindow = 2 * kReach + 1;
constexpr float kTwoPi = 6.283185307179586f;
// Words of the first model block, numbered from 0 as in the feature block (the block has 93).
constexpr int kSignalWord = 1;
// Words 88 and 10 (of the feature block) are only read, to add penalties. Words 90 to 92 are the
// ones this analysis writes.
constexpr int kVoicingWord = 88;
constexpr int kLikelihoodWord = 90;
constexpr int kDepthWord = 91;
constexpr int kBasePitchWord = 92;
constexpr int kFeatureWord = 10;

// Reads the word as a float bit pattern. A missing frame, or one without model blocks or block A,
// reads as 0, which the crossing search treats as a signal of exactly 0.
float ModelWord(const CSMSFrame* frame, int word) {
  if (frame == nullptr || !frame->Has(ModelBlocks) || !frame->modelBlockA) return 0.0f;
  return std::bit_cast<float>((*frame->modelBlockA)[static_cast<size_t>(word)]);
}

// 1200 times log2(hz / 440), so 880 Hz gives 1200 and 220 Hz gives -1200. No pitch gives -FLT_MAX,
// which HalfSpan treats as having no pitch.
float Cents(double hz) { return hz > 0.0 ? static_cast<float>(1200.0 * std::log(hz / 440.0) / 0.6931471805599) : -FLT_MAX; }

// Half the distance in cents between two pitches; 0 when either has none.
float HalfSpan(float a, float b) { return a <= -1e30f || b <= -1e30f ? 0.0f : std::fabs(a - b) / 2.0f; }

// Frame indexes of crossings in non-decreasing order. Add drops any beyond kMaxEntries, so every
// array indexed by a crossing number stays in bounds.
struct Crossings {
  int32_t at[kMaxEntries];
  int32_t count = 0;
  void Add(int32_t f) {
    if (count < kMaxEntries) at[count++] = f;
  }
};

}  // namespace

// Writes the likelihood, depth and base pitch words for frames first to end - 1, after clamping
// first to 0 and end to the frame count. Each frame's window may reach kReach frames beyond that
// range; those frames are read but not written.
void CSMSRegion::AnalyzeVibrato(double framePeriod, int first, int end) {
  const int32_t n = FrameCount();
  auto frameAt = [&](int32_t f) { return FrameAt(f); };
  auto hz = [&](int32_t f) -> float { const CSMSFrame* fr = frameAt(f); return fr ? fr->GetPitchHz() : 0.0f; };
  auto cents = [&](int32_t f) -> float { const CSMSFrame* fr = frameAt(f); return fr ? fr->GetPitchCents() : -FLT_MAX; };
  // A frame counts as voiced when it exists and reports a positive pitch in Hz.
  auto voiced = [&](int32_t f) { return hz(f) > 0.0f; };
  if (first < 0) first = 0;
  if (end > n) end = n;

  for (int32_t i = first; i < end; ++i) {
    // 1. The window of voiced frames around i.
    int32_t q = i - kReach > 0 ? i - kReach : 0;
    bool startCut = false;
    // Scanning back from i, the first unvoiced frame becomes the window's start and marks a cut.
    // The initial bound itself is never tested, and an unvoiced frame i starts the window at i.
    for (int32_t f = i; f > q; --f) {
      if (!voiced(f)) {
        q = f;
        startCut = true;
        break;
      }
    }
    int32_t e = i + kReach < n - 1 ? i + kReach : n - 1;
    bool endCut = false;
    // Likewise forward: e stops at the first unvoiced frame at or after i, never beyond n - 1.
    // Unvoiced frames at a cut stay inside the window as its ends.
    for (int32_t f = i; f < e; ++f) {
      if (!voiced(f)) {
        e = f;
        endCut = true;
        break;
      }
    }
    float s[kMaxWindow] = {};
    // s holds the signal word of frames q..e, indexed from q. at(f) maps a frame to its slot, and
    // the detrending below edits s in place.
    for (int32_t f = q; f <= e; ++f) s[f - q] = ModelWord(frameAt(f), kSignalWord);
    auto at = [&](int32_t f) -> float& { return s[f - q]; };

    // A crossing at f + 1 is recorded when the signal changes sign between f and f + 1, or leaves
    // an exact 0. A cut end is recorded too. Example: s = 2, -1, -1, 0, 3 from q gives crossings
    // q+1 and q+4.
    auto cross = [&](Crossings& c) {
      c.count = 0;
      if (startCut) c.Add(q);
      for (int32_t f = q; f < e; ++f) {
        const float a = at(f);
        const float b = at(f + 1);
        if (b != a && (a * b < 0.0f || a == 0.0f)) c.Add(f + 1);
      }
      if (endCut) c.Add(e);
    };
    // 2. Crossings of the signal.
    Crossings raw;
    cross(raw);
    // 3. Local detrending between neighbouring crossings, with lines fitted before any change.
    struct Line {
      float offset = 0.0f, slope = 0.0f;
      int32_t from = 0, x0 = 0, x1 = 0;
    } lines[kMaxEntries];
    int32_t lineCount = 0;
    // Each line is fitted over the half-cycle x0..x1, widened by its own length on both sides and
    // clipped to q..e-1. Example: x0 = 10 and x1 = 14 give from 6 and to 18 when the window
    // allows.
    for (int32_t m = 1; m < raw.count; ++m) {
      const int32_t x0 = raw.at[m - 1];
      const int32_t x1 = raw.at[m];
      const int32_t length = x1 - x0;
      // Equal neighbouring crossings span nothing and get no line. This happens when the last pair
      // crosses at a cut end e.
      if (length <= 0) continue;
      Line& line = lines[lineCount++];
      line.from = std::max(q, x0 - length);
      const int32_t to = std::min(x1 + length, e - 1);
      line.x0 = x0;
      line.x1 = x1;
      FitLineToIndexes(nullptr, to - line.from + 1 > 0 ? to - line.from + 1 : 0, &at(line.from), &line.offset, &line.slope);
    }
    // Subtraction starts only after every line is fitted, so overlapping fit ranges all see the
    // unchanged signal. Only a quarter of each line is removed, and only across its own x0..x1-1.
    for (int32_t m = 0; m < lineCount; ++m) {
      const Line& line = lines[m];
      for (int32_t f = line.x0; f < line.x1; ++f) at(f) -= 0.25f * (line.offset + line.slope * static_cast<float>(f - line.from));
    }
    // 4. Crossings of the detrended signal; 5. the segment of frame i.
    Crossings det;
    cross(det);
    const int32_t r = det.count;
    // k becomes the index of the last detrended crossing at or before i. It is -1 when the first
    // crossing lies after i, and r - 1 when none does.
    int32_t k = r - 1;
    for (int32_t m = 0; m < r; ++m) {
      if (det.at[m] > i) {
        k = m - 1;
        break;
      }
    }

    float cost = 1.0f;
    float depth = 0.0f;
    float base = hz(i);
    // 6. No vibrato without two segments either side of frame i's, nor near the region's ends.
    const bool vibrato = !(k < 1 || r < 4 || det.at[k] < 3 || det.at[k] >= n - 2 || k >= r - 1);
    if (vibrato) {
      // 7. Segment amplitudes, sub-frame crossings and periods.
      float amplitude[kMaxEntries] = {};
      float crossing[kMaxEntries] = {};
      float period[kMaxEntries] = {};
      // amplitude[j] is the peak |s| of half-cycle j, over frames det.at[j]..det.at[j+1]-1.
      for (int32_t j = 0; j + 1 < r; ++j) {
        for (int32_t f = det.at[j]; f < det.at[j + 1]; ++f) amplitude[j] = std::max(amplitude[j], std::fabs(at(f)));
        const int32_t c = det.at[j];
        // The crossing is placed between c - 1 and c by linear interpolation of |s|: s(c-1) = 3
        // and s(c) = -1 give c - 1 + 0.75. At the window start there is no earlier frame, so it
        // stays at c.
        if (c > q) {
          const float before = std::fabs(at(c - 1));
          const float sum = before + std::fabs(at(c));
          crossing[j] = static_cast<float>(c - 1) + (sum > 0.0f ? before / sum : 0.0f);
        } else {
          crossing[j] = static_cast<float>(c);
        }
      }
      crossing[r - 1] = static_cast<float>(det.at[r - 1] - 1);
      // Each segment is a half-cycle, so a period is twice the gap between crossings. The last
      // entry copies the one before, so neighbour ranges reaching r - 1 read a value.
      for (int32_t j = 0; j + 1 < r; ++j) period[j] = 2.0f * (crossing[j + 1] - crossing[j]);
      period[r - 1] = period[r - 2];

      // 8. Segment costs.
      float segmentCost[kMaxEntries] = {};
      // Only segments 0..r-2 are scored, since each needs a closing crossing; a lower cost means
      // more vibrato-like.
      for (int32_t j = 0; j + 1 < r; ++j) {
        const float lambda = period[j];
        const int32_t c0 = det.at[j];
        const int32_t c1 = det.at[j + 1];
        const int32_t reach = static_cast<int32_t>(lambda);
        float meanPitch = 0.0f;
        {
          // meanPitch averages Hz over the segment widened by one period on each side. The lower
          // bound clips at frame 0, not at q, so it may read frames outside the window.
          const int32_t from = std::max(c0 - reach, 0);
          const int32_t to = std::min(reach + c1, e - 1);
          double sum = 0.0;
          for (int32_t f = from; f <= to; ++f) sum += hz(f);
          meanPitch = to >= from ? static_cast<float>(sum / (to - from + 1)) : 0.0f;
        }
        float kj = 0.0f;
        if (!(lambda > 0.0f)) {
          // Crossings that do not advance describe no cycle at all.
          segmentCost[j] = 1000.0f;
          continue;
        }
        // The model half-sine starts at the interpolated crossing, takes the segment's sign at its
        // first frame and its peak amplitude. Errors are divided by the amplitude and the segment
        // length, so a perfect fit leaves about 0.001 / a.
        const float sign = at(c0) > 0.0f ? 1.0f : -1.0f;
        const float a = amplitude[j];
        for (int32_t f = c0; f < c1; ++f) {
          if (!voiced(f)) continue;
          const float err = std::sin((static_cast<float>(f) - crossing[j]) * kTwoPi / lambda) * sign * a - at(f);
          kj += (std::fabs(err) + 0.001f) / std::max(0.0001f, a) / static_cast<float>(c1 - c0);
          // d is the amplitude taken as cents above the mean pitch. Each voiced frame's share is
          // scaled by half a period, so a half-cycle of about λ/2 frames adds about (20 - d) / 20
          // in total: 0.5 for d = 10.
          const float d = 1200.0f * std::log10((a + meanPitch) / (meanPitch + 0.001f) + 0.001f) / std::log10(2.0f);
          if (d > 0.0f && d < 20.0f) kj += (20.0f - d) / 20.0f / (0.5f * lambda);
        }
        float extra = 0.0f;
        // lo..hi are the neighbouring segments the regularity tests use: 0..3 for the first two
        // segments, otherwise j-1..j+2, capped at r - 1.
        const int32_t lo = j <= 1 ? 0 : j - 1;
        const int32_t hi = j <= 1 ? std::min(3, r - 1) : std::min(j + 2, r - 1);
        // Rate.
        if (hi > lo && framePeriod > 0.0) {
          float meanPeriod = 0.0f;
          for (int32_t m = lo; m < hi; ++m) meanPeriod += period[m];
          meanPeriod /= static_cast<float>(hi - lo);
          if (meanPeriod > 0.0f) {
            // A mean period of 20 frames with framePeriod 0.005 gives rate 10, which adds (10 -
            // 7.5) / 10 = 0.25.
            const float rate = static_cast<float>(1.0 / meanPeriod / framePeriod);
            if (rate > 7.5f) extra += (rate - 7.5f) / 10.0f;
            if (rate < 1.5f) extra += (1.5f - rate) / 1.5f;
          }
        }
        // Frames that look unlike a sung vowel, and frames without signal.
        float largestVoicing = 0.0f;
        float largestFeature = 0.0f;
        int32_t silent = 0;
        // Scans c0..c1 inclusive. The largest voicing word and |feature word| add penalties above
        // 850 and 40. Exact zeros of the detrended signal in c0..c1-1 add the fraction of the
        // segment they fill.
        for (int32_t f = c0; f <= c1; ++f) {
          const CSMSFrame* frame = frameAt(f);
          largestVoicing = std::max(largestVoicing, ModelWord(frame, kVoicingWord));
          if (frame != nullptr && frame->Has(FeatureBlock) && frame->featureBlock)
            largestFeature = std::max(largestFeature, std::fabs(frame->featureBlock->Word(kFeatureWord)));
          if (f < c1 && at(f) == 0.0f) ++silent;
        }
        if (largestVoicing > 850.0f) extra += (largestVoicing - 850.0f) / 1000.0f;
        if (largestFeature > 40.0f) extra += (largestFeature - 40.0f) / 50.0f;
        if (silent > 0) extra += static_cast<float>(silent) / static_cast<float>(c1 - c0);
        // Regular periods.
        float w = 0.0f;
        for (int32_t m = lo; m <= hi; ++m) w += period[m];
        w /= static_cast<float>(hi - lo + 1);
        // w is the mean period over lo..hi. Penalties grow past a mean absolute deviation of 0.3
        // w, one period more than 0.5 w above the mean, or summed step changes of 1.9 w.
        if (w > 0.0f) {
          float deviation = 0.0f;
          float peak = 0.0f;
          for (int32_t m = lo; m <= hi; ++m) {
            deviation += std::fabs(period[m] - w);
            peak = std::max(peak, period[m] - w);
          }
          deviation /= static_cast<float>(hi - lo + 1);
          float steps = 0.0f;
          // Starting at 1 for the first three segments keeps period[m - 1] in bounds, since lo is
          // 0 or 1 there.
          for (int32_t m = j < 3 ? 1 : lo; m <= hi; ++m) steps += std::fabs(period[m] - period[m - 1]);
          if (deviation / w > 0.3f) extra += (deviation / w - 0.3f) * 0.3f;
          if (peak / w > 0.5f) extra += (peak / w - 0.5f) * 0.3f;
          if (steps / w > 1.9f) extra += (steps / w - 1.9f) * 0.3f;
        }
        // Regular amplitudes.
        if (hi > lo) {
          // When the mean absolute deviation of amplitudes lo..hi-1 exceeds half their mean, each
          // unit of excess adds 0.2.
          float u = 0.0f;
          for (int32_t m = lo; m < hi; ++m) u += amplitude[m];
          u /= static_cast<float>(hi - lo);
          float t = 0.0f;
          for (int32_t m = lo; m < hi; ++m) t += std::fabs(amplitude[m] - u);
          if (u > 0.0f && t / static_cast<float>(hi - lo) / u > 0.5f) extra += (t / static_cast<float>(hi - lo) / u - 0.5f) * 0.2f;
        }
        // A steady centre.
        {
          float centres[kMaxEntries];
          int32_t count = 0;
          // Each neighbour's centre is the mean cents of its two bounding crossings, used only
          // when both are voiced. A mean spread of 100 cents adds 0.1.
          for (int32_t m = lo; m <= hi; ++m) {
            const int32_t a0 = det.at[m];
            const int32_t a1 = det.at[std::min(m + 1, r - 1)];
            if (voiced(a0) && voiced(a1)) centres[count++] = (cents(a0) + cents(a1)) / 2.0f;
          }
          if (count > 0) {
            float mean = 0.0f;
            for (int32_t m = 0; m < count; ++m) mean += centres[m];
            mean /= static_cast<float>(count);
            float spread = 0.0f;
            for (int32_t m = 0; m < count; ++m) spread += std::fabs(centres[m] - mean);
            spread /= static_cast<float>(count);
            if (spread > 50.0f) extra += (spread - 50.0f) / 50.0f * 0.1f;
          }
        }
        // Depth at the raw crossings.
        for (int32_t m = 0; m < raw.count; ++m) {
          if (raw.at[m] > c0) {
            const int32_t p1 = raw.at[m];
            const int32_t p0 = raw.at[m > 0 ? m - 1 : 0];
            const float g = HalfSpan(cents(p1), cents(p0));
            if (g < 20.0f) extra += (20.0f - g) / 15.0f;
            break;
          }
        }
        segmentCost[j] = kj + extra / 3.0f;
      }
      // 9. The best mean of three neighbouring segments around frame i's.
      cost = 10000.0f;
      // m runs over the triples of scored segments that contain k. The upper bound r - 4 keeps m +
      // 2 at most r - 2, and with 1 ≤ k ≤ r - 2 the range is never empty.
      for (int32_t m = std::max(k - 2, 0); m <= std::min(r - 4, k); ++m) {
        cost = std::min(cost, (segmentCost[m] + segmentCost[m + 1] + segmentCost[m + 2]) / 3.0f);
      }
      cost = std::min(cost, 1000.0f);
      // 10. Base pitch from the pitches at the crossings around the segment.
      const float previous = hz(det.at[std::max(k - 1, 0)]);
      const float p0 = hz(det.at[k]);
      const float p1 = hz(det.at[std::min(k + 1, r - 1)]);
      const float p2 = hz(det.at[std::min(k + 2, r - 1)]);
      // m0, m1 and m2 are mean pitches at the previous, current and next segment. Each falls back
      // to one crossing's pitch when the other reads under 1 Hz.
      const float m0 = previous < 1.0f ? p0 : (p0 + previous) / 2.0f;
      const float m1 = p1 < 1.0f ? p0 : (p1 + p0) / 2.0f;
      const float m2 = p2 < 1.0f ? p1 : (p2 + p1) / 2.0f;
      const float x = static_cast<float>(i - det.at[k]) / static_cast<float>(det.at[k + 1] - det.at[k]);
      // Piecewise-linear through m1 at the segment's middle: x = 0 gives (m0 + m1) / 2, x = 0.5
      // gives m1, and x = 1 gives (m1 + m2) / 2.
      base = x < 0.5f ? (0.5f - x) * m0 + (x + 0.5f) * m1 : (1.5f - x) * m1 + (x - 0.5f) * m2;
      // 11. Depth in cents between the raw crossings around frame i.
      int32_t g = -1;
      // g is the first raw crossing after det.at[k]. The depth blends the half-span of the two raw
      // crossings before it with that of the next pair, by i's position between them; crossings at
      // 100 and 140 cents give 20.
      for (int32_t m = 0; m < raw.count; ++m) {
        if (raw.at[m] > det.at[k]) {
          g = m;
          break;
        }
      }
      if (g >= 0) {
        const int32_t a = std::max(g - 2, 0);
        const int32_t b = std::max(g - 1, 0);
        const float h0 = HalfSpan(cents(raw.at[b]), cents(raw.at[a]));
        if (b + 1 < raw.count && raw.at[b + 1] > raw.at[b]) {
          const float h1 = HalfSpan(cents(raw.at[b + 1]), cents(raw.at[b]));
          const float y = static_cast<float>(i - raw.at[b]) / static_cast<float>(raw.at[b + 1] - raw.at[b]);
          depth = (1.0f - y) * h0 + y * h1;
        } else {
          depth = h0;
        }
      } else {
        // Without such a raw crossing, the detrended crossings around segment k are used instead,
        // blended by x.
        const float h0 = HalfSpan(cents(det.at[k]), cents(det.at[std::max(k - 1, 0)]));
        const float h1 = HalfSpan(cents(det.at[k + 1]), cents(det.at[k]));
        depth = (1.0f - x) * h0 + x * h1;
      }
    }
    // 12. Likelihood; 13. the frame's words.
    const float likelihood = cost <= 0.08f ? 1.0f : std::exp(-0.5f * ((cost - 0.08f) / 0.05f) * ((cost - 0.08f) / 0.05f));
    CSMSFrame* frame = frameAt(i);
    // A frame without a first model block gets no words, though its result was computed.
    if (frame == nullptr || !frame->Has(ModelBlocks) || !frame->modelBlockA) continue;
    const bool isVoiced = voiced(i);
    auto& block = *frame->modelBlockA;
    // Unvoiced frames get likelihood and depth 0. The base pitch is always written; it is -FLT_MAX
    // cents when base is not positive, as for an unvoiced frame outside vibrato.
    block[kLikelihoodWord] = std::bit_cast<uint32_t>(isVoiced ? likelihood : 0.0f);
    block[kDepthWord] = std::bit_cast<uint32_t>(isVoiced ? depth : 0.0f);
    block[kBasePitchWord] = std::bit_cast<uint32_t>(Cents(base));
  }
}

}  // namespace NPW
