// The pre-analysis of the analysis driver: a voicing confidence and an autocorrelation pitch of the
// newest frame from a 3247-sample window (replacing the spectrum, peak and F0 stages), and the
// clean-up of the last frames' pitches (octave jumps, one-frame gaps and outliers).

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "effects/int_pow.h"
#include "kliv/parameters/synthesis_parameter_set.h"
#include "npw/analysis/spectral_analysis_driver.h"
#include "npw/base/numeric_routines.h"
#include "npw/sms/frame_layout.h"

namespace NPW {
using namespace FrameBits;

namespace {

// Window length. The mean and weighting below use only its first kPreLength samples, and
// kPreBefore puts readIndex at sample 1623 of the window.
constexpr int kPreWindow = 3247;
constexpr int kPreLength = 3246;
constexpr int kPreBefore = 1623;
// The window is zero-padded to this transform size. Lags are searched only up to kMaxLag, half of
// it, so r[k + 1] stays inside the buffer.
constexpr int kPreTransform = 4096;
constexpr int kMaxLag = 2048;
constexpr float kUnvoiced = -FLT_MAX;

}  // namespace

void CSMSAnalysis::BuildPreAnalysis() {
  preWindow.assign(kPreWindow, 0.0f);
  SpectralFrameProcessor::PrepareWindow(kPreWindow, kWindowBlackmanHarris74, preWindow.data(), 1, 0);
  preSpectrum.assign(kPreTransform + 2, 0.0f);
  preSamples.assign(kPreWindow, 0.0f);
  if (!preProcessor) preProcessor = std::make_unique<SpectralFrameProcessor>(nullptr, 0, 1);
}

float CSMSAnalysis::PreAnalyzeFrame(CSMSFrame& frame) {
  if (preWindow.empty()) BuildPreAnalysis();
  if (!frame.featureBlock) {
    frame.featureBlock = std::make_unique<FeatureBlockRecord>();
    frame.mask |= FeatureBlock;
  }
  FeatureBlockRecord& block = *frame.featureBlock;
  // The window's samples, read across the ring end.
  const long long start = ((static_cast<long long>(readIndex) - kPreBefore) % ringLength + ringLength) % ringLength;
  for (int k = 0; k < kPreWindow; ++k) preSamples[static_cast<size_t>(k)] = ring[static_cast<size_t>((start + k) % ringLength)];
  const float* x = preSamples.data();
  double mean = 0.0;
  for (int k = 0; k < kPreLength; ++k) mean += x[k];
  mean /= kPreLength;
  float* y = preSpectrum.data();
  for (int k = 0; k < kPreLength; ++k) {
    const float v = static_cast<float>((x[k] - mean) * preWindow[static_cast<size_t>(k)]);
    // The windowed sample is squared with its sign kept, so the zero-crossing count below still
    // sees the sign changes.
    y[k] = v > 0.0f ? v * v : -v * v;
  }
  std::fill(y + kPreLength, y + kPreTransform + 2, 0.0f);
  int crossings = 0;
  double energy = 0.0;
  // Crossings and energy cover the 800 samples around readIndex. The energy uses the raw samples,
  // not the mean-removed ones.
  for (int k = 1223; k <= 2022; ++k) {
    crossings += y[k - 1] * y[k] < 0.0f;
    energy += static_cast<double>(x[k]) * x[k];
  }
  block.Word(1) = crossings / 800.0f;
  block.Word(3) = static_cast<float>(energy / 800.0);

  // Power spectrum in place: bin k's power at 2k, 0 at 2k + 1 (the Nyquist bin at 4096).
  preProcessor->ForwardTransform(y, kPreTransform);
  for (int k = 0; k <= kPreTransform / 2; ++k) {
    const float re = y[2 * k], im = y[2 * k + 1];
    y[2 * k] = re * re + im * im;
    y[2 * k + 1] = 0.0f;
  }
  float lowPeak = 0.0f;
  // The largest power among bins 0 to 102 (those where 2k is below 204.8).
  for (int k = 0; 2 * k < 0.05 * kPreTransform; ++k) lowPeak = std::max(lowPeak, y[2 * k]);
  block.Word(5) = static_cast<float>(lowPeak / 3333333.3333333335);
  // The low band holds bins 0 .. 368 (18 % of the transform, 737 packed values with the Nyquist bin
  // beside DC); the Nyquist bin counts with it.
  double low = y[kPreTransform], high = 0.0;
  constexpr int kLowEnd = (static_cast<int>(0.18 * kPreTransform) + 1) / 2;
  for (int k = 0; k < kPreTransform / 2; ++k) (k < kLowEnd ? low : high) += y[2 * k];
  for (int k = 165; k < kPreTransform / 2; ++k) {
    // A Gaussian of the distance from bin 165 with a 10-bin spread, since (2k - 330) / 20 = (k -
    // 165) / 10. Bin 175 keeps about 0.61 of its power; bins below 165 are untouched.
    const float taper = static_cast<float>(std::exp(-0.5 * IntPow(static_cast<float>((2 * k - 330) / 20.0), 2)));
    y[2 * k] *= taper;
  }
  // The inverse transform of the power spectrum is an autocorrelation. It is then scaled so its
  // largest value is 1; a non-positive or non-finite maximum leaves it all zero.
  preProcessor->InverseTransform(y, kPreTransform);
  float peak = 0.0f;
  for (int k = 0; k < kPreTransform; ++k) peak = std::max(peak, y[k]);
  if (peak > 0.0f && std::isfinite(peak)) {
    for (int k = 0; k < kPreTransform; ++k) y[k] /= peak;
  } else {
    std::fill(y, y + kPreTransform, 0.0f);
  }
  const float* r = y;

  int w = kPreTransform;
  for (int k = 1; k < kMaxLag; ++k)
    if (r[k] < 0.8f) {
      w = k;
      break;
    }
  // w is the first lag where r falls below 0.8. Lags up to 163.84 count as width 0; lag 328 gives
  // a width of about 1, which halves the confidence.
  const double width = std::max(0.0, (w - 163.84) / 163.84);
  const double level = block.Word(3);
  // Confidence grows with the level until 1e-6 and falls with the width and with the ratio of high
  // to low power. Full level, width 0 and equal bands give 1 / 1.2, about 0.83.
  double conf = std::min(1e-6, std::isfinite(level) ? level : 0.0) / 1e-6 * (1.0 / (width + 1.0)) *
                (1.0 / (0.2 * high / (low + 1e-7) + 1.0));
  if (block.Word(1) > 0.1f) {
    // A crossing rate above 0.1 lowers confidence by the inverse square of the rate, unless a
    // strong low peak offsets it. Rate 0.2 gives z = 0.25; a low peak of 0.03 gives q = 0.5, so z
    // / q² = 1 and nothing is lost.
    const double z = IntPow(0.1f / block.Word(1), 2);
    const double q = block.Word(5) > 0.015f ? 0.015 / block.Word(5) : 1.0;
    conf *= std::min(1.0, z / (q * q));
  }
  if (!std::isfinite(conf)) conf = 0.0;

  float pitch = 0.0f;
  // Pitch is searched only above confidence 0.4, with g between 0.7 and 1.
  if (conf > 0.4) {
    const double g = 0.5 * conf + 0.5;
    for (int k = 1; k < kMaxLag; ++k) {
      if (!(g * r[k] > 0.2 && r[k] >= r[k - 1] && r[k] >= r[k + 1])) continue;
      float u = 100000.0f;
      // u is the deepest point before lag k; the peak must rise more than 0.15 above it.
      for (int i = 1; i < k; ++i) u = std::min(u, r[i]);
      if (r[k] - u <= 0.15f) continue;
      pitch = ChoosePreLag(r, k, g);
      break;
    }
  }
  frame.pitch = pitch;
  frame.mask |= Pitch;
  block.Word(133) = static_cast<float>(conf);
  return pitch;
}

// The lag among the local maxima from `first` on that the octave and neighbour rules prefer, refined by
// a parabola; its frequency, or 0 (below 30 Hz, or no lag strong enough).
float CSMSAnalysis::ChoosePreLag(const float* r, int first, double g) const {
  int best = 0;
  double bestValue = -100000.0, peakMax = -100000.0;
  auto in = [](double q, double a, double b) { return q > a && q < b; };
  for (int j = first; j < kMaxLag; ++j) {
    if (!(r[j] > 0.0f && r[j] >= r[j - 1] && r[j] >= r[j + 1])) continue;
    peakMax = std::max(peakMax, static_cast<double>(r[j]));
    // A q near 0.5, 0.33 or 0.25 means candidate j is about two, three or four times the current
    // best lag.
    const double q = static_cast<double>(best) / j;
    const bool half = in(q, 0.45, 0.55);
    const bool related = half || in(q, 0.23, 0.27) || in(q, 0.31, 0.35);
    double u = bestValue;
    if (best != 0) {
      // grow rises with the lag ratio, capped at 0.7. At j = 2 × best it is 0.05 × 2^1.5 ≈ 0.14,
      // so for a related candidate u drops to about 86 % of the best value.
      const double grow = std::min(0.7, 0.05 * std::pow(static_cast<double>(j) / best, 1.5));
      if (related) {
        u = bestValue - bestValue * grow;
      } else if (best < 204.8) {
        u = bestValue - grow * std::min(0.7, (204.8 - best) / 204.8);
      }
    }
    // Above 0.9 the threshold is pulled back toward bestValue: at 0.95 the drop is halved, and at
    // 1.0 it vanishes.
    if (bestValue > 0.9) u = (u - bestValue) * (1.0 - bestValue) / 0.1 + bestValue;
    double limit = 1.05 - 0.9 * std::min(1.0, j / 1024.0);
    if (!half) limit = (0.5 * std::min(1.0, j / 512.0) + 0.5) * (limit - 1.05) + 1.05;
    if (bestValue < 0.93) {
      // The first local maximum is always taken, because u starts at -100000. Once the best value
      // reaches 0.93, no later candidate replaces it.
      const bool take = u < 0.0 || (!related && r[j] > 0.96 * u && u < 0.95) || (related && limit > u / r[j]);
      if (take) best = j, bestValue = r[j];
    }
  }
  if (best == 0 || !(g * peakMax > 0.2)) return 0.0f;
  const double a = r[best - 1], b = r[best], c = r[best + 1];
  const double denominator = a - 2.0 * b + c;
  // Parabolic refinement: a = 0.8, b = 1 and c = 0.9 give d ≈ 0.167, so lag 200 becomes 200.167,
  // about 220.3 Hz at 44100 Hz.
  const double d = denominator != 0.0 ? (a - c) * 0.5 / denominator : 0.0;
  const double pitch = sampleRate / (best + d);
  return pitch >= 30.0 && std::isfinite(pitch) ? static_cast<float>(pitch) : 0.0f;
}

// The pitches of the n + 1 newest frames (n the tracker's delay), cleaned of one-frame gaps, octave
// jumps at voicing edges and outliers, by the newest pitch and the voiced run.
void CSMSAnalysis::CleanPitchHistory(float newPitch) {
  if (!tracker || !residualStage->HoldsFrame()) return;
  const int n = std::min(tracker->Delay(), slotCount - 1);
  if (n <= 0) return;
  std::vector<float>& h = pitchScratch;
  h.assign(static_cast<size_t>(n) + 1, kUnvoiced);
  // first[0] is the oldest of the n + 1 newest slots, so h[n] holds the newest pitch.
  FrameSlot* first = &slots[static_cast<size_t>(slotCount - 1 - n)];
  for (int k = 0; k <= n; ++k) h[static_cast<size_t>(k)] = first[k].HoldsFrame() ? HzToCents(first[k].frame->pitch) : kUnvoiced;
  auto voiced = [&](int k) { return h[static_cast<size_t>(k)] > kUnvoiced; };
  // An unvoiced entry differs from everything by more than any bound.
  auto diff = [&](int a, int b) {
    return voiced(a) && voiced(b) ? std::fabs(h[static_cast<size_t>(a)] - h[static_cast<size_t>(b)]) : INFINITY;
  };
  bool gap = false;
  for (int k = 0; k <= n; ++k) gap |= !voiced(k);
  if (gap) {
    // A lone unvoiced frame two back, between voiced frames within 700 cents of each other, is
    // filled with their mean: 1200 and 1500 give 1350.
    if (n >= 4 && voiced(n) && voiced(n - 1) && voiced(n - 3) && voiced(n - 4) && !voiced(n - 2) && diff(n - 1, n - 3) < 700.0f)
      h[static_cast<size_t>(n - 2)] = (h[static_cast<size_t>(n - 3)] + h[static_cast<size_t>(n - 1)]) / 2.0f;
  } else if (voicedRun == 0) {
    // At the start of a voiced run, the newest jump above 300 cents unvoices the older frame of
    // that pair and every frame before it.
    for (int k = n - 1; k >= 0; --k)
      if (diff(k, k + 1) > 300.0f) {
        for (int i = 0; i <= k; ++i) h[static_cast<size_t>(i)] = kUnvoiced;
        break;
      }
  }
  // When the new frame is unvoiced after a run of more than five, the oldest jump above 300 cents
  // unvoices the newer frame of that pair and every newer frame.
  if (newPitch == 0.0f && voicedRun > 5) {
    for (int k = 1; k <= n; ++k)
      if (diff(k, k - 1) > 300.0f) {
        for (int i = k; i <= n; ++i) h[static_cast<size_t>(i)] = kUnvoiced;
        break;
      }
  }
  if (newPitch > 0.0f && voicedRun > 5 && !gap) {
    // h is changed in place, so a value fixed here becomes the neighbour that the next test
    // compares against.
    for (int k = 1; k <= n - 1; ++k)
      if (diff(k, k - 1) > 700.0f && diff(k, k + 1) > 700.0f && diff(k + 1, k - 1) < 500.0f)
        h[static_cast<size_t>(k)] = (h[static_cast<size_t>(k - 1)] + h[static_cast<size_t>(k + 1)]) / 2.0f;
    if (voicedRun > 10) {
      for (int k = 3; k <= n - 1; ++k) {
        if (diff(k - 2, k - 3) < 500.0f && diff(k - 2, k - 1) > 700.0f && diff(k - 1, k) < 500.0f &&
            diff(k, k + 1) > 700.0f && diff(k - 2, k + 1) < 500.0f) {
          const float a = h[static_cast<size_t>(k - 2)], b = h[static_cast<size_t>(k + 1)];
          // Two outliers between agreeing neighbours are pulled toward them: a = 1000 and b = 1300
          // give 1099 and 1201.
          h[static_cast<size_t>(k - 1)] = 0.67f * a + 0.33f * b;
          h[static_cast<size_t>(k)] = 0.67f * b + 0.33f * a;
        }
      }
    }
  }
  // Unvoiced entries are written back as pitch 0.
  for (int k = 0; k <= n; ++k)
    if (first[k].HoldsFrame()) first[k].frame->pitch = voiced(k) ? CentsToHz(h[static_cast<size_t>(k)]) : 0.0f;
}

}  // namespace NPW
