// The spectral shaping of a voiced output frame toward the caller's target envelope (with the block's
// frequency curve, formant shift and brightness), and the renderer's harmonic envelope and peak
// helpers.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>

#include "kliv/renderer/kliv_frame_helpers.h"
#include "kliv/renderer/kliv_renderer.h"
#include "kliv/renderer/kliv_renderer_steps.h"
#include "npw/base/envelope.h"
#include "npw/base/spectral_frame_processor.h"
#include "npw/sms/frame.h"

using tkz::kliv::HasLFArray;
using tkz::kliv::SplineSeriesValue;

namespace {

// The arrays are sized with the renderer; a frame beyond the most harmonics of an output frame still
// finds room.
template <typename Vector>
void Grow(Vector& v, size_t n) {
  if (v.size() < n) v.resize(n);
}

}  // namespace

void KLIVRenderer::ShapeFrameSpectrum(NPW::CSMSFrame& frame, float* S, float lambda, int peakCount) {
  const int n = std::min(peakCount, frame.peakCount);
  const int c = hostMagnitudes != nullptr ? partialCount : 0;
  if (n < 2 || c < 1) return;
  float* caller = hostMagnitudes;
  const float step = hostF0;
  const bool hasLF = HasLFArray(frame);
  auto modulation = [&](int h) { return hasLF && h < frame.envelopeCount ? frame.envelopeMagnitudes[h] : 0.0f; };
  float* mag = frame.peakMagnitudes.data();
  const float* freq = frame.peakFrequencies.data();

  // Before the silent-until time only the modulation goes back onto the magnitudes.
  if (silentUntil > frame.time) {
    for (int h = 1; h < n; ++h) {
      const float v = mag[h];
      if (h > 1) mag[h] = v + modulation(h);
      S[2 * h] = std::max(v, -100.0f) * lambda;
    }
    return;
  }

  const int kept = std::min(c, tkz::kliv::kMaxHarmonics);
  std::memcpy(caller, hostMagnitudeCopy.data(), sizeof(float) * static_cast<size_t>(kept));
  float keepEnvelope = registerLevel;
  float keepDetail = timbreLevel;
  if (forceReshape != 0) keepEnvelope = keepDetail = 0.0f;

  auto largestCallerValue = [&] {
    float largest = -100.0f;
    for (int j = 0; j < c; ++j) largest = std::max(largest, caller[j]);
    return largest;
  };
  const int mode = preserveTKZEnergy;
  float reference = -100.0f;
  if (mode == 1) {
    reference = largestCallerValue();
  } else if (mode == 2) {
    reference = caller[0];
  } else if ((mode == 0 || mode == 3) && forceReshape == 0) {
    for (int h = 1; h < n; ++h) {
      if (freq[h] > 0.0f) mag[h] += levelCorrection;
    }
  }

  const bool inWindow = phaseScale != 1.0 && frame.time >= phaseScaleStart && frame.time < phaseScaleEnd;
  const float modulationGain = excFactor * (inWindow ? static_cast<float>(phaseScale) : 1.0f);

  if (forceReshape != 0 || (keepEnvelope == 0.0f && keepDetail == 0.0f)) {
    // Replacement: every harmonic takes the caller's value at its frequency (value j at (j + 1) step).
    for (int h = 1; h < n; ++h) {
      if (step > 0.0f) {
        const float t = SplineSeriesValue(caller, c, freq[h] / step - 1.0f);
        mag[h] = t;
        if (h > 1) mag[h] += modulationGain * modulation(h);
        S[2 * h] = std::max(t, -100.0f) * lambda;
      } else {
        S[2 * h] = std::max(mag[h], -100.0f) * lambda;
      }
    }
  } else {
    if (frequencyCurveCount > 0) {
      const int points = std::min(frequencyCurveCount, tkz::kliv::kMaxFrequencyCurvePoints);
      tkz::kliv::AddCurveOnGrid(frequencyCurveHz, frequencyCurveDb, points, freq[1], mag, n, freq[0]);
    }
    // (The EpR amount has no effect on the magnitudes.)
    ApplyFormantShift(frame);
    ApplyBrightness(frame);

    if (!(step > 0.0f)) {
      for (int h = 1; h < n; ++h) S[2 * h] = std::max(mag[h], -100.0f) * lambda;
    } else {
      NPW::SpectralFrameProcessor& kernel = *frameProcessor;
      // The frame's own envelope over its harmonics. A frame of two peaks has no third harmonic to
      // place the second cutoff by: it takes the first cutoff doubled, which is where a harmonic
      // frame's third harmonic puts it.
      Grow(shapedMagnitudes, static_cast<size_t>(n));
      float* u = shapedMagnitudes.data();
      for (int h = 1; h < n; ++h) u[h] = mag[h];
      u[0] = u[1];
      const int frameK = 2 * tkz::kliv::PowerOfTwoAbove(n - 1);
      const float cut1 = std::max(frameK * freq[1] / 15000.0f, 1.0f);
      const float cut2 = n > 2 ? std::max(frameK * freq[2] / 15000.0f, 1.0f) : 2.0f * cut1;
      float* E = work[0].get();
      tkz::kliv::EstimateUpperEnvelope(kernel, u, n, frameK, cut1, cut2, {E, work[1].get(), work[2].get(), work[3].get()});

      // The caller's target as a series over 0, step, 2 step, ...: its raw values and, once per
      // block, its envelope.
      const int entries = std::min(c, kMostEnvelopeEntries) + 1;
      Grow(rawTarget, static_cast<size_t>(entries));
      float* R = rawTarget.data();
      for (int j = 1; j < entries; ++j) R[j] = caller[j - 1];
      R[0] = R[1];
      if (targetEnvelopeReady == 0) {
        const int targetK = 2 * tkz::kliv::PowerOfTwoAbove(entries - 1);
        Grow(targetEnvelope, static_cast<size_t>(targetK) + 2);
        const float targetCut1 = std::max(targetK * step / 15000.0f, 1.0f);
        const float targetCut2 = std::max(2.0f * targetK * step / 15000.0f, 1.0f);
        tkz::kliv::EstimateUpperEnvelope(kernel, R, entries, targetK, targetCut1, targetCut2,
                                         {targetEnvelope.data(), work[1].get(), work[2].get(), work[3].get()});
        targetEnvelopeReady = 1;
      }
      const float* T = targetEnvelope.data();

      if (c > 1 && caller[1] == 0.0f) keepEnvelope = keepDetail = 1.0f;
      const bool preserveEnergy = switches[2] != 0;
      float* shaped = shapedMagnitudes.data();
      for (int h = 1; h < n; ++h) {
        const float own = E[h];
        const float position = freq[h] / step;
        const float smoothTarget = SplineSeriesValue(T, entries, position);
        const float rawValue = SplineSeriesValue(R, entries, position);
        const float q = mag[h];
        const float detailKeep = h == 1 ? keepEnvelope : keepDetail;
        const float shapedValue = (smoothTarget - own) * (1.0f - keepEnvelope) + own +
                                  (rawValue - smoothTarget) * (1.0f - detailKeep) + (q - own) * detailKeep;
        mag[h] = shapedValue;
        const float gain = preserveEnergy ? 1.0f / std::pow(10.0f, std::max(shapedValue - q, 0.0f) / 20.0f)
                                          : modulationGain;
        mag[h] += gain * (synthesizeInFramesOnly != 0 ? 0.0f : modulation(h));
        S[2 * h] = std::max(shapedValue, -100.0f) * lambda;
        shaped[h] = shapedValue;
      }
      // The shaped envelope goes back to the caller on its own grid.
      shaped[0] = shaped[1];
      for (int j = 0; j < c; ++j) {
        caller[j] = freq[1] != 0.0f ? SplineSeriesValue(shaped, n, (j + 1) * step / freq[1]) : shaped[0];
      }
    }
  }

  // Level normalisation: the loudest (mode 1) or first (mode 2) value follows the target's.
  if (mode == 1 || mode == 2) {
    const float now = mode == 1 ? largestCallerValue() : caller[0];
    const float d = std::min(15.0f, reference - now);
    for (int h = 1; h < n; ++h) mag[h] += d;
    for (int j = 0; j < c; ++j) caller[j] += d;
  }
}

void KLIVRenderer::ApplyFormantShift(NPW::CSMSFrame& frame) {
  if (formantShift == 0.0f) return;
  if (!formantCurve) MakeFormantCurve();
  tkz::kliv::ShiftFormants(frame, formantShift, nyquist, *formantCurve);
}

void KLIVRenderer::MakeFormantCurve() {
  formantCurve = std::make_unique<NPW::CEnvelope>();
  formantCurve->Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeCubic, -20000.0f, 20000.0f, 0.0f,
                      tkz::kliv::kMaxHarmonics + 2, 0, 0);
}

void KLIVRenderer::ApplyBrightness(NPW::CSMSFrame& frame) { tkz::kliv::BrightenHarmonics(frame, brightness, nyquist); }

float KLIVRenderer::WarpFormantFrequency(float ignored, float shift, float frequency) {
  return tkz::kliv::WarpFormantFrequency(ignored, shift, frequency);
}

float KLIVRenderer::BrightnessBoost(float amount, float frequency) const {
  return tkz::kliv::BrightnessBoostAt(nyquist, amount, frequency);
}

void KLIVRenderer::AttachHarmonicEnvelope(NPW::CSMSFrame& frame) {
  delete frame.harmonicEnvelope;
  frame.harmonicEnvelope = nullptr;
  if (!frame.Has(NPW::FrameBits::PeakMagnitudes) || !frame.peakMagnitudes || frame.peakCount < 1) return;
  const float* freq = frame.peakFrequencies ? frame.peakFrequencies.data() : nullptr;
  const float* mag = frame.peakMagnitudes.data();
  const float lambda = tkz::kliv::kDbToLog;

  // The harmonics up to the first one beyond the Nyquist frequency (or without a frequency).
  int e = frame.peakCount;
  for (int k = 1; k < frame.peakCount; ++k) {
    if (freq == nullptr || freq[k] > nyquist || freq[k] <= 0.0f) {
      e = k;
      break;
    }
  }
  e = std::min(e, kMostEnvelopeEntries);
  const float fundamental = freq != nullptr && frame.peakCount > 1 ? freq[1] : 0.0f;

  const int K = 2 * tkz::kliv::PowerOfTwoAbove(e);
  float* y = work[0].get();
  std::fill(y, y + K + 2, 0.0f);
  for (int k = 1; k < e; ++k) y[k] = y[K - k] = std::max(mag[k], -150.0f) * lambda;
  y[0] = y[1];
  for (int k = e; k <= K - e; ++k) y[k] = y[e - 1];
  frameProcessor->ForwardTransform(y, K);
  const float cut = std::max(K * fundamental / 5000.0f, 1.0f);
  for (int q = 0; q < K / 2; ++q) {
    const float fq = static_cast<float>(q);
    if (fq < cut) continue;
    const float scale = fq < 1.2f * cut ? 1.0f - (fq - cut) / (0.2f * cut) : 0.0f;
    y[2 * q] *= scale;
    y[2 * q + 1] *= scale;
  }
  y[1] = 0.0f;
  frameProcessor->InverseTransform(y, K);
  for (int j = 0; j < K; ++j) y[j] /= lambda;

  auto curve = std::make_unique<NPW::CEnvelope>();
  curve->Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeCubic, -20000.0f, 20000.0f, 0.0f, 2, 0, 0);
  for (int k = 1; k < e; ++k) curve->SetValue(k * fundamental / nyquist, y[k]);
  curve->SetValue(0.0, e > 1 ? y[1] : y[0]);  // the first point takes the first harmonic's level
  curve->SetValue(1.0, y[std::max(e - 1, 0)]);
  frame.harmonicEnvelope = curve.release();
}

namespace {

// The deviation of peak k from the frame's harmonic envelope: the level correction when the frame
// carries one, else the peak's level (LF entry or magnitude) minus the curve there.
float PeakDeviation(const NPW::CSMSFrame& frame, int k, const float* levels, int levelCount, float nyquist) {
  if (!frame.peakLevelCorrections.empty()) {
    return k < static_cast<int>(frame.peakLevelCorrections.size()) ? frame.peakLevelCorrections[k] : 0.0f;
  }
  const float level = k < levelCount ? levels[k] : 0.0f;
  return level - frame.harmonicEnvelope->GetValue(frame.peakFrequencies[k] / nyquist);
}

// The cheapest peak that stands above the threshold: searched down from i (stopping at the first cost
// above the lowest), then, when `upward` allows, up from i. `best` carries the lowest cost.
struct PeakSearch {
  const NPW::CSMSFrame& frame;
  const float* levels;
  int levelCount;
  float nyquist;
  float threshold;
  double best = 1e10;
  int candidate = -1;

  double Cost(int k, int i, float deviationI) const {
    return std::fabs(PeakDeviation(frame, k, levels, levelCount, nyquist) + deviationI) +
           static_cast<double>(k - i) * (k - i);
  }
  // False when the search must stop here.
  bool Visit(int k, int i, float deviationI) {
    if (!(PeakDeviation(frame, k, levels, levelCount, nyquist) > threshold)) return true;
    const double cost = Cost(k, i, deviationI);
    if (cost < best) {
      best = cost;
      candidate = k;
      return true;
    }
    return !(cost > best);
  }
};

}  // namespace

int KLIVRenderer::MatchEnvelopeArrayPeak(NPW::CSMSFrame& frame, int peak, float deviation) {
  // The answer is always a peak of the frame (when it has any).
  if (frame.peakCount < 1) return peak;
  const int i = std::clamp(peak, 0, frame.peakCount - 1);
  if (!frame.Has(NPW::FrameBits::EnvelopeMagnitudes) || !frame.envelopeMagnitudes || frame.envelopeCount < 0 ||
      frame.harmonicEnvelope == nullptr || !frame.peakFrequencies) {
    return i;
  }
  if (deviation != -FLT_MAX && deviation < 3.0f) return i;
  PeakSearch search{frame, frame.envelopeMagnitudes.data(), frame.envelopeCount, nyquist, 3.0f};
  const float deviationI = PeakDeviation(frame, i, search.levels, search.levelCount, nyquist);
  if (deviationI >= 3.0f) return i;
  for (int k = i - 1; k >= 1; --k) {
    if (!search.Visit(k, i, deviationI)) break;
  }
  if (search.candidate >= 0 && search.candidate != i) return search.candidate;
  for (int k = i + 1; k <= frame.peakCount - 2; ++k) {
    if (frame.peakFrequencies[k] <= 0.0f) break;
    if (!search.Visit(k, i, deviationI)) break;
  }
  return search.candidate >= 0 ? search.candidate : i;
}

int KLIVRenderer::MatchMagnitudePeak(NPW::CSMSFrame& frame, int peak, float deviation) {
  if (frame.peakCount < 1) return peak;
  const int i = std::clamp(peak, 0, frame.peakCount - 1);
  if (frame.harmonicEnvelope == nullptr || !frame.peakFrequencies || !frame.peakMagnitudes) return i;
  if (i == 1 || (deviation != -FLT_MAX && !(deviation >= 0.0f))) return i;
  PeakSearch search{frame, frame.peakMagnitudes.data(), frame.peakCount, nyquist, 0.0f};
  const float deviationI = PeakDeviation(frame, i, search.levels, search.levelCount, nyquist);
  if (deviationI >= 0.0f) return i;
  for (int k = i - 1; k >= 1; --k) {
    if (!search.Visit(k, i, deviationI)) break;
  }
  const int below = search.candidate;
  for (int k = i + 1; k <= frame.peakCount - 2; ++k) {
    // Upward peaks no closer than the downward candidate cannot win on distance.
    if (below >= 0 && k - i >= i - below) break;
    if (!search.Visit(k, i, deviationI)) break;
  }
  return search.candidate >= 0 ? search.candidate : i;
}

void KLIVRenderer::ApplyFrequencyCurveToFrame(NPW::CSMSFrame& frame) {
  if (frequencyCurveCount < 1 || frame.peakCount < 2 || !frame.peakMagnitudes || !frame.peakFrequencies) return;
  const int points = std::min(frequencyCurveCount, tkz::kliv::kMaxFrequencyCurvePoints);
  tkz::kliv::AddCurveOnGrid(frequencyCurveHz, frequencyCurveDb, points, frame.peakFrequencies[1],
                            frame.peakMagnitudes.data(), frame.peakCount, frame.peakFrequencies[0]);
}
