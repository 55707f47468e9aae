/*
 * Turns a unit request into the curves that drive playback of a KLIV sample. ConfigureUnit clamps
 * the request's levels into the handle, snaps the segmentation boundaries to the hop grid, builds
 * the state's time map from output time to sample time, and then fills the f0 arrays, the target
 * f0 curve and the pitch-transposition ratio curve. ApplyConfigCurves reads that time map to place
 * each request time in the sample. When the state has a baseline, it re-times the sample's
 * modulation around the baseline with ModulationRetimer, so the modulation keeps its own period
 * when the sample is stretched, and then smooths it with a 39-tap low-pass. Curves and arrays are
 * kept in the state's UnitStore and a ConfigurationScratch, so repeated calls reuse storage. Curve
 * positions are times divided by kMs.
 */
#include "kliv/samples/unit_configuration.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <new>

#include "kliv/samples/unit_store.h"
#include "npw/base/cepstral_smoothing.h"

namespace tkz::kliv {

namespace {

using NPW::CEnvelope;

// Marks unvoiced values in the f0 arrays and in the request's overrides.
constexpr float kUnvoiced = -FLT_MAX;
// Values at or below this many cents count as unvoiced (the curves clamp -FLT_MAX to their minimum).
constexpr float kVoicedFloor = -10000.0f;
constexpr double kMs = 1000.0;  // curve positions are seconds / 1000

// The smoothing low-pass of the re-timed modulation: 39 symmetric taps.
constexpr float kModulationTaps[20] = {
    0.002472614217084f, 0.004250385947505f, 0.003612438541586f, -0.0004051739175205f, -0.006368922339321f,
    -0.01048769613996f, -0.008626838533676f, 0.0005593097367299f, 0.0134096206348f,  0.02196740057409f,
    0.0181121165143f,   -0.0006927004816953f, -0.02745933748232f, -0.04663990117095f, -0.04064385634304f,
    0.0007832629969183f, 0.07324518241399f,  0.1569302925283f,    0.223714492765f,    0.2491846638203f};

float Tap(int m) {
  // Taps from 20 onward mirror the stored half about tap 19, so Tap(25) is element 13.
  return m < 20 ? kModulationTaps[m] : kModulationTaps[38 - m];
}

float Clamp(float x, float lo, float hi) {
  return std::min(std::max(x, lo), hi);
}

// p(v) of a shape's curvature: 0.5 gives 1 (linear).
float ShapePower(float v) {
  const float k = 16.0f * (0.5f - v);
  // v 0 gives k 8 and power 9, v 1 gives k -8 and power 1/9, and v 0.5 gives power 1.
  return k < 0.0f ? 1.0f / (1.0f - k) : k + 1.0f;
}

void SetupPointCurve(CEnvelope& curve, uint8_t interpolation, float minimum, float maximum, bool minAsSilence) {
  curve.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, interpolation, minimum, maximum, 0.0f, 2, 0,
              minAsSilence ? 1 : 0);
}

// The first point takes the second's value (when asked) and the last the one before it.
void RepeatEnds(CEnvelope& curve, bool first) {
  const int32_t count = curve.GetPointCount();
  // Curves with fewer than two points are left unchanged.
  if (count < 2) return;
  if (first) curve.PointAt(0).value = curve.PointAt(1).value;
  curve.PointAt(count - 1).value = curve.PointAt(count - 2).value;
}

float MapTime(const CEnvelope& timeMap, double outputSeconds) {
  // The output time is scaled to a curve position, and the map's value there is the sample time.
  return timeMap.GetValue(outputSeconds / kMs);
}

// ---- the modulation of a vibrato sample ------------------------------------------------------------

// The points of a curve as times (seconds) and values, in a scratch's arrays.
struct PointSeries {
  // References into the scratch: the series owns nothing and overwrites those arrays.
  std::vector<double>& time;
  std::vector<float>& value;
  int size() const { return static_cast<int>(time.size()); }
};

void FillPoints(const CEnvelope& curve, PointSeries& series) {
  // A curve that is not a point curve yields an empty series.
  const int32_t count = curve.IsPointCurve() ? curve.GetPointCount() : 0;
  series.time.assign(static_cast<size_t>(count), 0.0);
  series.value.assign(static_cast<size_t>(count), 0.0f);
  for (int32_t i = 0; i < count; ++i) {
    series.time[i] = curve.PointAt(i).position * kMs;
    series.value[i] = curve.PointAt(i).value;
  }
}

// The index of the last point at or before t plus the fraction of the way to the next one.
double FractionalIndex(const PointSeries& points, double t) {
  const int k = points.size();
  if (k == 0) return 0.0;
  // The times must be ascending. With times {0, 10, 20}, t 15 gives 1.5; a t before the first
  // point gives 0, and one at or after the last gives k - 1.
  const auto after = std::upper_bound(points.time.begin(), points.time.end(), t);
  if (after == points.time.begin()) return 0.0;
  const int i = static_cast<int>(after - points.time.begin()) - 1;
  if (i >= k - 1) return k - 1;
  const double span = points.time[i + 1] - points.time[i];
  // Two points at the same time give the plain index.
  return span > 0.0 ? i + (t - points.time[i]) / span : i;
}

// The point time at a fractional index (clamped to the points).
double TimeAt(const PointSeries& points, double index) {
  const int k = points.size();
  if (k == 0) return 0.0;
  if (index <= 0.0) return points.time[0];
  if (index >= k - 1) return points.time[k - 1];
  const int i = static_cast<int>(index);
  // Inverse of FractionalIndex: with times {0, 10, 20}, index 1.5 gives 15.
  return points.time[i] + (points.time[i + 1] - points.time[i]) * (index - i);
}

float Interpolated(const std::vector<float>& values, double index) {
  const int k = static_cast<int>(values.size());
  if (k == 0) return 0.0f;
  if (index <= 0.0) return values[0];
  // Indices are clamped to the ends; between points the value is linear.
  if (index >= k - 1) return values[k - 1];
  const int i = static_cast<int>(index);
  const double f = index - i;
  return static_cast<float>(values[i] * (1.0 - f) + values[i + 1] * f);
}

int Nearest(double x) {
  // Halves round upward: 2.5 gives 3 and -2.5 gives -2.
  return static_cast<int>(std::floor(x + 0.5));
}

// The point (of two around a sign change) with the smaller magnitude.
int SmallerOf(const std::vector<float>& m, int a) {
  // On equal magnitudes the earlier point wins.
  return std::fabs(m[a]) <= std::fabs(m[a + 1]) ? a : a + 1;
}

// Works in the scratch's modulation, stretch, extension and correlation arrays.
class ModulationRetimer {
 public:
  // Builds the modulation from the sample f0 minus the baseline, 0 where either is unvoiced. It
  // then takes the mean-removed analysis stretch, builds an extended sequence with e_ points of
  // margin on each side, and estimates the modulation period in points. All arrays live in the
  // scratch, so another construction overwrites them.
  ModulationRetimer(const PointSeries& f0, const CEnvelope& baseline, float btime, float onset,
                    ConfigurationScratch& scratch)
      : m_(scratch.modulation), stretch_(scratch.stretch), ext_(scratch.extension), r_(scratch.correlation) {
    const int k = f0.size();
    m_.assign(static_cast<size_t>(k), 0.0f);
    for (int i = 0; i < k; ++i) {
      const float base = baseline.GetValue(f0.time[i] / kMs);
      m_[i] = f0.value[i] > kVoicedFloor && base > kVoicedFloor ? f0.value[i] - base : 0.0f;
    }
    // The analysis stretch [btime, onset] and the last point before it.
    stretch_.clear();
    double sum = 0.0;
    for (int i = 0; i < k; ++i) {
      // bi_ ends as the last point before btime, and stays 0 when there is none.
      if (f0.time[i] < btime) bi_ = i;
      if (f0.time[i] >= btime && f0.time[i] <= onset) {
        stretch_.push_back(m_[i]);
        sum += m_[i];
      }
    }
    // BuildExtension needs bi_, i_ and e_, so they are set before it runs.
    i_ = static_cast<int>(stretch_.size());
    const float mean = i_ > 0 ? static_cast<float>(sum / i_) : 0.0f;
    for (float& value : stretch_) value -= mean;
    // The margin is half the point count: 101 points give 50 on each side.
    e_ = k / 2;
    ext_.clear();
    BuildExtension();
    period_ = FindPeriod();
  }

  int E() const { return e_; }
  int I() const { return i_; }
  int Period() const { return period_; }
  const std::vector<float>& M() const { return m_; }
  // The extended sequence at point p (interpolated), 0 outside it.
  float Ext(double p) const {
    // p is a point index that may reach down to -e_ before the first point.
    const double at = p + e_;
    if (at < 0.0 || at > static_cast<double>(ext_.size() - 1)) return 0.0f;
    return Interpolated(ext_, at);
  }
  bool HasExt(int p) const { return p + e_ >= 0 && p + e_ < static_cast<int>(ext_.size()); }
  // Only valid after HasExt returned true for the same index.
  float ExtAt(int p) const { return ext_[p + e_]; }

 private:
  void BuildExtension() {
    const int k = static_cast<int>(m_.size());
    if (k == 0) return;
    // The point index where the analysis stretch ends.
    const int last = std::min(bi_ + i_, k - 1);
    // z1 is the first sign change from bi_ onward, at the smaller of its two points, or bi_ itself
    // when there is none.
    int z1 = bi_;
    for (int i = bi_; i + 1 < k; ++i) {
      if (m_[i] * m_[i + 1] < 0.0f) {
        z1 = SmallerOf(m_, i);
        break;
      }
    }
    int z2 = last;
    // The scan runs backward from `last` for the latest sign change; without one, z2 stays at
    // last.
    for (int i = std::min(last, k - 1) - 1; i >= 0; --i) {
      if (m_[i] * m_[i + 1] < 0.0f) {
        z2 = SmallerOf(m_, i);
        break;
      }
    }
    const int zb = std::max(z1, z2);
    auto m = [&](int i) { return m_[std::clamp(i, 0, k - 1)]; };
    // Before z1 the sequence is m mirrored about z1 with its sign flipped, so with z1 3 point 1
    // takes -m(5). It is m itself up to zb, and after that it is mirrored about zb - 0.5 with its
    // sign flipped, so with zb 10 point 12 takes -m(7). Indices outside the points are clamped.
    ext_.assign(static_cast<size_t>(k + 2 * e_), 0.0f);
    for (int p = -e_; p < k + e_; ++p) {
      float value;
      if (p < z1) {
        value = -m(2 * z1 - p);
      } else if (p < zb) {
        value = m(p);
      } else {
        value = -m(2 * zb - p - 1);
      }
      ext_[p + e_] = value;
    }
  }

  int FindPeriod() const {
    // Too few points, or no modulation at all (lag 0 is then 0), give no period of their own.
    if (i_ < 2) return e_;
    // Lags cover half the stretch, and the autocorrelation is normalized by lag 0 once that is
    // positive.
    const int lags = i_ / 2;
    std::vector<double>& r = r_;
    r.assign(static_cast<size_t>(std::max(lags, 1)), 0.0);
    for (int lag = 0; lag < lags; ++lag) {
      double s = 0.0;
      for (int i = 0; i + lag < i_; ++i) s += static_cast<double>(stretch_[i]) * stretch_[i + lag];
      r[lag] = s;
    }
    if (lags < 1 || r[0] <= 0.0) return e_;
    for (double& value : r) value /= r[0];
    // The first lag that rises above the one before and is not below the next is the period. The
    // last lag can never be chosen, and with no such peak the margin e_ is used.
    for (int lag = 1; lag + 1 < lags; ++lag) {
      if (r[lag] > r[lag - 1] && r[lag] >= r[lag + 1]) return lag;
    }
    return e_;
  }

  // References into the scratch arrays.
  std::vector<float>& m_;
  std::vector<float>& stretch_;
  std::vector<float>& ext_;
  std::vector<double>& r_;
  int bi_ = 0;
  int i_ = 0;
  int e_ = 0;
  int period_ = 0;
};

}  // namespace

float SnapToHopGrid(float t, float rate, int32_t hop) {
  if (hop <= 0 || !(rate > 0.0f)) return t;
  // Rounds t to the nearest multiple of hop / rate. At rate 44100 and hop 256, t 0.1 is 17.23 hops
  // and becomes 17 × 256 / 44100 ≈ 0.09868. A non-positive hop or rate, or a NaN rate, returns t
  // unchanged.
  return static_cast<float>(std::floor(rate * t / hop + 0.5) * hop / rate);
}

float EvaluateLevelShape(float x, const KlivLevelShape& shape) {
  x = Clamp(x, 0.0f, 1.0f);
  float rise = shape.top;
  // The rise climbs from 0 to top over [0, lh] with the lv curvature; with lh 0 or less it is top
  // from the start.
  if (shape.lh > 0.0f && x / shape.lh < 1.0f) rise = shape.top * std::pow(std::min(1.0f, x / shape.lh), ShapePower(shape.lv));
  float fall = 1.0f;
  const float tail = 1.0f - shape.rh;
  // The fall drops from 1 toward 0 over the last 1 - rh of the range. With top 1, lh 0.2, lv 0.5
  // and rh 0.8, x 0.1 gives 0.5 × 1 and x 0.9 gives 1 × 0.5.
  if (tail > 0.0f && (1.0f - x) / tail < 1.0f) fall = std::pow(std::min(1.0f, (1.0f - x) / tail), ShapePower(shape.rv));
  return rise * fall;
}

void BuildSampleF0Curve(const SampleFrames& frames, CEnvelope& curve, float minimum, float maximum,
                        bool minAsSilence) {
  SetupPointCurve(curve, tkz::kEnvelopeCubic, minimum, maximum, minAsSilence);
  curve.ForgetSearchHint();
  for (const SampleFramePitch& frame : frames.pitch) curve.SetValue(frame.time / kMs, frame.cents);
  // The first point is copied from the second only when the first frame lies after time 0.
  RepeatEnds(curve, !frames.pitch.empty() && frames.pitch.front().time > 0.0);
}

void ConfigurationScratch::Reserve(int32_t points, int32_t requests) {
  // The two extra points and the doubled size cover the extension of about k + 2·(k/2) points;
  // Reserve never shrinks anything.
  const size_t k = static_cast<size_t>(std::max(points, 0)) + 2;
  const size_t n = static_cast<size_t>(std::max(requests, 0));
  for (std::vector<double>* v : {&pointTimes, &correlation, &match}) v->reserve(2 * k);
  for (std::vector<float>* v : {&pointValues, &modulation, &stretch, &extension, &window}) v->reserve(2 * k);
  for (std::vector<double>* v : {&mapped, &positions, &followed, &followedTimes}) v->reserve(n);
  for (std::vector<float>* v : {&base, &retimed, &smooth}) v->reserve(n);
}

void ApplyConfigCurves(int n, float* out, float btime, const float* times, const KLIVSampleState& state,
                       const kvrnaHandle& levels, const CEnvelope& sampleF0, const float* depth,
                       const float* rate, ConfigurationScratch* scratch) {
  ConfigurationScratch own;
  // Without a scratch a local one is used, and its storage is freed on return.
  ConfigurationScratch& work = scratch != nullptr ? *scratch : own;
  // The state must already hold a time map; ConfigureUnit builds it before calling.
  const CEnvelope& timeMap = *state.timeMap;
  std::vector<double>& t = work.mapped;
  t.assign(static_cast<size_t>(n), 0.0);
  // Each request time, offset by btime, is mapped to a sample time.
  for (int j = 0; j < n; ++j) t[j] = MapTime(timeMap, times[j] + btime);
  if (state.baseline == nullptr) {
    // Without a baseline the sample f0 is read at the mapped times with no re-timing.
    for (int j = 0; j < n; ++j) out[j] = sampleF0.GetValue(t[j] / kMs);
    return;
  }
  const CEnvelope& baseline = *state.baseline;
  PointSeries f0{work.pointTimes, work.pointValues};
  FillPoints(sampleF0, f0);
  const ModulationRetimer mod(f0, baseline, state.btime, state.onset, work);
  const std::vector<float>& m = mod.M();
  const int k = f0.size();
  std::vector<double>& p = work.positions;
  std::vector<float>& base = work.base;
  p.assign(static_cast<size_t>(n), 0.0);
  base.assign(static_cast<size_t>(n), 0.0f);
  for (int j = 0; j < n; ++j) {
    base[j] = baseline.GetValue(t[j] / kMs);
    // p[j] is where the request's mapped time falls among the sample's f0 points.
    p[j] = FractionalIndex(f0, t[j]);
  }
  const int e = mod.E();
  const int g = mod.Period();
  const int i = mod.I();
  // n must be at least 1.
  const double p0 = p[0];
  const double pLast = p[n - 1];
  // Where the modulation becomes significant.
  int ks = static_cast<int>(std::ceil(p0));
  // ks is the first point within the requested range whose modulation exceeds 3; without one it
  // stays at ceil(p0).
  for (int idx = static_cast<int>(std::ceil(p0)); idx <= static_cast<int>(std::floor(pLast)) && idx < k; ++idx) {
    if (idx >= 0 && std::fabs(m[idx]) > 3.0f) {
      ks = idx;
      break;
    }
  }
  // w0 is the first request step that reaches ks; when none does, it keeps the value of ks itself.
  int w0 = ks;
  for (int j = 0; j < n; ++j) {
    if (p[j] >= ks) {
      w0 = j;
      break;
    }
  }
  // The half window is 1.4 periods, capped at the margin, and the shift search spans three
  // quarters of it. A period of 20 gives h 28 and r 21 when e is at least 28.
  const int h = std::min(static_cast<int>(std::floor(1.4 * g)), e);
  const int r = static_cast<int>(std::floor(0.75 * h));
  std::vector<float>& window = work.window;
  window.assign(2 * static_cast<size_t>(std::max(h, 0)) + 1, 0.0f);
  for (int w = -h; w <= h; ++w) {
    // The window is flat at 1 for |w| up to h/2 and falls to 0 at |w| = h. With h 28, w 20 gives
    // 8/14 ≈ 0.57.
    window[w + h] = h > 0 ? std::min(1.0f, static_cast<float>(h - std::abs(w)) / (h / 2.0f)) : 1.0f;
  }
  std::vector<float>& modulation = work.retimed;
  std::vector<double>& q = work.followed;
  std::vector<double>& tau = work.followedTimes;
  std::vector<double>& c = work.match;
  modulation.assign(static_cast<size_t>(n), 0.0f);
  q.assign(static_cast<size_t>(n), 0.0);
  tau.assign(static_cast<size_t>(n), 0.0);
  c.assign(2 * static_cast<size_t>(std::max(r, 0)) + 1, 0.0);
  int followStart = -1;
  for (int j = 0; j < n; ++j) {
    // Up to w0, and always at step 0, the natural position and its modulation are used as they
    // are.
    if (j < w0 || j == 0) {
      q[j] = p[j];
      tau[j] = t[j];
      modulation[j] = Interpolated(m, p[j]);
      continue;
    }
    // The step is the gap to the next request time, or to the previous one at the end, scaled by
    // the rate with a floor of 0.001.
    double step = j + 1 < n ? times[j + 1] - times[j] : times[j] - times[j - 1];
    if (rate != nullptr) step *= std::max(0.001f, rate[j]);
    bool ahead = false;
    // When any natural position of the first n - 1 steps has reached the previous followed
    // position, the followed one advances by time. Otherwise it advances one point, or stays put
    // at the last point.
    for (int other = 0; other < n - 1 && !ahead; ++other) ahead = p[other] >= q[j - 1];
    if (ahead) {
      tau[j] = tau[j - 1] + step;
      q[j] = FractionalIndex(f0, tau[j]);
    } else if (q[j - 1] + 1.0 <= k - 1) {
      q[j] = q[j - 1] + 1.0;
      tau[j] = TimeAt(f0, q[j]);
    } else {
      q[j] = q[j - 1];
      tau[j] = tau[j - 1];
    }
    if (p[j] > std::floor(p0) + i && p[j] >= q[j - 1] && q[j] > p[j]) {
      // Past the analysis stretch the natural position is followed again, faded in over half a period.
      if (followStart < 0) followStart = j;
      q[j] = p[j];
      // The crossfade from the extension to the natural modulation lasts half a period, or the
      // steps left. With a period of 20, the third step has weight 0.3, and when g/2 is 0 the
      // natural value is used at once.
      const int fade = std::min(n - followStart, g / 2);
      const float natural = Interpolated(m, p[j]);
      if (j - followStart < fade) {
        const float weight = static_cast<float>(j - followStart) / fade;
        modulation[j] = mod.Ext(p[j]) * (1.0f - weight) + natural * weight;
      } else {
        modulation[j] = natural;
      }
      continue;
    }
    // Look for the shift at which the modulation around the natural position best matches the one
    // around the current source position, and jump there when the two have drifted apart.
    if (r >= 1) {
      const int pj = Nearest(p[j]);
      const int qj = Nearest(q[j]);
      // Shifts are limited so the compared positions stay within the extension around the
      // requested range.
      int lo = std::max(-r, static_cast<int>(std::floor(p0)) - pj - e);
      int hi = std::min(r, static_cast<int>(std::floor(pLast)) - pj + e);
      // Inside the analysis stretch, when the followed position is ahead by more than r/2, only
      // shifts below floor(r/2) are allowed.
      if (q[j] - p[j] > r / 2.0 && p[j] < std::floor(p0) + i) hi = static_cast<int>(std::floor(r / 2.0)) - 1;
      double cMax = -DBL_MAX;
      for (int s = -r; s <= r; ++s) {
        double sum = 0.0;
        for (int w = -h; w <= h; ++w) {
          if (!mod.HasExt(pj + s + w) || !mod.HasExt(qj + w)) continue;
          sum += static_cast<double>(mod.ExtAt(pj + s + w)) * window[w + h] * mod.ExtAt(qj + w);
        }
        // Each shift's windowed correlation is tapered so that shifts beyond r/2 count less, down
        // to 0 at ±r; cMax is the largest correlation within the allowed range.
        c[s + r] = sum * std::min(1.0, (r - std::abs(s)) / (r / 2.0));
        if (s >= lo && s <= hi) cMax = std::max(cMax, c[s + r]);
      }
      bool found = false;
      double best = -DBL_MAX;
      double chosen = 0.0;
      double fallback = 0.0;
      // Only interior local maxima are candidates, weighted by 1 - max(0.1, |s|/r) so that small
      // shifts are favoured; on a tie the later shift wins.
      for (int s = std::max(lo, -r + 1); s <= std::min(hi, r - 1); ++s) {
        const double here = c[s + r];
        if (here < c[s - 1 + r] || here < c[s + 1 + r]) continue;
        const double weighted = (1.0 - std::max(0.1, std::abs(s) / static_cast<double>(r))) * here;
        if (weighted < best) continue;
        best = weighted;
        found = true;
        double position = s;
        // The parabolic refinement runs only on peaks above a fifth of cMax, and each refined
        // position is also kept as the fallback.
        if (here > 0.2 * cMax) {
          const double a = c[s - 1 + r];
          const double b = c[s + 1 + r];
          const double curvature = a - 2.0 * here + b;
          // Vertex of the parabola through the three correlations: a 1, here 2 and b 1.5 give s +
          // 0.5 × (-0.5) / (-1.5) ≈ s + 0.17.
          if (curvature != 0.0) position = s + 0.5 * (a - b) / curvature;
          fallback = position;
        }
        chosen = position;
      }
      if (found) {
        // A chosen shift of exactly 0 is replaced by the last refined position.
        if (chosen == 0.0) chosen = fallback;
        // The shift is added to the natural position while keeping the followed position's
        // sub-point offset. The jump is taken only when it stays inside the range and the drift
        // exceeds r/2.
        const double candidate = chosen + q[j] - qj + p[j];
        if (candidate >= std::floor(p0) && candidate < std::floor(pLast) && std::fabs(q[j] - p[j]) > r / 2.0) {
          q[j] = candidate;
          tau[j] = TimeAt(f0, candidate);
        }
      }
    }
    // The modulation is read at the followed position from the extension, which continues past the
    // ends of the points.
    modulation[j] = mod.Ext(q[j]);
  }
  // Smoothing of the re-timed modulation.
  std::vector<float>& smooth = work.smooth;
  smooth.assign(static_cast<size_t>(n), 0.0f);
  for (int j = 0; j < n; ++j) {
    double sum = 0.0;
    for (int tap = 0; tap < 39; ++tap) {
      const int at = j - 19 + tap;
      // The filter is centred on j; taps falling outside the request are dropped.
      if (at >= 0 && at < n) sum += static_cast<double>(Tap(tap)) * modulation[at];
    }
    smooth[j] = static_cast<float>(sum);
  }
  if (depth == nullptr) {
    // Without depth the whole smoothed modulation is added to the baseline.
    for (int j = 0; j < n; ++j) out[j] = base[j] + smooth[j];
    return;
  }
  int first = n;
  for (int j = 0; j < n; ++j) {
    // Before the first positive depth the baseline alone is used; when no depth is positive, every
    // step gets the baseline.
    if (depth[j] > 0.0f) {
      first = j;
      break;
    }
  }
  for (int j = 0; j < n; ++j) {
    // An f0Level of 0 gives the baseline and avoids a division by zero.
    if (j < first || levels.f0Level == 0.0f) {
      out[j] = base[j];
      continue;
    }
    const float shape = EvaluateLevelShape(static_cast<float>(j - first) / (n - first), levels.f0Shape);
    // ConfigureUnit sets f0Shape.top to f0Level, so dividing by the level brings the shape's
    // plateau back to 1.
    out[j] = base[j] + smooth[j] * depth[j] * shape / levels.f0Level;
  }
}

namespace {

// The segment fractions u (outer part of the stretched span) and v (stretched span of the segment).
void SegmentFractions(bool attack, float b, float o, float st, float e, float& u, float& v) {
  // B is the attack's outer part, A the stationary middle and C the release's outer part. With b
  // 0, o 0.1, st 0.4 and e 0.5, an attack gets u = 0.1/0.4 = 0.25 and v = 0.4/0.5 = 0.8.
  const float B = o - b, A = st - o, C = e - st, D = e - b;
  const float outer = attack ? B : C;
  // Degenerate segmentations (no outer parts, or spans of no length) take the near-stationary split.
  if (B + C <= 0.0f || outer + A <= 0.0f || D <= 0.0f) {
    u = 0.01f;
    v = 0.99f;
    return;
  }
  u = outer / (outer + A);
  v = (outer + A) / D;
}

void SetPoint(CEnvelope& curve, double seconds, float value) {
  curve.SetValue(seconds / kMs, value);
}

// The corrected reference f0: the mean of the sample's own f0 near the far end of the part it plays,
// pulled toward by the shrunk-f0 correction.
float CorrectedReference(const KLIVSampleState& state, const CEnvelope& sampleF0, float D) {
  const float f0 = state.f0;
  // Without a positive correction or a positive span, the stored f0 is returned unchanged.
  if (!(state.shrunkF0Correction > 0.0f) || !(D > 0.0f)) return f0;
  double from = 0.0, to = 0.0;
  if (state.attack != 0) {
    // q is the fraction of the span that the render reaches, and the average covers its last
    // quarter. A q of 1 or more, or NaN, keeps f0.
    const double q = (MapTime(*state.timeMap, state.renderEnd) - state.btime) / D;
    if (!(q < 1.0)) return f0;
    from = state.btime + 0.75 * q * D;
    to = state.btime + q * D;
  } else {
    const double q = (state.etime - MapTime(*state.timeMap, state.renderStart)) / D;
    if (!(q < 1.0)) return f0;
    from = state.etime - q * D;
    to = state.etime - 0.75 * q * D;
  }
  const int32_t first = sampleF0.FindNearestPoint(from / kMs);
  const int32_t second = sampleF0.FindNearestPoint(to / kMs);
  // Both point indices must exist and be in ascending order; the second is excluded from the
  // average.
  if (first < 0 || second < 0 || first >= second) return f0;
  double sum = 0.0;
  int count = 0;
  for (int32_t i = first; i < second; ++i) {
    float value = sampleF0.PointAt(i).value;
    if (!(value > kVoicedFloor)) continue;
    // Values within 100 cents of f0 count as f0 and unvoiced points are skipped. With f0 200,
    // points at 350 and shrunkF0Correction 0.5, the result is 200 + 150 × 0.5 = 275.
    if (std::fabs(value - f0) <= 100.0f) value = f0;
    sum += value;
    ++count;
  }
  if (count == 0) return f0;
  return f0 + (static_cast<float>(sum / count) - f0) * state.shrunkF0Correction;
}

// The smoothed spectral envelope of the boundary frame, kept for the timbre regression (in the curve's
// storage when it has the room).
void BuildTimbreReference(KlivTimbreCurve& curve, const BoundaryPartials& partials) {
  const int count = static_cast<int>(partials.magnitudes.size());
  if (count < 2 || !(partials.step > 0.0f)) return;
  const int length = NPW::CepstralSmoothLength(count, 1);
  // The curve's own buffer is reused only when its capacity already fits the smoothed length.
  if (curve.values != nullptr && curve.capacity >= length) {
    curve.count = NPW::CepstralSmoothInto(count, partials.step, partials.magnitudes.data(), 1, curve.values,
                                          curve.capacity);
  } else {
    NPW::CepstralSmooth(count, partials.step, partials.magnitudes.data(), 1, &curve.values, &curve.count);
    curve.capacity = curve.values != nullptr ? length : 0;
  }
  curve.step = partials.step;
  // Needs at least two magnitudes, which the check above ensures.
  curve.startValue = curve.count > 0 ? partials.magnitudes[1] - curve.values[0] : 0.0f;
}

}  // namespace

bool UnitRequestLevelsFinite(const UnitRequest& request) {
  // A NaN or infinite value in any of the five levels rejects the request.
  for (float value : {request.speed, request.f0Level, request.timbreLevel, request.regLevel, request.excLevel}) {
    if (!std::isfinite(value)) return false;
  }
  return true;
}

int ConfigureUnit(kvrnaHandle& handle, const UnitRequest& request, const SampleFrames& frames) {
  KLIVSampleState* state = handle.state;
  const int n = request.n;
  // Invalid requests return 1 before anything in the handle or the state is written.
  if (state == nullptr || !(request.duration > 0.0f) || !UnitRequestLevelsFinite(request) || n < 1 || request.times == nullptr ||
      request.targetF0 == nullptr || request.overrides == nullptr || !(frames.duration > 0.0)) {
    return 1;
  }
  const float T = static_cast<float>(frames.duration);
  const float f = request.duration;
  const float rate = handle.sampleRate;
  const int32_t hop = handle.hop;

  handle.speed = Clamp(request.speed, 0.0f, 1.0f);
  handle.f0Level = Clamp(request.f0Level, 0.0f, 1.0f);
  handle.timbreLevel = Clamp(request.timbreLevel, 0.0f, 1.0f);
  handle.regLevel = Clamp(request.regLevel, 0.0f, 1.0f);
  handle.excLevel = Clamp(request.excLevel, 0.0f, 1.0f);
  handle.targetDuration = f;
  // The shape table points into the handle's own shapes, and each top holds its clamped level.
  handle.shapes[0] = &handle.f0Shape;
  handle.shapes[1] = &handle.timbreShape;
  handle.shapes[2] = &handle.regShape;
  handle.shapes[3] = &handle.excShape;
  handle.excShape.top = handle.excLevel;
  handle.timbreShape.top = handle.timbreLevel;
  handle.regShape.top = handle.regLevel;
  handle.f0Shape.top = handle.f0Level;

  // The boundaries are snapped in place, so GatherSampleFrames, which snaps the same way, reads
  // the frame this configuration uses.
  state->btime = SnapToHopGrid(state->btime, rate, hop);
  state->onset = SnapToHopGrid(state->onset, rate, hop);
  state->sustain = SnapToHopGrid(state->sustain, rate, hop);
  state->etime = SnapToHopGrid(state->etime, rate, hop);
  const float b = state->btime, o = state->onset, st = state->sustain, e = state->etime;
  const float B = o - b, C = e - st, D = e - b;
  const bool attack = state->attack != 0;
  float u = 0.0f, v = 0.0f;
  SegmentFractions(attack, b, o, st, e, u, v);

  const bool ignore = state->ignoreDurationCtrl != 0;
  float g = 1.0f, N = f, S = 1.0f;
  if (!ignore) {
    // Speed 0 gives 0.25, speed 0.5 gives 1 from either branch, and speed 1 gives 2.
    g = handle.speed < 0.5f ? 1.5f * handle.speed + 0.25f : 2.0f * handle.speed;
  } else {
    // With ignoreDurationCtrl the output length becomes min(D, f). A span longer than the output
    // turns the shrunk-f0 correction off in the state; otherwise S is the covered share, so D 0.5
    // and f 2 give 0.25.
    N = std::min(D, f);
    if (D > f) {
      state->shrunkF0Correction = 0.0f;
    } else {
      S = D / f;
    }
  }

  UnitStore& store = StoreOf(*state);
  // The time map is taken from the store's spare or made new, and it stays in the state for later
  // calls.
  if (state->timeMap == nullptr) state->timeMap = store.freshTimeMap != nullptr ? store.freshTimeMap.release() : new CEnvelope;
  CEnvelope& timeMap = *state->timeMap;
  SetupPointCurve(timeMap, tkz::kEnvelopeLinear, 0.0f, 100.0f, false);
  timeMap.SetValue(0.0, 0.0f);
  // L is the speed-scaled span and M its scaled outer-plus-middle part; both are compared with the
  // output length N.
  const float L = g * D;
  const float M = g * v * D;
  bool pair = false;
  if (attack) {
    // The attack maps output time b to sample time b and its end to one of four sample times,
    // chosen by whether L and M exceed N.
    state->renderStart = b;
    SetPoint(timeMap, b, b);
    const float end = SnapToHopGrid(b + N, rate, hop);
    state->renderEnd = end;
    if (L > N && ignore && M > N) {
      SetPoint(timeMap, end, b + M);
      SetPoint(timeMap, b + N * u, b + u * v * g * D);
    } else if (L > N && M > N) {
      SetPoint(timeMap, end, b + N / g);
      // The intermediate point is set only when it lies before the end.
      if (N > M * u) SetPoint(timeMap, b + N * u, b + N * u / g);
    } else if (L > N) {
      SetPoint(timeMap, end, b + std::min(D, N - M + v * D));
      pair = true;
    } else {
      SetPoint(timeMap, end, b + D);
      pair = true;
    }
  } else {
    // The release anchors its end at etime and places its start S of the way back from the end;
    // with S 1 the start is b.
    const float end = SnapToHopGrid(b + f, rate, hop);
    state->renderEnd = end;
    SetPoint(timeMap, end, e);
    const float start = SnapToHopGrid((1.0f - S) * f + b, rate, hop);
    state->renderStart = start;
    if (L > N && ignore && M > N) {
      SetPoint(timeMap, start, e - M);
      SetPoint(timeMap, end - N * u, e - u * v * g * D);
    } else if (L > N && M > N) {
      SetPoint(timeMap, start, e - N / g);
      if (N > M * u) SetPoint(timeMap, end - N * u, e - N * u / g);
    } else if (L > N) {
      SetPoint(timeMap, start, e - std::min(D, N - M + v * D));
      pair = true;
    } else {
      SetPoint(timeMap, start, e - D);
      // Only a release with ignoreDurationCtrl gets this extra point near its end.
      if (ignore) SetPoint(timeMap, end - N * u, e - u * D);
      pair = true;
    }
  }
  // The part next to the stationary middle plays at speed 1/g; the outer part takes the rest.
  if (pair && v < 0.999f) {
    // The stretched part is v of the played length; a v of 0.999 or more skips the pair of points.
    const float P = std::min(L, N) * v;
    if (attack) {
      SetPoint(timeMap, b + P, b + P / g);
      SetPoint(timeMap, b + P * u, b + P * u / g);
    } else {
      SetPoint(timeMap, state->renderEnd - P, e - P / g);
      SetPoint(timeMap, state->renderEnd - P * u, e - P * u / g);
    }
  }
  // The pre/post window is set only when the attenuation is not exactly 1, and it spans the outer
  // part scaled by g.
  if (state->phaseNoiseAttenuationInPrePostSegment != 1.0f) {
    if (attack) {
      state->prePostWindowStart = state->renderStart;
      state->prePostWindowEnd = state->renderStart + B * g;
    } else {
      state->prePostWindowStart = state->renderEnd - C * g;
      state->prePostWindowEnd = state->renderEnd;
    }
  }
  // A point past the render end at sample time T + 1, one beyond the track duration.
  SetPoint(timeMap, state->renderEnd + T + 1.0f - e, T + 1.0f);
  timeMap.SetValue(1.0, 1.0f);

  CEnvelope& caller = store.caller;
  SetupPointCurve(caller, tkz::kEnvelopeLinear, -10000.0f, 10000.0f, true);
  caller.ForgetSearchHint();
  for (int j = 0; j < n; ++j) caller.SetValue(request.times[j] / kMs, request.targetF0[j]);
  // The request's target f0 becomes the caller curve, and its first point is repeated only when
  // the first time is after 0.
  RepeatEnds(caller, request.times[0] > 0.0f);

  CEnvelope& sampleF0 = store.sampleF0;
  BuildSampleF0Curve(frames, sampleF0, -10000.0f, 10000.0f, true);

  if (state->targetF0 == nullptr) {
    state->targetF0 = store.freshTargetF0 != nullptr ? store.freshTargetF0.release() : new CEnvelope;
  }
  CEnvelope& target = *state->targetF0;
  SetupPointCurve(target, tkz::kEnvelopeCubic, -10000.0f, 10000.0f, true);
  // The effect parameters are replaced on every call, and the transposition curve starts empty.
  delete state->effectParameters;
  state->effectParameters = nullptr;
  state->effectParameters = store.freshEffects != nullptr ? store.freshEffects.release() : new VoiceEffectParameters;
  CEnvelope& ratio = state->effectParameters->curves[VoiceEffectParameters::kJXWLeadVoicePitchTransposition];
  ratio.Reset();

  // The f0 arrays are made anew only when they are too small for the request.
  GrowF0Arrays(*state, static_cast<int32_t>(n));
  float* times = state->f0Times;
  float* values = state->f0Values;
  std::vector<float>& source = store.source;
  source.assign(static_cast<size_t>(n), 0.0f);
  // The f0 arrays hold exactly n points from here on.
  state->f0Count = n;

  // Must follow the time-map construction and the snapping, since it reads both from the state.
  ApplyConfigCurves(n, source.data(), b, request.times, *state, handle, sampleF0, request.depth, request.rate,
                    &store.scratch);
  // Computed after the time map because it reads renderStart or renderEnd through it.
  const float reference = CorrectedReference(*state, sampleF0, D);

  KlivTimbreCurve& timbre = attack ? state->attackTimbre : state->releaseTimbre;
  BuildTimbreReference(timbre, frames.boundary);

  for (int j = 0; j < n; ++j) {
    const double x = (b + request.times[j]) / kMs;
    const float t = timeMap.GetValue(x);
    const float c = caller.GetValue(request.times[j] / kMs);
    // A release's local time excludes the lead of (1 - S)·f before its played part.
    const float local = attack ? request.times[j] : request.times[j] - (1.0f - S) * f;
    const float w = Clamp(local / N, 0.0f, 1.0f);
    // The doubled shape makes a plateau of f0Level 0.5 keep the sample's deviation as it is; a
    // level of 1 doubles it.
    const float a = 2.0f * EvaluateLevelShape(w, handle.f0Shape);
    // The caller's f0 plus the sample's deviation from the reference: c 6000, source 6050,
    // reference 6000 and a 1 give 6050. Either side unvoiced gives unvoiced.
    float X = source[j] > kVoicedFloor && c > kVoicedFloor ? c + (source[j] - reference) * a : kUnvoiced;
    // An override replaces only a voiced result, so it can never turn an unvoiced step voiced.
    if (request.overrides[j] != kUnvoiced && X != kUnvoiced) X = request.overrides[j];
    times[j] = request.times[j];
    values[j] = X;
    // The shift is the frequency ratio for the cents difference, so +100 cents gives about 1.0595
    // and +1200 gives 2.
    const float shift = X > kVoicedFloor && source[j] > kVoicedFloor ? std::exp2((X - source[j]) / 1200.0f) : 1.0f;
    // The ratio is placed at the mapped sample time as a fraction of the track duration.
    ratio.SetValue(t / T, shift);
    // Keeps the first point equal to the second as points are added.
    if (ratio.GetPointCount() > 2) ratio.PointAt(0).value = ratio.PointAt(1).value;
    target.SetValue(x, X);
  }
  // The last points of both curves repeat their neighbours, and the target's first point does as
  // well.
  RepeatEnds(ratio, false);
  RepeatEnds(target, true);
  return 0;
}

}  // namespace tkz::kliv
