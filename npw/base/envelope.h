#pragma once

// The analysis side's curve: parameter tracks over time, spectral envelopes over frequency, region
// statistics and warp maps, held as breakpoints (positions 0..1) or as one sample per integer position.
// It is the chunk "ENV " of the analysis family.
//
// Evaluation, editing, set-up, the body and the combinations both families share live in
// tkz::EnvelopeCore (base/curves/envelope_core.h); the rules below say where the analysis side's curves behave
// differently from the engine's. The statistics, point edits and range operations that only the
// analysis side has are members of this class.

#include <cstdint>

#include "base/curves/envelope_core.h"
#include "base/curves/envelope_family.h"
#include "npw/base/chunk.h"

namespace NPW {

using tkz::EnvelopePoint;
using EnvelopeBodyHeader = tkz::EnvelopeBodyHeader;

// Where the analysis side's curves behave differently from the engine's.
inline constexpr uint32_t kEnvelopeRules =
    tkz::kRuleEndsAtStoredPositions | tkz::kRuleSearchHint | tkz::kRuleSilenceTakesNearerPoint |
    tkz::kRuleUniformCubicWeightsInFloat | tkz::kRuleLinearDifferenceInFloat | tkz::kRuleSetupEmptiesFirst |
    tkz::kRuleCopyOfUnsetIsNothing | tkz::kRuleUnsetWritesSingleSample | tkz::kRuleWarpInnerWeightsFromA |
    tkz::kRuleWarpUniformLastSegmentToEnd;

using EnvelopeCore = tkz::EnvelopeCore<kEnvelopeRules>;

// Statuses: 0 success, 1 no result, 2 unsupported mode or kind, 3 empty span, 4 no open file (also a
// corrupt body), 5 nothing found or empty curve, 6 missing warp curve, 7 curves not uniformly spaced,
// 8 curves of different modes that cannot be combined.
//
// GetValue remembers where it found its interval (the search hint), so even concurrent evaluations of
// one curve need outside serialisation.
class CEnvelope : public tkz::EnvelopeChunk<CEnvelope, CChunk, ChunkStream, kEnvelopeRules> {
 public:
  using EnvelopeChunk::EnvelopeChunk;

  // The registry's factory for "ENV ".
  static CChunk* Create(uint32_t tag);

  float GetValueAtIndex(int32_t index) const { return GetValueAt(index); }
  // Position and value of point i (point curves) or of sample i (sample curves, position i); 0 and 0
  // for an index outside the curve. Either output may be null. Always 0.
  int GetPoint(int32_t i, double* position, float* value) const;
  // A sample curve read at x from sample i (the caller's interval, clamped into the curve): sample 0 for
  // x <= 0; at or past the last sample that sample, or the default half a sample past the end;
  // otherwise sample i, blended linearly towards sample i + 1 by x - i under linear interpolation.
  // 0 for other curves and curves without samples. (The default past the end is what GetValue gives
  // there: taking the last sample instead would need a beyond-end flag, which no curve carries, and
  // the two readings of one curve would disagree past the end.)
  float GetSampleValue(double x, int32_t i) const;

  // ---- statistics, searches and point edits -------------------------------------------------------
  // Mean value over [a, b] (a span end past the last point is cut at 1): 0, or 1 for a > b, a curve
  // that is not a point curve of at least two points, or a span beyond the points.
  int GetAverage(double a, double b, float* mean) const;
  // As GetAverage with every piece counted by its absolute value.
  int GetAverageMagnitude(double a, double b, float* mean) const;
  // Centre of the area under the curve and the mean distance of the values from it: 0, or 1 for mode 0.
  int GetCentroid(float* centre, float* spread) const;
  // The highest inner point above both neighbours within [a, b]: 0, 2 for sample or unset curves, 5 when
  // the curve is empty or holds no such point.
  int FindPeak(float* value, float* prominence, double* position, double a, double b, int32_t* index) const;
  // Index, position and value of the point nearest x (sample curves: sample 0).
  int GetNearestPoint(double x, int32_t* index, double* position, float* value) const {
    return NearestPointInfo(x, index, position, value);
  }
  // n values spread evenly over the axis (points) or as samples, unlimited; the curve becomes uniform.
  int SetFromArray(const float* values, int32_t n);
  // Removes an inner point, or any sample.
  int RemovePoint(int32_t index);
  // Moves inner point index (1 .. count - 2) to x, kept 2e-8 inside its neighbours; its value stays.
  // Clears the untouched flag unless the curve holds samples or the index is not an inner point.
  // Always 0.
  int MovePoint(int32_t index, double x);
  // Removes the points strictly inside (a, b); when two or fewer would remain the curve is reset.
  int RemovePointsInRange(double a, double b);
  // Raises the points after every peak to a masking threshold that falls with the distance in hertz
  // (positions times scale) from the peak; values are levels in dB.
  int ApplyPeakMasking(float scale);

  // ---- combining ----------------------------------------------------------------------------------
  int Clone(CEnvelope** out) const;
  int CreateInterpolated(const CEnvelope& b, CEnvelope** out, float factor, const CEnvelope* factorCurve) const;
  int CreateWeightedSum(const CEnvelope& b, CEnvelope** out, float weightA, float weightB) const;
  // out = this curve, then within [start, end] (limited to 0..1) multiplied by a factor curve, raised by
  // an addend curve and overridden by an override curve wherever its values are positive. 0; 2 for a
  // curve or operand that is not a point curve; 3 for an empty span.
  int MultiplyRange(const CEnvelope* factor, const CEnvelope* addend, const CEnvelope* overrideCurve, double start,
                    double end, CEnvelope& out) const;
  int CreateRangeProduct(const CEnvelope* factor, const CEnvelope* addend, const CEnvelope* overrideCurve,
                         double start, double end, CEnvelope** out) const;
  // out(position) = this curve at warp(position), on this curve's positions: 0, 6 without a warp of at
  // least two points, 2 for a curve that is not a point curve.
  int Compose(const CEnvelope* warp, CEnvelope& out) const;
  // Moves the content of n time segments (source boundaries) to new boundaries (target boundaries), the
  // segments past the first activeCount + 1 falling silent: 0, or 2 unless this is an inline curve.
  int RemapSegments(int32_t activeCount, int32_t segmentCount, const float* sourceBoundaries,
                    const float* targetBoundaries, CEnvelope& out, float timeScale) const;

 private:
  int Average(double a, double b, float* mean, bool magnitude) const;
};

// The sine envelope and spectral envelope curves under their own class names (kinds 0 and 3).
class CEnvelope_SineEnv : public tkz::KindEnvelope<CEnvelope, 0> {};
class CEnvelope_SpecEnv : public tkz::KindEnvelope<CEnvelope, 3> {};

}  // namespace NPW

extern template class tkz::EnvelopeCore<NPW::kEnvelopeRules>;
