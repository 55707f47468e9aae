// The level of one pitch period of a frame as the peak-to-peak excursion of a resynthesised waveform.

#include <cfloat>
#include <cmath>
#include <vector>

#include "npw/base/numeric_routines.h"
#include "npw/sms/epr_model.h"
#include "npw/sms/frame.h"

namespace NPW {

using namespace FrameBits;

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;
constexpr double kPeriodRate = 22050.0;
// Harmonics stop at half the resynthesis rate.
constexpr double kTopHz = 11025.0;

float ExcursionLevel(double highest, double lowest) {
  const double e = highest - lowest;
  if (!(e > 0.0)) return -FLT_MAX;
  return static_cast<float>(20.0 * std::log10(e * 0.000030517578125));
}

// Samples of one period of `p` Hz at 22050 Hz; sampleAt(t) gives the waveform at time t.
template <class SampleAt>
float PeriodLevel(float p, SampleAt sampleAt) {
  const double length = kPeriodRate / p;
  const int samples = length >= 1.0 ? static_cast<int>(length < 1e6 ? length : 1e6) : 0;
  double highest = -1000000.0;
  double lowest = 1000000.0;
  for (int i = 0; i < samples; ++i) {
    const double v = sampleAt(i / kPeriodRate);
    if (v > highest) highest = v;
    if (v < lowest) lowest = v;
  }
  return ExcursionLevel(highest, lowest);
}

}  // namespace

int CSMSFrame::GetPeaksPeakToPeakLevel(float* level) const {
  if (level == nullptr) return 0;
  const float p = GetPitchHz();
  if (!(p > 0.0f)) {
    *level = 0.0f;
    return 0;
  }
  // The arrays are read only when the mask holds them: a frame from a file may lack any of them.
  const bool peaks = Has(PeakFrequencies) && Has(PeakMagnitudes) && Has(PeakPhases) && peakFrequencies &&
                     peakMagnitudes && peakPhases;
  const double limit = kTopHz / p;
  const int count = peaks ? static_cast<int>(peakCount < limit ? peakCount : limit) : 0;
  *level = PeriodLevel(p, [&](double t) {
    double sum = 0.0;
    for (int j = 0; j < count; ++j) {
      const double f = peakFrequencies[j];
      if (!(f > 0.0 && f < kPeriodRate)) continue;
      sum += EpRLinear(peakMagnitudes[j]) * std::cos(peakPhases[j] + kTwoPi * f * t);
    }
    return sum;
  });
  return 0;
}

int CSMSFrame::GetEpRPeakToPeakLevel(float* level, uint8_t set) const {
  if (level == nullptr) return 0;
  const float p = GetPitchHz();
  *level = 0.0f;
  if (!(p > 0.0f)) return 0;
  const EpRSet& group = Set(set);
  const bool model = (HasEpRGroup(set) && group.epRCount > 0) || (HasResonanceGroup(set) && group.listCount > 0);
  if (!model) return 0;
  float limit = 0.0f;
  GetResonanceLimit(&limit, set);
  const double harmonics = kTopHz / p;
  const int count = harmonics >= 1.0 ? static_cast<int>(harmonics < 1e6 ? harmonics : 1e6) : 0;
  // The model is read once per harmonic; the period then sums the cosines.
  thread_local std::vector<float> amplitudes;
  thread_local std::vector<float> phases;
  amplitudes.assign(static_cast<size_t>(count), 0.0f);
  phases.assign(static_cast<size_t>(count), 0.0f);
  for (int k = 1; k <= count; ++k) {
    float a = 0.0f;
    float phase = 0.0f;
    EvaluateEpR(k * p, static_cast<float>(kPeriodRate), &a, &phase, set, &limit);
    amplitudes[k - 1] = EpRLinear(a);
    phases[k - 1] = phase;
  }
  *level = PeriodLevel(p, [&](double t) {
    double sum = 0.0;
    for (int k = 1; k <= count; ++k) sum += amplitudes[k - 1] * std::cos(kTwoPi * k * p * t + phases[k - 1]);
    return sum;
  });
  return 0;
}

float CSMSFrame::GetSecondHarmonicPhaseOffset() const {
  if (!(GetPitchHz() > 0.0f) || !Has(PeakPhases) || !peakPhases || peakCount < 2) return 0.0f;
  const double first = WrapPhase(peakPhases[0]);
  double second = WrapPhase(peakPhases[1]);
  if (std::fabs(second - first) > kPi) second += second > first ? -kTwoPi : kTwoPi;
  double d = second - first;
  if (d < 0.0) d += kTwoPi;
  return static_cast<float>(d / kTwoPi);
}

}  // namespace NPW
