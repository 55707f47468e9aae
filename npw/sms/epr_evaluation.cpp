// The EpR model of an analysis frame's set: excitation estimation, residual envelope, evaluation (full
// and per-bin sweep), the resonance limit, ordering and collection of resonances.

#include <cfloat>
#include <climits>
#include <cmath>

#include "npw/base/envelope.h"
#include "npw/sms/epr_model.h"
#include "npw/sms/frame.h"
#include "npw/sms/resonance.h"

namespace NPW {

using namespace FrameBits;

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
// The model phase above the resonance limit and the base of the phase below it.
constexpr double kBasePhase = 1.2 * kPi;
// Converts dB to natural-log units (ln 10 / 20), so exp(dB * kDbToNeper) equals 10^(dB / 20).
constexpr double kDbToNeper = 0.1151292546497;
// Resonances beyond this limit are never placed by the ordering (it starts its search there).
constexpr float kUnplacedCentre = 1000000.0f;
// The resonance limit used when no two neighbouring list resonances straddle it.
constexpr float kDefaultResonanceLimit = 15000.0f;
// The residual envelope's grid step in Hz.
constexpr double kResidualGridHz = 30.0;
// The grid is capped so that a scale from a damaged frame cannot ask for an unbounded curve.
constexpr int32_t kMaxResidualGridPoints = 1 << 16;

// The excitation's points are levels moved into ln(level + 100): levels at or below -100 dB would have
// no logarithm, so they are held just above it.
constexpr float kLowestLevel = -99.999f;
// The first peak's level is the reference when that peak lies above this frequency; otherwise the
// loudest valid peak at or below it is.
constexpr float kReferenceBelowHz = 250.0f;
// Only peaks or envelope points up to this frequency enter the excitation fit. The loops stop at
// the first point beyond it, so they rely on ascending frequencies.
constexpr float kPointsUpToHz = 10000.0f;

// Clamps a stored count into [0, slots], e.g. -2 gives 0 and 30 with 25 slots gives 25.
int32_t ClampedCount(int32_t count, int32_t slots) { return count < 0 ? 0 : (count > slots ? slots : count); }

// Excitation values as stored before an estimation.
struct Excitation {
  float gain;
  float depth;
  float slope;
  // Evaluated as the re-expression of resonance amplitudes does: in double.
  double At(double f) const { return gain + depth * (std::exp(slope * f) - 1.0); }
};

}  // namespace

// 0 dB maps to 32768 and every 20 dB is a factor of ten, so -20 dB gives 3276.8. -FLT_MAX stands
// for silence and maps to exactly 0.
float EpRLinear(float dB) {
  if (dB <= -FLT_MAX) return 0.0f;
  return static_cast<float>(std::exp(static_cast<double>(dB) * kDbToNeper) * 32768.0);
}

// The inverse of EpRLinear: 32768 gives 0 dB, since the factor is 1/32768. The test is made after
// narrowing to float, so NaN, values not above 0 and positives too small for a float all give
// -FLT_MAX.
float EpRDecibels(double linear) {
  if (!(static_cast<float>(linear) > 0.0f)) return -FLT_MAX;
  return static_cast<float>(20.0 * std::log10(linear * 0.000030517578125));
}

// Gain plus the frame's slope term, summed in double and narrowed once.
float ExcitationLevel(const CSMSFrame& frame, uint8_t set, float f) {
  return static_cast<float>(frame.Set(set).gain + frame.ExcitationSlopeTerm(set, f));
}

void BuildPeakEnvelope(const CSMSFrame& frame, CEnvelope& out) {
  // Setting up afresh discards the previous points, so a reused envelope holds only this frame's
  // peaks.
  out.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeCubic, -20000.0f, 20000.0f, 0.0f, 2, 0, 0);
  const int32_t n = frame.peakCount;
  if (frame.Has(PeakFrequencies) && frame.Has(PeakMagnitudes) && n > 0 && frame.peakFrequencies &&
      frame.peakMagnitudes) {
    // A first peak below 5 marks the frequencies as multiples of the pitch, so each is scaled by
    // the pitch in Hz before being divided by 22050.
    const float factor = frame.peakFrequencies[0] < 5.0f ? frame.GetPitchHz() : 1.0f;
    for (int32_t i = 0; i < n; ++i) {
      const float f = frame.peakFrequencies[i];
      const float m = frame.peakMagnitudes[i];
      // Peaks at or below 0 Hz, and peaks with kNoMagnitude, are skipped and never shape the
      // curve.
      if (f > 0.0f && m != CSMSFrame::kNoMagnitude) out.SetValue(f * factor / 22050.0, m);
    }
  }
  const int32_t count = out.GetPointCount();
  // With at least two points, the outermost points are lowered to 3 dB under their inner
  // neighbours, so the curve falls off at both ends. With fewer points the curve is left as it is.
  if (count >= 2) {
    out.PointAt(0).value = out.PointAt(1).value - 3.0f;
    out.PointAt(count - 1).value = out.PointAt(count - 2).value - 3.0f;
  }
}

// ---------------------------------------------------------------------------------------------------
// Excitation

int CSMSFrame::ApplyEpR(uint8_t set, float F, int adaptResonances) {
  const int s = EpRSetIndex(set);
  EpRSet& group = sets[s];
  const uint64_t epRBit = kEpRBits[s];
  // The excitation from before the estimation is kept so that resonance amplitudes can be
  // re-expressed against it afterwards.
  const Excitation old{group.gain, group.slopeDepth, group.slope};
  const bool hadEpR = (mask & epRBit) != 0;
  // A set that had no EpR starts without EpR resonances, so the re-expression below touches only
  // the list.
  if (!hadEpR) group.epRCount = 0;
  // The residual envelope leaves the model; its curve stays in the frame for the next rebuild, so the
  // per-frame road allocates nothing.
  Free(kEpRResidualEnvelopeBits[s], 1);

  // Points (x, ln(level + 100)) from the peaks, or from the peak envelope's inner points.
  // The centroid is accumulated in single precision, as the stored model has always been fitted.
  float sumX = 0.0f;
  float sumY = 0.0f;
  float meanX = 0.0f;
  float meanY = 0.0f;
  int32_t points = 0;
  // Starts far below any level so that the first valid magnitude at or below 250 Hz replaces it.
  // If none does, ln(reference + 100) is NaN in effect and the sanitising defaults take over.
  float reference = -1000.0f;
  float anchor = 0.0f;
  // The offset applies both to every fitted level and to the reference, which keeps them on the
  // same scale.
  const float offset = Has(PeakMagnitudeOffset) ? peakMagnitudeOffset : 0.0f;
  auto add = [&](float level, float x) {
    // Example: a level of -120 dB with offset 0 is held at -99.999, which gives ln(0.001) instead
    // of the log of a negative number.
    const float held = level + offset > kLowestLevel ? level + offset : kLowestLevel;
    sumX += x;
    sumY += std::log(held + 100.0f);
    ++points;
  };
  bool collected = false;
  if (Has(PeakMagnitudes) && Has(PeakFrequencies) && peakCount > 0 && peakFrequencies && peakMagnitudes) {
    collected = true;
    // e converts peak frequencies to Hz: it is the pitch when they are harmonic multiples (first
    // peak below 5), else 1.
    const float e = peakFrequencies[0] < 5.0f ? GetPitchHz() : 1.0f;
    if (peakFrequencies[0] * e > kReferenceBelowHz) {
      reference = peakMagnitudes[0];
    } else {
      for (int32_t i = 0; i < peakCount; ++i) {
        const float m = peakMagnitudes[i];
        if (m == kNoMagnitude) continue;
        if (peakFrequencies[i] * e > kReferenceBelowHz) break;
        if (m > reference) reference = m;
      }
    }
    for (int32_t i = 0; i < peakCount; ++i) {
      const float f = peakFrequencies[i];
      if (f * e > kPointsUpToHz) break;
      const float m = peakMagnitudes[i];
      // x is measured in Hz from the first peak, so the first point sits at x = 0.
      if (f >= 0.0f && m != kNoMagnitude) add(m, (f - peakFrequencies[0]) * e);
    }
    // The fitted curve is anchored at the first peak's frequency, where it equals the reference
    // level.
    anchor = peakFrequencies[0] * e;
  } else if (Has(PeakEnvelopeCurve) && peakEnvelopeCurve != nullptr && peakEnvelopeCurve->IsPointCurve() &&
             peakEnvelopeCurve->GetPointCount() > 4) {
    collected = true;
    const CEnvelope& curve = *peakEnvelopeCurve;
    const int32_t count = curve.GetPointCount();
    // Only inner points are used, skipping the envelope's two end points; the more-than-4 test
    // leaves at least three of them. Positions times F give Hz.
    const double first = curve.PointAt(1).position;
    if (first * F > kReferenceBelowHz) {
      reference = curve.PointAt(1).value;
    } else {
      for (int32_t i = 1; i < count - 1; ++i) {
        if (curve.PointAt(i).position * F > kReferenceBelowHz) break;
        if (curve.PointAt(i).value > reference) reference = curve.PointAt(i).value;
      }
    }
    for (int32_t i = 1; i < count - 1; ++i) {
      const EnvelopePoint& p = curve.PointAt(i);
      if (p.position * F > kPointsUpToHz) break;
      add(p.value, static_cast<float>((p.position - first) * F));
    }
    const float pitchHz = GetPitchHz();
    // The anchor is the pitch, or 0 when the frame has none (GetPitchHz gives -FLT_MAX then).
    anchor = pitchHz == -FLT_MAX ? 0.0f : pitchHz;
  }
  reference += offset;

  // Three points are needed. With fewer, the stored excitation and the EpR bit stay as they were
  // and only sanitising applies.
  if (collected && points >= 3) {
    meanX = sumX / static_cast<float>(points);
    meanY = sumY / static_cast<float>(points);
    const float top = std::log(reference + 100.0f);
    // A zero spread of frequencies makes the slope undefined; sanitising below replaces it.
    const float sigma = (meanY - top) / meanX;
    // Since level + 100 = depth exp(slope f), the fit is a straight line in ln(level + 100)
    // through (anchor, top) and the centroid. Example: reference -20 (top ln 80), meanY ln 40,
    // meanX 2000 and anchor 200 give a slope of about -0.000347, a depth of about 85.7 and a gain
    // of about -14.3, so the curve is at -20 dB at 200 Hz.
    const float depth = std::exp(-anchor * sigma) * std::exp(top);
    group.slopeDepth = depth;
    // gain = depth - 100 makes gain + depth (exp(slope f) - 1) equal to depth exp(slope f) - 100.
    group.gain = depth - 100.0f;
    group.slope = sigma;
    mask |= epRBit;
  }

  // Sanitising: the model's curve always falls from at most -3 dB, by 20..100 dB, at a bounded rate.
  if (std::isnan(group.gain)) group.gain = -3.0f;
  if (std::isnan(group.slopeDepth)) group.slopeDepth = 80.0f;
  if (std::isnan(group.slope)) group.slope = -0.004f;
  if (group.gain > -3.0f) group.gain = -3.0f;
  if (group.slopeDepth < 20.0f) group.slopeDepth = 20.0f;
  if (group.slopeDepth > 100.0f) group.slopeDepth = 100.0f;
  // The NaN default of -0.004 is itself raised to -0.0009 here.
  if (group.slope < -0.0009f) group.slope = -0.0009f;
  if (group.slope > -0.00003f) group.slope = -0.00003f;

  // Without adaptation, resonance amplitudes keep their stored values and from now on count
  // relative to the new excitation.
  if (adaptResonances == 0) return 0;
  // Amplitudes are relative to the excitation: the old one is added back and the new one taken off, so
  // the absolute levels stay. The new excitation counts only where the model will add it back (a set
  // left without EpR keeps absolute amplitudes).
  const Excitation now{group.gain, group.slopeDepth, group.slope};
  const bool hasEpR = (mask & epRBit) != 0;
  // Example: with an old excitation of -10 dB at the centre and a new one of -15, an amplitude of
  // 5 becomes 5 - 10 + 15 = 10, which keeps the absolute level at -5.
  auto reexpress = [&](CResonance* r) {
    if (r == nullptr) return;
    const double fc = r->centre;
    const double before = hadEpR ? old.At(fc) : 0.0;
    const double after = hasEpR ? now.At(fc) : 0.0;
    r->Set(fc, r->amplitude + before - after, r->bandwidth);
  };
  // List resonances are re-expressed only under the list bit. EpR resonances are re-expressed only
  // when the set had EpR, since otherwise their count was reset.
  if (mask & kResonanceListBits[s]) {
    for (int32_t i = 0; i < ClampedCount(group.listCount, EpRSet::kListSlots); ++i) reexpress(group.list[i]);
  }
  if (hadEpR) {
    for (int32_t i = 0; i < ClampedCount(group.epRCount, EpRSet::kEpRSlots); ++i) reexpress(group.epR[i]);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------------
// Residual envelope

int CSMSFrame::ApplyEpREnvelope(uint8_t set, float F) {
  const int s = EpRSetIndex(set);
  EpRSet& group = sets[s];
  Free(kEpRResidualEnvelopeBits[s], 0);
  AllocateEpRResidualEnvelope(set, 1);
  CEnvelope* residualCurve = group.residualEnvelope;
  if (residualCurve == nullptr) return 0;
  // One point per 30 Hz from 0, e.g. F = 22050 gives 735 points at positions i * 30 / 22050. F
  // below 30, or NaN, gives no points, and the count never exceeds 65536.
  const double gridPoints = static_cast<double>(F) / kResidualGridHz;
  const int32_t grid = gridPoints >= 1.0 ? static_cast<int32_t>(gridPoints < kMaxResidualGridPoints
                                                                     ? gridPoints
                                                                     : kMaxResidualGridPoints)
                                         : 0;
  for (int32_t i = 0; i < grid; ++i) residualCurve->SetValue(i * kResidualGridHz / F, 0.0f);
  residualCurve->SetUniform(1);

  const float pitchHz = GetPitchHz();
  const float p = pitchHz == -FLT_MAX ? 0.0f : pitchHz;
  const bool frequencies = Has(PeakFrequencies) && peakCount > 0 && peakFrequencies;
  // Without a positive pitch or peak frequencies, the residual stays at 0 everywhere.
  if (!((Has(Pitch) && p > 0.0f) || frequencies)) return 0;

  const float a = frequencies && peakFrequencies[0] < 5.0f ? p : 1.0f;
  // A per-thread reference curve: its storage is reused from frame to frame, and no two threads
  // share it.
  thread_local CEnvelope builtReference;
  const CEnvelope* reference = peakEnvelopeCurve;
  if (!Has(PeakEnvelopeCurve) || reference == nullptr) {
    BuildPeakEnvelope(*this, builtReference);
    reference = &builtReference;
  }

  int32_t harmonics = 0;
  if (frequencies) {
    harmonics = peakCount;
  } else {
    // Without peaks, the harmonics of the pitch up to F are used, e.g. F 22050 and pitch 220 give
    // 100 harmonics at 220..22000 Hz.
    const double h = static_cast<double>(F) / p;
    harmonics = h >= 1.0 ? static_cast<int32_t>(h < kMaxResidualGridPoints ? h : kMaxResidualGridPoints) : 0;
  }
  const float offset = Has(PeakMagnitudeOffset) ? peakMagnitudeOffset : 0.0f;
  const bool list = Has(kResonanceListBits[s]);
  const bool epR = Has(kEpRBits[s]);
  int32_t previousPoint = 0;
  float previousDiff = 0.0f;
  for (int32_t i = 0; i < harmonics; ++i) {
    float f = 0.0f;
    // The frequency of harmonic i is the scaled peak when there are both pitch and peaks, i + 1
    // times the pitch with pitch alone, and the raw peak without pitch.
    if (Has(Pitch) && frequencies) {
      f = a * peakFrequencies[i];
    } else if (Has(Pitch)) {
      f = static_cast<float>(i + 1) * p;
    } else {
      f = peakFrequencies[i];
    }
    // Non-positive and NaN frequencies add no residual point.
    if (!(f > 0.0f)) continue;
    float sum = 0.0f;
    // The model here is the linearly summed resonances in dB plus, under EpR, the excitation, with
    // no residual; diff is therefore what the residual must add.
    if (list) {
      for (int32_t j = 0; j < ClampedCount(group.listCount, EpRSet::kListSlots); ++j) {
        if (group.list[j] != nullptr) sum += static_cast<float>(group.list[j]->GetResponse(f));
      }
    }
    if (epR) {
      for (int32_t j = 0; j < ClampedCount(group.epRCount, EpRSet::kEpRSlots); ++j) {
        if (group.epR[j] != nullptr) sum += static_cast<float>(group.epR[j]->GetResponse(f));
      }
    }
    float model = sum;
    if (sum > 0.0f) model = EpRDecibels(sum);
    if (epR) model = static_cast<float>(group.gain + ExcitationSlopeTerm(set, f) + model);
    const float measured = reference->GetValue(f / F) + offset;
    const float diff = measured - model;
    // Grid points after the previous harmonic's point, up to this harmonic's nearest point, get
    // diff by linear interpolation. Example: previous point 3 with diff 2 and k = 7 with diff 6
    // set points 4..7 to 3, 4, 5 and 6.
    const int32_t k = residualCurve->FindNearestPoint(f / F);
    // The first harmonic ramps up from 0 at point 0. A harmonic landing on or before the previous
    // point writes nothing but still starts the next ramp, and points past the last harmonic stay
    // at 0.
    if (k > previousPoint) {
      for (int32_t j = previousPoint + 1; j <= k; ++j) {
        float v = static_cast<float>(j - previousPoint) / static_cast<float>(k - previousPoint) *
                      (diff - previousDiff) +
                  previousDiff;
        // Each value is clamped into the curve's own range.
        if (v < residualCurve->GetMinimum()) v = residualCurve->GetMinimum();
        if (v > residualCurve->GetMaximum()) v = residualCurve->GetMaximum();
        residualCurve->SetValueAt(j, v);
      }
    }
    previousPoint = k;
    previousDiff = diff;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------------
// Evaluation

int CSMSFrame::GetResonanceLimit(float* limit, uint8_t set) const {
  // The limit is the midpoint of the first adjacent list pair whose centres lie below and above
  // 15000 Hz, e.g. 12000 and 17000 give 14500; otherwise it is 15000. A centre of exactly 15000
  // never straddles.
  const EpRSet& group = Set(set);
  float result = kDefaultResonanceLimit;
  const int32_t n = ClampedCount(group.listCount, EpRSet::kListSlots);
  if (n > 1) {
    for (int32_t i = 1; i < n; ++i) {
      // Pairs with a missing resonance are skipped, and pairs are taken in slot order.
      if (group.list[i] == nullptr || group.list[i - 1] == nullptr) continue;
      const double here = group.list[i]->centre;
      const double before = group.list[i - 1]->centre;
      if (here > kDefaultResonanceLimit && before < kDefaultResonanceLimit) {
        result = static_cast<float>((here + before) * 0.5);
        break;
      }
    }
  }
  if (limit != nullptr) *limit = result;
  return 0;
}

int CSMSFrame::EvaluateEpR(float f, float F, float* amplitude, float* phase, uint8_t set,
                           const float* limit) const {
  const int s = EpRSetIndex(set);
  const EpRSet& group = sets[s];
  float level = 0.0f;
  double angle = 0.0;
  float lim = 0.0f;
  // A limit supplied by the caller saves scanning the list at every frequency.
  if (limit != nullptr) {
    lim = *limit;
  } else {
    GetResonanceLimit(&lim, set);
  }
  const bool epR = Has(kEpRBits[s]);
  // The excitation counts only under the set's EpR bit, and the residual is read at the normalised
  // position f / F.
  if (epR) level = static_cast<float>(level + group.gain + ExcitationSlopeTerm(set, f));
  if (Has(kEpRResidualEnvelopeBits[s]) && group.residualEnvelope != nullptr) {
    level += group.residualEnvelope->GetValue(f / F);
  }
  double sum = 0.0;
  const int32_t epRCount = ClampedCount(group.epRCount, EpRSet::kEpRSlots);
  if (Has(kResonanceListBits[s])) {
    // The phase starts at 1.2 pi, and below the limit each resonance's phase term is added. At or
    // above the limit only the responses are summed, and the phase stays 1.2 pi.
    angle = kBasePhase;
    const int32_t n = ClampedCount(group.listCount, EpRSet::kListSlots);
    const bool withPhase = f < lim;
    for (int32_t i = 0; i < n; ++i) {
      const CResonance* r = group.list[i];
      if (r == nullptr) continue;
      if (withPhase) {
        double linear = 0.0;
        double term = 0.0;
        r->GetResponseAndPhase(f, &linear, &term);
        sum += linear;
        angle += term;
      } else {
        sum += r->GetResponse(f);
      }
    }
    // A phase below -2^20 turns can only come from damaged values; it is left as it is.
    for (int guard = 0; angle < 0.0 && guard < (1 << 20); ++guard) angle += kTwoPi;
  } else if (!epR || epRCount < 1) {
    if (amplitude != nullptr) *amplitude = level;
    if (phase != nullptr) *phase = 0.0f;
    return 0;
  } else {
    // EpR resonances on their own still get the 1.2 pi phase.
    angle = kBasePhase;
  }
  if (epR) {
    for (int32_t i = 0; i < epRCount; ++i) {
      if (group.epR[i] != nullptr) sum += group.epR[i]->GetResponse(f);
    }
  }
  // Responses are summed linearly before one conversion to dB. A sum not above 0 adds -FLT_MAX,
  // which in float leaves the level at -FLT_MAX.
  level += EpRDecibels(sum);
  if (amplitude != nullptr) *amplitude = level;
  if (phase != nullptr) *phase = static_cast<float>(angle);
  return 0;
}

void BuildResonanceSegments(CResonance* const* resonances, int32_t n, float top, ResonanceSegmentTable* out) {
  if (out == nullptr) return;
  const int32_t count = n > 0 && resonances != nullptr ? n : 0;
  out->upperBound.resize(count);
  out->left.resize(count);
  out->right.resize(count);
  // A single resonance covers everything up to top on its own.
  if (count == 1) {
    out->upperBound[0] = top;
    out->left[0] = 0;
    out->right[0] = -1;
    return;
  }
  // Segment i ends at the centre of resonance i + 1, so frequencies below the first centre also
  // fall in segment 0. Example: centres 500, 1500 and 2500 with top 22050 give {1500, 0, 1},
  // {2500, 1, 2} and {22050, 1, 2}. A missing next resonance ends the segment at top.
  for (int32_t i = 0; i + 1 < count; ++i) {
    const CResonance* next = resonances[i + 1];
    out->upperBound[i] = next != nullptr ? static_cast<float>(next->centre) : top;
    out->left[i] = i;
    out->right[i] = i + 1;
  }
  if (count >= 2) {
    out->upperBound[count - 1] = top;
    out->left[count - 1] = count - 2;
    out->right[count - 1] = count - 1;
  }
}

namespace {

// The dB response of a segment's stronger resonance (the left one on a tie or without a right one).
float StrongerResponse(CResonance* const* resonances, int32_t n, const ResonanceSegmentTable& segments,
                       int32_t segment, float f) {
  const int32_t leftIndex = segments.left[segment];
  const int32_t rightIndex = segments.right[segment];
  // Indices outside [0, n) count as missing, and a missing left resonance reads as -FLT_MAX.
  const CResonance* left = leftIndex >= 0 && leftIndex < n ? resonances[leftIndex] : nullptr;
  const CResonance* right = rightIndex >= 0 && rightIndex < n ? resonances[rightIndex] : nullptr;
  const double l = left != nullptr ? left->GetResponseDB(f) : -FLT_MAX;
  if (right == nullptr) return static_cast<float>(l);
  const double r = right->GetResponseDB(f);
  return static_cast<float>(r > l ? r : l);
}

// Moves the running cursor to the segment holding f: only upwards, never past the last segment.
int32_t AdvanceSegment(const ResonanceSegmentTable& segments, int32_t n, int32_t* cursor, float f) {
  // last is the smaller of n and the table size, minus 1, and a cursor out of range is clamped
  // first. Example: bounds {1500, 2500, 22050} with cursor 0 and f = 2000 stop at segment 1.
  const int32_t last = (n < segments.Count() ? n : segments.Count()) - 1;
  int32_t i = *cursor;
  if (i < 0) i = 0;
  if (i > last) i = last;
  while (i < last && f > segments.upperBound[i]) ++i;
  *cursor = i;
  return i;
}

}  // namespace

int EvaluateEpRAtFrequency(const CSMSFrame& frame, CResonance* const* resonances, int32_t n, int firstPhaseIndex,
                           const ResonanceSegmentTable& segments, int32_t* segmentIndex, float f, float F,
                           float* amplitude, float* phase, const float* limit, const CEnvelope* positionMap) {
  float level = 0.0f;
  float lim = kDefaultResonanceLimit;
  // The limit matters only for the phase, so it is looked up only when a phase is wanted.
  if (phase != nullptr) {
    *phase = 0.0f;
    if (limit != nullptr) {
      lim = *limit;
    } else {
      frame.GetResonanceLimit(&lim, 0);
    }
  }
  const EpRSet& group = frame.Set(0);
  // Only set 0's excitation and residual are used, whatever resonances are passed in.
  if (frame.Has(EpR0)) level = static_cast<float>(level + group.gain + frame.ExcitationSlopeTerm(0, f));
  if (frame.Has(EpRResidualEnvelope0) && group.residualEnvelope != nullptr) {
    double u = static_cast<double>(f) / F;
    if (positionMap != nullptr) u = positionMap->GetValue(u);
    level += group.residualEnvelope->GetValue(u);
  }
  int32_t cursorStore = 0;
  // Without a cursor from the caller, each call starts at segment 0 and walks up from there.
  int32_t* cursor = segmentIndex != nullptr ? segmentIndex : &cursorStore;
  if (n >= 1 && resonances != nullptr && segments.Count() >= 1) {
    // Below 400 Hz the base rises linearly from 0.9 pi at 0 Hz to 1.2 pi at 400 Hz, e.g. 200 Hz
    // gives 1.05 pi.
    double base = f < 400.0f ? (f * 0.3 / 400.0 + 0.9) * kPi : kBasePhase;
    const int32_t segment = AdvanceSegment(segments, n, cursor, f);
    level += StrongerResponse(resonances, n, segments, segment, f);
    if (phase != nullptr && f < lim && firstPhaseIndex >= 0) {
      // The walk starts one resonance above the segment, at most at the last one, and goes down to
      // firstPhaseIndex.
      const int32_t top = segment + 1 < n - 1 ? segment + 1 : n - 1;
      for (int32_t i = top; i >= firstPhaseIndex; --i) {
        if (resonances[i] == nullptr) continue;
        const double c = resonances[i]->centre;
        // The margin is 200 Hz for centres up to 1000 Hz, then grows by 100 Hz per kHz to at most
        // 500 Hz, e.g. a 2000 Hz centre gives 300.
        const double margin = c <= 1000.0 ? 200.0 : 200.0 + std::fmin((c - 1000.0) * 100.0 / 1000.0, 300.0);
        // Once f lies more than its margin past a resonance, that resonance and each one below it
        // down to firstPhaseIndex take a full 0.8 pi, and the walk ends; e.g. i = 2 with
        // firstPhaseIndex 0 takes 2.4 pi.
        if (f - margin > c) {
          base -= (i - firstPhaseIndex + 1) * 0.8 * kPi;
          break;
        }
        // Within the margin the drop ramps across [c - margin, c + margin]: 0.4 pi at f = c and
        // 0.2 pi at c - margin / 2.
        if (f + margin > c) base -= (f - c + margin) * 0.8 * kPi / (2.0 * margin);
      }
      // Negative phases are raised by whole turns; positive phases are not reduced.
      for (int guard = 0; base < 0.0 && guard < (1 << 20); ++guard) base += kTwoPi;
    }
    // At or above the limit, or with a negative firstPhaseIndex, the base is returned as it is.
    // Without resonances the phase stays 0.
    if (phase != nullptr) *phase = static_cast<float>(base);
  }
  if (amplitude != nullptr) *amplitude = level;
  return 0;
}

// ---------------------------------------------------------------------------------------------------
// Ordering and collection

int SortResonanceTable(int flag, int32_t* count, CResonance* const* table) {
  // A zero flag or an empty table leaves both the table and the count unchanged.
  if (flag == 0 || count == nullptr || table == nullptr || *count <= 0) return 0;
  struct Values {
    double centre, amplitude, bandwidth;
  };
  const int32_t n = ClampedCount(*count, EpRSet::kListSlots);
  Values sorted[EpRSet::kListSlots];
  bool picked[EpRSet::kListSlots] = {};
  int32_t placed = 0;
  for (; placed < n; ++placed) {
    // Each pass picks the lowest centre below 1e6 among the unpicked entries. The strict
    // comparison keeps ties in table order and never picks NaN.
    float best = kUnplacedCentre;
    int32_t chosen = -1;
    for (int32_t j = 0; j < n; ++j) {
      if (picked[j] || table[j] == nullptr) continue;
      const float centre = static_cast<float>(table[j]->centre);
      if (centre < best) {
        best = centre;
        chosen = j;
      }
    }
    if (chosen < 0) break;
    picked[chosen] = true;
    // Values are copied out, not pointers, so every object stays in its slot and takes its sorted
    // values through Set.
    sorted[placed] = {table[chosen]->centre, table[chosen]->amplitude, table[chosen]->bandwidth};
  }
  // Example: centres 900, 300, 2e6 and 600 become 300, 600 and 900 with count 3, and the fourth
  // object keeps its old 600.
  for (int32_t j = 0; j < placed; ++j) table[j]->Set(sorted[j].centre, sorted[j].amplitude, sorted[j].bandwidth);
  *count = placed;
  return 0;
}

int CSMSFrame::SortResonances() {
  EpRSet& group = sets[0];
  // Only set 0's list is ordered, and only under its list bit.
  if (!Has(ResonanceList0)) return 0;
  // Slots past a shrunken count keep their objects for reuse; the list bit stays with the count.
  SortResonanceTable(1, &group.listCount, group.list);
  return 0;
}

// Appends the set's EpR resonances, then its list in slot order, each only under its bit, skipping
// the given index and null slots. locate takes a list index in and gives back its position in out,
// or -1 when that entry is skipped, null or absent. Example: one EpR resonance, four list entries,
// skipList 1 and locate 2 give out = {EpR 0, list 0, list 2, list 3} and locate 2.
void CSMSFrame::CollectResonances(std::vector<CResonance*>& out, int32_t* count, uint8_t set, int skipEpR,
                                  int skipList, int* locate) const {
  const int s = EpRSetIndex(set);
  const EpRSet& group = sets[s];
  const int32_t epRCount = Has(kEpRBits[s]) ? ClampedCount(group.epRCount, EpRSet::kEpRSlots) : 0;
  const int32_t listCount = Has(kResonanceListBits[s]) ? ClampedCount(group.listCount, EpRSet::kListSlots) : 0;
  out.clear();
  int wanted = locate != nullptr ? *locate : INT_MIN;
  if (locate != nullptr) *locate = -1;
  for (int32_t i = 0; i < epRCount; ++i) {
    if (i != skipEpR && group.epR[i] != nullptr) out.push_back(group.epR[i]);
  }
  for (int32_t i = 0; i < listCount; ++i) {
    if (i == skipList || group.list[i] == nullptr) continue;
    if (i == wanted) *locate = static_cast<int>(out.size());
    out.push_back(group.list[i]);
  }
  if (count != nullptr) *count = static_cast<int32_t>(out.size());
}

void CSMSFrame::SubtractResonanceSegments(uint8_t set, CEnvelope* curve, float F, int skipEpR, int skipList) const {
  // Each point loses the dB response of the stronger resonance of its segment, with F as the
  // table's top; non-point curves and sets without resonances are left as they are.
  if (curve == nullptr || !curve->IsPointCurve()) return;
  // Per-thread scratch storage is reused, so repeated calls stop allocating once a size has been
  // reached.
  thread_local std::vector<CResonance*> collected;
  thread_local ResonanceSegmentTable segments;
  int32_t n = 0;
  CollectResonances(collected, &n, set, skipEpR, skipList, nullptr);
  if (n < 1) return;
  BuildResonanceSegments(collected.data(), n, F, &segments);
  int32_t segment = 0;
  for (int32_t j = 0; j < curve->GetPointCount(); ++j) {
    EnvelopePoint& point = curve->PointAt(j);
    const float f = static_cast<float>(F * point.position);
    // One step per point: the points of an envelope lie closer together than neighbouring resonances.
    if (f > segments.upperBound[segment] && segment < n - 1) ++segment;
    point.value = static_cast<float>(point.value - StrongerResponse(collected.data(), n, segments, segment, f));
  }
}

}  // namespace NPW
