/*
 * Scores candidate fundamentals of one spectrum on a grid of eighth-bins and derives a pick list,
 * a clarity value and a harmonic envelope from those scores. Prepare turns the spectrum into
 * natural-log levels, builds a masking curve from overlapping log-spaced bands, and whitens each
 * peak's segment by that curve. When the bin count changes, it also rebuilds the per-position
 * harmonic tap table through BuildCandidateTable. SalienceAt scores one position from the whitened
 * levels and caches the result in salience_/computed_, and Prepare clears that cache. Clarity and
 * PickCandidates read scores only through SalienceAt, so Prepare must run first for each spectrum.
 */
#include "npw/analysis/salience_analyser.h"

#include <algorithm>
#include <cmath>

namespace {

// Zero, negative and NaN inputs map to this level, and every level is kept at or above it.
constexpr float kLogFloor = -5.0f;
constexpr float kLogOffset = 20.794415f;  // ln 2^30: with scale 2^-30 the log of the unscaled value

// For example, v = 2^-30 gives -20.79 + 20.79 = 0, and v = 1 gives about 20.79; the negated
// comparison also sends NaN to the floor.
float LogLevel(double v) {
  if (!(v > 0.0)) return kLogFloor;
  return std::max(kLogFloor, static_cast<float>(std::log(v)) + kLogOffset);
}

// Returns null when there is no array or it cannot grow to count floats; callers then write
// nothing.
float* Hold(NPW::AnalysisArray* array, int count) {
  if (array == nullptr || !array->Reserve(count)) return nullptr;
  return array->data();
}

}  // namespace

SalienceAnalyser::SalienceAnalyser() {
  // For i = 0, 1 and 2 this gives 1, 1/1.5 = 0.667 and 1/2.5 = 0.4, so from the second harmonic on
  // the weight is 1/(i + 0.5).
  for (int i = 0; i < kTapRoom; ++i) harmonicWeight_[i] = 1.0f / (std::max(i - 0.5f, 0.0f) + 1.0f);
}

void SalienceAnalyser::Release() {
  std::vector<float>().swap(maskedLog_);
  std::vector<float>().swap(plainLog_);
  std::vector<int>().swap(peakLabel_);
  std::vector<CandidateRecord>().swap(candidates_);
  std::vector<float>().swap(salience_);
  std::vector<uint8_t>().swap(computed_);
  positionCount_ = 0;
  binCount_ = 0;
}

// The result is not clamped, so callers clamp it. For example, with a Nyquist of 22050 and 1024
// bins, 1000 Hz gives floor(46.44 + 0.5) = 46.
int SalienceAnalyser::RoundedBin(float frequency) const {
  return static_cast<int>(std::floor(frequency / nyquist_ * static_cast<float>(binCount_) + 0.5f));
}

void SalienceAnalyser::BuildCandidateTable() {
  positionsPerBin_ = 8;
  recordsPerPosition_ = 1;
  positionCount_ = 0;
  if (binCount_ >= 3 && nyquist_ > 0.0f && std::isfinite(nyquist_)) {
    // binsPerHz_ must already be set (Prepare does this first). For example, 22050 Hz over 1024
    // bins gives 0.0464 bins/Hz, so 6000 Hz is 278.6 bins and 2229 positions; the bin count minus
    // one caps this.
    positionCount_ = static_cast<int>(std::min(maxBandFrequency_ * binsPerHz_, binCount_ - 1.0) * 8.0);
  }
  // With 1024 bins over 22050 Hz, one position is 22050 / 8192 = 2.69 Hz.
  hzPerPosition_ = binCount_ > 0 ? nyquist_ / (binCount_ * 8.0f) : 0.0f;
  positionsPerHz_ = hzPerPosition_ > 0.0f ? 1.0f / hzPerPosition_ : 0.0f;
  candidates_.assign(positionCount_, CandidateRecord{});
  salience_.assign(positionCount_, 0.0f);
  computed_.assign(positionCount_, 0);
  const double logCeiling = std::log(12000.0);
  // Positions 0 to 2 keep default records with no taps and zero weights; SalienceAt rejects them
  // anyway.
  for (int j = 3; j < positionCount_; ++j) {
    CandidateRecord& record = candidates_[j];
    const float f = j * hzPerPosition_;
    // Frequencies are clamped to at least 40 Hz. At 40 Hz the weight is 1 - ln 11 / ln 12000 =
    // 0.745; at 1000 Hz it is 1 - ln 971 / ln 12000 = 0.268. Below 30 Hz the weight also falls
    // linearly toward 0.
    float weight = 1.0f - static_cast<float>(std::log(std::max(std::min(f, frequencyCeiling_), 40.0f) - 30.0f + 1.0f) /
                                             logCeiling);
    if (f < 30.0f) weight *= f / 30.0f;
    record.frequencyWeight = weight;
    // Harmonic i + 1 lies at (i + 1)(j - 0.5)/8 bins. For j = 100, the first harmonic is at
    // 12.4375, giving lowBin 12, highBin 13 and fraction 0.4375.
    const float base = j - 0.5f;
    float weightSum = 0.0f;
    int taps = 0;
    for (int i = 0; i < kMaxHarmonics; ++i) {
      const float d = (i + 1) * base / 8.0f;
      const int e = static_cast<int>(std::floor(d));
      // Stops before any tap whose upper bin times 8 passes positionCount_, which keeps highBin
      // within the log buffers.
      if (8 * (e + 1) > positionCount_) break;
      HarmonicTap& tap = record.taps[taps++];
      tap.lowBin = e;
      tap.highBin = e + 1;
      tap.fraction = d - e;
      tap.complement = 1.0f - (d - e);
      // Harmonics 1 to 3 get 1, harmonics 4 to 6 get 0.75, 0.5 and 0.25, and later harmonics get
      // 0. This factor only feeds the level check in SalienceAt.
      tap.rolloff = i <= 2 ? 1.0f : i <= 6 ? (6 - i) * 0.25f : 0.0f;
      weightSum += harmonicWeight_[i];
    }
    record.harmonicCount = taps;
    // Normalises by the weights of the taps actually kept, so a candidate with fewer harmonics is
    // not penalised by their count alone.
    record.inverseWeightSum = weightSum > 0.0f ? 1.0f / weightSum : 0.0f;
  }
}

void SalienceAnalyser::Prepare(const float* spectrum, int binCount, float scale) {
  // A missing spectrum or fewer than 3 bins is treated as zero bins: buffers and tables become
  // empty and the call returns after clearing the cache.
  if (spectrum == nullptr || binCount < 3) binCount = 0;
  if (binCount != binCount_ || maskedLog_.size() != static_cast<size_t>(binCount)) {
    maskedLog_.assign(binCount, 0.0f);
    plainLog_.assign(binCount, 0.0f);
    peakLabel_.assign(binCount, 0);
  }
  // A SetNyquist change with the same bin count and a non-empty table keeps the old table.
  if (binCount != binCount_ || candidates_.empty()) {
    binCount_ = binCount;
    binsPerHz_ = nyquist_ > 0.0f ? binCount / static_cast<double>(nyquist_) : 0.0;
    BuildCandidateTable();
  }
  // Clears the cache, so every SalienceAt call recomputes against this spectrum.
  std::fill(computed_.begin(), computed_.end(), 0);
  if (binCount_ == 0) return;

  for (int v = 0; v < binCount_; ++v) {
    const double value = scale != 1.0f ? static_cast<double>(spectrum[v] * scale) : spectrum[v];
    maskedLog_[v] = LogLevel(value);
  }
  // plainLog_ keeps the unwhitened levels for peak detection and for the level check in
  // SalienceAt; peakLevel_ is their maximum, at least 0.
  plainLog_ = maskedLog_;
  peakLevel_ = 0.0f;
  for (float v : plainLog_) peakLevel_ = std::max(peakLevel_, v);

  // Band centres: 0, 5, 10 Hz, then steps of 1.125 up to the first beyond the band table or Nyquist.
  bandEdge_[0] = 0.0f;
  bandEdge_[1] = 5.0f;
  bandEdge_[2] = 10.0f;
  bandCount_ = 0;
  // Edges grow as 10 × 1.125^(k-2). With a 6000 Hz limit, the first edge past it is at k = 57,
  // giving 57 bands. bandEdge_[bandCount_] then holds that first edge beyond the limit and serves
  // as the upper edge of the last band.
  for (int k = 3; k < kBandRoom; ++k) {
    bandEdge_[k] = bandEdge_[k - 1] * 1.125f;
    if (bandEdge_[k] > maxBandFrequency_ || bandEdge_[k] > nyquist_) {
      bandCount_ = k;
      break;
    }
  }
  for (int m = 0; m < bandCount_; ++m) {
    // Each band is a triangle that rises from the edge two bands below to its centre and falls to
    // the next edge, with squared weights. For lo = 10 and centre = 14, bins 10 to 13 weigh 0,
    // 0.0625, 0.25 and 0.5625.
    const int lo = m == 0 ? 0 : std::clamp(RoundedBin(bandEdge_[std::max(m - 2, 0)]), 0, binCount_ - 1);
    const int centre = std::clamp(RoundedBin(bandEdge_[m]), 0, binCount_ - 1);
    const int hi = std::clamp(RoundedBin(bandEdge_[m + 1]), 0, binCount_ - 1);
    double weighted = 0.0, weights = 0.0;
    for (int v = lo; v < centre; ++v) {
      const double w = 1.0 - static_cast<double>(centre - v) / (centre - lo);
      weighted += w * w * spectrum[v];
      weights += w * w;
    }
    const int width = std::max(1, hi - centre);
    for (int v = centre; v <= hi; ++v) {
      const double w = 1.0 - static_cast<double>(v - centre) / width;
      weighted += w * w * spectrum[v];
      weights += w * w;
    }
    const double level = (weights > 0.0 ? weighted / weights : weighted) * scale * 0.08;
    bandLevel_[m] = LogLevel(level);
  }
  float top = 0.0f;
  for (int m = 0; m < bandCount_; ++m) top = std::max(top, bandLevel_[m]);
  // Raises every band to within 10 log units of the loudest band.
  for (int m = 0; m < bandCount_; ++m) bandLevel_[m] = std::max(bandLevel_[m], top - 10.0f);
  // The spreading below reads this unspread copy, so one band's spread level never spreads again.
  std::copy(bandLevel_, bandLevel_ + bandCount_, bandLevelOwn_);
  for (int m = 0; m < bandCount_; ++m) {
    // Each band spreads its level to every other band, falling linearly with distance in Hz. The
    // fall is 0.0275 per Hz at 0 Hz and eases to 0.00225 per Hz from 2000 Hz up; the mask keeps
    // the maximum.
    const float slope = (std::min(bandEdge_[m] / 2000.0f, 1.0f) * 5.05f - 5.5f) / 200.0f;
    for (int t = 0; t < bandCount_; ++t) {
      if (t != m) bandLevel_[t] = std::max(bandLevel_[t], bandLevelOwn_[m] + slope * std::fabs(bandEdge_[t] - bandEdge_[m]));
    }
  }
  // Without bands, maskedLog_ stays equal to plainLog_ and peakLabel_ is not rewritten.
  if (bandCount_ == 0) return;

  // Segments run from one local minimum (or floor value) to the next; each is whitened by the mask
  // at its peak. Comparisons read the log values before whitening.
  const float* log = plainLog_.data();
  int start = 0, peak = 0, band = 0;
  int lower = RoundedBin(bandEdge_[0]), upper = RoundedBin(bandEdge_[1]);
  // A local maximum updates the peak. A local minimum, or a value at the floor, closes the segment
  // [start, i), labels it with that peak, and starts the next segment with i as its peak.
  for (int i = 1; i <= binCount_ - 2; ++i) {
    if (log[i] > log[i - 1] && log[i] > log[i + 1]) {
      peak = i;
    } else if ((log[i] < log[i - 1] && log[i] < log[i + 1]) || log[i] <= kLogFloor) {
      float mask;
      // Peaks only increase along the scan, so the band cursor only moves forward. The mask is
      // then interpolated linearly between adjacent band levels by bin; a peak at bin 49 between
      // band bins 46 and 52 takes the midpoint.
      if (peak < lower) {
        mask = bandLevel_[band];
      } else {
        while (peak >= upper && band < bandCount_ - 1) {
          ++band;
          lower = upper;
          upper = RoundedBin(bandEdge_[band + 1]);
        }
        mask = band < bandCount_ - 1
                   ? bandLevel_[band] + (bandLevel_[band + 1] - bandLevel_[band]) * (peak - lower) / (upper - lower)
                   : bandLevel_[band];
      }
      for (int x = start; x < i; ++x) {
        maskedLog_[x] = std::max(0.0f, maskedLog_[x] - mask);
        peakLabel_[x] = peak;
      }
      start = i;
      peak = i;
    }
  }
  // The tail after the last closing point gets the last band's level subtracted without the clip
  // at 0, and gets label 0.
  for (int x = start; x < binCount_; ++x) {
    maskedLog_[x] -= bandLevel_[bandCount_ - 1];
    peakLabel_[x] = 0;
  }
}

float SalienceAnalyser::SalienceAt(int position) {
  // Rejected positions are not cached.
  if (position < 3 || position >= positionCount_) return 0.0f;
  if (computed_[position] != 0) return salience_[position];
  const CandidateRecord& record = candidates_[position];
  float best = 0.0f;
  if (record.harmonicCount > 0) {
    int last = -1;
    float sum = 0.0f, previous = 0.0f, top = 0.0f;
    for (int i = 0; i < record.harmonicCount; ++i) {
      const HarmonicTap& tap = record.taps[i];
      // Linear interpolation of the whitened level between the two bins around the harmonic, times
      // that harmonic's weight.
      const float m =
          (tap.fraction * maskedLog_[tap.highBin] + tap.complement * maskedLog_[tap.lowBin]) * harmonicWeight_[i];
      const int label = peakLabel_[tap.lowBin];
      // The comparison is only with the previously counted harmonic. For example, harmonics 5 and
      // 6 on one peak with values 0.3 and 0.5 leave 0.5 in the sum; the weaker one is skipped
      // entirely, including its level check.
      if (label != last) {
        sum += m;
      } else if (m >= previous) {
        sum = sum - previous + m;  // two harmonics on one peak: the stronger counts
      } else {
        continue;
      }
      last = label;
      previous = m;
      // top is the highest rolloff-weighted unwhitened level among the counted harmonics, so only
      // harmonics 1 to 6 can raise it.
      top = std::max(top, (tap.fraction * plainLog_[tap.highBin] + tap.complement * plainLog_[tap.lowBin]) * tap.rolloff);
    }
    sum *= record.inverseWeightSum;
    // Scales down candidates whose low harmonics sit far below the spectrum's peak. With a peak of
    // 20 and a top of 7, the factor is 10/20 = 0.5.
    if (peakLevel_ > 0.0f) sum *= std::min((top + 3.0f) / peakLevel_, 1.0f);
    best = std::max(best, sum);
  }
  // best starts at 0, so a negative sum scores 0.
  const float score = best * record.frequencyWeight * 200.0f;
  salience_[position] = score;
  computed_[position] = 1;
  return score;
}

// Clarity is the population standard deviation of the scores over the F0 range, divided by 30 and
// halved; a deviation of 12 gives 0.2. It fills the cache for that range as a side effect.
float SalienceAnalyser::Clarity() {
  int lo = 3, hi = positionCount_;
  // A minimum F0 of 0 selects all positions. Otherwise lo can fall below 3, and those positions
  // score 0.
  if (minF0_ != 0.0f) {
    lo = static_cast<int>(minF0_ * positionsPerHz_ + 0.5f);
    hi = static_cast<int>(maxF0_ * positionsPerHz_ + 0.5f);
  }
  hi = std::min(hi, positionCount_);
  lo = std::max(lo, 0);
  if (hi <= lo) return 0.0f;
  double sum = 0.0, squares = 0.0;
  for (int p = lo; p < hi; ++p) {
    const double s = SalienceAt(p);
    sum += s;
    squares += s * s;
  }
  const int n = hi - lo;
  const double mean = sum / n;
  const double deviation = std::sqrt(std::max(0.0, squares / n - mean * mean));
  return static_cast<float>(std::max(0.0, deviation / 30.0) * 0.5);
}

void SalienceAnalyser::PickCandidates(int count, NPW::AnalysisArray* saliences, NPW::AnalysisArray* frequencies,
                                      float minHz, float maxHz) {
  // Both outputs are grown to at least one float even when count is 0, and then the call returns.
  count = std::clamp(count, 0, 10);
  float* kept = Hold(saliences, std::max(count, 1));
  float* hz = Hold(frequencies, std::max(count, 1));
  if (kept == nullptr || hz == nullptr || count == 0) return;
  if (minHz < 0.0f) minHz = minF0_;
  if (maxHz < 0.0f) maxHz = maxF0_;
  const int lo = std::max(0, static_cast<int>(positionsPerHz_ * minHz + 0.5f));
  const int hi = std::min(positionCount_, static_cast<int>(positionsPerHz_ * maxHz + 0.5f));
  int positions[10] = {};
  std::fill(kept, kept + count, 0.0f);
  std::fill(hz, hz + count, 0.0f);
  auto score = [&](int p) { return p >= lo && p < hi ? SalienceAt(p) : 0.0f; };
  // kept stays sorted ascending, and kept[0] is the weakest entry, so a score must beat it to
  // enter.
  for (int i = lo + 1; i <= hi - 2; ++i) {
    const float s = score(i);
    if (!(s > kept[0])) continue;
    bool maximum = true;
    // A position counts as a maximum when no score within 3 positions is strictly greater, so an
    // equal neighbour still allows it.
    for (int q = std::max(lo, i - 3); q <= std::min(i + 3, hi - 1) && maximum; ++q) maximum = q == i || !(score(q) > s);
    if (!maximum) continue;
    int k = 1;
    while (k < count && !(kept[k] > s)) ++k;
    for (int e = 1; e < k; ++e) {
      kept[e - 1] = kept[e];
      positions[e - 1] = positions[e];
    }
    kept[k - 1] = s;
    positions[k - 1] = i;
  }
  for (int e = 0; e < count; ++e) {
    if (kept[e] == 0.0f) continue;
    const int p = positions[e];
    // Fits a parabola through the three scores. With before 1, here 2 and after 1.5, d = -1.5 and
    // the offset is (1 - 1.5) × 0.5 / -1.5 = +0.167 positions, toward the larger neighbour.
    const float here = score(p), before = score(p - 1), after = score(p + 1);
    float refined = static_cast<float>(p);
    if (here > before && here > after) {
      const float d = before - 2.0f * here + after;
      if (d != 0.0f) refined += (before - after) * 0.5f / d;
    }
    hz[e] = refined * hzPerPosition_;
  }
}

void SalienceAnalyser::HarmonicEnvelope(float fundamental, float widthFactor, const float* spectrum, float scale,
                                        int count, NPW::AnalysisArray* envelope) const {
  float* out = Hold(envelope, std::max(count, 1));
  if (out == nullptr || count <= 0) return;
  if (!(fundamental > 0.0f) || spectrum == nullptr || binCount_ <= 0) {
    std::fill(out, out + count, 0.0f);
    return;
  }
  // This is the number of harmonics below Nyquist minus one; a fundamental above half the Nyquist
  // frequency gives fewer than 1, and every output value is then 1.
  const int n = static_cast<int>(std::min(std::floor(nyquist_ / fundamental) - 1.0f, 100000.0f));
  const int w = std::clamp(static_cast<int>(widthFactor * 6.0f), 1, 19);
  float kernel[20];
  // The kernel is a triangular weight over distance from the harmonic's bin; w of at most 19 keeps
  // indices within its 20 entries.
  for (int k = 0; k <= w; ++k) kernel[k] = 1.0f - static_cast<float>(k) / w;
  if (n < 1) {
    std::fill(out, out + count, 1.0f);
    return;
  }
  std::vector<float> levels(n);
  for (int i = 0; i < n; ++i) {
    const int c = static_cast<int>(std::floor((i + 1) * fundamental * binsPerHz_ + 0.5));
    float level = 0.0f;
    for (int v = std::max(0, c - w); v <= std::min(c + w, binCount_ - 1); ++v)
      level = std::max(level, kernel[std::abs(v - c)] * spectrum[v] * scale);
    // A harmonic without energy gets a very low level rather than minus infinity, so the curve stays finite.
    levels[i] = 10.0f * std::log10(std::max(level, 1e-30f));
  }
  // With one harmonic the envelope is flat at that harmonic's level, converted back from dB.
  if (n == 1) {
    std::fill(out, out + count, std::pow(10.0f, levels[0] / 10.0f));
    return;
  }
  const double spacing = fundamental * binsPerHz_;
  auto at = [&](long long i) { return levels[std::clamp<long long>(i, 0, n - 1)]; };
  for (int j = 0; j < count; ++j) {
    // Bin j lies between harmonic q + 1 at (q + 1) × spacing and the next harmonic. With spacing
    // 10 and j = 25, q = 1 and t = 0.5, between levels[1] and levels[2]. Bins below the first
    // harmonic reuse levels[0] through the clamp.
    const long long q = static_cast<long long>(std::floor(j / spacing)) - 1;
    const double t = (j - (q + 1) * spacing) / spacing;
    const double u = 1.0 - t;
    // These four weights are cubic interpolation through the levels at harmonics q, q + 1, q + 2
    // and q + 3: at t = 0 they are 0, 1, 0, 0, so the curve passes through each harmonic's level.
    const double w0 = u * u * u / 6 - u / 6;
    const double w1 = (2 - t) * (2 - t) * (2 - t) / 6 - 2 * u * u * u / 3 - t / 6 + u / 3;
    const double w2 = (1 + t) * (1 + t) * (1 + t) / 6 - 2 * t * t * t / 3 - u / 6 + t / 3;
    const double w3 = t * t * t / 6 - t / 6;
    const double v = w0 * at(q - 1) + w1 * at(q) + w2 * at(q + 1) + w3 * at(q + 2);
    out[j] = static_cast<float>(std::pow(10.0, v / 10.0));
  }
}
