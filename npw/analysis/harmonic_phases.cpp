// The harmonic phase block of the analysis driver (pre-analysis with a residual mode): the frame of the
// residual stage becomes a complex spectral envelope. A voiced frame's harmonic phases are aligned with
// a common, smoothed phase offset and with the previous voiced frame, unwrapped across frequency with a
// correction that follows 2 pi jumps over time, and sampled with the peak levels into the envelope as
// real and imaginary parts; an unvoiced frame stores decimated values of its complex spectrum.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>

#include "kliv/parameters/synthesis_parameter_set.h"
#include "npw/analysis/spectral_analysis_driver.h"
#include "npw/base/envelope.h"
#include "npw/base/numeric_routines.h"
#include "npw/sms/frame_layout.h"

namespace NPW {
using namespace FrameBits;

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

bool PeakAt(const CSMSFrame& frame, int k) {
  return k < frame.peakCount && (frame.mask & PeakFrequencies) != 0 && frame.peakFrequencies && frame.peakFrequencies[k] > 0.0f;
}

float PhaseOf(const CSMSFrame& frame, int k) {
  return (frame.mask & PeakPhases) != 0 && frame.peakPhases && k < frame.peakCount ? frame.peakPhases[k] : 0.0f;
}

void SetUpCurve(CEnvelope& curve, uint8_t interpolation) {
  curve.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, interpolation, -20000.0f, 20000.0f, 0.0f, 1, 0, 0);
}

// Extends a curve's inner points flat to both ends: the point at 0 takes point 1's value, the point at
// 1 the value of the point before it.
void ExtendToEnds(CEnvelope& curve) {
  const int32_t count = curve.GetPointCount();
  if (count < 3) return;
  curve.SetValue(1.0, curve.GetValueAt(count - 2));
  curve.SetValue(0.0, curve.GetValueAt(1));
}

}  // namespace

void CSMSAnalysis::BuildHarmonicPhaseState() {
  phaseOffsets.assign(kPhaseHarmonics, 0.0f);
  phaseTargets.assign(kPhaseHarmonics, 0.0f);
  phaseCurve = std::make_unique<CEnvelope>();
  SetUpCurve(*phaseCurve, tkz::kEnvelopeCubic);
  previousPeaks = std::make_unique<CSMSFrame>();
}

void CSMSAnalysis::HarmonicPhaseBlock(FrameSlot& slot) {
  CSMSFrame& w = *slot.frame;
  const int m = residualAnalyser ? residualAnalyser->windowLength / 4 : 0;
  if (m < 1 || !phaseCurve) return;
  std::copy(pitchHistory + 1, pitchHistory + kPitchHistory, pitchHistory);
  pitchHistory[kPitchHistory - 1] = w.GetPitchHz();
  // Positions on the frame's curves: 1 is the Nyquist frequency.
  const double scale = nyquist;
  const int peaks = std::min(w.peakCount, kPhaseHarmonics);  // per-harmonic state holds 700 entries

  if (w.GetPitchHz() > 0.0f) {
    if (voicedRun == 0) std::fill(phaseOffsets.begin(), phaseOffsets.end(), 0.0f);
    ++voicedRun;
    delete w.peakEnvelopeCurve;  // the frame's earlier curve is replaced, not leaked
    w.peakEnvelopeCurve = new CEnvelope();
    w.mask |= PeakEnvelopeCurve;
    CEnvelope& levels = *w.peakEnvelopeCurve;
    SetUpCurve(levels, tkz::kEnvelopeLinear);
    for (int k = 0; k < w.peakCount; ++k)
      if (PeakAt(w, k) && (w.mask & PeakMagnitudes) != 0)
        levels.SetValue(w.peakFrequencies[k] / scale, DbToAmplitude(w.peakMagnitudes[k]));
    ExtendToEnds(levels);

    const float p = w.GetPitchHz();
    phaseEstimate = EstimateHarmonicPhases(phaseEstimate, p, &w);
    if ((w.mask & PeakPhases) != 0 && w.peakPhases && w.peakCount > 0) {
      const double a = PhaseDifference(phaseEstimate, w.peakPhases[0]);
      for (int k = 0; k < w.peakCount; ++k)
        if (PeakAt(w, k)) w.peakPhases[k] = static_cast<float>(WrapPhase(w.peakPhases[k] + (k + 1) * a));
      if (voicedRun > 1 && (previousPeaks->mask & PeakFrequencies) != 0) {
        double sum = 0.0;
        int counted = 0;
        for (int k = 0; k < 10; ++k) {
          if (!PeakAt(w, k) || !PeakAt(*previousPeaks, k)) continue;
          sum += PhaseDifference(PhaseOf(*previousPeaks, k), w.peakPhases[k]) / (k + 1);
          ++counted;
        }
        if (counted > 0) {
          const double mean = sum / counted;
          for (int k = 0; k < w.peakCount; ++k)
            if (PeakAt(w, k)) w.peakPhases[k] = static_cast<float>(WrapPhase(w.peakPhases[k] + (k + 1) * 0.9 * mean));
        }
      }
    }
    w.CopyTo(*previousPeaks, Peaks, 1);

    CEnvelope& curve = *phaseCurve;
    curve.Reset();
    curve.SetValue(0.0, PhaseOf(w, 0));
    // Decay of the per-harmonic corrections: fast where the level jumps.
    const float limit = p < 100.0f ? 1.5f + 2.0f * std::min(1.0f, (100.0f - p) / 50.0f) : 1.5f;
    const float trend = w.featureBlock ? w.featureBlock->Word(10) : 0.0f;
    double decay = trend > limit || trend < -limit ? kPi : 0.2;
    if (hop == 512) decay *= 2.0;
    double jump = 5.183628;
    // Very high rates have more bands than the feature block has words: the search ends with the block.
    const int searched = std::min(bandCount, FeatureBlockRecord::kWords - 11);
    for (int b = 0; b < searched && w.featureBlock; ++b) {
      const float v = w.featureBlock->Word(11 + b);
      if (!(v > -100.0f)) continue;
      jump = std::fabs(v) < 2.0f ? 5.969026 : (std::fabs(v) == 2.0f ? 5.6548667 : 5.183628);
      break;
    }
    for (int k = 0; k < peaks; ++k) {
      if (!PeakAt(w, k)) continue;
      const float f = w.peakFrequencies[k];
      const double before = curve.GetValueAt(curve.GetPointCount() - 2);
      const double e = PhaseDifference(PhaseOf(w, k), WrapPhase(before));
      float& offset = phaseOffsets[static_cast<size_t>(k)];
      float& target = phaseTargets[static_cast<size_t>(k)];
      if (f > 3500.0f || voicedRun < 6) {
        offset = 0.0f;
      } else {
        if (voicedRun > 1 && std::fabs(e - target) > jump) offset += static_cast<float>(target - e);
        offset = offset > 0.0f ? static_cast<float>(std::max(0.0, offset - decay))
                               : static_cast<float>(std::min(0.0, offset + decay));
      }
      target = static_cast<float>(e);
      curve.SetValue(f / scale, static_cast<float>(e + offset + before));
    }
    ExtendToEnds(curve);
    if (w.AllocateEnvelope(m + 1, EnvelopeArrays, 0) == 0) {
      for (int i = 0; i <= m; ++i) {
        const double x = static_cast<double>(i) / m;
        const double amplitude = levels.GetValue(x);
        const double phi = curve.GetValue(x);
        w.envelopeMagnitudes[i] = static_cast<float>(std::cos(phi) * amplitude);
        w.envelopePhases[i] = static_cast<float>(std::sin(phi) * amplitude);
      }
    }
  } else {
    voicedRun = 0;
    // Every s-th even bin of the slot's complex spectrum; an exponent below -1 still steps by one. A
    // step past any spectrum is held at 2^30 (it reads nothing either way) so that it stays an integer.
    const double step = std::trunc(std::pow(2.0, Channel(101, 0.0)) + 0.5);
    const long long s = step >= 1.0 ? static_cast<long long>(std::min(step, 1073741824.0)) : 1;
    if (w.AllocateEnvelope(m + 1, EnvelopeArrays, 1) == 0) {
      const int bins = slot.binCount;
      const float* z = slot.spectrum.get();
      w.envelopeMagnitudes[0] = bins > 0 ? z[0] : 0.0f;
      w.envelopePhases[0] = 0.0f;
      w.envelopeMagnitudes[m] = bins > 0 ? z[2 * bins] : 0.0f;
      w.envelopePhases[m] = 0.0f;
      for (int d = 1; d < m; ++d) {
        const long long bin = 2LL * d * s;
        w.envelopeMagnitudes[d] = bin <= bins ? z[2 * bin] : 0.0f;
        w.envelopePhases[d] = bin <= bins ? z[2 * bin + 1] : 0.0f;
      }
    }
  }
  ++phaseFrames;
}

float CSMSAnalysis::EstimateHarmonicPhases(float previous, float pitch, CSMSFrame* frame) {
  if (frame == nullptr || !(pitch > 0.0f)) return previous;
  const CSMSFrame& f = *frame;
  int harmonics = static_cast<int>(std::min(2000.0 / pitch + 0.5, 50.0));
  if (harmonics < 9) harmonics = 8;
  harmonics = std::min(harmonics, f.peakCount);

  double result = previous;
  int first = -1;
  for (int i = 0; i < harmonics && first < 0; ++i)
    if (PeakAt(f, i)) first = i;
  if (first >= 0) {
    const double u = PhaseOf(f, first), v = PhaseOf(f, 0);
    double bestMean = INFINITY;
    bool found = false;
    for (int j = 0; j < 80; ++j) {
      const double c = v + PhaseDifference(j / 80.0 * kTwoPi - kPi, v);  // within pi of v
      const double tau = (c - v) / (kTwoPi * pitch);
      double reference = WrapPhase((first + 1) * kTwoPi * pitch * tau + u);
      double sum = 0.0;
      int compared = 0;
      for (int k = first + 1; k < harmonics; ++k) {
        if (!PeakAt(f, k)) continue;
        const double shifted = WrapPhase(PhaseOf(f, k) + (k + 1) * kTwoPi * pitch * tau);
        sum += std::fabs(PhaseDifference(shifted, reference));
        reference = shifted;
        ++compared;
      }
      if (compared <= 1) break;  // the same peaks for every candidate: no decision
      const double mean = sum / compared;
      if (mean < bestMean) bestMean = mean, result = c, found = true;
    }
    if (!found) result = previous;
  }
  std::copy(phaseHistory + 1, phaseHistory + kPhaseHistory, phaseHistory);
  phaseHistory[kPhaseHistory - 1] = static_cast<float>(result);

  // The offset settles once the last ten estimates of a voiced stretch agree.
  bool voicedStretch = true;
  for (int i = kPitchHistory - 11; i < kPitchHistory - 1; ++i) voicedStretch &= pitchHistory[i] > 0.0f;
  if (phaseStable == 0 && phaseFrames > 10 && voicedStretch) {
    double bestDeviation = INFINITY, bestWorst = INFINITY;
    for (int c = 0; c < 6; ++c) {
      const double cut = c * kTwoPi / 6.0 - kPi;
      double values[10], mean = 0.0;
      for (int i = 0; i < 10; ++i) {
        values[i] = phaseHistory[kPhaseHistory - 10 + i];
        if (values[i] < cut) values[i] += kTwoPi;
        mean += values[i] / 10.0;
      }
      mean = PhaseDifference(mean, 0.0);
      double deviation = 0.0, worst = 0.0;
      for (double value : values) {
        const double d = std::fabs(PhaseDifference(value, mean));
        deviation += d / 10.0;
        worst = std::max(worst, d);
      }
      if (deviation < bestDeviation) bestDeviation = deviation, bestWorst = worst;
    }
    if (bestDeviation <= 0.2 && bestWorst < 0.35) phaseStable = 1;
  }

  if ((f.mask & PeakMagnitudes) != 0 && f.peakMagnitudes && f.peakCount > 0) {
    int loudest = -1;
    for (int k = 1; k < std::min(f.peakCount, 10); ++k) {
      if (!PeakAt(f, k)) continue;
      if (f.peakFrequencies[k] > 1600.0f) break;
      if (loudest < 0 || f.peakMagnitudes[k] > f.peakMagnitudes[loudest]) loudest = k;
    }
    if (loudest < 0 || f.peakMagnitudes[loudest] < f.peakMagnitudes[0] - 20.0f) return previous;
  }

  const double e = result;
  const double g = previous + PhaseDifference(e, previous);  // within pi of previous
  if (phaseFrames > 1 && pitchHistory[kPitchHistory - 3] > 0.0f && pitchHistory[kPitchHistory - 4] > 0.0f) {
    const double t = std::fabs(g - previous);
    if (!(t > 0.0)) return previous;
    const double h = t <= 0.15 * kPi ? 0.5 : (t > 0.4 * kPi ? 0.95 : (t - 0.15 * kPi) * 0.45 / kPi * 4.0 + 0.5);
    const double l = phaseStable ? 1.0 - std::max(h, 0.96) : 1.0 - h;
    const double limit = phaseStable ? 0.025 : 0.1;
    return static_cast<float>(previous + (g - previous) * std::min(l, limit / t));
  }
  if (phaseStable) return static_cast<float>(previous + (g - previous) * 0.04);
  return static_cast<float>(e);
}

}  // namespace NPW
