// The tense voice: amount mapping, the mix below and above neutral, the envelope lift toward a bright
// tilt and the gain.

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "sms/frame.h"
#include "synth/vqm/vqm_effects.h"
#include "synth/vqm/vqm_morph_voice.h"

namespace TKZ5 {
namespace {

constexpr double kDbToLn = 0.1151292546497;  // ln(10) / 20
// The smoothed envelope: one point every 300 Hz, each the weighted mean of the envelope every 250 Hz
// within +-2000 Hz.
constexpr float kSmoothStepHz = 300.0f;
constexpr float kSmoothReachHz = 2000.0f;
constexpr float kSmoothSampleHz = 250.0f;
// Every position the smoothing reads is a whole multiple of this (the steps and reach are), exact in
// single precision: each level is read and weighed once on this grid rather than once per mean.
constexpr int32_t kSmoothGridHz = 50;
static_assert(static_cast<int32_t>(kSmoothStepHz) % kSmoothGridHz == 0 &&
              static_cast<int32_t>(kSmoothReachHz) % kSmoothGridHz == 0 &&
              static_cast<int32_t>(kSmoothSampleHz) % kSmoothGridHz == 0);
// A lift of the strongest levels beyond this (dB, on average) is pulled back to it.
constexpr float kLiftLimitDb = 3.0f;
constexpr float kNoLevel = -200.0f;

struct TiltPoint {
  float hz;
  float db;
};
// The bright, tense shape the envelope is lifted toward, relative to its level at F0; flat at -70 dB
// from 17 kHz up to the Nyquist frequency.
constexpr TiltPoint kTilt[] = {{0.0f, 6.0f},     {2000.0f, 6.0f},   {4000.0f, -6.0f},
                               {5000.0f, -30.0f}, {15000.0f, -40.0f}, {17000.0f, -70.0f}};
constexpr float kTiltTop = -70.0f;

float DbToGain(float db) { return static_cast<float>(std::pow(10.0, db / 20.0)); }

// The largest point level (max) and the largest among the inner points other than the one holding it
// (second; kNoLevel without one).
void StrongestLevels(const CEnvelope& envelope, float* max, float* second) {
  const int32_t n = envelope.GetPointCount();
  int32_t at = -1;
  *max = kNoLevel;
  for (int32_t i = 0; i < n; ++i) {
    if (at < 0 || envelope.PointAt(i).value > *max) {
      *max = envelope.PointAt(i).value;
      at = i;
    }
  }
  *second = kNoLevel;
  bool found = false;
  for (int32_t i = 1; i + 1 < n; ++i) {
    if (i == at) continue;
    if (!found || envelope.PointAt(i).value > *second) {
      *second = envelope.PointAt(i).value;
      found = true;
    }
  }
}

// Adds delta to point i's level and, when peaks are given, to the level of the peak under it (peak
// i - 1, when it exists and has a frequency).
void RaisePoint(CEnvelope& envelope, int32_t i, float delta, const float* frequencies, float* levels, int32_t count) {
  envelope.PointAt(i).value += delta;
  if (frequencies != nullptr && levels != nullptr && i >= 1 && i - 1 < count && frequencies[i - 1] > 0.0f) {
    levels[i - 1] += delta;
  }
}

}  // namespace

CVQMTense::CVQMTense(int32_t analysisSize, double framePeriod, float nyquist, int32_t windowKind, int32_t oversampling)
    : CVQMorph(analysisSize, framePeriod, nyquist, windowKind, oversampling, false, false) {
  tiltTarget_.Setup(tkz::kEnvelopePoints, 1, 1, -20000.0f, 20000.0f, 0.0f, 1, 0, 0);
  for (const TiltPoint& p : kTilt) {
    if (p.hz < nyquist) tiltTarget_.SetValue(p.hz / nyquist, p.db);
  }
  tiltTarget_.SetValue(1.0, kTiltTop);
  gainEnvelope_.Setup(tkz::kEnvelopePoints, 1, 1, -20000.0f, 20000.0f, 0.0f, 1, 0, 0);
  gainEnvelope_.SetValue(0.0, DbToGain(-12.0f));
  gainEnvelope_.SetValue(0.5, DbToGain(0.0f));
  gainEnvelope_.SetValue(1.0, DbToGain(3.0f));
  // Room for every point the smoothed envelope takes, so shaping a frame reuses it.
  const int32_t smoothedPoints = static_cast<int32_t>(std::max(nyquist, 0.0f) / kSmoothStepHz) + 3;
  smoothed_.Setup(tkz::kEnvelopePoints, 1, 1, -200.0f, 200.0f, 0.0f, std::min(smoothedPoints, 4096), 0, 0);
  // Grid points up to the last mean's reach at this Nyquist frequency; a frame at a higher rate reads
  // those beyond directly.
  const size_t gridPoints =
      static_cast<size_t>(std::min((std::max(nyquist, 0.0f) + kSmoothReachHz) / kSmoothGridHz, 65536.0f)) + 2;
  gridLevels_.assign(gridPoints, 0.0f);
  gridRoots_.assign(gridPoints, 0.0);
}

float CVQMTense::MapAmount(float amount) const { return amount <= 0.5f ? 0.0f : (amount - 0.5f) * 2.0f; }

void CVQMTense::MixSpectrum(float* real, float* imaginary, float amount, float f0, const CSMSFrame& frame,
                            float* spectralWeights) {
  const float x = SnapVQMAmount(amount);
  if (x > 0.5f) {
    CVQMorph::MixSpectrum(real, imaginary, x, f0, frame, spectralWeights);
    return;
  }
  // At or below neutral the voice is only lowered. At neutral the gain is 1, which changes nothing.
  const float g = GainAt(x);
  if (g == 1.0f) return;
  const int32_t n = frame.envelopeCount;
  for (float* values : {real, imaginary, spectralWeights}) {
    if (values == nullptr) continue;
    // Four values a step, which the compiler scales with vector instructions.
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
      for (int k = 0; k < 4; ++k) values[i + k] *= g;
    }
    for (; i < n; ++i) values[i] *= g;
  }
}

void CVQMTense::GainForAmount(float amount, float& gain) const { gain = CombineVQMGain(GainAt(amount), gain); }

void CVQMTense::ShapeEnvelope(CEnvelope* envelope, const float* frequencies, float* levels, int32_t count, float f0,
                              float rate, float amount) {
  if (!(amount >= 0.5f)) return;
  const float nyquist = rate * 0.5f;
  if (!(nyquist > 0.0f)) return;
  const float lift = (amount - 0.5f) * 2.0f;
  if (envelope == nullptr) {
    if (frequencies == nullptr || levels == nullptr || count <= 0) return;
    peakEnvelope_.Setup(tkz::kEnvelopePoints, 1, 1, -20000.0f, 20000.0f, 0.0f, 1, 0, 0);
    for (int32_t i = 0; i < count; ++i) {
      if (frequencies[i] > 0.0f) peakEnvelope_.SetValue(frequencies[i] / nyquist, levels[i]);
    }
    const int32_t n = peakEnvelope_.GetPointCount();
    peakEnvelope_.SetValue(1.0, peakEnvelope_.PointAt(n >= 2 ? n - 2 : 0).value - 3.0f);
    envelope = &peakEnvelope_;
  }
  CEnvelope& env = *envelope;
  const int32_t n = env.GetPointCount();
  if (n <= 0) return;

  float max1 = 0.0f;
  float m1 = 0.0f;
  StrongestLevels(env, &max1, &m1);
  const float h = env.GetValue(f0 / nyquist);

  // The envelope smoothed over +-2 kHz, weighted by the square root of each level's power.
  // The grid's positions ascend: the envelope is read by walking it.
  VQMCurveReader envelopeAt(&env);
  auto levelAt = [&](float m, double* root) {
    const float level = envelopeAt.At(m / nyquist);
    const double power = level == -FLT_MAX ? 0.0 : std::exp(level * kDbToLn) * 32768.0;
    *root = std::sqrt(power);
    return level;
  };
  const int32_t grid = static_cast<int32_t>(std::min<size_t>(
      gridLevels_.size(), static_cast<size_t>(std::min((nyquist + kSmoothReachHz) / kSmoothGridHz, 65536.0f)) + 2));
  for (int32_t g = 0; g < grid; ++g) {
    const size_t at = static_cast<size_t>(g);
    gridLevels_[at] = levelAt(static_cast<float>(g * kSmoothGridHz), &gridRoots_[at]);
  }
  smoothed_.Setup(tkz::kEnvelopePoints, 1, 1, -200.0f, 200.0f, 0.0f, 1, 0, 0);
  for (float l = 0.0f; l < nyquist; l += kSmoothStepHz) {
    double sum = 0.0;
    double weights = 0.0;
    for (float m = std::max(l - kSmoothReachHz, 0.0f); m <= l + kSmoothReachHz; m += kSmoothSampleHz) {
      double root = 0.0;
      float level = 0.0f;
      if (m < static_cast<float>(grid * kSmoothGridHz)) {
        const size_t g = static_cast<size_t>(static_cast<int32_t>(m) / kSmoothGridHz);
        level = gridLevels_[g];
        root = gridRoots_[g];
      } else {
        level = levelAt(m, &root);
      }
      const double w = root * (1.0 - std::fabs(m - l) / kSmoothReachHz);
      sum += w * level;
      weights += w;
    }
    const float mean = weights > 0.0 && std::isfinite(sum / weights) ? static_cast<float>(sum / weights) : kNoLevel;
    smoothed_.SetValue(l / nyquist, mean);
  }
  const int32_t s = smoothed_.GetPointCount();
  if (s >= 2) {
    smoothed_.PointAt(0).value = smoothed_.PointAt(1).value;
    smoothed_.PointAt(s - 1).value = smoothed_.PointAt(s - 2).value;
  }

  VQMCurveReader tiltAt(&tiltTarget_);
  VQMCurveReader smoothedAt(&smoothed_);
  for (int32_t i = 2; i < n; ++i) {
    const double x = env.PointAt(i).position;
    const float delta = lift * std::max(0.0f, tiltAt.At(x) + h - smoothedAt.At(x));
    RaisePoint(env, i, delta, frequencies, levels, count);
  }

  float max2 = 0.0f;
  float m2 = 0.0f;
  StrongestLevels(env, &max2, &m2);
  const float before = (max1 + m1) * 0.5f;
  const float after = (max2 + m2) * 0.5f;
  if (after > before + kLiftLimitDb) {
    const float pull = -(after - before - kLiftLimitDb);
    for (int32_t i = 0; i < n; ++i) RaisePoint(env, i, pull, frequencies, levels, count);
  }
  if (n >= 2) env.PointAt(1).value = h;
}

}  // namespace TKZ5
