#include "kliv/renderer/kliv_renderer_steps.h"

#include <algorithm>
#include <cstddef>
#include <cmath>
#include <cstring>

#include "npw/base/envelope.h"
#include "npw/base/numeric_routines.h"
#include "npw/base/spectral_frame_processor.h"
#include "npw/sms/frame.h"

namespace tkz::kliv {

namespace {

// An index from a float position, clamped to [low, high] before the conversion (NaN gives low).
int ClampedIndex(double x, int low, int high) {
  if (!(x >= static_cast<double>(low))) return low;
  if (x >= static_cast<double>(high)) return high;
  return static_cast<int>(x);
}

// Tapers the quefrencies of a K-point transform: bins below `cut` pass, those from cut to 1.2 cut
// fall linearly toward 0, those above are cleared; the last bin (K / 2) is left alone.
void TaperQuefrencies(float* y, int K, float cut) {
  const float end = 1.2f * cut;
  const int bins = K / 2;
  // The three ranges in turn (the tests are monotonic in q): passed, falling, cleared.
  int q = 0;
  while (q < bins && static_cast<float>(q) < cut) ++q;
  for (; q < bins && static_cast<float>(q) < end; ++q) {
    const float scale = 1.0f - (static_cast<float>(q) - cut) / (0.2f * cut);
    y[2 * q] *= scale;
    y[2 * q + 1] *= scale;
  }
  // Multiplied rather than set, so that each value keeps the sign its zero would have.
  for (int j = 2 * q; j < 2 * bins; ++j) y[j] *= 0.0f;
}

}  // namespace

void MinimumPhaseFromLogAmplitudes(NPW::SpectralFrameProcessor& kernel, float* S, int M) {
  const float lambda = kDbToLog;
  S[0] = std::max(S[2] / lambda + 13.0f, -100.0f) * lambda;
  S[1] = 0.0f;
  kernel.InverseTransform(S, M);
  // The real cepstrum is even; adding its negative quefrencies onto the positive ones (and clearing
  // them) makes the log spectrum's imaginary part the phase of the minimum-phase filter.
  for (int q = 1; q < M / 2; ++q) {
    S[q] += S[M - q];
    S[M - q] = 0.0f;
  }
  kernel.ForwardTransform(S, M);
}

float PreviousSpectrumWeight(bool hasJump, float levelJump) {
  const float jump = std::fabs(levelJump);
  if (!hasJump || !(jump > 7.0f)) return 0.75f;
  return 0.75f - 0.75f * std::min((jump - 7.0f) / 5.0f, 1.0f);
}

void SmoothTowardPreviousSpectrum(float* S, float* previous, int M, int previousLength, float weight, int* extent) {
  if (previous[0] != kEmptySpectrumMark) {
    for (int j = 0; j < M; ++j) {
      S[j] = static_cast<float>(S[j] + weight * NPW::PhaseDifference(previous[j], S[j]));
    }
  }
  const int copied = std::min(M + 2, previousLength);
  const int written = extent != nullptr ? std::clamp(*extent, 0, previousLength) : previousLength;
  std::fill(previous, previous + written, 0.0f);
  std::memcpy(previous, S, sizeof(float) * static_cast<size_t>(copied));
  if (extent != nullptr) *extent = copied;
}

void SmoothDbSeries(NPW::SpectralFrameProcessor& kernel, const float* u, int L, int K, float cut, float* y) {
  const float lambda = kDbToLog;
  for (int j = 0; j < L; ++j) y[j] = std::max(u[j], -150.0f) * lambda;
  for (int j = 1; j < L; ++j) y[K - j] = y[j];
  for (int j = L; j <= K - L; ++j) y[j] = y[L - 1];
  y[K] = 0.0f;
  y[K + 1] = 0.0f;
  kernel.ForwardTransform(y, K);
  TaperQuefrencies(y, K, cut);
  kernel.InverseTransform(y, K);
  for (int j = 0; j < K; ++j) y[j] /= lambda;
}

void EstimateUpperEnvelope(NPW::SpectralFrameProcessor& kernel, const float* u, int L, int K, float cut1,
                           float cut2, const EnvelopeWork& work) {
  float* E = work.envelope;
  float* d = work.residual;
  float* G = work.correction;
  float* Gp = work.previousCorrection;
  SmoothDbSeries(kernel, u, L, K, cut1, E);
  for (int r = 0; r <= 10; ++r) {
    for (int j = 1; j < L; ++j) d[j] = std::max(u[j] - E[j], 0.0f);
    d[0] = L > 1 ? d[1] : 0.0f;
    SmoothDbSeries(kernel, d, L, K, cut2, G);
    if (r > 0) {
      const float damping = std::min(0.5f + 0.075f * static_cast<float>(r), 0.9f);
      for (int j = 0; j < L; ++j) G[j] = Gp[j] + damping * (G[j] - Gp[j]);
    }
    std::memcpy(Gp, G, sizeof(float) * static_cast<size_t>(L));
    for (int j = 0; j < L; ++j) E[j] += G[j];
  }
}

int PowerOfTwoAbove(int n) {
  int p = 1;
  while (p <= n && p < 65536) p *= 2;
  return p;
}

float WarpFormantFrequency(float /*unused*/, float s, float f) {
  if (s == 0.0f) return f;
  const float e = (1.0f - s / 2.0f) * f;
  if (s > 0.0f) {
    if (f <= 200.0f) return f;
    if (f <= 500.0f) return f - (s / 2.0f) * f * (f - 200.0f) / 300.0f;
    return e;
  }
  if (f <= 5000.0f) return e;
  if (f <= 10000.0f) return (f - e) * (f - 5000.0f) / 5000.0f + e;
  return f;
}

float BrightnessBoostAt(float nyquist, float g, float f) {
  if (f < 10000.0f) {
    const float x = (f - 10000.0f) / 5000.0f;
    return 30.0f * g * std::pow(10.0f, -(x * x));
  }
  return f < nyquist ? 30.0f * g : 0.0f;
}

void ShiftFormants(NPW::CSMSFrame& frame, float s, float nyquist, NPW::CEnvelope& curve) {
  if (s == 0.0f || frame.peakCount < 2 || !frame.peakFrequencies || !frame.peakMagnitudes) return;
  curve.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeCubic, -20000.0f, 20000.0f, 0.0f, 2, 0, 0);
  const int n = frame.peakCount;
  for (int k = 1; k < n; ++k) {
    const float f = frame.peakFrequencies[k];
    if (f <= 0.0f) continue;
    if (f > nyquist) break;
    curve.SetValue(f / nyquist, frame.peakMagnitudes[k]);
  }
  const int32_t points = curve.GetPointCount();
  // The ends follow the outer harmonics 3 dB down; the first end is written before the second reads
  // its neighbour, which matters only when a single harmonic gave the curve one inner point.
  curve.SetValue(0.0, curve.PointAt(1).value - 3.0f);
  curve.SetValue(1.0, curve.PointAt(points - 2).value - 3.0f);
  for (int k = 1; k < n; ++k) {
    const float f = frame.peakFrequencies[k];
    if (f <= 0.0f || f >= nyquist) continue;
    frame.peakMagnitudes[k] = curve.GetValue(WarpFormantFrequency(0.0f, s, f) / nyquist);
  }
}

void BrightenHarmonics(NPW::CSMSFrame& frame, float g, float nyquist) {
  if (!(g > 0.0f) || !frame.peakFrequencies || !frame.peakMagnitudes) return;
  const int n = frame.peakCount;
  double added = 0.0;
  for (int k = 1; k <= n - 3; ++k) {
    const float f = frame.peakFrequencies[k];
    if (f <= 0.0f) continue;
    if (f >= nyquist) break;
    const float boost = BrightnessBoostAt(nyquist, g, f);
    frame.peakMagnitudes[k] += boost;
    added += boost * std::max(frame.peakFrequencies[k + 1] - f, 0.0f);
  }
  if (n - 2 <= 1) return;
  const float correction = static_cast<float>(0.08 * added / nyquist);
  for (int k = 1; k <= n - 3; ++k) {
    const float f = frame.peakFrequencies[k];
    if (f <= 0.0f) continue;
    if (f >= nyquist) break;
    frame.peakMagnitudes[k] -= correction;
  }
}

float RepeatWeight(double c, double b) {
  constexpr int kMostSteps = 50;
  // Term 0 is c itself (0 x b would be NaN for an infinite step).
  auto below = [&](int k) { return k == 0 ? c : c - k * b; };
  auto above = [&](int k) { return k == 0 ? c : c + k * b; };
  int before = 0;  // terms c, c - b, c - 2b, ... at or above 0
  while (before <= kMostSteps && below(before) >= 0.0) ++before;
  int after = 0;  // terms c, c + b, c + 2b, ... below 1
  while (after <= kMostSteps && above(after) < 1.0) ++after;
  const int i = std::max(before - 1, 1);
  const int j = after - 1;
  return static_cast<float>(i) / static_cast<float>(i + 1 + j);
}

float MagnitudeAtHarmonic(const NPW::CSMSFrame& q, int h, float ratio) {
  const int last = q.peakCount - 1;
  const double x = static_cast<double>(h) * ratio;
  const double whole = std::floor(x);
  const float f = std::isfinite(x) ? static_cast<float>(x - whole) : 0.0f;
  const int lo = ClampedIndex(whole, 1, last);
  const int hi = ClampedIndex(whole + 1.0, 1, last);
  return (1.0f - f) * q.peakMagnitudes[lo] + f * q.peakMagnitudes[hi];
}

int ChooseSourcePeak(const NPW::CSMSFrame& c, const SourcePeakChoice& in) {
  const float* mag = c.peakMagnitudes.data();
  int upper = c.peakCount - 1;
  if (in.nextPeakCount >= 0) upper = std::min(upper, in.nextPeakCount - 1);
  upper = std::max(upper, 1);
  if (c.peakCount < 2 || mag == nullptr) return std::min(1, std::max(c.peakCount - 1, 0));
  const double position =
      static_cast<double>(in.k) * in.transposition * (in.warp > 0.0f ? in.warpRatio : 1.0f) + 0.5;
  int j = ClampedIndex(position, 1, upper);
  if (in.k >= 2 && in.regionHasTwoFrames) {
    const int up = std::min(j + 1, upper);
    const int down = j >= 2 ? j - 1 : 1;
    const int e = in.previousChoice;
    if (in.previousUsable) {
      if (down == e) {
        if (mag[down] > mag[j] + 10.0f) j = down;
        if (up == e && mag[up] > mag[j] + 10.0f) j = up;
      } else if (up == e) {
        if (mag[up] > mag[j] + 10.0f) j = up;
      } else {
        if (mag[down] > mag[j] + 15.0f) j = down;
        if (mag[up] > mag[j] + 15.0f) j = up;
      }
      return j;
    }
    // Without a voiced previous frame a louder neighbour on either side sends the choice down.
    if (mag[down] > mag[j] + 15.0f || mag[up] > mag[j] + 15.0f) return down;
  }
  if (in.k == 1 && mag[1] > mag[j] + 15.0f) j = 1;
  return j;
}

int RecordCount(const RecordList& list) {
  if (list.begin == nullptr || list.end == nullptr || list.end <= list.begin) return 0;
  return static_cast<int>((list.end - list.begin) / kRecordBytes);
}

const uint8_t* RecordAt(const RecordList& list, int i) {
  return i >= 0 && i < RecordCount(list) ? list.begin + static_cast<ptrdiff_t>(i) * kRecordBytes : nullptr;
}

}  // namespace tkz::kliv
