/*
 * Estimates pitch from input decimated to a low rate by autocorrelating each frame's whitened log
 * spectrum along frequency. Feed decimates samples into a ring and advances endTime. Estimate
 * places the frame's window in the ring from frameTime, endTime and the filter delay, so the whole
 * window must have been fed first. The chosen autocorrelation peak gives the harmonic spacing in
 * bins, and Gaussian-weighted features decide voicing. voicedRun and the pitch and score histories
 * persist across calls, and with a delay of 5 FiveFrameCorrection revises slots 1 to 5 after each
 * estimate.
 */
#include "npw/analysis/decimated_f0_estimator.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>

#include "kliv/parameters/synthesis_parameter_set.h"
#include "npw/analysis/decimation_filters.h"
#include "npw/analysis/frame_slot.h"
#include "npw/base/numeric_routines.h"
#include "npw/sms/frame_layout.h"

namespace {

float Cents(float hz) { return NPW::HzToCents(hz); }
float Hz(float cents) { return cents == NPW::kNoPitch ? 0.0f : NPW::CentsToHz(cents); }

bool IsStrictPeak(const float* A, int k) { return A[k] > A[k - 1] && A[k] > A[k + 1]; }
bool IsValley(const float* A, int j) { return A[j] < A[j - 1] && A[j] < A[j + 1]; }

NPW::FeatureBlockRecord& FeatureBlockOf(NPW::CSMSFrame& frame) {
  if (!frame.featureBlock) frame.featureBlock = std::make_unique<NPW::FeatureBlockRecord>();
  frame.mask |= NPW::FrameBits::FeatureBlock;
  return *frame.featureBlock;
}

NPW::CSMSFrame* FrameAt(FrameSlot* slots, int index) {
  return index >= 0 && slots[index].HoldsFrame() ? slots[index].frame.get() : nullptr;
}

}  // namespace

double Gaussian(double x, double mean, double width) {
  const double z = (x - mean) / width;
  return std::exp(-0.5 * z * z);
}

// Levels become dB above their region level, clipped at 0. If bin 0 then exceeds the largest level
// from the first local minimum j0 on, every bin below j0 is scaled by that ratio: bin 0 at 30 with
// X = 12 scales them all by 0.4.
void WhitenLevel(float* level, const float* regionLevel, int n) {
  for (int m = 0; m < n; ++m) level[m] = std::max(level[m] - regionLevel[m], 0.0f);
  int j0 = 0;
  for (int m = 1; m <= n - 2; ++m) {
    if (level[m] <= level[m - 1] && level[m] <= level[m + 1]) {
      j0 = m;
      break;
    }
  }
  float X = 0.0f;
  for (int m = j0; m < n; ++m) X = std::max(X, level[m]);
  if (X < level[0] && j0 > 0) {
    // One factor for the whole low stretch: taken before bin 0 itself is scaled.
    const float scale = X / level[0];
    for (int m = 0; m < j0; ++m) level[m] *= scale;
  }
}

DecimatedF0Controls DecimatedF0Controls::At(const SynthesisParameterSet* parameters, double frameTime) {
  DecimatedF0Controls c;
  if (parameters == nullptr) return c;
  const float t = static_cast<float>(frameTime / 1000.0 * parameters->duration);
  c.minF0 = parameters->GetValue(12, t);
  c.fixedF0 = parameters->GetValue(13, t);
  c.maxF0 = parameters->GetValue(14, t);
  c.acceptAll = parameters->GetValue(64, t);
  c.forceUnvoiced = parameters->GetValue(65, t);
  c.useFixed = parameters->GetValue(66, t);
  return c;
}

DecimatedF0Settings DecimatedF0Settings::From(const SynthesisParameterSet* parameters) {
  DecimatedF0Settings s;
  if (parameters == nullptr) return s;
  // Channel 133 selects the variant. Variant 1 runs at full rate, 3 adds phase weighting, 4
  // changes the window length, transform and peak rule, and 10 tightens the voicing features.
  s.variant = static_cast<int>(parameters->GetValue(133, 0.0f));
  s.shortLookAhead = parameters->GetValue(134, 0.0f) != 0.0f ? 1 : 0;
  s.minF0 = parameters->GetValue(12, 0.0f);
  s.fixedF0 = parameters->GetValue(13, 0.0f);
  s.maxF0 = parameters->GetValue(14, 0.0f);
  return s;
}

DecimatedF0Estimator::DecimatedF0Estimator(const SynthesisParameterSet* parameters, float rate)
    : DecimatedF0Estimator(DecimatedF0Settings::From(parameters), rate) {
  params = parameters;
}

DecimatedF0Estimator::DecimatedF0Estimator(const DecimatedF0Settings& settings, float rate)
    : processor(std::make_unique<NPW::SpectralFrameProcessor>(nullptr, 0, 1)),
      analyser(std::make_unique<SpectrumAnalyser>()),
      ring(kRingLength, 0.0f) {
  sampleRate = rate;
  nyquist = rate / 2.0f;
  variant = settings.variant;
  fullRate = variant == 1;
  strictFeatures = variant == 10;
  shortLookAhead = settings.shortLookAhead != 0;
  // delay is the slot analysed: slots[5] with the long look-ahead, which leaves five frames for
  // FiveFrameCorrection, and slots[0] with the short one.
  delay = shortLookAhead ? 0 : 5;
  windowType = shortLookAhead ? 15 : 10;
  zeroPad = 1.0f;
  minF0 = settings.minF0;
  fixedF0 = settings.fixedF0;
  maxF0 = settings.maxF0;

  // The low rate is the input rate over the factor, the largest power of two that keeps it at 11,025 Hz
  // or above (44,100 Hz at full rate): 44.1 kHz by 4 to 11,025 Hz, 48 kHz by 4 to 12,000, 16 kHz
  // taken as it is. Labelling the decimated samples with any other rate would shift every pitch (12 kHz
  // input read as 11,025 Hz is 147 cents sharp).
  const double lowest = fullRate ? 44100.0 : kLowestLowRate;
  int r = 1;
  // A non-finite rate keeps factor 1 and, like a non-positive rate, takes the default low rate, so
  // no decimator is built.
  if (std::isfinite(rate)) {
    while (r < (1 << 20) && rate / (2.0 * r) >= lowest - 1e-6) r *= 2;
  }
  double T = std::isfinite(rate) && rate > 0.0f ? rate / static_cast<double>(r) : kLowestLowRate;
  decimatorDelay = 0;
  if (r > 1) {
    // A rate without a filter of its own borrows the design for its factor (band edges scaled
    // with the rate, as 48 kHz uses the 44.1 kHz filters).
    const int designRate = NPW::DecimationDesignRate(static_cast<int>(rate), r);
    decimator = std::make_unique<NPW::CPolyphaseMultiRateProcessing>(0, r, designRate);
    // The filter delay is counted in low-rate samples. Estimate adds it to the window centre so
    // that the window lines up with the frame.
    decimatorDelay = decimator->GetDelay() / r;
  }
  factor = r;
  lowRate = T;

  referenceLength = 2817;
  if (shortLookAhead) referenceLength = 2561;
  if (fullRate) referenceLength = 1397;
  if (variant == 3) referenceLength = 4097;
  if (variant == 4) referenceLength = 176;
  referenceHalf = (referenceLength - 1) / 2;
  // The window spans the reference length at the low rate, made odd: 2817 at 11,025 Hz gives q =
  // 4, L0 = 704, a window of 705 and a half of 352.
  const int q = std::max(1, static_cast<int>(44100.0 / T + 1e-8));
  const int L0 = static_cast<int>(static_cast<float>(referenceLength - 1) / static_cast<float>(q));
  windowLength = L0 - (L0 % 2) + 1;
  windowHalf = (L0 - (L0 % 2)) / 2;
  window.assign(std::max(windowLength, 1), 0.0f);
  if (variant == 3) earlierWindow.assign(std::max(windowLength, 1), 0.0f);
}

DecimatedF0Estimator::~DecimatedF0Estimator() = default;

double DecimatedF0Estimator::Feed(const float* samples, int count) {
  if (samples == nullptr || count <= 0) return endTime;
  const float* values = samples;
  int produced = count;
  if (factor != 1 && decimator) {
    if (decimated.size() < static_cast<size_t>(count) + 1) decimated.resize(static_cast<size_t>(count) + 1);
    produced = 0;
    decimator->Decimate(count, samples, decimated.data(), &produced);
    values = decimated.data();
  }
  for (int i = 0; i < produced; ++i) {
    // The ring keeps only the newest ringLength samples. endTime advances by the low-rate duration
    // of what was stored, whatever the factor.
    ring[writePosition] = values[i];
    if (++writePosition == ringLength) writePosition = 0;
  }
  written += produced;
  endTime += produced / lowRate;
  return endTime;
}

void DecimatedF0Estimator::CopyWindow(int start, float* target) const {
  int at = ((start % ringLength) + ringLength) % ringLength;
  for (int i = 0; i < windowLength; ++i) {
    target[i] = ring[at];
    if (++at == ringLength) at = 0;
  }
}

int DecimatedF0Estimator::Estimate(double frameTime, FrameSlot* slots) {
  return Estimate(frameTime, slots, DecimatedF0Controls::At(params, frameTime));
}

// Fills regionLevel from level. At each local minimum m, it averages the levels around the latest
// peak before m, weighted by a squared linear taper whose half-width widens up to 700 Hz. That
// average is written over the segment since the previous minimum. Joins are ramped and the tail
// repeats the last value; with no minimum, the region level is all 0.
void DecimatedF0Estimator::RegionLevel(int n, float N) {
  float* R = regionLevel.data();
  const float* lv = level.data();
  std::fill(R, R + n, 0.0f);
  if (n - 1 < 2) return;
  const float b50 = std::floor(50.0f / N * n + 0.5f);
  const float widthR = std::max(4.0f * N / n, 80.0f);
  const float widthS = std::max(5.0f * N / n, widthR);
  const int fullWidth = static_cast<int>((widthS + widthR) / N * n);
  const float lim = 700.0f / N * n;
  int pk = 0, seg = 0;
  bool valley = false;
  for (int m = 1; m <= n - 2; ++m) {
    if (lv[m] >= lv[m - 1] && lv[m] >= lv[m + 1]) {
      pk = m;
      continue;
    }
    if (!(lv[m] <= lv[m - 1] && lv[m] <= lv[m + 1])) continue;
    if (kernel.empty()) {
      kernelLength = fullWidth;
      kernel.assign(kernelLength + 1, 0.0f);
      double sum = 0.0;
      for (int h = 0; h <= kernelLength; ++h) {
        const float x = kernelLength > 0 ? 1.0f - static_cast<float>(h) / kernelLength : 1.0f;
        kernel[h] = x * x;
        sum += kernel[h];
      }
      kernelSum = static_cast<float>(2.0 * sum - kernel[0]);
    }
    valley = true;
    const float W = pk < lim ? (pk * widthS / lim + widthR) / N * n : (widthS + widthR) / N * n;
    // A width below one bin would weigh the peak by 0/0; one bin is the narrowest neighbourhood.
    const int w = std::max(1, static_cast<int>(W));
    const int lo = pk - w, hi = std::min(pk + w, n - 1);
    double weighted = 0.0, weights = 0.0, plain = 0.0;
    // The cached taper serves only full-width neighbourhoods clear of the lowest bins. Otherwise
    // the weights are computed here, faded over the first three bins, and negative bins are read
    // mirrored through abs(k).
    const bool useKernel = lo > 2 && w == kernelLength && kernelLength == fullWidth;
    for (int k = lo; k <= hi; ++k) {
      const int at = std::abs(k);
      double weight;
      if (useKernel) {
        weight = kernel[std::abs(k - pk)];
      } else {
        const double edge = lo < 0 ? std::min(std::abs(k) / 3.0, 1.0) : std::min(k / 3.0, 1.0);
        const double x = (1.0 - static_cast<double>(std::abs(k - pk)) / w) * edge;
        weight = x * x;
      }
      weighted += weight * lv[at];
      weights += weight;
      plain += lv[at];
    }
    if (useKernel) weights = kernelSum;
    float v = static_cast<float>(weights != 0.0 ? weighted / weights : plain);
    R[pk] = v;
    // Segments ending below twice the 50 Hz bin are lowered by up to 6 dB: the full 6 at that bin,
    // falling linearly to 0 at bin 0 and at twice that bin.
    if (m < 2 * b50 && b50 > 0.0f) v -= 6.0f * (1.0f - std::fabs(b50 - m) / b50);
    for (int i = seg; i < m; ++i) R[i] = v;
    if (seg > 2 && seg + 2 < n) {
      const float base = R[seg - 2];
      for (int i = seg - 1; i <= seg + 1; ++i) R[i] = base + (i - seg + 2) * 0.25f * (v - base);
    }
    seg = m;
  }
  if (!valley) {
    std::fill(R, R + n, 0.0f);
    return;
  }
  if (seg >= 1)
    for (int i = seg; i < n; ++i) R[i] = R[seg - 1];
}

int DecimatedF0Estimator::Estimate(double frameTime, FrameSlot* slots, const DecimatedF0Controls& controls) {
  if (slots == nullptr) return 0;
  NPW::CSMSFrame* F = FrameAt(slots, delay);
  NPW::CSMSFrame* before = delay >= 1 ? FrameAt(slots, delay - 1) : nullptr;
  const float T = static_cast<float>(lowRate);
  const float N = T / 2.0f;
  auto setPitch = [&](float hz) {
    if (F == nullptr) return;
    F->mask |= NPW::FrameBits::Pitch;
    F->pitch = hz;
  };

  // 1-3. The window centred on the frame, its mean removed.
  // Ring positions are taken modulo the ring; a time far outside it (or not a number) reads the
  // write position's neighbourhood instead of overflowing the conversion.
  float offset = std::floor(static_cast<float>((frameTime - endTime) * T) + 0.5f);
  // A frameTime 0.01 before endTime at 11,025 Hz gives an offset of floor(-110.25 + 0.5) = -110
  // samples from the write position.
  if (!(std::fabs(offset) < 1e8f)) offset = 0.0f;
  const int centre = static_cast<int>(offset + writePosition) + decimatorDelay;
  const int start = centre - (shortLookAhead ? 512 / factor : 0) - windowHalf;
  bool silent = windowLength < 1;
  bool finite = true;
  if (!silent) {
    CopyWindow(start, window.data());
    silent = true;
    for (int i = 0; i < windowLength; ++i) {
      if (window[i] != 0.0f) silent = false;
      if (!std::isfinite(window[i])) finite = false;
    }
  }
  // A silent, non-finite or empty window gives pitch 0 and ends the voiced run. The decision is
  // skipped, but the histories still shift and the five-frame correction still runs.
  if (silent || !finite) {
    setPitch(0.0f);
    voicedRun = 0;
  } else {
    double mean = 0.0;
    for (int i = 0; i < windowLength; ++i) mean += window[i];
    mean /= windowLength;
    for (int i = 0; i < windowLength; ++i) window[i] = static_cast<float>(window[i] - mean);

    // 4. Spectrum.
    int n = 0;
    if (variant == 4)
      processor->AnalyzeFloatFrame(window.data(), windowLength, windowType, 0.0f, &power, nullptr, &n, 2,
                                   &complexSpectrum, zeroPad, 0, 0, 0, 1);
    else
      analyser->Analyze(window.data(), windowLength, windowType, 0, &power, nullptr, &n, SpectrumAnalyser::kPowers,
                        &complexSpectrum, zeroPad, 1, T);
    binCount = n;
    if (n < 8) {
      setPitch(0.0f);
      voicedRun = 0;
    } else {
      if (level.size() < static_cast<size_t>(n)) {
        level.assign(n, 0.0f);
        rawLevel.assign(n, 0.0f);
        regionLevel.assign(n, 0.0f);
      }
      if (autocorrelation.size() < static_cast<size_t>(2 * n + 2)) autocorrelation.assign(2 * n + 2, 0.0f);
      float* P = power.data();

      // 5. Phase weighting (variant 3): bins whose instantaneous frequency lies off their centre are
      // weakened. Without an earlier spectrum (its window all zeros so far) nothing is weighted.
      if (variant == 3) {
        CopyWindow(centre - windowHalf - 1, earlierWindow.data());
        bool any = false;
        double earlierMean = 0.0;
        for (int i = 0; i < windowLength; ++i) {
          any = any || earlierWindow[i] != 0.0f;
          earlierMean += earlierWindow[i];
        }
        if (any) {
          earlierMean /= windowLength;
          for (int i = 0; i < windowLength; ++i) earlierWindow[i] = static_cast<float>(earlierWindow[i] - earlierMean);
          int earlierBins = 0;
          processor->AnalyzeFloatFrame(earlierWindow.data(), windowLength, windowType, 0.0f, &earlierPower, nullptr,
                                       &earlierBins, 2, &earlierSpectrum, zeroPad, 0, 0, 0, 1);
          haveEarlier = earlierBins == n;
        }
        if (haveEarlier) {
          const float* X = complexSpectrum.data();
          const float* Y = earlierSpectrum.data();
          for (int m = 0; m < n; ++m) {
            const double phi1 = std::atan2(Y[2 * m + 1], Y[2 * m]);
            double phi2 = std::atan2(X[2 * m + 1], X[2 * m]);
            while (phi2 > phi1 + std::numbers::pi) phi2 -= 2.0 * std::numbers::pi;
            while (phi2 <= phi1 - std::numbers::pi) phi2 += 2.0 * std::numbers::pi;
            // At a bin's centre frequency its phase advances by π·m/n over one sample, so t is the
            // bin's measured frequency off its centre, in bins. Power is divided by t³ + 1: halved
            // at t = 1 and divided by 9 at t = 2.
            const double t = std::fabs((phi2 - phi1) * n / std::numbers::pi - m);
            P[m] = static_cast<float>(P[m] / (t * t * t + 1.0));
          }
        }
      }

      // 6. dB spectrum.
      float* lv = level.data();
      for (int m = 0; m < n; ++m) {
        if (P[m] == 0.0f) {
          lv[m] = -200.0f;
        } else {
          const float root = std::sqrt(P[m]);
          lv[m] = root > 0.0f ? 20.0f * std::log10(root * (1.0f / 32768.0f)) : -FLT_MAX;
        }
      }
      std::copy(lv, lv + n, rawLevel.data());

      // 7-8. Whitening against the level of each peak's region.
      RegionLevel(n, N);
      WhitenLevel(lv, regionLevel.data(), n);

      // 9. Shaping: what lies far below the loudest bin is weakened, what lies near it raised.
      const float U = variant == 4 ? 0.9f * N : std::min(N, 3000.0f);
      // g is the bin of 3 kHz, or of the Nyquist if that is lower, or of 90% of the Nyquist for
      // variant 4. The autocorrelation is normalised and searched below g.
      const int g = std::min(static_cast<int>(U / N * n), n);
      float M = -1e10f;
      for (int m = 0; m < n; ++m) M = std::max(M, rawLevel[m]);
      for (int m = 0; m < n; ++m) {
        const float f = static_cast<float>(m) / n * N;
        // o is 30 dB below 150 Hz, rising linearly to 40 dB at 300 Hz (35 dB at 225 Hz). A bin 10
        // dB further below the loudest than o has its whitened level divided by 6. Bins within 20
        // dB of the loudest are raised, up to doubled at the loudest.
        const float o = f < 150.0f ? 30.0f : f <= 300.0f ? 40.0f - (300.0f - f) * 10.0f / 150.0f : 40.0f;
        if (rawLevel[m] < M - o) lv[m] /= (M - o - rawLevel[m]) * 0.5f + 1.0f;
        if (rawLevel[m] > M - 20.0f) lv[m] *= (rawLevel[m] - (M - 20.0f)) / 20.0f + 1.0f;
      }
      float Yl = 0.0f;
      for (int m = 0; m < n; ++m) Yl = std::max(Yl, lv[m]);
      lv[0] = Yl;
      lv[1] = 0.9f * Yl;
      lv[2] = 0.0f;
      for (int m = 0; m < n; ++m) lv[m] *= 10.0f;

      // 10. Autocorrelation along frequency: the tapered, mirrored log spectrum's power spectrum
      // transformed back (every bin (re^2 + im^2, 0) in the n + 2 layout).
      float* A = autocorrelation.data();
      std::fill(A, A + 2 * n + 2, 0.0f);
      // The levels and their mirror form an even sequence of 2n values, tapered by sin² from 1
      // near bin 0 to 0 at bin n. The forward transform, squared magnitudes and inverse transform
      // give its circular autocorrelation, whose lag m is a spacing of m bins, such as the spacing
      // between harmonics.
      for (int m = 0; m < n; ++m) A[m] = lv[m];
      for (int m = 1; m < n; ++m) A[2 * n - m] = A[m];
      A[n] = A[n - 1];
      if (taper.size() != static_cast<size_t>(n)) {
        taper.assign(n, 0.0f);
        for (int m = 1; m < n; ++m) {
          const double s = std::sin(static_cast<double>(n - m) / n * std::numbers::pi / 2.0);
          taper[m] = static_cast<float>(s * s);
        }
      }
      for (int m = 1; m < n; ++m) {
        A[m] *= taper[m];
        A[2 * n - m] *= taper[m];
      }
      processor->ForwardTransform(A, 2 * n);
      for (int k = 0; k <= n; ++k) {
        A[2 * k] = A[2 * k] * A[2 * k] + A[2 * k + 1] * A[2 * k + 1];
        A[2 * k + 1] = 0.0f;
      }
      processor->InverseTransform(A, 2 * n);
      float top = 0.0f;
      for (int m = 0; m < g; ++m) top = std::max(top, A[m]);
      // A circular autocorrelation is largest at lag 0, so after this step A[0] is 1 and the
      // thresholds below are fractions of it.
      if (top > 0.0f)
        for (int m = 0; m < n; ++m) A[m] /= top;

      // 11. Search bounds and the reference peak.
      const float lowBin = std::floor(controls.minF0 / N * n + 1e-8f);
      // With n = 512 and N = 5,512.5 Hz, minF0 = 40 gives bin 3 and maxF0 = 1000 gives bin 92. A
      // minF0 at or past the Nyquist makes minBin n and leaves the search empty; a negative maxF0
      // makes maxBin -1 and upper 0.
      const int minBin = lowBin > 0.0f && lowBin < static_cast<float>(n) ? static_cast<int>(lowBin) : lowBin > 0.0f ? n : 0;
      const float highBin = std::floor(controls.maxF0 / N * n + 1e-8f);
      const int maxBin = highBin >= static_cast<float>(n) ? n : highBin > -1.0f ? static_cast<int>(highBin) : -1;
      const int upper = g <= maxBin + 1 ? g : maxBin + 1;
      const int minLag = static_cast<int>(std::max(2.0f, 15.0f / N * 2.0f * n));
      int a = 0;
      float b = 0.0f;
      for (int k = minLag; k <= g - 2; ++k) {
        if (IsStrictPeak(A, k) && (a == 0 || A[k] > b)) {
          a = k;
          b = A[k];
        }
      }
      const bool acceptAll = controls.acceptAll != 0.0f;
      auto leftValley = [&](int k) {
        for (int j = k - 1; j > 0; --j)
          if (IsValley(A, j)) return j;
        return 0;
      };
      auto rightValley = [&](int k) {
        for (int j = k + 1; j <= g - 1; ++j)
          if (IsValley(A, j)) return j;
        return g;
      };
      // A peak is passed over when a strict peak more than 10% higher lies within 1.5 times its
      // lag, or when neither surrounding valley falls below 90% of it.
      auto higherPeakAhead = [&](int k) {
        const int last = std::min(static_cast<int>(1.5 * k), g - 1);
        for (int j = k + 1; j <= last; ++j)
          if (IsStrictPeak(A, j) && A[j] > 1.1f * A[k]) return true;
        return false;
      };
      auto valleysDeepEnough = [&](int k) {
        return A[leftValley(k)] / A[k] < 0.9f || A[rightValley(k)] / A[k] < 0.9f;
      };

      // 12. The first (or, at full rate, the clearly strongest) acceptable peak.
      int chosen = 0;
      for (int k = std::max(minLag, minBin); k < std::min(upper, g - 2); ++k) {
        // A lag is considered when it lies beyond a tenth of the reference lag and reaches 57% of
        // the reference height. For a reference lag under 10, a lag beyond three times it that
        // reaches 35% also counts. acceptAll waives this test and the neighbourhood test, but not
        // the peak shape.
        const bool considered =
            acceptAll || (k > 0.1f * a && (A[k] > 0.57f * b || (a < 10 && k > 3 * a && A[k] > 0.35f * b)));
        if (!considered || k < 2) continue;
        // The peak must exceed both neighbours and the bin two below, with the curve still falling
        // from k + 1 to k + 2; variant 4 allows equality in the last two tests.
        const bool peak = variant == 4 ? IsStrictPeak(A, k) && A[k - 2] <= A[k] && A[k + 2] <= A[k + 1]
                                       : IsStrictPeak(A, k) && A[k - 2] < A[k] && A[k + 2] < A[k + 1];
        if (!peak) continue;
        if (!(acceptAll || (!higherPeakAhead(k) && valleysDeepEnough(k)))) continue;
        // Below full rate, the lowest accepted lag wins; at full rate, a later lag replaces it
        // only when it is more than 20% higher.
        if (!fullRate) {
          chosen = k;
          break;
        }
        if (chosen == 0 || A[k] > 1.2f * A[chosen]) chosen = k;
      }
      int pick = A[chosen] >= 0.05f ? chosen : 0;

      // 13. Octave search at full rate: a peak at twice the fundamental's lag.
      bool halve = false;
      // At full rate with nothing chosen, lags up to twice the bounds are searched for a peak
      // above half the reference with a five-bin shape. Its refined lag, and so the pitch, is
      // halved.
      if (fullRate && pick == 0) {
        for (int k = std::max(minLag, 2 * minBin); k < std::min(2 * upper, g - 2); ++k) {
          if (k < 2) continue;
          if ((k > 0.2f * a || A[k] > 0.6f * b) && A[k] > 0.5f * b && A[k] > A[k - 2] && A[k] > A[k - 1] &&
              A[k] > A[k + 1] && A[k] > A[k + 2] && !higherPeakAhead(k) && valleysDeepEnough(k)) {
            pick = k;
            halve = true;
            break;
          }
        }
      }

      // 14. Tracking through a stable run.
      if (!fullRate) {
        // Tracking needs a run of 5 voiced frames (2 with no delay), a previous frame with its
        // pitch set, and the last need + 1 history pitches each within 20 Hz of the next.
        const int need = delay != 0 ? 5 : 2;
        bool stable = voicedRun >= need && (delay < 1 || (before != nullptr && before->pitch > -FLT_MAX));
        for (int i = kHistoryLength - need - 1; stable && i < kHistoryLength; ++i) {
          stable = pitchHistory[i] > -FLT_MAX &&
                   (i == kHistoryLength - 1 || std::fabs(pitchHistory[i + 1] - pitchHistory[i]) <= 20.0f);
        }
        if (stable) {
          // The search takes the highest strict peak between 0.8 and 1.25 times the last pitch's
          // bin that beats 30% of the current choice. For example, 200 Hz with n = 512 and N =
          // 5,512.5 Hz is bin 18.6, searched from 14 to 23.
          const float p = pitchHistory[kHistoryLength - 1] / N * n;
          const int from = std::max(std::max(static_cast<int>(0.8f * p), 1), minBin);
          const int to = std::min({static_cast<int>(1.25f * p + 0.5f), g - 1, upper});
          int best = 0;
          float bestValue = 0.3f * A[pick];
          for (int k = from; k <= to; ++k) {
            if (IsStrictPeak(A, k) && A[k] > bestValue) {
              best = k;
              bestValue = A[k];
            }
          }
          if (best > 0) pick = best;
        }
      }

      // 15. Refinement.
      const int k = pick;
      float lag = static_cast<float>(k);
      if (k >= 1) {
        const float y1 = A[k - 1], y3 = A[k + 1];
        const float d = y1 - 2.0f * A[k] + y3;
        if (d != 0.0f) lag = k + (y1 - y3) * 0.5f / d;
      }
      if (halve) lag *= 0.5f;
      // The lag is a spacing in bins: 20.5 bins with n = 512 and N = 5,512.5 Hz gives 220.7 Hz.
      // Lag 0 is not refined, and non-finite results are written as 0.
      const float pitch = lag / n * N;
      setPitch(std::isfinite(pitch) && pitch > 0.0f ? pitch : 0.0f);

      // 16-17. Voicing features and score.
      if (F != nullptr) {
        NPW::FeatureBlockRecord& block = FeatureBlockOf(*F);
        if (fullRate) {
          double sum = 0.0, squares = 0.0;
          for (int m = 0; m < g; ++m) {
            sum += A[m];
            squares += static_cast<double>(A[m]) * A[m];
          }
          block.Word(7) = squares > 0.0 ? static_cast<float>(sum * sum / (g * squares)) : 0.0f;
        }
        // Prominence multiplies three factors: the drop v - l to the lowest point before twice the
        // lag; the rise h - l after it, up to 2.3 times the lag, when that fits below g; and the
        // height v - w over the lowest point from 0.2 times the lag. Below lag 8 the last factor
        // is faded: it is 1 at lag 4 and below, and halfway at lag 6.
        const float v = A[k];
        float l = v;
        int lowAt = k;
        for (int j = k; j < std::min(2 * k, g - 1); ++j) {
          if (A[j] < l) {
            l = A[j];
            lowAt = j;
          }
        }
        float h = l;
        for (int j = lowAt; j < std::min(static_cast<int>(2.3 * k), g - 1); ++j) h = std::max(h, A[j]);
        float w = A[static_cast<int>(0.2 * k)];
        for (int j = static_cast<int>(0.2 * k); j <= k; ++j) w = std::min(w, A[j]);
        float prominence = v - l;
        if (g > 2.3 * k) prominence *= h - l;
        if (k >= 8)
          prominence *= v - w;
        else
          prominence *= (v - w - 1.0f) * std::max((k - 4) / 4.0f, 0.0f) + 1.0f;
        block.Word(5) = prominence;
        // mu is the A-weighted mean of A over the lags for 2 to 5 kHz (ΣA² / ΣA), and sigma is its
        // spread about mu; both stay 0 when the range is empty.
        const int i0 = static_cast<int>(2000.0f / N * n);
        const int i1 = std::min(static_cast<int>(5000.0f / N * n), 2 * n - 1);
        float mu = 0.0f, sigma = 0.0f;
        if (i1 >= i0) {
          double sum = 0.0, squares = 0.0;
          for (int m = i0; m <= i1; ++m) {
            sum += A[m];
            squares += static_cast<double>(A[m]) * A[m];
          }
          mu = sum != 0.0 ? static_cast<float>(squares / sum) : 0.0f;
          double spread = 0.0;
          for (int m = i0; m <= i1; ++m) spread += (A[m] - mu) * static_cast<double>(A[m] - mu);
          sigma = static_cast<float>(std::sqrt(spread / (i1 - i0 + 1)));
        }
        block.Word(133) = std::min(prominence, 0.3f) * sigma * mu / 0.3f;
        block.Word(131) = mu != 0.0f ? (sigma / mu) * (v / mu) : 0.0f;

        // The score starts at 1, and each feature on its weak side multiplies it by a bell: word 5
        // at 0.05 gives exp(-0.5) ≈ 0.61. Words 1, 2 and 3 are read as the frame's feature block
        // holds them. Variant 10 doubles the thresholds and widths for words 1 and 2.
        double s = 1.0;
        if (block.Word(5) < 0.2f) s *= Gaussian(block.Word(5), 0.2, 0.15);
        if (!fullRate) {
          const float t1 = strictFeatures ? 0.2f : 0.1f, s1 = strictFeatures ? 0.4f : 0.2f;
          const float t2 = strictFeatures ? 0.4f : 0.2f, s2 = strictFeatures ? 0.32f : 0.16f;
          if (block.Word(1) > t1) s *= Gaussian(block.Word(1), t1, s1);
          float x = block.Word(2);
          if (block.Word(133) > 0.015f) x *= 1.0f - std::min((block.Word(133) - 0.015f) / 0.008f, 1.0f);
          if (x > t2) s *= Gaussian(x, t2, s2);
        }
        const double eps = fullRate ? 1e-6 : 2e-5;
        if (block.Word(3) < eps) s *= Gaussian(block.Word(3), eps, eps / 2.0);
        if (block.Word(131) < 0.52f) s *= Gaussian(block.Word(131), 0.52, 0.04);
        if (!std::isfinite(s)) s = 0.0;
        block.Word(137) = static_cast<float>(s);
      }
    }

    // 18. Decision.
    if (F != nullptr && !(binCount < 8)) {
      // With a delay, the frame takes the better of its own score and the previous frame's, but
      // only after time 0. Without a delay, the threshold rises below -3000 cents, reaching 0.53
      // at -4000 and below.
      float s = F->featureBlock ? F->featureBlock->Word(137) : 0.0f;
      float theta = 0.44f;
      if (delay >= 1) {
        if (frameTime > 0.0 && before != nullptr && before->featureBlock)
          s = std::max(s, before->featureBlock->Word(137));
      } else {
        const float c = Cents(F->pitch);
        if (c < -3000.0f) theta = 0.44f + 0.09f * std::min((-3000.0f - c) / 1000.0f, 1.0f);
      }
      bool unvoiced = controls.acceptAll == 0.0f && s < theta;
      // useFixed overrides the score: a positive fixedF0 becomes the voiced pitch, and otherwise
      // the frame is unvoiced. forceUnvoiced overrides both.
      if (controls.useFixed != 0.0f) {
        if (controls.fixedF0 > 0.0f) {
          setPitch(controls.fixedF0);
          unvoiced = false;
        } else {
          unvoiced = true;
        }
      }
      if (controls.forceUnvoiced != 0.0f) unvoiced = true;
      bool stable = false;
      // A steady run keeps the frame's pitch whatever was decided above. It needs more than 4
      // voiced frames, history pitches from index 4 on each within 20 Hz of the next, and a last
      // score of at least 0.44.
      if (!fullRate && voicedRun > 4 && (delay <= 0 || (before != nullptr && before->pitch > -FLT_MAX)) &&
          scoreHistory[kHistoryLength - 1] >= 0.44f) {
        stable = true;
        for (int i = 4; i < kHistoryLength && stable; ++i) {
          stable = pitchHistory[i] > -FLT_MAX &&
                   (i == kHistoryLength - 1 || std::fabs(pitchHistory[i + 1] - pitchHistory[i]) <= 20.0f);
        }
      }
      if (stable) {
        ++voicedRun;
      } else if (unvoiced) {
        setPitch(0.0f);
        voicedRun = 0;
      } else {
        ++voicedRun;
      }
    }
  }

  // 19. Histories, newest last.
  std::copy(pitchHistory + 1, pitchHistory + kHistoryLength, pitchHistory);
  std::copy(scoreHistory + 1, scoreHistory + kHistoryLength, scoreHistory);
  pitchHistory[kHistoryLength - 1] = F != nullptr ? F->pitch : 0.0f;
  scoreHistory[kHistoryLength - 1] = F != nullptr && F->featureBlock ? F->featureBlock->Word(137) : 0.0f;

  // 20. The five-frame correction.
  if (delay >= 5) FiveFrameCorrection(slots, controls.acceptAll == 0.0f);
  return 0;
}

// Compares the pitches of slots 1 to 5 in cents, from P, the oldest, to Z, the frame just
// estimated, with 0 Hz meaning unvoiced. The rules run in order, each seeing earlier changes. set
// updates the local copy and, when a frame exists, its pitch.
void DecimatedF0Estimator::FiveFrameCorrection(FrameSlot* slots, bool free) {
  NPW::CSMSFrame* frames[5];
  float hz[5], c[5];
  for (int i = 0; i < 5; ++i) {
    frames[i] = FrameAt(slots, i + 1);
    hz[i] = frames[i] != nullptr ? frames[i]->pitch : 0.0f;
    c[i] = Cents(hz[i]);
  }
  enum { P, Q, R, S, Z };
  auto set = [&](int i, float value) {  // Hz
    hz[i] = value;
    c[i] = Cents(value);
    if (frames[i] != nullptr) frames[i]->pitch = value;
  };
  auto setCents = [&](int i, float cents) { set(i, Hz(cents)); };
  auto on = [&](int i) { return hz[i] > 0.0f; };
  auto allOn = [&] { return on(P) && on(Q) && on(R) && on(S) && on(Z); };
  struct Distances {
    float pq, qr, rs, sz, qs, qz;
  };
  auto distances = [&] {
    return Distances{std::fabs(c[Q] - c[P]), std::fabs(c[R] - c[Q]), std::fabs(c[S] - c[R]),
                     std::fabs(c[Z] - c[S]), std::fabs(c[S] - c[Q]), std::fabs(c[Z] - c[Q])};
  };

  // 1. The first frame of a run that starts far from the rest of it.
  if (free && !on(P) && on(Q) && on(R) && on(S) && on(Z)) {
    const Distances d = distances();
    // A run whose first frame lies more than 400 cents from the second, while the next two steps
    // stay under 300, loses that first frame.
    if ((d.qr > 400 && d.rs < 300 && d.sz < 300) || (d.qr > 300 && d.rs < 100 && d.sz < 100)) set(Q, 0.0f);
  }
  // 2. A dip (or a bump) of two frames in a voiced run.
  if (allOn()) {
    const Distances d = distances();
    auto cases = [&](float pqLimit) {
      // Two steps of about an octave each (1050 to 1350 cents) make R the mean of Q and S in
      // cents. Otherwise, with P close to Q and Z within 100 cents of Q, R and S are placed a
      // third and two thirds of the way from Q to Z.
      if (d.qr > 1050 && d.qr < 1350 && d.rs > 1050 && d.rs < 1350) {
        setCents(R, (c[S] + c[Q]) / 2.0f);
      } else if (d.pq < pqLimit && d.qz < 100) {
        setCents(R, 0.33f * c[Z] + 0.66f * c[Q]);
        setCents(S, 0.66f * c[Z] + 0.33f * c[Q]);
      } else if (free) {
        set(R, 0.0f);
        set(S, 0.0f);
      }
    };
    if (c[R] < c[Q] - 300 && c[S] > c[R] + 300) cases(150.0f);
    if ((c[R] < c[Q] - 300 && c[S] > c[R] + 300) || (c[R] > c[Q] + 300 && c[S] < c[R] - 300)) cases(100.0f);
    const Distances e = distances();
    // An R more than 700 cents from both neighbours moves halfway towards Q in cents, provided Q
    // and S agree within 700 and both ends are steady.
    if (e.pq < 300 && e.sz < 300 && e.qr > 700 && e.rs > 700 && e.qs < 700) setCents(R, (c[R] + c[Q]) / 2.0f);
  }
  // 3. Two middle frames an octave away from both ends.
  if (allOn()) {
    const Distances d = distances();
    // When R and S lie an octave from Q and Z, with P, Q and Z together and R near S, they are
    // replaced by points a third and two thirds of the way from Q to Z in cents.
    if (d.pq < 200 && d.qr > 1000 && d.qr < 1350 && d.rs < 200 && d.sz > 1000 && d.sz < 1350 && d.qz < 200) {
      setCents(R, 0.33f * c[Z] + 0.66f * c[Q]);
      setCents(S, 0.66f * c[Z] + 0.33f * c[Q]);
    }
  }
  // 4. Leaps of more than an octave.
  if (allOn()) {
    const Distances d = distances();
    if (d.qr > 1300) {
      if (d.rs < 200 && d.sz > 1300 && d.qz < 200) {
        // These points are interpolated in Hz: Q = 200 and Z = 230 give R = 207.9 and S = 217.8.
        const float q = hz[Q], z = hz[Z];
        set(R, 0.33f * z + 0.66f * q);
        set(S, 0.66f * z + 0.33f * q);
      } else if (d.rs > 1300 && d.qs < 200) {
        set(R, (hz[S] + hz[Q]) / 2.0f);
      } else if (d.qr > 1400 && free) {
        set(Q, 0.0f);
        set(R, 0.0f);
      }
    }
  }
  // 5. A frame far off a steady start.
  if (free && allOn()) {
    const Distances d = distances();
    if (d.pq < 100 && d.qr < 100 && d.rs > 1800) set(S, 0.0f);
  }
  // 6. The start of a run that does not settle.
  if (free && !on(P) && on(Q) && on(R) && on(S) && on(Z)) {
    const Distances d = distances();
    // At a run's start the branches are tried in order, so the first matching pattern of unsettled
    // steps decides whether Q alone, or Q and R, are cleared.
    if ((d.qr < 200 && d.rs < 200 && d.sz > 300 && d.sz < 1100) || (d.qr > 400 && d.rs < 100 && d.sz > 700) ||
        (d.qr > 300 && d.rs > 300 && d.sz < 100)) {
      set(Q, 0.0f);
      set(R, 0.0f);
    } else if ((d.qr > 1800 && d.rs > 1800) || (d.qr < 100 && ((d.rs > 300 && d.sz > 300) || (d.rs > 500 && d.sz < 200)))) {
      set(Q, 0.0f);
    } else if (d.qr > 300 && d.rs > 300 && d.sz > 300) {
      set(Q, 0.0f);
      set(R, 0.0f);
    } else if (d.qr > 500) {
      set(Q, 0.0f);
    }
  }
  // 7. The end of a run that does not settle.
  if (free && on(P) && on(Q) && on(R) && on(S) && !on(Z)) {
    const Distances d = distances();
    // At a run's end, a departure from a steady P and Q clears R and S. A jump on the last step
    // alone clears S, and clears Q and R too when Q strays more than 300 cents from both P and S.
    if ((d.pq < 200 && d.qr > 200 && d.rs > 300) || (d.pq < 300 && d.qr > 300 && d.qs > 300)) {
      set(R, 0.0f);
      set(S, 0.0f);
    } else if (d.rs > 300) {
      set(S, 0.0f);
      if (d.pq > 300 && d.qs > 300) {
        set(Q, 0.0f);
        set(R, 0.0f);
      }
    }
  }
  // 8. Runs too short to be voice.
  if (free && !on(P) && on(Q) && on(R) && !on(S) && !on(Z)) {
    set(Q, 0.0f);
    set(R, 0.0f);
  }
  // These short-run rules apply even under acceptAll. A voiced Q between an unvoiced P and an
  // unvoiced R is cleared. A three-frame run Q to S between an unvoiced P and Z is cleared, and so
  // is a run of Q and R before a voiced Z.
  if (!on(P) && on(Q) && !on(R) && !on(S)) set(Q, 0.0f);
  if (!on(P) && on(Q) && on(R) && on(S) && !on(Z)) {
    set(Q, 0.0f);
    set(R, 0.0f);
    set(S, 0.0f);
  }
  if (!on(P) && on(Q) && on(R) && !on(S) && on(Z)) {
    set(Q, 0.0f);
    set(R, 0.0f);
  }
  if (!on(P) && on(Q) && !on(R)) set(Q, 0.0f);
}
