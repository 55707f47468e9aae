#pragma once

// The parameter curve shared by the engine side (TKZ5::CEnvelope) and the analysis side
// (NPW::CEnvelope). Both families keep the same data, evaluate and edit it the same way and store it in
// the same "ENV " body; where they differ, the family's rule set (a union of the EnvelopeRule bits below,
// given as template argument) says how. The family classes derive from their chunk base and from this
// core (through tkz::EnvelopeChunk, base/curves/envelope_family.h), so a curve of one family can never be
// combined with a curve of the other.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/aligned.h"

namespace tkz {

// One breakpoint: position on the curve's axis, value there.
struct EnvelopePoint {
  double position;
  float value;
};

// Behaviours in which the two families' curves differ. A family's rule set names the ones it follows.
enum EnvelopeRule : uint32_t {
  // Inline curves answer x <= first position / x >= last position with the end values (otherwise the
  // fixed ends 0 and 1 are tested).
  kRuleEndsAtStoredPositions = 1u << 0,
  // Inline curves remember the interval last found and search from it.
  kRuleSearchHint = 1u << 1,
  // Away from the uniform path, inline curves with min-as-silence give the nearer point's value in an
  // interval with a silent end (cubic: also a silent outer neighbour), and a two-point cubic curve is linear.
  kRuleSilenceTakesNearerPoint = 1u << 2,
  // Referenced curves know cubic interpolation (otherwise only linear and step; cubic then reads as the
  // last value).
  kRuleCubicOnReferenced = 1u << 3,
  // The uniform path of inline curves forms cubic weights in single precision.
  kRuleUniformCubicWeightsInFloat = 1u << 4,
  // Linear interpolation scales the single-precision difference of the two values (otherwise the
  // difference is taken in double precision).
  kRuleLinearDifferenceInFloat = 1u << 5,
  // Setup spaces uniform points by repeated addition of 1/(n-1) (otherwise by i/(n-1)).
  kRuleUniformPositionsByAddition = 1u << 6,
  // Setup first empties the current content, keeping the storage.
  kRuleSetupEmptiesFirst = 1u << 7,
  // CopyTo from a curve without storage leaves the target untouched.
  kRuleCopyOfUnsetIsNothing = 1u << 8,
  // FindMaximum/FindMinimum report point positions rounded to float32.
  kRuleSearchPositionsInFloat = 1u << 9,
  // A curve without storage and one sample writes the single-value layout.
  kRuleUnsetWritesSingleSample = 1u << 10,
  // InterpolateWarped places A's points with B's weight taken as 1 - A's weight inside a segment
  // (otherwise B's own weight).
  kRuleWarpInnerWeightsFromA = 1u << 11,
  // InterpolateWarpedUniform's last warp segment runs to the last point.
  kRuleWarpUniformLastSegmentToEnd = 1u << 12,
};

// Storage kinds of a curve.
inline constexpr uint8_t kEnvelopeUnset = 0;       // nothing set up: evaluates to 0, ignores edits
inline constexpr uint8_t kEnvelopeReferenced = 1;  // points, each allocated on its own
inline constexpr uint8_t kEnvelopeSamples = 2;     // one value per integer position 0 .. n - 1
inline constexpr uint8_t kEnvelopePoints = 3;      // points held inline in one array

// Value kinds.
inline constexpr uint8_t kEnvelopeReal = 1;
inline constexpr uint8_t kEnvelopeInteger = 2;

// Interpolation kinds.
inline constexpr uint8_t kEnvelopeLinear = 1;
inline constexpr uint8_t kEnvelopeStep = 2;
inline constexpr uint8_t kEnvelopeCubic = 3;

// The position that SetValue reads as "the whole curve".
inline constexpr double kEnvelopeWholeCurve = 123456.0;

// A sample curve never grows past this many samples through SetValue: a position far past the end is
// refused rather than allocated (curves of the engine hold spectra of at most 65537 bins and tracks of a
// few ten thousand frames).
inline constexpr int32_t kEnvelopeMaxSampleCount = 1 << 22;

// Flag bits of the "ENV " body.
inline constexpr uint32_t kEnvelopeLayoutMask = 0x3;
inline constexpr uint32_t kEnvelopeLayoutSingle = 1;
inline constexpr uint32_t kEnvelopeLayoutPoints = 2;
inline constexpr uint32_t kEnvelopeLayoutSamples = 3;
inline constexpr uint32_t kEnvelopeFromReferenced = 0x10000;
inline constexpr uint32_t kEnvelopeRealBit = 0x20000;
inline constexpr uint32_t kEnvelopeLinearBit = 0x40000;
inline constexpr uint32_t kEnvelopeMinAsSilenceBit = 0x80000;
inline constexpr uint32_t kEnvelopeUniformBit = 0x100000;
inline constexpr uint32_t kEnvelopeCode8Bit = 0x200000;
inline constexpr uint32_t kEnvelopeCode16Bit = 0x400000;
inline constexpr uint32_t kEnvelopeFromInline = 0x800000;
inline constexpr uint32_t kEnvelopeCubicBit = 0x1000000;

// Size of the fixed part of an "ENV " body: flags, data length, minimum, maximum, default.
inline constexpr size_t kEnvelopeBodyHeaderSize = 20;

// The fixed part of an "ENV " body as stored.
struct EnvelopeBodyHeader {
  uint32_t flags = 0;
  uint32_t length = 0;  // bytes of data after the header
  float minimum = 0.0f;
  float maximum = 0.0f;
  float defaultValue = 0.0f;
};

// Statuses of curve operations.
inline constexpr int kEnvelopeOk = 0;
inline constexpr int kEnvelopeNoResult = 1;
inline constexpr int kEnvelopeUnsupported = 2;
inline constexpr int kEnvelopeNoSpan = 3;
inline constexpr int kEnvelopeNoFile = 4;
inline constexpr int kEnvelopeEmpty = 5;
inline constexpr int kEnvelopeNoWarp = 6;
inline constexpr int kEnvelopeNotAlike = 7;
// Two curves of different storage kinds cannot be combined: the output is left as it was, and the caller
// is told so instead of receiving 0 for a result that was never made.
inline constexpr int kEnvelopeModeMismatch = 8;

template <uint32_t Rules>
class EnvelopeCore {
 public:
  // True when the family's rule set includes `rule`.
  static constexpr bool Follows(EnvelopeRule rule) { return (Rules & rule) != 0; }

  EnvelopeCore() = default;
  EnvelopeCore(const EnvelopeCore&) = delete;
  EnvelopeCore& operator=(const EnvelopeCore&) = delete;
  ~EnvelopeCore() = default;

  // ---- set-up --------------------------------------------------------------------------------------
  // Storage, value kind, interpolation, limits, default, count, uniform and min-as-silence options. A
  // maximum below the minimum becomes the minimum; a default outside the range becomes the maximum.
  // Point storages get max(count, 2) points, (0, default) and (1, default) first; with the uniform
  // option the points are spread evenly, otherwise points 2 .. count - 1 are for the caller to fill.
  int Setup(uint8_t storage, uint8_t valueKind, uint8_t interpolation, float minimum, float maximum,
            float defaultValue, int32_t count, int32_t uniform, int32_t minAsSilence);
  // The coded set-ups: 0 and 6 points -200..200; 3 and 7 one sample -200..200; 8, 9 and 10 points
  // 0..100000; 1, 2, 4, 5 nothing (0); 11..255 nothing (2). The code is taken modulo 256.
  int SetupByKind(int kind);
  int Reset();
  int Clear(int keepStorage);
  int CopyTo(EnvelopeCore& target) const;
  // Room for `count` points of a point curve, its points kept (nothing for other storages): a curve a
  // render path rebuilds later (Setup or Reset, then SetValue point by point) then grows no further up
  // to that many points.
  void ReservePoints(int32_t count) {
    if (IsPointCurve()) EnsurePointCapacity(count, true);
  }
  // Room for `count` samples of a sample curve, its samples kept (nothing for other storages): a copy of
  // up to that many samples into it (CopyTo) then allocates nothing.
  void ReserveSamples(int32_t count) {
    if (storage_ == kEnvelopeSamples && count > GetSampleCapacity()) samples_.resize(static_cast<size_t>(count));
  }
  // The interval search starts afresh, as on a new curve: a curve rebuilt in its kept storage then
  // evaluates exactly as a newly made one would.
  void ForgetSearchHint() { searchHint_ = -1; }

  // ---- evaluation and editing ----------------------------------------------------------------------
  float GetValue(double position) const;
  float GetValueAt(int32_t index) const;
  int SetValue(double position, float value);
  int SetValueAt(int32_t index, float value);
  int AddOffset(float amount);

  // ---- combination (this curve is A; output must be another object) --------------------------------
  int Interpolate(const EnvelopeCore& b, EnvelopeCore& out, float factor, const EnvelopeCore* factorCurve) const;
  int AddWeighted(const EnvelopeCore& b, EnvelopeCore& out, float weightA, float weightB) const;
  int InterpolateWarped(const EnvelopeCore& b, EnvelopeCore& out, float weightA, float weightB,
                        const EnvelopeCore* warp, double gridStep) const;
  int InterpolateWarpedUniform(const EnvelopeCore& b, EnvelopeCore& out, float weightA, float weightB,
                               const EnvelopeCore* warp) const;

  // ---- searches ------------------------------------------------------------------------------------
  int32_t FindNearestPoint(double position) const;
  int NearestPointInfo(double position, int32_t* index, double* pointPosition, float* value) const;
  int32_t FindPointBefore(double position) const;
  int32_t FindPointsInRange(double start, double end, int32_t* first) const;
  int FindMaximum(float* value, double* position, double start, double end, int32_t* index) const;
  int FindMinimum(float* value, double* position, double start, double end) const;
  int AveragePointsInRange(float* meanPosition, float* meanValue, double start, double end) const;
  // Sorts a sample curve's samples in place (stable, NaN last), allocating nothing.
  int SortSamples();

  // ---- "ENV " body ---------------------------------------------------------------------------------
  // Appends the body (header and data) this curve writes.
  void EncodeBody(std::vector<uint8_t>& out) const;
  // Builds the curve from a body whose data are `size` bytes at `data` (header.length is not trusted:
  // only `size` bytes are read). A thinning factor above 1 keeps every factor-th entry and the last.
  // Returns false, leaving the curve empty, when the data cannot hold what the flags announce.
  bool DecodeBody(const EnvelopeBodyHeader& header, const uint8_t* data, size_t size, int32_t thinning = 0);
  // Back to the state of a default-constructed curve (no storage, no limits).
  void MakeEmpty();

  // ---- fields --------------------------------------------------------------------------------------
  uint8_t GetStorage() const { return storage_; }
  uint8_t GetValueKind() const { return valueKind_; }
  uint8_t GetInterpolation() const { return interpolation_; }
  float GetMinimum() const { return minimum_; }
  float GetMaximum() const { return maximum_; }
  float GetDefault() const { return default_; }
  int32_t GetMinAsSilence() const { return minAsSilence_; }
  int32_t GetUniform() const { return uniform_; }
  void SetUniform(int32_t uniform) { uniform_ = uniform; }
  // Replaces the value range without touching the stored values (a reader that trusts its own range
  // over a stored one sets it, then limits the values itself).
  void SetLimits(float minimum, float maximum) {
    minimum_ = minimum;
    maximum_ = maximum;
  }
  // 1 after Setup until a value is written through SetValue or SetValueAt.
  int32_t IsUntouched() const { return untouched_; }
  int32_t GetPointCount() const { return pointCount_; }
  int32_t GetPointCapacity() const;
  int32_t GetGrowthStep() const { return growthStep_; }
  int32_t GetSampleCount() const { return sampleCount_; }
  int32_t GetSampleCapacity() const { return static_cast<int32_t>(samples_.size()); }
  bool IsPointCurve() const { return storage_ == kEnvelopeReferenced || storage_ == kEnvelopePoints; }
  // Point i of a point curve (0 <= i < point count); callers may overwrite it directly.
  EnvelopePoint& PointAt(int32_t i) { return storage_ == kEnvelopePoints ? points_[i] : *refs_[i]; }
  const EnvelopePoint& PointAt(int32_t i) const { return storage_ == kEnvelopePoints ? points_[i] : *refs_[i]; }
  // The samples of a sample curve (sample count of them); callers may overwrite them directly.
  float* Samples() { return samples_.data(); }
  const float* Samples() const { return samples_.data(); }
  // How point values are coded when written: 1 8-bit codes, 2 16-bit codes, otherwise floats.
  uint8_t GetQuantisation() const { return quantisation_; }
  void SetQuantisation(uint8_t option) { quantisation_ = option; }
  int32_t GetSearchHint() const { return searchHint_; }

  // The value a SetValue or SetValueAt would store: limited to the range, whole for the integer kind,
  // 0 for an unset kind.
  float PreparedValue(float value) const;
  // Index of the first point i >= 1 with position > x among the few the halving search leaves, or the
  // point count when there is none there.
  int32_t FirstPointAbove(double x) const;
  // Inserts (x, value) before point i, growing the store by the growth step when it is full.
  void InsertPoint(int32_t i, double x, float value);
  // Removes point i; a referenced point object moves to the spare end of the table.
  void ErasePoint(int32_t i);
  // Removes sample i.
  void EraseSample(int32_t i);

 private:
  template <class Points>
  float EvaluatePoints(const Points& p, double x) const;
  template <class Points>
  float EvaluateInterval(const Points& p, int32_t left, double t, double x, bool uniformPath) const;
  float EvaluateSamples(double x) const;
  // The largest (or, with `above` false, smallest) value in [start, end]: the search of FindMaximum and
  // FindMinimum.
  int FindExtreme(bool above, float* value, double* position, double start, double end, int32_t* index) const;
  template <class Points>
  int32_t HintedInterval(const Points& p, double x, int32_t& scanEnd) const;
  void ReleaseStore();
  void EnsurePointCapacity(int32_t count, bool keep);

  uint8_t storage_ = kEnvelopeUnset;
  uint8_t valueKind_ = 0;
  uint8_t interpolation_ = 0;
  float minimum_ = 0.0f;
  float default_ = 0.0f;
  float maximum_ = 0.0f;
  int32_t untouched_ = 0;
  int32_t minAsSilence_ = 0;
  int32_t uniform_ = 0;
  int32_t pointCount_ = 0;
  std::vector<std::unique_ptr<EnvelopePoint>> refs_;  // referenced store: one object per slot
  int32_t growthStep_ = 25;
  // Inline store; size is its capacity. Its storage comes zeroed from the system, so the slots a curve
  // reserves but never reaches cost no memory and no writing (engines reserve curves of hundreds of
  // points for joins they may never make).
  using PointStore = std::vector<EnvelopePoint, tkz::platform::ZeroedAllocator<EnvelopePoint>>;
  PointStore points_;
  mutable int32_t searchHint_ = -1;    // start of the interval last found (families that use it)
  int32_t sampleCount_ = 0;
  std::vector<float> samples_;  // size is the sample capacity
  uint8_t quantisation_ = 0;
};

}  // namespace tkz
