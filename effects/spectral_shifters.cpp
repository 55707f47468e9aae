// Spectral pitch shifters of the voice-effect processor: moving the region around each peak to its new
// frequency (with phase propagation from frame to frame and the band transient detector's marks),
// resampling the whole spectrum with a per-peak phase rotation, an envelope correction for a shift,
// a harmonic-by-harmonic rebuild at the new pitch, and the addition of one sinusoid as a nine-bin
// kernel. Spectra are dB magnitudes and phases over bins evenly spaced from 0 Hz to the Nyquist
// frequency, unless stated otherwise.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numeric>

#include "effects/voice_effect_processor.h"
#include "npw/base/envelope.h"
#include "npw/base/numeric_routines.h"
#include "npw/base/windows.h"

using NPW::CEnvelope;
using NPW::CSMSFrame;

namespace {

// Shifts the pitch of a frame's dB magnitude and phase spectrum in several alternative ways.
// ShiftPeakRegions cuts the spectrum at the valleys between peaks, scales each peak's frequency
// and moves its region with ShiftPeakRegion, carrying phase across frames in shifterFrames.
// ResampleSpectrum stretches the whole spectrum and rotates phases by a curve from the same peak
// phase propagation. RebuildHarmonicSpectrum rebuilds bins from harmonics of the new pitch and
// leaves real and imaginary parts in the two arrays. CorrectEnvelopeForShift and
// AddSinusoidToSpectrum edit a spectrum in place.
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 2.0 * kPi;
constexpr float kShiftLimitHz = 10000.0f;

// 0 dB is amplitude 32768, and -FLT_MAX maps to and from zero amplitude.
double Lin(double db) { return db == -FLT_MAX ? 0.0 : 32768.0 * std::pow(10.0, db / 20.0); }
float Db(double amplitude) { return amplitude > 0.0 ? static_cast<float>(20.0 * std::log10(amplitude / 32768.0)) : -FLT_MAX; }
double Wrap(double phase) { return std::isfinite(phase) ? NPW::WrapPhase(phase) : 0.0; }
// Moves x by one turn when it lies more than pi from centre, so differences used for interpolation
// or unwrapping stay within pi. It takes at most one step.
double Near(double x, double centre) {
  if (x > centre + kPi) return x - kTwoPi;
  if (x < centre - kPi) return x + kTwoPi;
  return x;
}
// Into (-pi, pi].
double Principal(double x) {
  const double w = Wrap(x);
  return w > kPi ? w - kTwoPi : w;
}

// The phase at a fractional bin: the end bins outside the range, else the neighbours joined within pi.
double PhaseAt(const float* phases, int32_t n, double t) {
  if (!(t > 0.0)) return phases[0];
  if (t >= n - 1) return phases[n - 1];
  const int32_t i = static_cast<int32_t>(t);
  const double lower = phases[i];
  // For example, neighbours 3.0 and -3.0 taken halfway give -3.0 + 2 pi ≈ 3.283 for the upper one,
  // so the result lands near pi instead of 0.
  const double upper = Near(phases[i + 1], lower);
  return Wrap(lower + (upper - lower) * (t - i));
}

bool HasSpectrum(const CSMSFrame& frame) {
  return frame.Has(NPW::FrameBits::EnvelopeMagnitudes) && frame.Has(NPW::FrameBits::EnvelopePhases) &&
         frame.envelopeCount >= 2;
}

bool HasPeaks(const CSMSFrame& frame) {
  return frame.peakCount > 0 && frame.Has(NPW::FrameBits::PeakFrequencies) && frame.Has(NPW::FrameBits::PeakPhases);
}

float PeakFrequency(const CSMSFrame& f, int32_t i) {
  return i >= 0 && i < f.peakCount && f.Has(NPW::FrameBits::PeakFrequencies) ? f.peakFrequencies[i] : 0.0f;
}
float PeakPhase(const CSMSFrame& f, int32_t i) {
  return i >= 0 && i < f.peakCount && f.Has(NPW::FrameBits::PeakPhases) ? f.peakPhases[i] : 0.0f;
}

}  // namespace

// Moves region t, from bounds[t - 1] (0 for the first region) up to bounds[t], by the bin distance
// between from and to. Output bin i reads input position i + (from - to) bins, plus offset dB and
// rotation radians. An output bin that already holds something is combined with the new value as
// complex amplitudes, so callers clear the outputs to -200 dB and phase 0 first.
void ShiftPeakRegion(const int32_t* bounds, int32_t t, float from, float to, float rotation, float offset,
                     const float* magnitudes, const float* phases, int32_t n, float nyquist, float* outMagnitudes,
                     float* outPhases) {
  if (n < 2 || !(nyquist > 0.0f)) return;
  const double g = (n - 1) / static_cast<double>(nyquist);
  const int32_t s = static_cast<int32_t>(to * g + 0.5);
  if (s < 0) return;
  const int32_t o = static_cast<int32_t>(from * g + 0.5);
  const int32_t lowB = t > 0 ? bounds[t - 1] : 0;
  // The window is the region's bounds moved by s - o whole bins and clipped to the grid. For
  // example, n = 513 and nyquist 22050 moving 200 Hz to 300 Hz give o = 5 and s = 7, a move of two
  // bins.
  const int32_t first = std::max(0, std::min(n - 1, lowB + s - o));
  const int32_t end = std::min(n - 1, bounds[t] + s - o);
  for (int32_t i = first; i < end; ++i) {
    const double x = i + (from - to) * g;
    double m = NPW::SplineInterpolate(magnitudes, n, x) + offset;
    double ph = PhaseAt(phases, n, x) + rotation;
    if (outMagnitudes[i] > -200.0f || outPhases[i] != 0.0f) {
      const double a = Lin(outMagnitudes[i]), b = Lin(m);
      const double re = a * std::cos(outPhases[i]) + b * std::cos(ph);
      const double im = a * std::sin(outPhases[i]) + b * std::sin(ph);
      m = Db(std::hypot(re, im));
      ph = std::atan2(im, re);
    }
    outMagnitudes[i] = static_cast<float>(m);
    outPhases[i] = static_cast<float>(ph);
  }
}

// Moves transientHistory one place toward the front and appends 1 when any of feature words 51 to
// 53 exceeds 100, else 0. With no feature block the new entry is 0.
void CVoiceEffectProcessor::UpdateTransientFlag(const CSMSFrame& frame) {
  std::rotate(transientHistory.begin(), transientHistory.begin() + 1, transientHistory.end());
  bool flag = false;
  if (frame.featureBlock) {
    for (int i : {51, 52, 53}) flag = flag || frame.featureBlock->Word(i) > 100.0f;
  }
  transientHistory.back() = flag ? 1 : 0;
}

// Allocates its work arrays on the first call. Only bins below kShiftLimitHz are cleared and
// copied back, so the spectrum above the limit keeps its input values.
void CVoiceEffectProcessor::ShiftPeakRegions(float ratio, CSMSFrame& frame, int32_t rate, double hopTime) {
  if (shifterWork.empty()) {
    shifterWork.assign(4, std::vector<float>(kMaxHarmonics, 0.0f));
    shifterBounds.assign(kMaxHarmonics, 0);
    shifterOrder.reserve(kMaxHarmonics);
  }
  if (!HasPeaks(frame) || !HasSpectrum(frame) || rate <= 0 || !std::isfinite(ratio)) return;
  const int32_t n = frame.envelopeCount;
  if (n > kSpectrumBins || workMagnitudes.size() < static_cast<size_t>(n)) return;
  CSMSFrame& previousIn = shifterFrames[0];
  CSMSFrame& previousOut = shifterFrames[1];
  CSMSFrame& currentIn = shifterFrames[2];

  // Peaks by rising frequency (at most one per harmonic record).
  std::vector<int32_t>& order = shifterOrder;
  order.clear();
  for (int32_t i = 0; i < frame.peakCount && static_cast<int32_t>(order.size()) < kMaxHarmonics; ++i) {
    if (frame.peakFrequencies[i] > 0.0f) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&frame](int32_t a, int32_t b) { return frame.peakFrequencies[a] < frame.peakFrequencies[b]; });
  const double g = (n - 1) / (rate / 2.0);
  const int32_t limit = std::min(n, static_cast<int32_t>(g * kShiftLimitHz));
  const float* magnitudes = frame.envelopeMagnitudes.data();
  const int32_t count = static_cast<int32_t>(order.size());
  // Bound k is the lowest-magnitude bin from peak k's bin up to, but not including, peak k + 1's
  // bin. The last region ends at n - 1.
  for (int32_t k = 0; k + 1 < count; ++k) {
    const int32_t a = std::clamp(static_cast<int32_t>(g * frame.peakFrequencies[order[k]] + 0.5), 0, n);
    const int32_t b = std::clamp(static_cast<int32_t>(g * frame.peakFrequencies[order[k + 1]] + 0.5), 0, n);
    int32_t lowest = 0;
    for (int32_t i = a; i < b; ++i) {
      if (i == a || magnitudes[i] < magnitudes[lowest]) lowest = i;
    }
    shifterBounds[static_cast<size_t>(k)] = lowest;
  }
  if (count > 0) shifterBounds[static_cast<size_t>(count - 1)] = n - 1;

  UpdateTransientFlag(frame);
  frame.CopyTo(currentIn, NPW::FrameBits::Peaks, 1);
  // On the first call, the previous output is seeded with this frame so that phase propagation has
  // a frame to read.
  if (!shifterStarted) frame.CopyTo(previousOut, NPW::FrameBits::Peaks | NPW::FrameBits::EnvelopeArrays, 1);
  shifterStarted = true;
  std::fill_n(workMagnitudes.begin(), limit, -200.0f);
  std::fill_n(workPhases.begin(), n, 0.0f);

  const int32_t slot = currentSlot;
  // The band transient detector is used only when the current slot has an earlier slot in the
  // history.
  const bool detector = slot > 0 && slot < historyLength && !bandHistory.empty() && !peakHistory.empty();
  for (int32_t t = 0; t < count; ++t) {
    const int32_t peak = order[static_cast<size_t>(t)];
    const float v = PeakFrequency(currentIn, peak);
    const float w = ratio * v;
    // The scaled frequency is written even for the peak that stops the loop, and peaks after it
    // keep their input frequencies.
    frame.peakFrequencies[peak] = w;
    if (w > kShiftLimitHz) break;
    const double input = PeakPhase(currentIn, peak);
    double phase = input;
    float target = w;
    float offset = 0.0f;
    bool decided = false;
    // At an onset in the peak's band, a released peak keeps its frequency and takes its marked
    // gain. A marked peak keeps its input phase only on the frame where its gain offset first
    // becomes non-negative.
    if (detector && peak < kMaxHarmonics && bandHistory[static_cast<size_t>(FindBand(v))][static_cast<size_t>(slot)].onset != 0) {
      const PeakSlot& mark = peakHistory[static_cast<size_t>(slot)][static_cast<size_t>(peak)];
      const PeakSlot& before = peakHistory[static_cast<size_t>(slot - 1)][static_cast<size_t>(peak)];
      if (mark.released != 0) {
        offset = mark.gainOffset;
        target = v;
        decided = true;
      } else if (mark.marked != 0) {
        offset = mark.gainOffset;
        decided = offset >= 0.0f && (before.marked == 0 || before.gainOffset < 0.0f);
      }
    }
    if (!decided && frameCounter > 1 && peak < previousOut.peakCount && PeakFrequency(previousOut, peak) > 0.0f) {
      // The phase advances with the mean frequency over the hop, scaled by the ratio from the previous
      // output's phase at its peak.
      const double a = kTwoPi * hopTime * (PeakFrequency(previousIn, peak) + v) / 2.0;
      const double p = Wrap(a + PeakPhase(previousIn, peak));
      const double e = Near(input, p);
      const double q = HasSpectrum(previousOut)
                           ? PhaseAt(previousOut.envelopePhases.data(), previousOut.envelopeCount,
                                     g * PeakFrequency(previousOut, peak))
                           : PeakPhase(previousOut, peak);
      // a is the advance at the mean input frequency, p the phase predicted from the previous
      // input, and e the input phase unwrapped near p. So a + e - p is the measured advance,
      // scaled by the ratio. For example, hopTime 0.01 s at 100 Hz gives a = 2 pi.
      phase = Wrap(q + ratio * (a + e - p));
    }
    frame.peakPhases[peak] = static_cast<float>(phase);
    // The peak's phase change, in (-pi, pi], rotates its whole region. Reads come from the frame
    // and writes go to the work arrays, so every region reads unshifted input.
    ShiftPeakRegion(shifterBounds.data(), t, v, target, static_cast<float>(Principal(phase - input)), offset,
                    frame.envelopeMagnitudes.data(), frame.envelopePhases.data(), n, 22050.0f, workMagnitudes.data(),
                    workPhases.data());
  }
  std::copy_n(workMagnitudes.begin(), limit, frame.envelopeMagnitudes.data());
  std::copy_n(workPhases.begin(), limit, frame.envelopePhases.data());
  currentIn.CopyTo(previousIn, NPW::FrameBits::Peaks, 1);
  // The output frame keeps its spectrum so that the next call can look up the phase at each
  // previous output peak.
  frame.CopyTo(previousOut, NPW::FrameBits::Peaks | NPW::FrameBits::EnvelopeArrays, 1);
}

// Output bin i reads input position i / ratio, so with ratio 2, bin 100 takes bin 50. Only the
// first n * ratio bins (at most n) are produced. The transient history advances even when the
// frame is rejected.
void CVoiceEffectProcessor::ResampleSpectrum(float ratio, CSMSFrame& frame, double hopTime) {
  UpdateTransientFlag(frame);
  if (!HasSpectrum(frame) || !(ratio > 0.0f) || !std::isfinite(ratio)) return;
  const int32_t n = frame.envelopeCount;
  if (n > kSpectrumBins || workMagnitudes.size() < static_cast<size_t>(n)) return;
  const float* magnitudes = frame.envelopeMagnitudes.data();
  const float* phases = frame.envelopePhases.data();
  const int32_t count = static_cast<int32_t>(std::min<double>(n, static_cast<double>(n) * ratio));
  for (int32_t i = 0; i < count; ++i) {
    workMagnitudes[static_cast<size_t>(i)] = NPW::SplineInterpolate(magnitudes, n, i / ratio);
    workPhases[static_cast<size_t>(i)] = static_cast<float>(PhaseAt(phases, n, i / ratio));
  }
  CSMSFrame& previousIn = shifterFrames[0];
  CSMSFrame& previousOut = shifterFrames[1];
  CSMSFrame& currentIn = shifterFrames[2];
  frame.CopyTo(currentIn, NPW::FrameBits::Peaks, 1);

  // The phase rotation of every peak, as a curve over f / 22050.
  CEnvelope& rotation = linearWork[0];
  rotation.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -20000.0f, 20000.0f, 0.0f, 2, 0, 0);
  rotation.Reset();
  rotation.SetValue(0.0, 0.0f);
  rotation.SetValue(1.0, 0.0f);
  // Each peak with history in both previous frames gets its propagated phase and a curve point at
  // f / 22050 holding its rotation; other peaks get rotation 0. The curve's ends then take the
  // values of the second and next-to-last points.
  if (frameCounter > 1 && HasPeaks(frame)) {
    for (int32_t i = 0; i < frame.peakCount; ++i) {
      const float f = frame.peakFrequencies[i];
      double c = 0.0;
      if (i < previousIn.peakCount && i < previousOut.peakCount && f > 0.0f && PeakFrequency(previousIn, i) > 0.0f &&
          PeakFrequency(previousOut, i) > 0.0f) {
        // This is pi times the hop times the sum of the two frequencies, which equals the advance
        // at their mean frequency.
        const double a = kPi * hopTime * (f + PeakFrequency(previousIn, i));
        const double p = Wrap(a + PeakPhase(previousIn, i));
        const double h = Near(frame.peakPhases[i], p);
        const double next = Wrap((h - p + a) * ratio + PeakPhase(previousOut, i));
        frame.peakPhases[i] = static_cast<float>(next);
        c = Principal(next - PeakPhase(currentIn, i));
      }
      rotation.SetValue(f / 22050.0, static_cast<float>(c));
    }
    const int32_t points = rotation.GetPointCount();
    if (points > 2) {
      rotation.SetValue(0.0, rotation.PointAt(1).value);
      rotation.SetValue(1.0, rotation.PointAt(points - 2).value);
    }
  }
  currentIn.CopyTo(previousIn, NPW::FrameBits::Peaks, 1);
  frame.CopyTo(previousOut, NPW::FrameBits::Peaks, 1);

  // Each bin below 10 kHz takes the rotation of the segment it comes from, blended across its middle.
  float* outMagnitudes = frame.envelopeMagnitudes.data();
  float* outPhases = frame.envelopePhases.data();
  const int32_t points = rotation.GetPointCount();
  for (int32_t i = 0; i < count && i / static_cast<double>(n - 1) * 22050.0 <= kShiftLimitHz; ++i) {
    // y is the input-grid fraction that output bin i reads. It is on the same scale as the curve
    // positions f / 22050, so each bin takes the rotation of the peaks around its source.
    const double y = i / static_cast<double>(n - 1) / ratio;
    const int32_t k = std::clamp(rotation.FindPointBefore(y), 0, points - 2);
    const tkz::EnvelopePoint& left = rotation.PointAt(k);
    const tkz::EnvelopePoint& right = rotation.PointAt(k + 1);
    const double span = right.position - left.position;
    const double u = span > 0.0 ? (y - left.position) / span : 0.0;
    // The left rotation holds up to 45% of a segment and the right one from 55%, with a linear
    // blend between them. For example, u = 0.5 gives the mean, after the right rotation is
    // unwrapped within pi of the left.
    const double blend = u < 0.45 ? 0.0 : (u > 0.55 ? 1.0 : (u - 0.45) / 0.1);
    const double turn = left.value + (Near(right.value, left.value) - left.value) * blend;
    outMagnitudes[i] = workMagnitudes[static_cast<size_t>(i)];
    outPhases[i] = static_cast<float>(turn + workPhases[static_cast<size_t>(i)]);
  }
}

// Smooths the magnitudes into a cubic curve of 148 points, each the amplitude-weighted mean dB
// over about e / 73.5 bins either side. Each bin below 4000 Hz, and within n * ratio, then gains
// the curve's level at its pre-shift position minus the level here, at most 20 dB. For example,
// with rate 44100 and ratio 2, a 2000 Hz bin gains the level at 1000 Hz minus the level at 2000
// Hz.
void CorrectEnvelopeForShift(float ratio, CSMSFrame& frame, int32_t rate) {
  if (!HasSpectrum(frame) || !(ratio > 0.0f) || !std::isfinite(ratio) || rate <= 0) return;
  const int32_t n = frame.envelopeCount;
  const double e = n - 1;
  float* magnitudes = frame.envelopeMagnitudes.data();
  CEnvelope envelope;
  envelope.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeCubic, -20000.0f, 20000.0f, 0.0f, 2, 0, 0);
  const double step = e / 147.0, half = e / 73.5;
  for (int32_t j = 0; j * step <= e + 1e-9; ++j) {
    const double s = j * step;
    const int32_t from = static_cast<int32_t>(std::max(0.0, s - half));
    const int32_t to = static_cast<int32_t>(std::min(e, s + half));
    double weighted = 0.0, weights = 0.0;
    for (int32_t b = from; b < to; ++b) {
      const double a = Lin(magnitudes[b]);
      weighted += magnitudes[b] * a;
      weights += a;
    }
    envelope.SetValue(s / e, weights > 0.0 ? static_cast<float>(weighted / weights) : -200.0f);
  }
  envelope.SetUniform(1);
  const int32_t count = static_cast<int32_t>(std::min<double>(n, static_cast<double>(n) * ratio));
  for (int32_t i = 0; i < count && i / e * rate / 2.0 <= 4000.0; ++i) {
    const double h = i / e * (rate / 2.0) / 22050.0;
    magnitudes[i] += std::min(20.0f, envelope.GetValue(h / ratio) - envelope.GetValue(h));
  }
}

// On every path the frame ends with real parts in envelopeMagnitudes and imaginary parts in
// envelopePhases. Without a usable pitch the bins are only converted and lastPitch is cleared.
void CVoiceEffectProcessor::RebuildHarmonicSpectrum(float ratio, CSMSFrame& frame, double hopTime) {
  if (!HasSpectrum(frame) || !(ratio > 0.0f) || !std::isfinite(ratio)) return;
  const int32_t n = frame.envelopeCount;
  float* magnitudes = frame.envelopeMagnitudes.data();
  float* phases = frame.envelopePhases.data();
  const float p = frame.GetPitchHz();
  if (!(p > 0.0f) || !std::isfinite(p) || n > kSpectrumBins || workMagnitudes.size() < static_cast<size_t>(n)) {
    for (int32_t i = 0; i < n; ++i) {
      const double a = Lin(magnitudes[i]);
      const double ph = phases[i];
      magnitudes[i] = static_cast<float>(std::cos(ph) * a);
      phases[i] = static_cast<float>(std::sin(ph) * a);
    }
    lastPitch = 0.0;
    return;
  }
  // mainPhase advances over the hop at the mean of the last and current pitch. A frame after an
  // unvoiced one uses its own pitch for both.
  const double q = lastPitch > 0.0 ? lastPitch : p;
  mainPhase += kTwoPi * hopTime * (q + p) / 2.0;
  lastPitch = p;

  // The harmonic envelope of the frame, its ends 3 dB down.
  CEnvelope& envelope = spectralShape;
  envelope.Reset();
  for (int32_t i = 0; frame.Has(NPW::FrameBits::PeakMagnitudes) && i < frame.peakCount; ++i) {
    const float f = PeakFrequency(frame, i);
    if (f > 0.0f) envelope.SetValue(f / 22050.0, frame.peakMagnitudes[i]);
  }
  const int32_t points = envelope.GetPointCount();
  envelope.SetValue(1.0, envelope.PointAt(std::max(points - 2, 0)).value - 3.0f);
  envelope.SetValue(0.0, envelope.PointAt(std::min(1, points - 1)).value - 3.0f);

  float* re = workMagnitudes.data();
  float* im = workPhases.data();
  std::fill_n(re, n, 0.0f);
  std::fill_n(im, n, 0.0f);
  // hw is the part of each new harmonic period, on either side of its centre, that is rebuilt.
  // gain is 6 dB per octave of ratio. For example, ratio 2 gives hw = 0.25 and +6 dB.
  const double hw = std::min(0.5, ratio / 2.0) / ratio;
  const double gain = 6.0 * std::log10(ratio) / std::log10(2.0);
  for (int32_t i = 0; i < n; ++i) {
    const double t = i / static_cast<double>(n - 1) * 22050.0;
    // k counts periods of the new pitch ratio * p, and v is its fraction. Near a whole period, v
    // is pulled toward a ratio-scaled value with a smooth blend. Bins in the middle stay zero.
    const double k = t / (ratio * p);
    double v = k - std::floor(k);
    bool silent = false;
    if (v < hw) {
      const double b = v * ratio;
      v = std::pow(2.0 * v, 3.0) * v * (v - b) + b;
    } else if (v >= 1.0 - hw) {
      const double b = 1.0 - (1.0 - v) * ratio;
      v += (1.0 - (1.0 - v) * std::pow(2.0 * (1.0 - v), 3.0)) * (b - v);
    } else {
      v = 0.5;
      silent = true;
    }
    // c is the nearest new harmonic, and source is the input harmonic it reads, chosen in groups
    // of five. For example, ratio 2 and c = 3 give d = 1, f = 4 and source 6. The loop stops once
    // the read frequency s passes 21000 Hz.
    const int32_t c = static_cast<int32_t>(k + 0.5);
    const int32_t d = 5 * ((c - 1) / 5) + 1;
    int32_t source = c - d;
    const int32_t f = static_cast<int32_t>((d + 2) * ratio - 2.0 + 0.5);
    source = source + f < 0 ? 0 : source + std::max(f, 1);
    const double s = (source - (v > 0.5 ? 1 : 0)) * static_cast<double>(p);
    if (s > 21000.0) break;
    if (silent) continue;
    const double x = (v * p + s) / 22050.0 * (n - 1);
    const double m = envelope.GetValue(i / static_cast<double>(n - 1)) - envelope.GetValue(x / (n - 1)) +
                     NPW::SplineInterpolate(magnitudes, n, x) + gain;
    const double amplitude = Lin(m);
    double ph = PhaseAt(phases, n, x);
    // Except for source 0, the phase turns by (c * ratio - source) times the running fundamental
    // phase.
    if (source > 0) ph = Wrap((c * ratio - source) * mainPhase + ph);
    re[i] = static_cast<float>(std::cos(ph) * amplitude);
    im[i] = static_cast<float>(std::sin(ph) * amplitude);
  }
  std::copy_n(re, n, magnitudes);
  std::copy_n(im, n, phases);
}

// Spreads a sinusoid of dB amplitude over the nine bins around its fractional position, each
// weighted by the window transform at its distance. It adds the result to each bin as a complex
// amplitude. For example, x = 10.3 touches bins 6 to 14 at distances 4.3 down to 0.3, then 0.7 up
// to 3.7.
void AddSinusoidToSpectrum(float frequency, float amplitude, float phase, int32_t n, float nyquist, float* magnitudes,
                           float* phases) {
  if (n < 2 || !(nyquist > 0.0f) || !std::isfinite(frequency)) return;
  const double x = (n - 1) * static_cast<double>(frequency) / nyquist;
  // Rejects positions too large to convert to int32_t.
  if (std::fabs(x) > 1e9) return;
  const int32_t base = static_cast<int32_t>(x);
  const double frac = x - base;
  const double a = Lin(amplitude);
  for (int32_t m = -4; m <= 4; ++m) {
    const int32_t j = base + m;
    const double distance = m <= 0 ? frac - m : m - frac;
    const double weight = NPW::WindowTransformAt(static_cast<float>(distance), 1.0f);
    double re = weight * a * std::cos(phase);
    double im = weight * a * std::sin(phase);
    int32_t target = j;
    // Bins below 0 and above n - 1 fold back with a negated imaginary part. Bins 0 and n - 1 take
    // twice the real part and no imaginary part.
    if (j < 0) {
      target = -j;
      im = -im;
    } else if (j == 0 || j == n - 1) {
      re *= 2.0;
      im = 0.0;
    } else if (j > n - 1) {
      target = 2 * (n - 1) - j;
      im = -im;
    }
    if (target < 0 || target > n - 1) continue;
    const double level = Lin(magnitudes[target]);
    re += level * std::cos(phases[target]);
    im += level * std::sin(phases[target]);
    magnitudes[target] = Db(std::hypot(re, im));
    phases[target] = static_cast<float>(std::atan2(im, re));
  }
}
