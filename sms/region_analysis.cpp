// The analysis of a region as a whole, fed by every frame added to it: running averages of the frames'
// pitch and feature values, the points of their sine envelopes and the vertices of parabolas fitted at
// the envelopes' maxima; from these a smoothed curve, a list of spectral peaks and the region's useful
// start and end.

#include <cfloat>
#include <cmath>

#include "base/dsp/square_matrix.h"
#include "sms/frame.h"
#include "sms/pitch_units.h"
#include "sms/region.h"

namespace TKZ5 {

namespace {

// Set-up of the analysis curves: points of real values, linear, within +-20000 (dB and cents alike),
// default 0, only the two end points.
void SetUpAnalysisCurve(CEnvelope& curve) {
  curve.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -20000.0f, 20000.0f, 0.0f, 1, 0, 0);
}

// One more value into an average of `count` values.
void Fold(float& average, float value, int32_t count) {
  const float n = static_cast<float>(count);
  average = (n * average + value) / (n + 1.0f);
}

// The frame's sine envelope when it holds one as points (the only form with positions to analyse).
const CEnvelope* SineEnvelopePoints(const CSMSFrame& frame) {
  if (!frame.Has(FrameBits::kSineEnvelope) || frame.sineEnvelope == nullptr) return nullptr;
  return frame.sineEnvelope->IsPointCurve() ? frame.sineEnvelope : nullptr;
}

const FrameFeatureBlock* Features(const CSMSFrame& frame) {
  return frame.Has(FrameBits::kFeatureBlock) ? frame.featureBlock.get() : nullptr;
}

// Frequency band edges and steps of the smoothed curve and of the peak search, in Hz.
constexpr double kSmoothingFirst = 15.0;
constexpr double kSmoothingStep = 30.0;
constexpr double kSmoothingHalfWidth = 30.0;
constexpr float kSmoothedEndValue = -50.0f;  // dB at 0 Hz and at the top of the curve
constexpr int kBandFirst = 100;
constexpr int kBandLast = 5950;
constexpr int kBandStep = 50;
constexpr double kBandHalfWidth = 50.0;
constexpr int kPeakSearchFrom = 350;  // peaks below 300 Hz (the band before this one) are not searched
constexpr float kPeakDensity = 0.25f;
// A peak this many dB weaker than a close neighbour is dropped.
constexpr float kMaskedBy = 10.0f;
constexpr float kMaskedBelow = 0.8f;  // a neighbour below within 20 % of its frequency
constexpr float kMaskedAbove = 1.1f;  // a neighbour above within 10 %

}  // namespace

int CSMSRegion::ResetAnalysis() {
  envelopeFlags &= static_cast<uint8_t>(~kEnvelopeSmoothed);
  maximumWord6 = -FLT_MAX;
  RegionStatistics& s = statistics;
  s.statistic0 = 0;
  s.averagePitch = s.word9 = s.word6 = s.word8 = s.word1 = s.word5 = s.word7 = 0.0f;
  SetUpAnalysisCurve(curves[0]);
  SetUpAnalysisCurve(collectedPoints);
  SetUpAnalysisCurve(peakFitCurve);
  SetUpAnalysisCurve(densityCurve);
  peakCount = 0;
  for (float& v : s.words91To110) v = 0.0f;
  for (float& v : s.words11To50) v = 0.0f;
  for (float& v : s.featureClass) v = 0.0f;
  return 0;
}

void CSMSRegion::AnalyseFrame(CSMSFrame* frame, int32_t countBefore) {
  AccumulateStatistics(frame, countBefore);
  if (frame == nullptr || !frame->Has(FrameBits::kSineEnvelope)) return;
  if (analysisFlags & kAnalysisCollectPoints) CollectEnvelopePoints(frame);
  if (analysisFlags & kAnalysisFitPeaks) FitPeaks(frame);
}

int CSMSRegion::AccumulateStatistics(const CSMSFrame* frame, int32_t countBefore) {
  if (frame == nullptr || !(analysisFlags & kAnalysisStatistics)) return 0;
  const int32_t n = countBefore;
  RegionStatistics& s = statistics;
  const FrameFeatureBlock* features = Features(*frame);
  if (features != nullptr) {
    Fold(s.word1, features->Word(1), n);
    Fold(s.word6, features->Word(6), n);
    Fold(s.word5, features->Word(5), n);
    Fold(s.word7, features->Word(7), n);
    Fold(s.word9, features->Word(9), n);
    Fold(s.word8, features->Word(8), n);
    for (int k = 0; k < 20; ++k) Fold(s.words91To110[k], features->Word(91 + k), n);
    for (int k = 0; k < 40; ++k) Fold(s.words11To50[k], features->Word(11 + k), n);
  }
  // A frame without pitch leaves the average alone but still counts in n, so it weighs in later as the
  // average of its time (0 before the first voiced frame).
  const float cents = frame->Has(FrameBits::kPitchInCents) ? frame->pitch
                                                           : static_cast<float>(HzToCents(frame->pitch));
  if (cents > -FLT_MAX) Fold(s.averagePitch, cents, n);
  if (features != nullptr && features->Word(6) > maximumWord6) maximumWord6 = features->Word(6);
  if (frame->Has(FrameBits::kFeatureClass) && frame->featureClass != nullptr) {
    for (int k = 0; k < 7; ++k) Fold(s.featureClass[k], frame->featureClass->values[k], n);
  }
  return 0;
}

int CSMSRegion::CollectEnvelopePoints(const CSMSFrame* frame) {
  if (frame == nullptr || !(analysisFlags & kAnalysisCollectPoints)) return 0;
  const CEnvelope* envelope = SineEnvelopePoints(*frame);
  if (envelope == nullptr) return 0;
  for (int32_t i = 0; i < envelope->GetPointCount(); ++i) {
    const EnvelopePoint& p = envelope->PointAt(i);
    collectedPoints.SetValue(p.position, p.value);
  }
  return 0;
}

int CSMSRegion::FitPeaks(const CSMSFrame* frame) {
  if (frame == nullptr || !(analysisFlags & kAnalysisFitPeaks)) return 0;
  const CEnvelope* envelope = SineEnvelopePoints(*frame);
  if (envelope == nullptr || envelope->GetPointCount() <= 2) return 0;
  SquareMatrix m(3);
  for (int32_t i = 1; i + 1 < envelope->GetPointCount(); ++i) {
    const EnvelopePoint* p[3] = {&envelope->PointAt(i - 1), &envelope->PointAt(i), &envelope->PointAt(i + 1)};
    if (!(p[1]->value > p[0]->value && p[1]->value > p[2]->value)) continue;
    // y = A x^2 + B x + C through the three points, by Cramer's rule in single precision.
    auto setRows = [&] {
      for (int r = 0; r < 3; ++r) {
        const double x = p[r]->position;
        m.Set(r, 0, static_cast<float>(x * x));
        m.Set(r, 1, static_cast<float>(x));
        m.Set(r, 2, 1.0f);
      }
    };
    setRows();
    const float d = m.Determinant();
    float coefficient[3];
    for (int column = 0; column < 3; ++column) {
      setRows();
      for (int r = 0; r < 3; ++r) m.Set(r, column, p[r]->value);
      coefficient[column] = m.Determinant() / d;
    }
    const float a = coefficient[0];
    const float b = coefficient[1];
    const float c = coefficient[2];
    const float position = -b / (2.0f * a);
    const float value = (4.0f * a * c - b * b) / (4.0f * a) + frame->level10;
    // A stored envelope may hold points at one position (no parabola) or values beyond its limits whose
    // vertex overflows single precision: such a fit has no vertex to add.
    if (!std::isfinite(position) || !std::isfinite(value)) continue;
    peakFitCurve.SetValue(position, value);
  }
  return 0;
}

int CSMSRegion::BuildSmoothedCurve(double scale) {
  if (!(analysisFlags & kAnalysisCollectPoints)) return 0;
  CEnvelope& smoothed = curves[0];
  smoothed.Reset();
  smoothed.SetValue(0.0, kSmoothedEndValue);
  smoothed.SetValue(1.0, kSmoothedEndValue);
  // An infinite scale would never end the band walk; it has no bands to give.
  if (std::isfinite(scale)) {
    for (double f = kSmoothingFirst; f < scale; f += kSmoothingStep) {
      float position = 0.0f;
      float value = 0.0f;
      collectedPoints.AveragePointsInRange(&position, &value, (f - kSmoothingHalfWidth) / scale,
                                           (f + kSmoothingHalfWidth) / scale);
      smoothed.SetValue(position, value);
    }
  }
  smoothed.SetValue(0.0, kSmoothedEndValue);
  smoothed.SetValue(1.0, kSmoothedEndValue);
  envelopeFlags |= kEnvelopeSmoothed;
  return 0;
}

int CSMSRegion::FindPeaks(double scale) {
  if (!(analysisFlags & kAnalysisFitPeaks)) return 0;
  densityCurve.Reset();
  peakCount = 0;
  // A region without frames has had vertices fitted only by direct calls: they count as of one frame.
  const float frames = static_cast<float>(frameCount > 0 ? frameCount : 1);
  float previous = 0.0f;  // density of the band before (a)
  float beforePrevious = 0.0f;  // and of the one before that (b)
  for (int f = kBandFirst; f <= kBandLast; f += kBandStep) {
    int32_t first = 0;
    const int32_t count = peakFitCurve.FindPointsInRange((f - kBandHalfWidth) / scale, (f + kBandHalfWidth) / scale,
                                                         &first);
    const float density = static_cast<float>(count) / frames;
    densityCurve.SetValue(f / scale, density);
    if (f >= kPeakSearchFrom && previous > kPeakDensity && previous >= beforePrevious && previous >= density) {
      // The band before this one is a local maximum: the mean of the vertices over it is a peak.
      float position = 0.0f;
      float value = 0.0f;
      peakFitCurve.AveragePointsInRange(&position, &value, (f - 2 * kBandHalfWidth) / scale, f / scale);
      peaks[peakCount++] = RegionPeak{static_cast<float>(position * scale), value, density};
      if (peakCount == kMaxPeaks) break;
    }
    beforePrevious = previous;
    previous = density;
  }
  if (peakCount < 2) return 0;
  // A peak well below a close neighbour is taken for that neighbour's flank. Neighbours are compared as
  // found; the dropped ones leave together.
  bool dropped[kMaxPeaks] = {};
  for (int j = 1; j < peakCount; ++j) {
    const RegionPeak& lower = peaks[j - 1];
    const RegionPeak& upper = peaks[j];
    if (lower.value < upper.value - kMaskedBy && lower.frequency > kMaskedBelow * upper.frequency) {
      dropped[j - 1] = true;
    } else if (upper.value < lower.value - kMaskedBy && upper.frequency < kMaskedAbove * lower.frequency) {
      dropped[j] = true;
    }
  }
  int kept = 0;
  for (int j = 0; j < peakCount; ++j) {
    if (!dropped[j]) peaks[kept++] = peaks[j];
  }
  peakCount = kept;
  return 0;
}

int CSMSRegion::EstimateStartEnd() {
  const double total = duration;
  const int32_t n = frameCount;
  // Time of frame i; a region without frames has only its start.
  auto timeOf = [this, n](int32_t i) { return n > 0 ? frames[i]->time : 0.0; };
  double& start = statistics.startTime;
  double& end = statistics.endTime;
  if (total < 0.02) {
    start = 0.0;
    end = timeOf(n - 1);
    return 0;
  }
  end = total;
  if (n >= 3) {
    // Back from the end: the end lies where the level was last 10 dB above the final frame's, but no
    // further back than 0.1 s before the end of the region. Frames without levels (no feature block,
    // or deferred to their file) are passed by.
    const FrameFeatureBlock* last = Features(*frames[n - 1]);
    for (int32_t i = n - 2; i >= 1; --i) {
      if (total - frames[i]->time > 0.09999999) {
        end = total - 0.05;
        break;
      }
      const FrameFeatureBlock* here = Features(*frames[i]);
      if (last != nullptr && here != nullptr && here->Word(6) - 10.0f > last->Word(6)) {
        end = frames[i]->time;
        break;
      }
    }
  }
  start = end - (total > 0.5 ? 0.2 : 0.08);
  if (start < 0.0) start = 0.0;
  if (end - start < 0.04) {
    start = 0.0;
    end = timeOf(n >= 5 ? n - 4 : 0);
  }
  return 0;
}

}  // namespace TKZ5
