// The breathy voice: the kernel smoothing, the envelope sampling helpers, the envelope flattening
// toward a breathy target, the harmonic-slope fit with its noise-level model, and the noise mix.

#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "sms/frame.h"
#include "sms/resonance_table.h"
#include "synth/vqm/cubic_weight_table.h"
#include "synth/vqm/vqm_effects.h"
#include "synth/vqm/vqm_gains.h"
#include "synth/vqm/vqm_morph_voice.h"

namespace TKZ5 {
namespace {

constexpr int kCubicLastRow = kCubicWeightEntries - 1;
// Below this frequency the envelope is only lowered; above twice it, it follows the target.
constexpr float kBlendStartHz = 3000.0f;
// The most an envelope point is lifted toward the target (dB).
constexpr float kMaxLiftDb = 10.0f;
constexpr int kFitColumns = 3;
// Two doubles added and multiplied lane by lane.
typedef double Double2 __attribute__((vector_size(16)));

struct TargetPoint {
  float hz;
  float db;       // level at H = 0
  float dbPerH;   // added per unit of H
};
// The breathy target: at H = 0 (F0 up to 150 Hz) and its change up to H = 1 (F0 from 350 Hz).
constexpr TargetPoint kTarget[] = {{0.0f, -15.0f, 6.0f},     {3000.0f, -25.0f, 10.0f}, {4000.0f, -35.0f, 0.0f},
                                   {8000.0f, -35.0f, 0.0f},  {11000.0f, -50.0f, 0.0f}, {16000.0f, -50.0f, 0.0f},
                                   {20000.0f, -67.0f, 0.0f}};
constexpr float kTargetTop = -67.0f;

// The noise-level model: inputs (F1, c2, c1, c0) normalised to -1..1 over these ranges, then three
// linear units mapped back to their output ranges.
constexpr double kInputLow[4] = {164.9172, -5.576662, -34.106567, -53.891277};
constexpr double kInputHigh[4] = {908.81757, 3.3894536, 29.67065, 38.833023};
struct ModelUnit {
  double weights[4];
  double bias;
  double scale;
  double offset;
};
constexpr ModelUnit kUnitA{{0.08320447, -0.40914342, -0.9117354, -0.37238836}, -0.16460976, 5.3147383, -0.81085086};
constexpr ModelUnit kUnitB{{-0.01583292, 0.9575075, 1.3016287, 0.2640195}, 0.12449212, 37.053696, -36.989258};
constexpr ModelUnit kUnitC{{-0.11468273, -1.3857381, -1.1482252, 0.16506788}, 0.07767369, 87.50576, 0.29807952};

double EvaluateUnit(const ModelUnit& unit, const double (&u)[4]) {
  double z = unit.bias;
  for (int k = 0; k < 4; ++k) z += unit.weights[k] * u[k];
  return (z * 0.5 + 0.5) * unit.scale + unit.offset;
}

// Four floats side by side, with the lane helpers the noise levels are formed with: every lane does
// what the one-bin arithmetic would.
typedef float Float4 __attribute__((vector_size(16)));
typedef int32_t Int4 __attribute__((vector_size(16)));

Float4 Splat(float v) { return Float4{v, v, v, v}; }
Float4 Load4(const float* p) {
  Float4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// The first n (1 .. 4) floats at p, the other lanes 0.
Float4 Load(const float* p, int32_t n) {
  if (n == 4) return Load4(p);
  Float4 v = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int32_t k = 0; k < n; ++k) v[k] = p[k];
  return v;
}
// Writes the first n (1 .. 4) lanes.
void Store(float* p, Float4 v, int32_t n) {
  if (n == 4) {
    std::memcpy(p, &v, sizeof v);
    return;
  }
  for (int32_t k = 0; k < n; ++k) p[k] = v[k];
}
// a where the mask is set, else b.
Float4 Select(Int4 mask, Float4 a, Float4 b) {
  return reinterpret_cast<Float4>((reinterpret_cast<Int4>(a) & mask) | (reinterpret_cast<Int4>(b) & ~mask));
}
// std::max and std::min lane by lane (the first argument when the comparison fails, NaN included).
Float4 Max(Float4 a, Float4 b) { return Select(a < b, b, a); }
Float4 Min(Float4 a, Float4 b) { return Select(b < a, b, a); }

// 10^x in single precision.
float Pow10(float x) { return std::exp(x * std::numbers::ln10_v<float>); }

const float (*CubicWeights())[4] {
  InitCubicWeightTable();
  return CubicWeightTable();
}

// The cubic through prev, left, right, next at the fraction (0..1) between left and right.
float CubicAt(const float (*table)[4], double fraction, float prev, float left, float right, float next) {
  const int row = std::clamp(static_cast<int>(fraction * kCubicLastRow), 0, kCubicLastRow);
  const float* w = table[row];
  return w[3] * prev + w[2] * left + w[1] * right + w[0] * next;
}

// The curve's value at x between its points: end values outside, linear or cubic inside. `left` is a
// search hint that only moves forward (the positions asked ascend).
float PointValueAt(const CEnvelope& e, double x, bool linear, const float (*table)[4], int32_t& left) {
  const int32_t n = e.GetPointCount();
  if (x <= e.PointAt(0).position) return e.PointAt(0).value;
  if (x >= e.PointAt(n - 1).position) return e.PointAt(n - 1).value;
  if (left < 0 || left >= n - 1 || e.PointAt(left).position > x) left = 0;
  while (left + 1 < n - 1 && e.PointAt(left + 1).position <= x) ++left;
  const EnvelopePoint& a = e.PointAt(left);
  const EnvelopePoint& b = e.PointAt(left + 1);
  const double span = b.position - a.position;
  const double fraction = span > 0.0 ? (x - a.position) / span : 0.0;
  if (linear || n < 3) return static_cast<float>(a.value + (b.value - a.value) * fraction);
  const float prev = e.PointAt(left > 0 ? left - 1 : 0).value;
  const float next = e.PointAt(left + 2 < n ? left + 2 : n - 1).value;
  return CubicAt(table, fraction, prev, a.value, b.value, next);
}

}  // namespace

void SampleEnvelopeUniform(const CEnvelope& envelope, double step, float* output, int32_t n, double start) {
  if (!envelope.IsPointCurve() || envelope.GetPointCount() <= 0) {
    std::fill_n(output, std::max(n, 0), 0.0f);
    return;
  }
  const float (*table)[4] = CubicWeights();
  int32_t left = 0;
  for (int32_t i = 0; i < n; ++i) output[i] = PointValueAt(envelope, start + i * step, false, table, left);
}

void EvaluateEnvelopePoints(const CEnvelope& envelope, const CEnvelope& positions, float* output, bool linear) {
  const int32_t count = positions.GetPointCount();
  if (!envelope.IsPointCurve() || envelope.GetPointCount() <= 0) {
    std::fill_n(output, std::max(count, 0), 0.0f);
    return;
  }
  const float (*table)[4] = CubicWeights();
  int32_t left = 0;
  for (int32_t i = 0; i < count; ++i) {
    output[i] = PointValueAt(envelope, positions.PointAt(i).position, linear, table, left);
  }
}

// ---- kernel smoothing ----------------------------------------------------------------------------

void VQMFrameBuffers::Configure(int32_t size, float bandwidth, float rate, int32_t endFlag) {
  gridSize = std::max(size, 1);
  const double width = std::floor(bandwidth / (rate * 0.5) * static_cast<double>(gridSize - flag));
  const int32_t even = std::max(static_cast<int32_t>(width), 0) & ~1;
  kernelLength = even + 1;
  kernel.assign(static_cast<size_t>(kernelLength), 0.0f);
  for (int32_t i = 0; i < kernelLength; ++i) {
    kernel[static_cast<size_t>(i)] = static_cast<float>(
        std::sin(2.0 * std::numbers::pi * i / kernelLength - std::numbers::pi / 2.0) * 0.5 + 0.5);
  }
  const int32_t half = (kernelLength - 1) / 2;
  sums.assign(static_cast<size_t>(gridSize), 0.0f);
  for (int32_t i = 0; i < gridSize; ++i) {
    double sum = 0.0;
    for (int32_t j = std::max(i - half, 0); j <= std::min(i + half, gridSize - 1); ++j) sum += kernel[j - i + half];
    sums[static_cast<size_t>(i)] = static_cast<float>(sum);
  }
  // The input between half a window of zeros either side, and up to a whole block of smoothing.
  paddedInput.assign(static_cast<size_t>(gridSize + 2 * half + 16), 0.0);
  flag = endFlag;
}

void VQMFrameBuffers::Smooth(const float* in, float* out) const {
  // Each point's sum runs over its window in window order; a window cut by an end of the grid reads
  // zeros past it, whose products (+-0) leave a sum that has started at 0 unchanged, so every point is
  // summed alike. A block of points is summed side by side, two points a vector lane pair, each lane's
  // arithmetic that of its point alone: the points' additions no longer wait on one another.
  constexpr int32_t kBlock = 16;
  const int32_t half = (kernelLength - 1) / 2;
  const int32_t blocks = (gridSize + kBlock - 1) / kBlock;
  double* padded = paddedInput.data();
  std::fill_n(padded, half, 0.0);
  for (int32_t i = 0; i < gridSize; ++i) padded[half + i] = in[i];
  std::fill(padded + half + gridSize, padded + paddedInput.size(), 0.0);
  const float* k = kernel.data();
  auto load = [](const double* p) {
    Double2 v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  for (int32_t block = 0; block < blocks; ++block) {
    const int32_t i = block * kBlock;
    Double2 s[kBlock / 2] = {};
    for (int32_t t = 0; t < kernelLength; ++t) {
      const double w = k[t];
      const Double2 wide{w, w};
      const double* x = padded + i + t;
      s[0] += wide * load(x);
      s[1] += wide * load(x + 2);
      s[2] += wide * load(x + 4);
      s[3] += wide * load(x + 6);
      s[4] += wide * load(x + 8);
      s[5] += wide * load(x + 10);
      s[6] += wide * load(x + 12);
      s[7] += wide * load(x + 14);
    }
    for (int32_t b = 0; b < kBlock && i + b < gridSize; ++b) {
      const float norm = sums[static_cast<size_t>(i + b)];
      out[i + b] = norm > 0.0f ? static_cast<float>(s[b / 2][b % 2] / norm) : in[i + b];
    }
  }
}

void VQMFrameBuffers::SmoothAt(const float* in, const int32_t* points, int32_t count, float* out) const {
  // Each point's sum runs over its window in window order, as in Smooth (the zeros read past the ends
  // of the grid add nothing to a sum that starts at 0); eight points are summed side by side, two a
  // vector lane pair, so that their additions do not wait on one another.
  constexpr int32_t kGroup = 8;
  const int32_t half = (kernelLength - 1) / 2;
  double* padded = paddedInput.data();
  std::fill_n(padded, half, 0.0);
  for (int32_t i = 0; i < gridSize; ++i) padded[half + i] = in[i];
  std::fill(padded + half + gridSize, padded + paddedInput.size(), 0.0);
  const float* k = kernel.data();
  for (int32_t first = 0; first < count; first += kGroup) {
    const int32_t n = std::min(kGroup, count - first);
    // A group of fewer points repeats its last one in the lanes left over.
    const double* x[kGroup];
    for (int32_t j = 0; j < kGroup; ++j) x[j] = padded + points[first + std::min(j, n - 1)];
    Double2 s[kGroup / 2] = {};
    for (int32_t t = 0; t < kernelLength; ++t) {
      const double w = k[t];
      const Double2 wide{w, w};
      s[0] += wide * Double2{x[0][t], x[1][t]};
      s[1] += wide * Double2{x[2][t], x[3][t]};
      s[2] += wide * Double2{x[4][t], x[5][t]};
      s[3] += wide * Double2{x[6][t], x[7][t]};
    }
    for (int32_t j = 0; j < n; ++j) {
      const int32_t point = points[first + j];
      const float norm = sums[static_cast<size_t>(point)];
      out[first + j] = norm > 0.0f ? static_cast<float>(s[j / 2][j % 2] / norm) : in[point];
    }
  }
}

void VQMFrameBuffers::SmoothEnvelope(const CEnvelope& envelope, float* sampled, float* smoothed) const {
  SampleEnvelopeUniform(envelope, 1.0 / gridSize, sampled, gridSize, 0.0);
  Smooth(sampled, smoothed);
}

void VQMFrameBuffers::SmoothPositiveDifference(const float* x, const float* y, float* out) const {
  const int32_t half = (kernelLength - 1) / 2;
  for (int32_t i = 0; i < gridSize; ++i) {
    double squares = 0.0;
    double plain = 0.0;
    for (int32_t j = std::max(i - half, 0); j <= std::min(i + half, gridSize - 1); ++j) {
      const double w = kernel[static_cast<size_t>(j - i + half)];
      const double d = std::max(static_cast<double>(x[j]) - y[j], 0.0);
      squares += w * d * d;
      plain += w * d;
    }
    out[i] = plain > 0.0 ? static_cast<float>(squares / plain) : 0.0f;
  }
}

// ---- the effect ----------------------------------------------------------------------------------

CVQMBreathiness::CVQMBreathiness(int32_t analysisSize, double framePeriod, float nyquist, int32_t windowKind,
                                 int32_t oversampling)
    : CVQMorph(analysisSize, framePeriod, nyquist, windowKind, oversampling, true, true) {
  using tkz::platform::MakeAlignedArray;
  kernel_.Configure(kGridSize, kKernelBandwidth, nyquist * 2.0f, 0);
  sampled_ = MakeAlignedArray<float>(kGridSize);
  savedLevels_ = MakeAlignedArray<float>(kMaxEnvelopePoints);
  targetValues_ = MakeAlignedArray<float>(kMaxEnvelopePoints);
  gridWanted_.assign(static_cast<size_t>(kGridSize), 0);
  smoothedPoints_.reserve(static_cast<size_t>(kGridSize));
  smoothedLevels_.assign(static_cast<size_t>(kGridSize), 0.0f);
  smoothedGrid_.assign(static_cast<size_t>(kGridSize), 0.0f);
  noiseGains_ = MakeAlignedArray<float>(static_cast<size_t>(AnalysisSize()) + 1);
  voiceGains_ = MakeAlignedArray<float>(static_cast<size_t>(AnalysisSize()) + 1);
  // Three more than the bins, read (and not used) by the last step of four.
  log2Bins_ = MakeAlignedArray<float>(static_cast<size_t>(AnalysisSize()) + 4);
  for (int32_t i = 0; i <= AnalysisSize() + 3; ++i) log2Bins_[static_cast<size_t>(i)] = std::log2(static_cast<float>(i));
  target_.Setup(tkz::kEnvelopePoints, 1, 1, -20000.0f, 20000.0f, 0.0f, static_cast<int32_t>(std::size(kTarget)) + 1,
                0, 0);
  fitMatrix_.assign(static_cast<size_t>(kMaxFitRows * kFitColumns), 0.0f);
  fitRhs_.assign(static_cast<size_t>(kMaxFitRows), 0.0f);
  // The workspace the least-squares solver asks for at the largest fit.
  float query = 0.0f;
  LAPACKE_sgels_work(LAPACK_COL_MAJOR, 'N', kMaxFitRows, kFitColumns, 1, fitMatrix_.data(), kMaxFitRows,
                     fitRhs_.data(), kMaxFitRows, &query, -1);
  fitWork_.assign(static_cast<size_t>(std::max(query, 1.0f)) + kMaxFitRows, 0.0f);
  CubicWeights();
}

void CVQMBreathiness::GainForAmount(float amount, float& gain) const {
  if (amount > 0.0f) gain = CombineVQMGain(static_cast<float>(std::pow(10.0, -10.0 * amount * amount / 20.0)), gain);
}

void CVQMBreathiness::ShapeEnvelope(CEnvelope* envelope, const float* frequencies, float* levels, int32_t count,
                                    float f0, float rate, float amount) {
  if (envelope == nullptr || !envelope->IsPointCurve() || !(f0 > 0.0f)) return;
  const int32_t n = envelope->GetPointCount();
  if (n <= 0 || n >= kMaxEnvelopePoints) return;
  const float nyquist = rate * 0.5f;
  if (!(nyquist > 0.0f)) return;
  CEnvelope& env = *envelope;
  float* saved = savedLevels_.get();
  for (int32_t i = 0; i < n; ++i) saved[i] = env.PointAt(i).value;

  // The envelope on the grid; its smoothed value is needed only at the grid points under envelope
  // points, and is taken there alone (the whole smoothed grid would cost five times as much).
  float* sampled = sampled_.get();
  SampleEnvelopeUniform(env, 1.0 / kGridSize, sampled, kGridSize, 0.0);

  float peak = 0.0f;
  env.FindMaximum(&peak, nullptr, 1.5 * f0 / nyquist, kBlendStartHz / nyquist, nullptr);
  const float h = std::clamp((f0 - 150.0f) / 200.0f, 0.0f, 1.0f);
  target_.Setup(tkz::kEnvelopePoints, 1, 1, -20000.0f, 20000.0f, 0.0f, 1, 0, 0);
  for (const TargetPoint& p : kTarget) {
    if (p.hz < nyquist) target_.SetValue(p.hz / nyquist, p.db + p.dbPerH * h);
  }
  target_.SetValue(1.0, kTargetTop);

  const float l1 = env.GetValue(f0 / nyquist);
  const float o = std::max(l1, (peak - l1) * 0.5f + l1);
  const float u = std::min(o - peak - 10.0f, 0.0f);
  if (n >= 2) env.PointAt(1).value = o;

  float* target = targetValues_.get();
  EvaluateEnvelopePoints(target_, env, target, false);
  // The grid point under every envelope point from the second on, and the smoothed level at each grid
  // point that lies under one.
  auto gridPointOf = [&](int32_t i) {
    const double f = env.PointAt(i).position * nyquist;
    const double at = std::trunc(f / nyquist * kGridSize);
    return at >= kGridSize - 1 ? kGridSize - 1 : (at > 0.0 ? static_cast<int32_t>(at) : 0);
  };
  std::fill(gridWanted_.begin(), gridWanted_.end(), uint8_t{0});
  for (int32_t i = 2; i < n; ++i) gridWanted_[static_cast<size_t>(gridPointOf(i))] = 1;
  smoothedPoints_.clear();
  for (int32_t g = 0; g < kGridSize; ++g) {
    if (gridWanted_[static_cast<size_t>(g)] != 0) smoothedPoints_.push_back(g);
  }
  kernel_.SmoothAt(sampled, smoothedPoints_.data(), static_cast<int32_t>(smoothedPoints_.size()),
                   smoothedLevels_.data());
  for (size_t j = 0; j < smoothedPoints_.size(); ++j) {
    smoothedGrid_[static_cast<size_t>(smoothedPoints_[j])] = smoothedLevels_[j];
  }
  for (int32_t i = 2; i < n; ++i) {
    const double f = env.PointAt(i).position * nyquist;
    const float e = std::min(o + target[i] - smoothedGrid_[static_cast<size_t>(gridPointOf(i))], kMaxLiftDb);
    const float d = static_cast<float>(std::clamp((f - kBlendStartHz) / kBlendStartHz, 0.0, 1.0));
    env.PointAt(i).value += (e - u) * d + u;
  }

  const float b = std::min(2.0f * amount, 1.0f);
  for (int32_t i = 0; i < n; ++i) {
    const float change = (env.PointAt(i).value - saved[i]) * b;
    env.PointAt(i).value = saved[i] + change;
    if (frequencies != nullptr && levels != nullptr && i >= 1 && i - 1 < count && frequencies[i - 1] > 0.0f) {
      levels[i - 1] += change;
    }
  }
}

void CVQMBreathiness::FitNoiseModel(const CSMSFrame& frame) {
  int32_t n = -1;
  if (frame.peakMagnitudes && frame.Has(FrameBits::kPeakMagnitudes)) {
    for (int32_t i = frame.peakCount - 1; i >= 0; --i) {
      if (frame.peakMagnitudes[i] < 0.0f) {
        n = i;
        break;
      }
    }
  }
  n = std::min(n, kMaxFitRows);
  if (n <= 2) {
    modelA_ = modelB_ = modelC_ = vertex_ = 0.0f;
    return;
  }
  // Y(k) = level(k + 1) - level(0) over X(k) = log2(k + 1), fitted by c0 + c1 X + c2 X^2.
  float* a = fitMatrix_.data();
  float* y = fitRhs_.data();
  for (int32_t k = 0; k < n; ++k) {
    const float x = static_cast<float>(std::log2(k + 1.0));
    a[k] = 1.0f;
    a[n + k] = x;
    a[2 * n + k] = x * x;
    y[k] = frame.peakMagnitudes[k + 1] - frame.peakMagnitudes[0];
  }
  const lapack_int status = LAPACKE_sgels_work(LAPACK_COL_MAJOR, 'N', n, kFitColumns, 1, a, n, y, n, fitWork_.data(),
                                               static_cast<lapack_int>(fitWork_.size()));
  if (status != 0 || !std::isfinite(y[0]) || !std::isfinite(y[1]) || !std::isfinite(y[2])) {
    modelA_ = modelB_ = modelC_ = vertex_ = 0.0f;
    return;
  }
  const double inputs[4] = {frame.peakFrequencies ? frame.peakFrequencies[0] : 0.0f, y[2], y[1], y[0]};
  double u[4];
  for (int k = 0; k < 4; ++k) u[k] = 2.0 * (inputs[k] - kInputLow[k]) / (kInputHigh[k] - kInputLow[k]) - 1.0;
  modelA_ = static_cast<float>(EvaluateUnit(kUnitA, u));
  modelB_ = static_cast<float>(EvaluateUnit(kUnitB, u));
  modelC_ = static_cast<float>(EvaluateUnit(kUnitC, u));
  // A fundamental beyond any voice (a corrupt frame) puts the model out of range: no model then.
  if (!std::isfinite(modelA_) || !std::isfinite(modelB_) || !std::isfinite(modelC_)) {
    modelA_ = modelB_ = modelC_ = vertex_ = 0.0f;
    return;
  }
  if (modelA_ > 0.0f) vertex_ = -modelB_ * 0.5f / modelA_;
}

void CVQMBreathiness::MixSpectrum(float* real, float* imaginary, float amount, float f0, const CSMSFrame& frame,
                                  float* spectralWeights) {
  const float x = SnapVQMAmount(amount);
  if (x <= 0.0f) return;
  FitNoiseModel(frame);
  const float g = f0 > 880.0f ? static_cast<float>(std::pow(10.0, -(f0 / 300.0) / 20.0)) : 1.0f;
  MorphVoice& noise = CurrentVoice();
  const int32_t last = std::min({noise.OutputBinCount(), frame.envelopeCount - 1, AnalysisSize()});
  // Without a finite fundamental the noise has no place to be levelled at.
  if (noise.OutputBinCount() < 0 || last < 0 || !(f0 > 0.0f) || !std::isfinite(f0)) return;
  const float* nr = noise.OutputReal();
  const float* ni = noise.OutputImaginary();
  const float nyquist = Nyquist();
  const float v = (x - 0.5f) * 2.0f;
  const float q = v * v;
  const bool silentModel = modelA_ == 0.0f && modelB_ == 0.0f && modelC_ == 0.0f;
  const float binHz = frame.envelopeCount > 1 ? nyquist / static_cast<float>(frame.envelopeCount - 1) : 0.0f;
  // The factors that do not depend on the bin.
  float voiceCut = 1.0f;
  if (q > 0.5f) voiceCut *= Pow10(-2.0f * (q - 0.5f));
  if (q > 0.95f) voiceCut *= Pow10(-2.0f * (q - 0.95f) / 0.05f);
  const float noiseCut = Pow10(-0.6f * q);
  const float z = 15.0f * std::min((f0 - 200.0f) / 200.0f, 1.0f) + 30.0f;
  // The voice's gain above its ramp, 10^(-3 q).
  const float rampTop = GainOfDb(-60.0f * q);
  // The level (dB) of the noise's gain bin by bin, then the gains of all bins at once; the voice's gain
  // changes with the bin only on its ramp (10^0 is 1 below it).
  float* noiseGain = noiseGains_.get();
  float* voiceGain = voiceGains_.get();
  const bool mixNoise = real != nullptr && imaginary != nullptr;
  // log2(fb / F0) = log2(i) + log2(bin width / F0), never below log2(0.25) = -2 (bin 0's log2 is
  // -infinity).
  const float octavesOfBin = std::log2(binHz / f0);
  const float* log2Bins = log2Bins_.get();
  const float lowAmount = x < 0.5f ? (1.0f - 2.0f * x) * 35.0f : 0.0f;
  // Four bins a step, every condition a lane mask; the last step's lanes past `last` are not stored.
  for (int32_t i = 0; mixNoise && i <= last; i += 4) {
    const Float4 index = Float4{0.0f, 1.0f, 2.0f, 3.0f} + Splat(static_cast<float>(i));
    const Float4 fb = index * Splat(binHz);
    const Float4 X = Max(Load4(log2Bins + i) + Splat(octavesOfBin), Splat(-2.0f));
    const Float4 level = Max(Splat(modelA_) * X * X + Splat(modelB_) * X + Splat(modelC_), Splat(-10.0f));
    Float4 d = Select(X > Splat(vertex_), Splat(0.0f), Min(level, Splat(70.0f)));
    d = Select(X < Splat(1.0f), d + (Splat(1.0f) - X) * Splat(40.0f), d);
    d = Select(fb < Splat(500.0f), d + (Splat(500.0f) - fb) * Splat(30.0f) / Splat(500.0f), d);
    if (x < 0.5f) d += Splat(lowAmount);
    d = Select(d > Splat(0.0f), Max(d - Splat(10.0f), Splat(0.0f)), d);
    if (silentModel) d = Splat(70.0f);
    Float4 noise = -d;
    if (x > 0.5f) {
      noise = -d * Splat(1.0f - q);
      const Float4 qz = Splat(q * z);
      noise -= Select(fb < Splat(600.0f), qz * (Splat(600.0f) - fb) / Splat(600.0f), Splat(0.0f));
      noise -= Select(fb < Splat(1200.0f), qz * (Splat(1200.0f) - fb) / Splat(1200.0f), Splat(0.0f));
    }
    Store(noiseGain + i, noise, std::min(4, last + 1 - i));
  }
  // The voice's gain: 1 up to 1.5 F0, 10^(-3 q) from the end of its ramp on.
  for (int32_t i = 0; i <= last; ++i) {
    float gain = 1.0f;
    if (x > 0.5f) {
      const float fb = static_cast<float>(i) * binHz;
      const float fr = std::clamp((fb - 1.5f * f0) / (3.0f * f0 - 2.0f * f0 * q), 0.0f, 1.0f);
      gain = fr == 0.0f ? 1.0f : (fr == 1.0f ? rampTop : GainOfDb(-60.0f * q * fr));
    }
    voiceGain[i] = gain;
  }
  if (mixNoise) GainsOfDb(noiseGain, noiseGain, last + 1);
  // The factors of every bin: the cuts above half amount, the fade-in of the noise below 5 % and the
  // high-pitch gain.
  const float noiseFactor = (x > 0.5f ? noiseCut : 1.0f) * (x < 0.05f ? x / 0.05f : 1.0f) * g;
  const float voiceFactor = x > 0.5f ? voiceCut : 1.0f;
  for (int32_t i = 0; i <= last; i += 4) {
    const int32_t n = std::min(4, last + 1 - i);
    const Float4 e = Load(voiceGain + i, n) * Splat(voiceFactor);
    if (mixNoise) {
      const Float4 un = Load(noiseGain + i, n) * Splat(noiseFactor);
      Store(real + i, e * Load(real + i, n) + un * Load(nr + i, n), n);
      Store(imaginary + i, e * Load(imaginary + i, n) + un * Load(ni + i, n), n);
    }
    if (spectralWeights != nullptr) Store(spectralWeights + i, Load(spectralWeights + i, n) * e, n);
  }
}

}  // namespace TKZ5
