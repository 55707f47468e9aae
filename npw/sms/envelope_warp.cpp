// The peak-locked warp of a frame's sampled spectral envelope: regions between neighbouring spectral
// peaks move whole to where the warp map sends their peaks, so each peak keeps its surroundings and its
// phase relation to them, and the phase advance the frequency shift causes is carried to the next frame.

#include "npw/sms/envelope_warp.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "npw/sms/epr_model.h"
#include "npw/sms/frame.h"

namespace NPW {

using namespace FrameBits;

namespace {

constexpr float kTwoPi = 6.28318530717958647692f;

// trunc(v) held within [lo, hi]; NaN gives lo.
int32_t TruncIn(double v, int32_t lo, int32_t hi) {
  if (!(v > lo)) return lo;
  if (!(v < hi)) return hi;
  return static_cast<int32_t>(v);
}

// A phase already brought towards [0, 2 pi) by whole turns, made sure to lie there: a phase too large
// for float turns to cancel (a huge time step) is wrapped in double, one that is not finite becomes 0.
float WrappedTurn(float value) {
  if (value >= 0.0f && value < kTwoPi) return value;
  if (!std::isfinite(value)) return 0.0f;
  double wrapped = std::fmod(static_cast<double>(value), static_cast<double>(kTwoPi));
  if (wrapped < 0.0) wrapped += kTwoPi;
  const float result = static_cast<float>(wrapped);
  return result >= 0.0f && result < kTwoPi ? result : 0.0f;
}

// A sampled curve's values as an array that reads 0 outside it.
struct Bins {
  float* values;
  int32_t count;
  float At(int64_t i) const { return i >= 0 && i < count ? values[i] : 0.0f; }
};

Bins SamplesOf(CEnvelope& curve) {
  if (curve.GetStorage() != tkz::kEnvelopeSamples) return {nullptr, 0};
  return {curve.Samples(), curve.GetSampleCount()};
}

// Sets a sampled work curve up with n values (kept when it already has n) and uniform positions.
void PrepareSamples(CEnvelope& curve, int32_t n) {
  if (curve.GetStorage() != tkz::kEnvelopeSamples || curve.GetSampleCount() != n) {
    curve.Setup(tkz::kEnvelopeSamples, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -FLT_MAX, FLT_MAX, 0.0f, n, 0, 0);
  }
  curve.SetUniform(1);
}

float Clamped(const CEnvelope& curve, float v) {
  if (v < curve.GetMinimum()) return curve.GetMinimum();
  if (v > curve.GetMaximum()) return curve.GetMaximum();
  return v;
}

// The energy of 125 Hz bands: band j sums `values` over a window about its start bin that widens from
// 125 Hz at 0 Hz to 2000 Hz at the top and lies more and more below the start up to 1 kHz.
void BandEnergies(CEnvelope& bands, const Bins& values, int32_t n, int32_t limit, int32_t W, int32_t H,
                  int32_t sourceLast, float rate) {
  PrepareSamples(bands, H);
  float* out = bands.Samples();
  const double half = rate * 0.5;
  for (int32_t j = 0; j < H; ++j) {
    const int64_t s = static_cast<int64_t>(j) * W;
    if (s >= n || s >= limit) break;
    const double r = static_cast<double>(s) / sourceLast;
    const double J = std::trunc((r * r * 1875.0 + 125.0) / half * sourceLast + 0.5);
    const double V = std::min(static_cast<double>(s) / (n - 1) * half / 1000.0, 1.0);
    const int32_t from = TruncIn(std::max(s - V / 2.0 * J, 0.0), 0, n - 1);
    const int32_t to = TruncIn(std::min(s + (1.0 - V / 2.0) * J, n - 1.0), 0, n - 1);
    double sum = 0.0;
    for (int32_t k = from; k <= to; ++k) sum += values.At(k < values.count ? k : values.count - 1);
    out[j] = Clamped(bands, static_cast<float>(std::clamp(sum, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX))));
  }
}

}  // namespace

int CSMSFrame::WarpEnvelopeByCents(float cents, EnvelopeWarpState* state) {
  if (state == nullptr) return 0;
  CEnvelope& map = state->warpMap;
  map.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -FLT_MAX, FLT_MAX, 0.0f, 2, 0, 0);
  map.SetValue(0.0, 0.0f);
  const float b = powf(2.0f, cents / 1200.0f);
  const float half = state->rate * 0.5f;
  const float c = 2500.0f / half;
  map.SetValue(c / b, c);
  const float c2 = 1000.0f / half + c / b;
  map.SetValue(c2, c2);
  map.SetValue(1.0, 1.0f);
  warpRegionEnd = c2;
  return WarpEnvelope(state);
}

int CSMSFrame::WarpEnvelope(EnvelopeWarpState* state) {
  if (state == nullptr) return 0;
  CEnvelope& accumulator = state->phaseAccumulator;
  const float p = GetPitchHz();
  if (!(p > 0.0f)) {
    Bins acc = SamplesOf(accumulator);
    for (int32_t i = 0; i < acc.count; ++i) acc.values[i] = 0.0f;
    return 0;
  }
  const bool usable = Has(EnvelopeCurve) && Has(EnvelopePhases) && envelopeCurve != nullptr &&
                      envelopeCurve->GetStorage() == tkz::kEnvelopeSamples;
  const int32_t N = usable ? envelopeCurve->GetSampleCount() : 0;
  // The accumulator follows the envelope's bin count (a new count starts it afresh).
  const int32_t bins = usable ? N : envelopeCount;
  if (accumulator.GetStorage() != tkz::kEnvelopeSamples || accumulator.GetSampleCount() != bins) {
    accumulator.Setup(tkz::kEnvelopeSamples, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -10.0f, 10.0f, 0.0f, bins, 0, 0);
  }
  if (!usable || N <= 0) return 0;

  const float rate = state->rate;
  const float half = rate * 0.5f;
  const CEnvelope& map = state->warpMap;
  const double u = N * warpRegionEnd;
  const double v = u + 100.0;
  const int32_t uBins = TruncIn(u, 0, N);
  const int32_t vBins = TruncIn(v, 0, INT32_MAX);
  const float offset = Has(EnvelopeMagnitudeOffset) ? envelopeMagnitudeOffset : 0.0f;
  const int32_t phaseCount = std::min(envelopeCount, N);

  // Phase advance of every bin by its shift in hertz over one frame step.
  Bins acc = SamplesOf(accumulator);
  if (acc.count >= 2) {
    const float w = static_cast<float>(acc.count - 1);
    for (int32_t i = 0; i < std::min(acc.count, vBins); ++i) {
      const float m = std::trunc(map.GetValue(i / w) * w + 0.5f);
      float value = acc.values[i] + (m / w * half - i / w * half) * kTwoPi * state->timeStep;
      value -= std::floor(value / kTwoPi) * kTwoPi;
      acc.values[i] = WrappedTurn(value);
    }
  }

  // The peak table: bin 0, the interior local maxima, then N closing the last region.
  Bins envelope = SamplesOf(*envelopeCurve);
  float* peaks = state->peakBins;
  int32_t entries = 0;
  peaks[entries++] = 0.0f;
  int32_t limit = vBins < N ? vBins : N;
  bool limitFound = false;
  for (int32_t i = 2; i <= N - 3; ++i) {
    const float e = envelope.values[i];
    if (!(e > envelope.values[i - 1] && e > envelope.values[i + 1])) continue;
    if (entries <= EnvelopeWarpState::kMaxInteriorPeaks) peaks[entries++] = static_cast<float>(i);
    if (!limitFound && i > vBins) {
      limit = i;
      limitFound = true;
    }
    if (entries > EnvelopeWarpState::kMaxInteriorPeaks && limitFound) break;
  }
  if (!limitFound) limit = vBins;
  peaks[entries++] = static_cast<float>(N);
  state->peakCount = entries;
  float* factors = state->peakFactors;
  for (int32_t k = 0; k < entries; ++k) factors[k] = 1.0f;
  const int32_t L = limit;
  const int32_t below = std::min(N, L);

  if (entries < 3) {
    for (int32_t j = 0; j < std::min(envelopeCount, uBins); ++j) envelopePhases[j] += acc.At(j);
    return 0;
  }

  CEnvelope& source = state->sourceCopy;
  envelopeCurve->CopyTo(source);
  Bins src = SamplesOf(source);
  if (src.count < 2) return 0;
  const int32_t sourceLast = src.count - 1;

  if (state->energyCorrection != 0) {
    for (int32_t j = 0; j < below; ++j) envelope.values[j] = EpRLinear(envelope.values[j] + offset);
    const int32_t W = TruncIn(125.0f / half * sourceLast, 0, INT32_MAX);
    const int32_t H = W > 0 ? N / W : 0;
    if (H > 0) {
      BandEnergies(state->inputBandEnergy, envelope, N, L, W, H, sourceLast, rate);
      CEnvelope& warped = state->warpedEnvelope;
      PrepareSamples(warped, N);
      float* out = warped.Samples();
      for (int32_t j = 0; j < below; ++j) {
        const double at = map.GetValue(static_cast<double>(j) / (N - 1)) * (N - 1);
        out[j] = Clamped(warped, envelopeCurve->GetValue(at));
      }
      BandEnergies(state->outputBandEnergy, SamplesOf(warped), N, L, W, H, sourceLast, rate);
      for (int32_t k = 0; k < entries; ++k) {
        if (!(peaks[k] < L)) continue;
        const double a = peaks[k] / (N - 1);
        const float g = EpRDecibels(state->inputBandEnergy.GetValue(a * (H - 1)));
        const float f = EpRDecibels(state->outputBandEnergy.GetValue(a * (H - 1)));
        const double q = rate * a / 2.0;
        const double d = q < 500.0 ? (q / 500.0) * (q / 500.0) * (f - g) : static_cast<double>(f) - g;
        // A ratio that is no number or beyond float range (bands of no or unbounded energy) leaves
        // the region at its level.
        const double factor = std::pow(10.0, d / 20.0);
        factors[k] = factor <= FLT_MAX ? static_cast<float>(factor) : 1.0f;
      }
    }
    for (int32_t j = 0; j < below; ++j) envelope.values[j] = EpRDecibels(envelope.values[j]) - offset;
  }

  CSMSFrame ownPhases;
  CSMSFrame& phaseFrame = state->phaseSource != nullptr && state->phaseSource != this ? *state->phaseSource : ownPhases;
  phaseFrame.Free(EnvelopeArrays, 1);
  CopyTo(phaseFrame, EnvelopePhases, 0);
  const Bins sourcePhases{phaseFrame.Has(EnvelopePhases) ? phaseFrame.envelopePhases.data() : nullptr,
                          phaseFrame.Has(EnvelopePhases) ? phaseFrame.envelopeCount : 0};

  for (int32_t j = 0; j < std::min(src.count, L); ++j) src.values[j] = EpRLinear(src.values[j] + offset);
  for (int32_t j = 0; j < uBins; ++j) envelope.values[j] = 0.0f;

  // The phase of source bin s in the region of peak bin q: its offset from the peak kept, the peak
  // advanced by its accumulated phase.
  auto phaseFrom = [&](int64_t s, int64_t q) {
    return sourcePhases.At(s) - sourcePhases.At(q) + (sourcePhases.At(q) + acc.At(q));
  };
  auto destination = [&](float bin) {
    return TruncIn(map.GetValue(bin / sourceLast) * sourceLast + 0.5f, INT32_MIN + 1, INT32_MAX - 1);
  };
  for (int32_t j = 0; j < entries - 1 && peaks[j] < L; ++j) {
    const int32_t b = TruncIn(std::max(peaks[j], 0.0f), 0, INT32_MAX);
    const int32_t c = TruncIn(std::min(peaks[j + 1], static_cast<float>(sourceLast)), 0, INT32_MAX);
    const int32_t C = destination(peaks[j]);
    const int32_t E = destination(peaks[j + 1]);
    const int64_t o1 = static_cast<int64_t>(b) - C;
    const int64_t o2 = static_cast<int64_t>(c) - E;
    const float M = std::trunc(0.5f * E + 0.5f * C + 0.5f) * 0.9f;
    const double z1 = std::trunc(std::max({C + 1.0, 0.1 * C + M + 0.5, static_cast<double>(E) - c}));
    const double z2 = std::trunc(std::min({N - 1.0 - static_cast<double>(o1), 0.1 * E + M + 0.5, E - 1.0}));
    const float fj = factors[j];
    const float fn = factors[j + 1];
    const int32_t end = std::min({E, N - 1, uBins});
    for (int32_t k = std::max(C, 0); k < end; ++k) {
      float value = 0.0f;
      float phase = 0.0f;
      const bool ownRegion = k < z1 || k + o2 < 0;
      const bool nextRegion = !ownRegion && (k > z2 || k + o1 >= N);
      if (ownRegion || (!nextRegion && z1 == z2)) {
        value = envelope.values[k] + src.At(k + o1) * fj;
        phase = phaseFrom(k + o1, b);
      } else if (nextRegion) {
        value = envelope.values[k] + src.At(k + o2) * fn;
        phase = phaseFrom(k + o2, c);
      } else {
        const float t = static_cast<float>((k - z1) / (z2 - z1));
        const float start = src.At(static_cast<int64_t>(z1) + o1) * fj;
        const float stop = src.At(static_cast<int64_t>(z2) + o2) * fn;
        value = (stop - start) * t + start;
        const float first = phaseFrom(k + o1, b);
        const float last = phaseFrom(k + o2, c);
        phase = (last - first) * t + first;
      }
      envelope.values[k] = value;
      if (k < phaseCount) envelopePhases[k] = phase;
    }
    if (E > N - 1) break;
  }
  for (int32_t j = 0; j < uBins; ++j) envelope.values[j] = EpRDecibels(envelope.values[j]) - offset;
  return 0;
}

}  // namespace NPW
