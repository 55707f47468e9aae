/*
 * Computes per-frame spectral features from a power spectrum, a complex spectrum and a
 * frequency-ordered peak table, and writes them into FeatureBlock words, peak levels, envelope
 * arrays and a peak-envelope curve. Each function checks its own inputs. When a pointer is null, a
 * count is not positive, or the pitch or Nyquist frequency is not positive, it returns early or
 * returns a neutral value such as -1 or 0. Shared helpers convert levels to dB in double, clamp
 * indices with NaN sent to the low end, and test for voicing and for peak arrays. Some functions
 * read what others write: SpectralFlux compares cosine words that CepstralFeatures fills, and
 * PeakEnvelopeFromHarmonics reads sampled envelope magnitudes, such as those EnvelopeFromSpectrum
 * writes, and then frees them.
 */
#include "npw/analysis/spectral_features.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>
#include <vector>

#include "base/curves/envelope_core.h"
#include "npw/base/envelope.h"
#include "npw/base/numeric_routines.h"
#include "npw/sms/frame_layout.h"
#include "npw/sms/line_fit.h"

namespace NPW {
using namespace FrameBits;
namespace {

// Marks a missing peak or envelope magnitude; every reader below skips entries equal to it.
constexpr float kNoValue = CSMSFrame::kNoMagnitude;
// Width of each phase band in Hz; BandCountFor and BandPhaseFeatures share it, so a band index
// maps back to the same edges.
constexpr float kBandWidth = 1500.0f;

// AmplitudeToDB taken in double, so that a sum of loud bins beyond the float range still gives a level
// (the float range's end) rather than a conversion out of range: -FLT_MAX for x not above 0.
float ToDb(double x) {
  if (!(x > 0.0)) return -FLT_MAX;
  const double db = 20.0 * std::log10(x / 32768.0);
  return static_cast<float>(std::clamp(db, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)));
}

// Clamps, then truncates toward zero. NaN fails x == x and maps to low, so a bad frequency or
// division still yields an index in range.
int ToIndex(double x, int low, int high) {
  if (!(x == x)) return low;
  return static_cast<int>(std::clamp(x, static_cast<double>(low), static_cast<double>(high)));
}

// Usable peaks need both mask bits, both arrays and a positive count; every later read of
// peakFrequencies[0] relies on this test.
bool HasPeakArrays(const CSMSFrame& frame) {
  return (frame.mask & (PeakMagnitudes | PeakFrequencies)) == (PeakMagnitudes | PeakFrequencies) &&
         frame.peakMagnitudes && frame.peakFrequencies && frame.peakCount > 0;
}

// Gives 0 for an unvoiced frame and for a negative or non-finite pitch, so callers only need to
// test p > 0.
float PitchOf(const CSMSFrame& frame) {
  return frame.pitch > 0.0f && std::isfinite(frame.pitch) ? frame.pitch : 0.0f;
}

// Mean linear amplitude of the peaks from `low` Hz on, in table order, up to the first one above `high`.
double MeanAmplitude(const SpectralPeak* peaks, int count, float low, float high) {
  double sum = 0.0;
  int n = 0;
  for (int k = 0; k < count; ++k) {
    if (peaks[k].frequency > high) break;
    if (peaks[k].frequency < low) continue;
    sum += DbToAmplitude(peaks[k].magnitude);
    ++n;
  }
  // Gives 0 when no peak fell in the band; PeakBandRatio treats that as no low band.
  return n > 0 ? sum / n : 0.0;
}

}  // namespace

// Example: a low-band mean of 0.5 and a high-band mean of 0.05 give 0.1. An empty high band gives
// 0, not -1.
float PeakBandRatio(const SpectralPeak* peaks, int count) {
  if (peaks == nullptr || count <= 0) return -1.0f;
  const double low = MeanAmplitude(peaks, count, 100.0f, 1500.0f);
  const double high = MeanAmplitude(peaks, count, 7000.0f, 9000.0f);
  return low != 0.0 ? static_cast<float>(high / low) : -1.0f;
}

// Works in place. The count is clamped to [0, kMaxSpectralPeaks], and a null table gives 0.
int PrunePeakSlopes(SpectralPeakList& list, bool dropBelow40) {
  SpectralPeak* p = list.table.get();
  int count = p != nullptr ? std::clamp(list.count, 0, kMaxSpectralPeaks) : 0;
  // Shifts the tail left by one over entry g; slots past the new count keep stale copies.
  auto remove = [&](int g) {
    std::copy(p + g + 1, p + count, p + g);
    --count;
  };
  // Stops two before the end, so g + 1 is always in range and the entries at count - 2 and count -
  // 1 are never tested as g.
  for (int g = 0; g < count - 2;) {
    const float dF = p[g + 1].frequency - p[g].frequency;
    const float dM = p[g + 1].magnitude - p[g].magnitude;
    // Two peaks at one frequency (or levels without a finite difference) form no flank.
    const float slope = dF != 0.0f && std::isfinite(dM) ? dM / dF : 0.0f;
    // Example: 1000 Hz at -40 dB followed by 1010 Hz at -30 dB is a slope of 1 dB per Hz, so the
    // lower peak at g is removed.
    if ((dropBelow40 && p[g].frequency < 40.0f) || slope > 0.4f) {
      remove(g);
      // Steps back so the new neighbour pair is tested again, but g never goes below 1 this way.
      if (g > 1) --g;
    } else if (slope < -0.4f) {
      // g stays, so the peak is next compared with the neighbour that followed the removed one.
      remove(g + 1);
    } else {
      ++g;
    }
  }
  list.count = count;
  return count;
}

// Builds a linear curve over f / nyquist with one point per 100 Hz up to limit. Each point is the
// power-weighted mean power of a band around it. The curve is then converted to dB, and each peak
// is measured against it.
void RelativePeakLevels(const float* power, int n, float nyquist, float limit, SpectralPeak* peaks, int count) {
  if (power == nullptr || peaks == nullptr || n < 2 || !(nyquist > 0.0f)) return;
  CEnvelope curve;
  curve.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -1e30f, 1e30f, 0.0f, 2, 0, 0);
  for (int i = 0; i <= 220; ++i) {
    const float f = 100.0f * static_cast<float>(i);
    if (f > limit) break;
    // Each side of the band is at least 50 Hz wide, and the upper side is wider: at 1000 Hz the
    // band runs from 660 to 1580 Hz.
    const float lo = f - std::max(50.0f, 0.34f * f);
    const float hi = f + std::max(50.0f, 0.58f * f);
    // Maps Hz to a bin over n - 1 steps up to nyquist, rounding half up.
    const int a = ToIndex(std::trunc(lo / nyquist * static_cast<float>(n - 1) + 0.5f), 0, n - 1);
    // b is exclusive and at least a + 1, so every band covers at least one bin.
    const int b = std::min(std::max(ToIndex(std::trunc(hi / nyquist * static_cast<float>(n - 1) + 0.5f), 0, n), a + 1), n);
    double value = 0.0;
    if (a < b) {
      // A whole-bin centre, so that a band of one bin weighs that bin fully.
      const int centre = (a + b) / 2;
      const double half = b - centre;
      double num = 0.0, den = 0.0;
      for (int k = a; k < b; ++k) {
        // Fourth-power taper from 1 at the centre to 0 at a distance of half. For a = 10 and b =
        // 20: centre 15, half 5, and bin 17 weighs 0.6^4 ≈ 0.13.
        const double w = std::pow(1.0 - std::abs(k - centre) / half, 4.0);
        num += w * power[k] * power[k];
        den += w * power[k];
      }
      // The sum of w·p² over the sum of w·p is a mean biased toward the loudest bins; a silent
      // band gives 0.
      value = den != 0.0 ? num / den : 0.0;
    }
    curve.SetValue(f / nyquist, static_cast<float>(std::min(value, 1e30)));
  }
  const int points = curve.GetPointCount();
  // The last point copies its neighbour, so the curve's end is flat.
  if (points >= 2) curve.SetValueAt(points - 1, curve.GetValueAt(points - 2));
  // Power to amplitude to dB. A negative value counts as silence and becomes -FLT_MAX.
  for (int i = 0; i < points; ++i) curve.SetValueAt(i, ToDb(std::sqrt(std::max(0.0f, curve.GetValueAt(i)))));
  for (int i = 0; i < count - 2; ++i) {
    const float f = peaks[i].frequency;
    if (f > limit) break;
    const float e = curve.GetValue(f / nyquist);
    const float m = peaks[i].magnitude;
    // Example with e = -40: m = -55 gives -15, m = -75 lies more than 30 dB below and gives -200,
    // and m = -35 gives 0.
    float relative = m > e ? 0.0f : (m > e - 30.0f ? m - e : -200.0f);
    // At 2 kHz this subtracts a further 10 dB.
    relative -= f * 20.0f / 4000.0f;
    peaks[i].magnitude = relative;
  }
}

// Truncates, so a partial last band is absorbed: 22050 Hz gives 14 bands, and anything below 1500
// Hz gives 1.
int BandCountFor(float nyquist) {
  return std::max(1, ToIndex(std::trunc(nyquist / kBandWidth), 0, 1 << 16));
}

// For each peak, widens from the peak's bin to the nearest local minimum of the power on each
// side. It then averages the wrapped phase step between neighbouring bins over that lobe, weighted
// by power.
void BandPhaseFeatures(const float* s, const float* z, int n, float nyquist, const SpectralPeak* peaks, int count,
                       std::span<BandPhaseAccumulator> bands, FeatureBlockRecord& block) {
  for (BandPhaseAccumulator& band : bands) band = {};
  const int bandCount = static_cast<int>(bands.size());
  if (s != nullptr && z != nullptr && peaks != nullptr && n >= 3 && nyquist > 0.0f) {
    // z holds interleaved real/imaginary pairs; this is the phase of bin k in radians.
    auto phase = [&](int k) { return std::atan2(static_cast<double>(z[2 * k + 1]), static_cast<double>(z[2 * k])); };
    auto localMinimum = [&](int k) { return s[k] < s[k - 1] && s[k] < s[k + 1]; };
    for (int i = 0; i < count; ++i) {
      const float f = peaks[i].frequency;
      // Peak frequency to the nearest bin over n - 1 steps.
      const int c = ToIndex(std::trunc(static_cast<float>(n - 1) / nyquist * f + 0.5f), 0, n - 1);
      int lower = c, upper = c;
      while (lower > 1 && !localMinimum(lower)) --lower;
      while (upper < n - 1 && (upper < 1 || !localMinimum(upper))) ++upper;
      // Keeps lower at least 1 so that phase(k - 1) stays in range.
      lower = std::max(1, lower);
      double weighted = 0.0, total = 0.0;
      for (int k = lower; k <= upper; ++k) {
        weighted += PhaseDifference(phase(k), phase(k - 1)) * s[k];
        total += s[k];
      }
      // A lobe that yields 0 here is still counted in its band, which lowers that band's mean.
      const double value = upper - lower > 2 && total != 0.0 ? -weighted / total * 0.5 : 0.0;
      // The first band whose upper edge is not below the peak; the last band ends at nyquist.
      int b = 0;
      while (b < bandCount && (b == bandCount - 1 ? nyquist : kBandWidth * static_cast<float>(b + 1)) < f) ++b;
      // b reaches bandCount only when f lies above nyquist or bands is empty.
      if (b >= bandCount || !std::isfinite(value)) continue;
      bands[static_cast<size_t>(b)].sum += static_cast<float>(value);
      bands[static_cast<size_t>(b)].count += 1;
      if (value > 0.2) bands[static_cast<size_t>(b)].highSum += static_cast<float>(value);
    }
  }
  // Word 10 is reset, then collects each band mean. An empty band adds its sum, which is 0.
  block.Word(10) = 0.0f;
  // Stops at the block's last word, so bands beyond it are not written.
  for (int b = 0; b < bandCount && 51 + b <= FeatureBlockRecord::kWords - 1; ++b) {
    const BandPhaseAccumulator& band = bands[static_cast<size_t>(b)];
    const float mean = band.count > 0 ? band.sum / static_cast<float>(band.count) : band.sum;
    block.Word(51 + b) = mean;
    block.Word(10) += mean;
  }
}

// Words 92 to 110 are cosine coefficients 1 to 19 from CepstralFeatures; coefficient 0 in word 91
// is left out. If every word differs by 1, the result is sqrt(19) / 19 ≈ 0.23.
float SpectralFlux(const FeatureBlockRecord& older, const FeatureBlockRecord& newer) {
  double sum = 0.0;
  for (int k = 92; k <= 110; ++k) {
    const double d = static_cast<double>(newer.Word(k)) - older.Word(k);
    sum += d * d;
  }
  return static_cast<float>(std::sqrt(sum) / 19.0);
}

bool HighBandLevel(const float* power, int n, float nyquist, float* level) {
  if (power == nullptr || n <= 0 || !(nyquist > 0.0f)) return false;
  // The 1 kHz bin: at nyquist 22050 with n = 1024 it is floor(46.4) = 46, and the 3 kHz bin is
  // 139.
  const int lo = ToIndex(std::floor(1000.0 / nyquist * n), 0, n);
  const int hi = ToIndex(std::floor(3000.0 / nyquist * n), 0, 1 << 30);
  if (lo >= n) return false;
  double weighted = 0.0, weights = 0.0;
  for (int k = lo; k < n; ++k) {
    // Weight ramps from 0 at lo to 1 at hi: bin 92 between 46 and 139 weighs 46 / 93 ≈ 0.49. When
    // hi equals lo, every bin weighs 1 and nothing is divided.
    const double w = k < hi ? static_cast<double>(k - lo) / (hi - lo) : 1.0;
    weighted += w * ToDb(std::sqrt(std::max(0.0f, power[k])));
    weights += w;
  }
  // The mean is clamped to the float range before narrowing.
  if (weights > 0.0) *level = static_cast<float>(std::max(weighted / weights, -static_cast<double>(FLT_MAX)));
  return weights > 0.0;
}

// Example: pitch 200 with equally loud peaks at 198 and 402 gives (198 + 402 / 2) / 2 = 199.5.
bool HarmonicReestimate(const SpectralPeak* peaks, int count, float pitch, float* result) {
  if (peaks == nullptr || count <= 0 || !(pitch > 0.0f) || !std::isfinite(pitch)) return false;
  double sum = 0.0, weight = 0.0;
  int start = 0;
  for (int h = 0; h < 15; ++h) {
    const float target = static_cast<float>(h + 1) * pitch;
    int best = -1;
    for (int k = start; k < count; ++k) {
      const float f = peaks[k].frequency;
      if (std::fabs(f - target) < 0.5f * pitch && (best < 0 || peaks[k].magnitude > peaks[best].magnitude)) best = k;
      if (f > (static_cast<float>(h) + 1.5f) * pitch) break;
    }
    if (best < 0) continue;
    const double a = DbToAmplitude(peaks[best].magnitude);
    sum += peaks[best].frequency / static_cast<double>(h + 1) * a;
    weight += a;
    // Later harmonics scan from this peak on, so each search moves only forward through the
    // ascending table.
    start = best;
  }
  // Without a weighted harmonic the quotient has no value: the pitch stays.
  if (!(weight > 0.0)) return false;
  *result = static_cast<float>(sum / weight);
  return true;
}

// Interpolates a cubic curve through the peak levels over f / nyquist, averages it over 40
// overlapping bands, and takes a DCT-II of the 40 band means.
void CepstralFeatures(CSMSFrame& frame, float nyquist, const float* edges) {
  if (edges == nullptr || !frame.featureBlock || (frame.mask & FeatureBlock) == 0 || !HasPeakArrays(frame) ||
      !(PitchOf(frame) > 0.0f) || !(nyquist > 0.0f))
    return;
  CEnvelope curve;
  // Curve values are limited to -200 .. 0 dB.
  curve.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeCubic, -200.0f, 0.0f, 0.0f, 1, 0, 0);
  for (int k = 0; k < frame.peakCount; ++k) {
    const float f = frame.peakFrequencies[k];
    if (f > 0.0f && frame.peakMagnitudes[k] != kNoValue) curve.SetValue(f / nyquist, frame.peakMagnitudes[k]);
  }
  const int points = curve.GetPointCount();
  if (points >= 3) {
    // The ends follow the outermost peaks: 3 dB below the first, level with the last.
    curve.SetValue(0.0, curve.GetValueAt(1) - 3.0f);
    curve.SetValue(1.0, curve.GetValueAt(points - 2));
  }
  FeatureBlockRecord& block = *frame.featureBlock;
  for (int k = 0; k < 40; ++k) {
    float mean = 0.0f;
    // Band k spans edges[k] to edges[k + 2], so neighbouring bands share one edge interval.
    curve.GetAverage(edges[k] / nyquist, edges[k + 2] / nyquist, &mean);
    block.Word(11 + k) = mean;
  }
  // Clears the whole cosine range before writing only the first 20 words.
  for (int w = 91; w <= 130; ++w) block.Word(w) = 0.0f;
  for (int j = 0; j < 20; ++j) {
    double sum = 0.0;
    // Term j uses cos((k + 0.5)·j·π / 40); j = 0 gives the plain sum of the 40 band means.
    for (int k = 0; k < 40; ++k) sum += std::cos((k + 0.5) * j * std::numbers::pi / 40.0) * block.Word(11 + k);
    block.Word(91 + j) = static_cast<float>(sum);
  }
}

// z is in the wide layout, with the real DC value at z[0] and the real Nyquist value at z[2n].
// Both are real, so their phase is only a sign.
void EnvelopeFromSpectrum(CSMSFrame& frame, const float* z, int n) {
  if (z == nullptr || n <= 0) return;
  // Leaves the frame unchanged if allocation fails or gives fewer than n + 1 points.
  if (frame.AllocateEnvelope(n + 1, EnvelopeArrays, 0) != 0 || frame.envelopeCount < n + 1) return;
  auto endBin = [&](float value, int point) {
    frame.envelopeMagnitudes[point] = value != 0.0f ? ToDb(std::fabs(value)) : -200.0f;
    frame.envelopePhases[point] = value >= 0.0f ? 0.0f : 3.1415927f;
  };
  endBin(z[0], 0);
  endBin(z[2 * n], n);
  for (int k = 1; k < n; ++k) {
    const float re = z[2 * k], im = z[2 * k + 1];
    if (re != 0.0f || im != 0.0f) {
      // The magnitude is computed in double, so large parts cannot overflow before the dB
      // conversion.
      frame.envelopeMagnitudes[k] = ToDb(std::sqrt(static_cast<double>(re) * re + static_cast<double>(im) * im));
      frame.envelopePhases[k] = std::atan2(im, re);
    } else {
      frame.envelopeMagnitudes[k] = -200.0f;
      frame.envelopePhases[k] = 0.0f;
    }
  }
}

// Sums power below 1.5 harmonics and from 2.5 to 6.5 harmonics. The high sum is quartered, divided
// by the low sum, and the ratio goes through ToDb, which is relative to 32768. For example, a
// ratio of 1 gives -90.3 dB, so word 136 ≈ 4.10.
void LevelRatioFeatures(CSMSFrame& frame, const float* power, int n, int sampleRate) {
  if (!frame.featureBlock || power == nullptr || n <= 0 || sampleRate <= 0) return;
  FeatureBlockRecord& block = *frame.featureBlock;
  block.Word(136) = 0.0f;
  const float p = PitchOf(frame);
  if (p > 0.0f) {
    // With n = 1024 at 44100 Hz there are 0.0464 bins per Hz. A pitch of 200 puts 1.5 harmonics at
    // bin 13.9, so bins 0 to 13 form the low sum.
    const double binsPerHz = static_cast<double>(n) / (0.5 * sampleRate);
    double low = 0.0, high = 0.0;
    for (int k = 0; k <= n && k < 1.5 * p * binsPerHz; ++k) low += power[k];
    for (int k = ToIndex(std::trunc(2.5 * p * binsPerHz), 0, n + 1); k <= n && k < 6.5 * p * binsPerHz; ++k)
      high += power[k];
    // The 1e-5 floors keep a silent sum away from a zero ratio or a division by zero.
    block.Word(136) = ToDb(std::max(1e-5, 0.25 * high) / std::max(1e-5, low)) / 100.0f + 5.0f;
  }
  const bool firstPeak = p > 0.0f && HasPeakArrays(frame) && frame.peakFrequencies[0] > 0.0f;
  // Level scaled by 1/10; -10 marks a missing or unvoiced first peak.
  block.Word(134) = firstPeak ? frame.peakMagnitudes[0] / 10.0f : -10.0f;
}

// Entries are taken as harmonics by their index, not by their measured frequency: entry k becomes
// harmonic k + 1.
void HarmonicPeakLevels(CSMSFrame& frame, const float* power, int n, float nyquist) {
  const float p = PitchOf(frame);
  if (!(p > 0.0f) || power == nullptr || n <= 0 || !(nyquist > 0.0f) || !HasPeakArrays(frame)) return;
  // Example: pitch 200, n = 1024 and nyquist 22050 give 9.29 bins per harmonic.
  const double spacing = static_cast<double>(p) * n / nyquist;  // bins per harmonic
  for (int k = 0; k < frame.peakCount; ++k) {
    if (!(frame.peakFrequencies[k] > 0.0f)) continue;
    frame.peakFrequencies[k] = static_cast<float>(k + 1) * p;
    // The search runs from 0.25 to 1.75 spacings, which is three quarters of a spacing either side
    // of harmonic k + 1.
    const int first = ToIndex(std::trunc(spacing * (k + 0.25)), 0, n + 1);
    const int last = std::min(ToIndex(std::trunc(spacing * (k + 1.75)), 0, n), n);
    double v = 0.0;
    for (int j = first; j <= last; ++j) {
      const double d = (j - (k + 1) * spacing) / spacing;
      // Weight is 1 within a quarter spacing of the harmonic and falls linearly to 0 at three
      // quarters; at d = 0.5 it is 0.5.
      const double w = std::fabs(d) <= 0.25 ? 1.0 : (d < -0.25 ? (d + 0.75) * 2.0 : (0.75 - d) * 2.0);
      const double a = w * std::sqrt(std::max(0.0f, power[j]));
      v = std::max(v, a * a);
    }
    frame.peakMagnitudes[k] = ToDb(std::sqrt(v));
  }
}

void PeakEnvelopeFromHarmonics(CSMSFrame& frame, float nyquist, bool averagePitch, bool fromPeaks) {
  float p = PitchOf(frame);
  const bool peaks = HasPeakArrays(frame);
  // Example: peaks at 200, 402 and 597 Hz give (200 + 201 + 199) / 3 = 200.
  if (averagePitch && p > 0.0f && peaks && frame.peakFrequencies[0] > 0.0f) {
    double sum = 0.0;
    int used = 0;
    for (int k = 0; k < std::min(frame.peakCount, 15); ++k) {
      // An entry with frequency 0 but a known level adds 0 to the sum and still counts.
      if (frame.peakFrequencies[k] > 0.0f || frame.peakMagnitudes[k] != kNoValue) {
        sum += frame.peakFrequencies[k] / static_cast<double>(k + 1);
        ++used;
      }
    }
    if (used > 0 && sum > 0.0) p = static_cast<float>(sum / used);
  }
  FrameLayout layout;
  layout.mask = PeakEnvelopeCurve;
  frame.Allocate(layout, 1);
  // Without a curve the function returns here, and the envelope arrays are not freed.
  if (frame.peakEnvelopeCurve == nullptr) return;
  CEnvelope& curve = *frame.peakEnvelopeCurve;
  curve.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeCubic, -20000.0f, 20000.0f, 0.0f, 1, 0, 0);
  if (p > 0.0f && peaks && nyquist > 0.0f) {
    // m is 0 when there is no sampled envelope; in the envelope path every harmonic then gets
    // -200.
    const int m = (frame.mask & EnvelopeMagnitudes) != 0 && frame.envelopeMagnitudes ? frame.envelopeCount : 0;
    for (int k = 0; k < frame.peakCount; ++k) {
      if (!(frame.peakFrequencies[k] > 0.0f)) continue;
      const float position = static_cast<float>(k + 1) * p / nyquist;
      // fromPeaks also places harmonics above nyquist, while the envelope path stops at the first
      // one past 1.
      if (fromPeaks) {
        if (frame.peakMagnitudes[k] != kNoValue) curve.SetValue(position, frame.peakMagnitudes[k]);
        continue;
      }
      if (position > 1.0f) break;
      float loudest = -200.0f;
      if (m > 0) {
        // Envelope points span 0 .. nyquist; the window runs from half a harmonic below harmonic k
        // + 1 to half a harmonic above it.
        const int first = ToIndex(std::trunc((k + 0.5) * p / nyquist * (m - 1)), 0, m - 1);
        const int last = std::min(ToIndex(std::trunc((k + 1.5) * p / nyquist * (m - 1)), 0, m - 1), m - 1);
        for (int j = first; j <= last; ++j)
          if (frame.envelopeMagnitudes[j] != kNoValue) loudest = std::max(loudest, frame.envelopeMagnitudes[j]);
      }
      curve.SetValue(position, loudest);
    }
  }
  const int points = curve.GetPointCount();
  if (points >= 3) {
    curve.SetValue(0.0, curve.GetValueAt(1) - 3.0f);
    curve.SetValue(1.0, curve.GetValueAt(points - 2) - 3.0f);
  }
  // The envelope arrays are freed even when the curve holds no points.
  frame.Free(EnvelopeMagnitudes | EnvelopePhases, 0);
}

float SpectralSlope(const CSMSFrame& frame) {
  if (!HasPeakArrays(frame)) return 0.0f;
  const float first = frame.peakFrequencies[0];
  if (!(first > 0.0f)) return 0.0f;
  const int count = frame.peakCount;
  int g = -1;
  // g is the last index below 10 kHz, which includes entries without a frequency. It falls back to
  // the last peak within 50 dB of the first only when the first peak lies at 10 kHz or above.
  for (int k = 0; k < count; ++k)
    if (frame.peakFrequencies[k] < 10000.0f) g = k;
  if (g < 0) {
    for (int k = 0; k < count; ++k)
      if (frame.peakFrequencies[k] > 0.0f && frame.peakMagnitudes[k] > frame.peakMagnitudes[0] - 50.0f) g = k;
  }
  // The fit uses entries 0 to n - 1 with n = min(g, 20), so entry g itself is left out; at least
  // five entries are needed.
  const int n = std::min(g, 20);
  if (n <= 4) return 0.0f;
  float x[20], y[20];
  for (int k = 0; k < n; ++k) {
    const float f = frame.peakFrequencies[k];
    // An entry without a frequency has no place on the octave scale: it is left out of the fit.
    x[k] = f > 0.0f ? static_cast<float>(std::log10(f / first) / std::log10(2.0)) : kNoValue;
    y[k] = f > 0.0f ? frame.peakMagnitudes[k] : kNoValue;
  }
  float offset = 0.0f, slope = 0.0f;
  FitLine(n, x, y, &offset, &slope);
  return slope / 10.0f;
}

float HarmonicSalience(const void* /*unused*/, int n, const float* spectrum, float range, int /*unusedCount*/, float p,
                       int c, int d) {
  if (spectrum == nullptr || n < 2 || !(range > 0.0f) || c == 0) return 0.0f;
  const double step = static_cast<double>(d) / c;
  // Example: d = 1, c = 12 and p = 12 give 27.5·2 = 55 Hz.
  const double f0 = 27.5 * std::exp2(p * step);
  // Hz to fractional bins, where range is the frequency of bin n - 1.
  const double toBin = (n - 1) / static_cast<double>(range);
  // Linear interpolation, holding the end values outside 0 .. n - 1.
  auto at = [&](double x) {
    if (!(x > 0.0)) return static_cast<double>(spectrum[0]);
    if (x >= n - 1) return static_cast<double>(spectrum[n - 1]);
    const int i = static_cast<int>(x);
    const double t = x - i;
    return spectrum[i] + (spectrum[i + 1] - spectrum[i]) * t;
  };
  double amplitude[13];
  int measured = 0;
  for (int h = 0; h < 13; ++h) {
    const double centreHz = (h + 1) * f0;
    if (!(centreHz <= 20000.0)) break;
    // The search band spans 2.5 scale steps either side of harmonic h + 1, converted to bins.
    const double low = 27.5 * (h + 1) * std::exp2((p - 2.5) * step) * toBin;
    const double high = 27.5 * (h + 1) * std::exp2((p + 2.5) * step) * toBin;
    const double centre = centreHz * toBin;
    const double width = high - low;
    auto weighted = [&](double x) {
      // Weight falls linearly from 1 at the centre and reaches 0 at a distance of width / 1.9; it
      // is square-rooted before use.
      const double w = width > 0.0 ? 1.0 - 1.9 * std::fabs(x - centre) / width : 1.0;
      return at(x) * std::sqrt(std::max(0.0, w));
    };
    double best = std::max(0.0, weighted(low));
    best = std::max({best, weighted(centre), weighted(high)});
    // A band wider than one bin also tests every whole bin inside it.
    if (width > 1.0)
      for (double j = std::ceil(low); j <= high && j < n; j += 1.0) best = std::max(best, weighted(j));
    amplitude[measured++] = best;
  }
  // With fewer than six harmonics below 20 kHz, meaning f0 above about 3.3 kHz, the result is 0.
  if (measured < 6) return 0.0f;
  double bestMean = 0.0;
  double products = 0.0;
  // Running sum of neighbouring-harmonic products. From the fourth product on, the best running
  // mean is kept. With 13 harmonics, i runs from 1 to 11, so the last amplitude never enters.
  for (int i = 1; i <= measured - 2; ++i) {
    products += amplitude[i - 1] * amplitude[i];
    if (i >= 4) bestMean = std::max(bestMean, products / i);
  }
  return static_cast<float>(std::sqrt(std::max(0.0, bestMean)));
}

}  // namespace NPW
