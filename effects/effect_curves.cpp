// Small routines of the voice effects: template paths written into a caller's buffer, three helpers on
// level curves of a spectral envelope (a phase curve from the levels, a sharpening of local peaks, a
// peak's prominence over the curve) and the unweighted variant of the phase-offset estimator.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "effects/core_frame_state.h"
#include "effects/voice_effect_processor.h"
#include "npw/base/envelope.h"
#include "npw/base/numeric_routines.h"

using NPW::CEnvelope;
using NPW::CSMSFrame;

namespace {

// Near moves x by one turn at most, so an x more than 3*pi from the centre stays more than pi
// away; for example x = 4, centre 0 gives 4 - 2*pi, about -2.28.
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 2.0 * kPi;
constexpr double kCurveSpan = 22050.0;  // Hz at x = 1

// x moved by one turn towards `centre` when it lies more than pi away from it.
double Near(double x, double centre) {
  if (x > centre + kPi) return x - kTwoPi;
  if (x < centre - kPi) return x + kTwoPi;
  return x;
}

// Values of the inner points i - 2 .. i + 2, each index clamped to the inner range [1, count - 2].
double LocalMean(const CEnvelope& curve, int32_t i) {
  // The sum is always divided by 5, so clamped indices count more than once: i = 1 reads points 1,
  // 1, 1, 2, 3. The curve needs at least three points so that the clamp range [1, last] is not
  // empty.
  const int32_t last = curve.GetPointCount() - 2;
  double sum = 0.0;
  for (int32_t j = i - 2; j <= i + 2; ++j) sum += curve.PointAt(std::clamp(j, 1, last)).value;
  return sum / 5.0;
}

float ValueAt(const CEnvelope& curve, int32_t i) {
  return curve.PointAt(std::clamp(i, 1, curve.GetPointCount() - 2)).value;
}

}  // namespace

const char* TemplatePath(const char* name, TemplatePathBuffer& buffer) {
  return TemplatePath(name, buffer, EffectTemplateFolders::Defaults().folder);
}

// Returns null for a null name, an empty path, or a path that does not fit in the buffer together
// with its terminating zero. On success the result points into `buffer`, so it is valid only while
// that buffer is.
const char* TemplatePath(const char* name, TemplatePathBuffer& buffer, const std::string& folder) {
  if (name == nullptr) return nullptr;
  const std::string path = TemplatePath(folder, name);
  if (path.empty() || path.size() >= TemplatePathBuffer::kCapacity) return nullptr;
  std::memcpy(buffer.text, path.c_str(), path.size() + 1);
  return buffer.text;
}

void LevelCurveToPhaseCurve(CEnvelope& out, const CEnvelope& level, float binWidth, float scale) {
  out.Reset();
  // A curve that is not a point curve counts as zero points, so the loop does not run. The loop
  // stops before the last inner point because it reads point i + 2.
  const int32_t c = level.IsPointCurve() ? level.GetPointCount() : 0;
  for (int32_t i = 1; i < c - 2; ++i) {
    const double m = LocalMean(level, i);
    // The rise weights how far point i + 2, and then points i + 1 and i, lie above the mean of the
    // five points around i.
    const double rise = 0.33 * (ValueAt(level, i + 2) - m) +
                        0.67 * (0.5 * (ValueAt(level, i + 1) - m) + 0.5 * (ValueAt(level, i) - m));
    double v = rise / (6.5 * scale);
    const double x = level.PointAt(i).position;
    const double f = x * kCurveSpan;
    // Above 5000 Hz the phase falls by one turn per 6000 Hz: at 8000 Hz this subtracts pi.
    if (f > 5000.0) v -= (f - 5000.0) / 6000.0 * kTwoPi;
    // Each value is placed half a bin below its level point; binWidth is in Hz.
    out.SetValue(x - binWidth * 0.5 / kCurveSpan, static_cast<float>(v));
  }
  out.SetValue(0.0, 0.0f);
  out.SetValue(1.0, out.PointAt(out.GetPointCount() - 2).value);
}

void SharpenLevelCurve(float amount, CEnvelope& level) {
  const int32_t c = level.IsPointCurve() ? level.GetPointCount() : 0;
  if (amount >= 1.0f || c < 4) return;
  // amount 0.75 gives d = 0.5, and any amount at or below 0.5 gives d = 1.
  const double d = std::min(1.0, 2.0 * (1.0 - amount));
  // Boosts are collected first so that every local mean reads the unchanged curve.
  std::vector<float> boosts(static_cast<size_t>(c), 0.0f);
  for (int32_t l = 1; l < c - 2; ++l) {
    const double v = level.PointAt(l).value - LocalMean(level, l);
    // The excess over the local mean saturates towards 20 dB, so v = 22 gives about 12.6; the
    // final factor d * 0.5 caps a boost at 10 dB.
    double w = v > 0.0 ? 20.0 * (1.0 - std::pow(2.7182818, -v / 22.0)) : 0.0;
    const double f = level.PointAt(l).position * kCurveSpan;
    if (f < 500.0) {
      w = 0.0;
    } else if (f < 1500.0) {
      w *= (f - 500.0) / 1000.0;
    }
    if (f > 5000.0) {
      w = 0.0;
    } else if (f > 2500.0) {
      w *= (f - 2500.0) / 2500.0;
    }
    boosts[static_cast<size_t>(l)] = static_cast<float>(w * d * 0.5);
  }
  for (int32_t l = 1; l < c - 2; ++l) level.PointAt(l).value += boosts[static_cast<size_t>(l)];
}

float PeakProminence(int32_t index, float a, float b, const CSMSFrame& frame, const CEnvelope& level) {
  const int32_t count = level.IsPointCurve() ? level.GetPointCount() : 0;
  if (count < 3) return 0.0f;
  const double c = voice_core::PeakFrequency(frame, index);
  const int32_t e = level.FindPointBefore(c / kCurveSpan);
  const double width = static_cast<double>(a) * b;
  double weighted = 0.0, weights = 0.0;
  // Reads the seven points around the one before the peak. Points within two widths (a * b Hz)
  // weigh 1, and the weight falls linearly to 0 at four widths: z = 3 weighs 0.5. With zero width
  // only a point at exactly the peak's frequency counts.
  for (int32_t j = e - 3; j <= e + 3; ++j) {
    const tkz::EnvelopePoint& point = level.PointAt(std::clamp(j, 1, count - 2));
    const double distance = std::fabs(c - point.position * kCurveSpan);
    const double z = width > 0.0 ? distance / width : (distance == 0.0 ? 0.0 : HUGE_VAL);
    const double w = z <= 2.0 ? 1.0 : (z >= 4.0 ? 0.0 : (4.0 - z) * 0.5);
    weighted += w * point.value;
    weights += w;
  }
  // No point near enough to compare with: the peak stands out by nothing.
  if (!(weights > 0.0)) return 0.0f;
  double w = level.GetValue(c / kCurveSpan) - weighted / weights;
  // A positive excess saturates as in SharpenLevelCurve; a negative one is kept as it is.
  if (w > 0.0) w = 20.0 * (1.0 - std::pow(2.7182818, -w / 22.0));
  if (c > 2500.0) return 0.0f;
  // The result fades out between 1500 and 2500 Hz: at 2000 Hz it is w * 0.2.
  if (c > 1500.0) return static_cast<float>(w * (2500.0 - c) / 1000.0 * 0.4);
  return static_cast<float>(w * 0.4);
}

float CVoiceEffectProcessor::EstimatePhaseOffsetUnweighted(float previous, float pitch, CSMSFrame& frame) {
  // Harmonics below 4 kHz, 2 to 50 of them, no more than the frame has.
  const double reach = pitch != 0.0f ? 4000.0 / pitch + 0.5 : HUGE_VAL;
  // Pitch 200 Hz gives 20.5, which truncates to 20 harmonics; pitch 0 gives 50 and NaN gives 2.
  // Since the count never exceeds 50, `shifted` never overflows.
  int32_t harmonics = static_cast<int32_t>(std::clamp(std::isnan(reach) ? 2.0 : reach, 2.0, 50.0));
  harmonics = std::min(harmonics, frame.peakCount);

  float best = 100000.0f;
  float f = 0.0f;
  double fmax = 0.0;
  const double phase0 = voice_core::PeakPhase(frame, 0);
  float shifted[50];
  // The 80 candidates are spaced 2*pi/80 apart over [-pi, pi), each moved within pi of the
  // fundamental's phase. Harmonic j + 1 is shifted by j + 1 times the candidate's distance from
  // that phase. With fewer than two usable peaks a candidate is skipped; if every candidate is
  // skipped, f and fmax stay 0.
  for (int n = 0; n < 80; ++n) {
    const float candidate = static_cast<float>(Near(static_cast<float>(n / 80.0 * kTwoPi - kPi), phase0));
    int32_t k = 0;
    for (int32_t j = 0; j < harmonics; ++j) {
      if (!(voice_core::PeakFrequency(frame, j) > 0.0f)) continue;
      shifted[k++] = static_cast<float>(NPW::WrapPhase(voice_core::PeakPhase(frame, j) + (j + 1) * (candidate - phase0)));
    }
    if (k < 2) continue;
    double deviation = 0.0, largest = 0.0;
    voice_core::BestCutSpread(shifted, k, &deviation, &largest);
    // Because the comparison is strict, ties keep the earlier candidate.
    if (deviation < best) {
      best = static_cast<float>(deviation);
      f = candidate;
      fmax = largest;
    }
  }
  // The new estimate enters the history, and the lock is updated, before the check below can
  // reject it.
  std::copy(phaseOffsetHistory.begin() + 1, phaseOffsetHistory.end(), phaseOffsetHistory.begin());
  phaseOffsetHistory.back() = f;
  UpdatePhaseOffsetLock();

  // A fundamental far above the harmonics below 1600 Hz gives no usable estimate.
  if (frame.Has(NPW::FrameBits::PeakMagnitudes)) {
    float loudest = -FLT_MAX;
    for (int32_t j = 1; j < std::min(frame.peakCount, 10); ++j) {
      const float fj = voice_core::PeakFrequency(frame, j);
      if (fj > 1600.0f) break;
      if (fj > 0.0f) loudest = std::max(loudest, voice_core::PeakMagnitude(frame, j));
    }
    // With no peak among harmonics 2 to 10 below 1600 Hz, loudest stays -FLT_MAX, so the previous
    // offset is returned.
    if (loudest < voice_core::PeakMagnitude(frame, 0) - 20.0f) return previous;
  }

  const std::vector<float>& pitches = histories[0];  // newest last
  auto back = [&pitches](size_t i) { return pitches.size() > i ? pitches[pitches.size() - 1 - i] : 0.0f; };
  const double u = Near(f, previous);
  if (frameCounter > 1 && back(1) > 0.0f && back(2) > 0.0f) {
    const float diff = static_cast<float>(u - previous);
    const double v = std::fabs(diff);
    double c = 0.0;
    // c is the share of the previous offset kept. It is 0.5 up to a jump of 0.15*pi and rises
    // linearly to 0.95 at 0.4*pi: a jump of 0.275*pi keeps 0.725.
    if (v <= 0.15 * kPi) {
      c = 0.5;
    } else if (v > 0.4 * kPi) {
      c = 0.95;
    } else {
      c = (v - 0.15 * kPi) * 0.45 / kPi * 4.0 + 0.5;
    }
    // When the best candidate still leaves a harmonic more than 0.6*pi off, c is raised into the
    // range 0.75 to 0.95.
    if (v > 0.1 * kPi && fmax > 0.6 * kPi) {
      c = fmax > 0.75 * kPi ? 0.95 : std::min(1.0, (fmax - 0.6 * kPi) / (0.15 * kPi)) * 0.2 + 0.75;
    }
    if (phaseOffsetLocked != 0 && c < 0.96) c = 0.96;
    return static_cast<float>((1.0 - c) * diff + previous);
  }
  // Without two voiced past frames the raw estimate is used; while locked, the offset moves 4% of
  // the way towards it.
  return phaseOffsetLocked == 0 ? f : static_cast<float>(previous + 0.04 * (u - previous));
}
