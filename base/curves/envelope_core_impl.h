/*
 * Implements every operation that envelope_core.h declares. storage_ chooses which store is live:
 * refs_ (one heap object per point), points_ (an inline array) or samples_. pointCount_ and
 * sampleCount_ count the entries in use, while the sizes of those vectors are the capacity, so
 * clearing and rebuilding reuse memory. Evaluation of point curves expects ascending positions and
 * finds the interval with the halving search Narrow, or on inline curves of hinted families from
 * the mutable searchHint_. Setup, Reset or DecodeBody must give a point curve its two end points
 * before SetValue does anything. The combining operations write their output through SetValue
 * point by point, and EncodeBody and DecodeBody convert the curve to and from the "ENV " bytes.
 */
#pragma once

// Definitions of tkz::EnvelopeCore. Included only by the family sources, which instantiate the core
// for their rule set; everything else includes envelope_core.h.

#include "base/curves/envelope_core.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tkz {
namespace envelope_detail {

// Both position tolerances of the editing and warping walks.
inline constexpr double kTolerance = 1e-8;
// A position at or above this counts as the end: on an inline curve SetValue writes the last point
// for it instead of inserting, and InterpolateWarped stops its walk once a mapped position tA or
// tB reaches it.
inline constexpr double kNearOne = 0.99999999;

// trunc() of a double into an int64, saturating instead of overflowing (NaN gives 0).
inline int64_t TruncSaturated(double x) {
  if (!(x == x)) return 0;
  // Saturates at half the int64 range, so the +1, -1 and differences that callers apply to the
  // result cannot overflow.
  if (x >= 9.0e18) return std::numeric_limits<int64_t>::max() / 2;
  if (x <= -9.0e18) return std::numeric_limits<int64_t>::min() / 2;
  return static_cast<int64_t>(x);
}

// Clamps i into [0, n - 1] and needs n >= 1. Example: with n = 5, i = 7 gives 4 and i = -3 gives
// 0.
inline int32_t ClampIndex(int64_t i, int32_t n) {
  if (i < 0) return 0;
  if (i > n - 1) return n - 1;
  return static_cast<int32_t>(i);
}

// Adapters that give the templated evaluation and search code one indexing syntax over both
// stores. kInline lets rule-dependent branches be chosen at compile time for inline curves only.
struct InlinePoints {
  static constexpr bool kInline = true;
  const EnvelopePoint* p;
  const EnvelopePoint& operator[](int32_t i) const { return p[i]; }
};

// Reads through the per-point objects of the referenced store; a null slot must never be indexed.
struct ReferencedPoints {
  static constexpr bool kInline = false;
  const std::unique_ptr<EnvelopePoint>* p;
  const EnvelopePoint& operator[](int32_t i) const { return *p[i]; }
};

// Narrows the index range [1, n) by halving while it holds more than four indexes; the first point
// with a position above x lies in the returned range when the positions ascend.
template <class Points>
inline void Narrow(const Points& p, int32_t n, double x, int32_t& lo, int32_t& hi) {
  // Example: n = 20 and x lies between points 12 and 13. mid 10 (x >= p[10]) makes lo 10, mid 15
  // makes hi 16, mid 13 makes hi 14, and [10, 14) holds 13. With n <= 5 no halving happens and the
  // range is [1, n).
  lo = 1;
  hi = n;
  while (hi - lo > 4) {
    const int32_t mid = (lo + hi) / 2;
    if (x < p[mid].position) {
      // hi stays one past mid because mid itself may be the first point above x.
      hi = mid + 1;
    } else {
      lo = mid;
    }
  }
}

template <uint32_t Rules>
inline float Lerp(float a, float b, double t) {
  // The rule decides whether b - a is rounded to float before scaling. Results can differ in the
  // last bit, so both families must keep their own choice. A t outside [0, 1] extrapolates.
  if constexpr ((Rules & kRuleLinearDifferenceInFloat) != 0) {
    const float difference = b - a;
    return static_cast<float>(a + static_cast<double>(difference) * t);
  } else {
    return static_cast<float>(static_cast<double>(a) + (static_cast<double>(b) - static_cast<double>(a)) * t);
  }
}

// Four-point Lagrange interpolation over equally spaced values a, b, c, d at fraction t of the b..c
// interval; the products are added in single precision in the order a, b, c, d.
inline float Cubic(float a, float b, float c, float d, double t, bool singlePrecisionWeights) {
  // At t = 0 the weights are (0, 1, 0, 0) and at t = 1 they are (0, 0, 1, 0), so the curve passes
  // exactly through b and c. Only the neighbours a and d shape the values in between.
  float wa, wb, wc, wd;
  if (singlePrecisionWeights) {
    const float s = static_cast<float>(t);
    wa = -s * (s - 1.0f) * (s - 2.0f) / 6.0f;
    wb = (s + 1.0f) * (s - 1.0f) * (s - 2.0f) / 2.0f;
    wc = -(s + 1.0f) * s * (s - 2.0f) / 2.0f;
    wd = (s + 1.0f) * s * (s - 1.0f) / 6.0f;
  } else {
    wa = static_cast<float>(-t * (t - 1.0) * (t - 2.0) / 6.0);
    wb = static_cast<float>((t + 1.0) * (t - 1.0) * (t - 2.0) / 2.0);
    wc = static_cast<float>(-(t + 1.0) * t * (t - 2.0) / 2.0);
    wd = static_cast<float>((t + 1.0) * t * (t - 1.0) / 6.0);
  }
  // Each sum step is rounded to float, so changing this order changes results in the last bits.
  float sum = wa * a;
  sum += wb * b;
  sum += wc * c;
  sum += wd * d;
  return sum;
}

// Little-endian field access of the "ENV " data.
inline uint16_t LoadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline float LoadF32(const uint8_t* p) {
  // Builds the word from bytes, so the result does not depend on the host's byte order. memcpy
  // then reinterprets the bits as a float.
  uint32_t bits = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                  (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}
// The Store helpers append in little-endian order, the counterpart of LoadU16 and LoadF32.
inline void StoreU8(std::vector<uint8_t>& out, uint32_t v) { out.push_back(static_cast<uint8_t>(v)); }
inline void StoreU16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void StoreU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
inline void StoreF32(std::vector<uint8_t>& out, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  StoreU32(out, bits);
}

// Code of a value on the curve's range; a range of zero width codes every value as 0, and values
// outside the range take the nearest code rather than wrapping around the field width.
inline uint32_t ValueCode(float value, float minimum, float maximum, float scale) {
  if (maximum == minimum) return 0;
  // Example: range -200..200 with scale 255. The value 0 gives 0.5 * 255 = 127.5, which becomes
  // code 127. The value 250 gives 318.75, which saturates to 255.
  const float code = (value - minimum) / (maximum - minimum) * scale;
  // Written as !(code > 0) so that a NaN value also becomes code 0.
  if (!(code > 0.0f)) return 0;
  if (code >= scale) return static_cast<uint32_t>(scale);
  return static_cast<uint32_t>(code);
}

inline uint32_t PositionCode(double position) {
  // Positions are coded on [0, 1] by truncation. Example: 0.5 gives 32767.5, which becomes 32767
  // and decodes as 32767 / 65535, about 0.4999924. Positions outside [0, 1] clamp to 0 or 65535.
  const double code = position * 65535.0;
  if (!(code > 0.0)) return 0;
  if (code >= 65535.0) return 65535;
  return static_cast<uint32_t>(code);
}

inline float DecodeValue(uint32_t code, double scale, const EnvelopeBodyHeader& header) {
  // Decodes on the header's range, not the curve's. Example: code 127 of 255 on -200..200 gives
  // -200 + 400 * 127 / 255, about -0.784. Because ValueCode truncates, a stored 0 comes back
  // slightly lower.
  return static_cast<float>(static_cast<double>(header.minimum) +
                            (static_cast<double>(header.maximum) - static_cast<double>(header.minimum)) * code / scale);
}

// Merges the sorted runs [first, middle) and [middle, last) in place, equal values keeping their order,
// by rotations: no buffer, so sorting a curve on a render path allocates nothing.
template <typename It, typename Less>
void MergeInPlace(It first, It middle, It last, Less less) {
  const auto left = middle - first;
  const auto right = last - middle;
  // If the first element of the right run is not below the last of the left run, the two runs are
  // already in order and nothing moves.
  if (left == 0 || right == 0 || !less(*middle, *(middle - 1))) return;
  // One element on each side, out of order: a single swap merges them.
  if (left + right == 2) {
    std::iter_swap(first, middle);
    return;
  }
  It cutLeft;
  It cutRight;
  // The longer run is cut at its middle and the other run at the matching place. lower_bound on
  // the right keeps equal right values after the left cut value, and upper_bound on the left keeps
  // equal left values before the right one. This is what keeps the merge stable.
  if (left > right) {
    cutLeft = first + left / 2;
    cutRight = std::lower_bound(middle, last, *cutLeft, less);
  } else {
    cutRight = middle + right / 2;
    cutLeft = std::upper_bound(first, middle, *cutRight, less);
  }
  // The rotation swaps the middle blocks, which leaves two smaller merge problems on either side
  // of joined.
  const It joined = std::rotate(cutLeft, middle, cutRight);
  MergeInPlace(first, cutLeft, joined, less);
  MergeInPlace(joined, cutRight, last, less);
}

// A stable sort without a temporary buffer (std::stable_sort takes one from the heap): insertion for
// short runs, merged in place above them. Already sorted values (a curve's usual case) cost one
// comparison per run boundary beyond the short runs' own.
template <typename It, typename Less>
void StableSortInPlace(It first, It last, Less less) {
  constexpr std::ptrdiff_t kShortRun = 16;
  // Ranges of up to 16 elements are insertion-sorted. An element moves only past strictly greater
  // ones, so equal values keep their order.
  if (last - first <= kShortRun) {
    // Starting at first + 1 only when the range is non-empty, so that an empty range is never
    // stepped past its end.
    for (It i = first + (first != last ? 1 : 0); i < last; ++i) {
      auto value = *i;
      It j = i;
      for (; j != first && less(value, *(j - 1)); --j) *j = *(j - 1);
      *j = value;
    }
    return;
  }
  // Sorts both halves recursively, then merges them in place.
  const It middle = first + (last - first) / 2;
  StableSortInPlace(first, middle, less);
  StableSortInPlace(middle, last, less);
  MergeInPlace(first, middle, last, less);
}

}  // namespace envelope_detail

// ------------------------------------------------------------------------------------------------------
// Set-up, reset, clearing, copying

template <uint32_t Rules>
int32_t EnvelopeCore<Rules>::GetPointCapacity() const {
  // The number of slots allocated, which is at least the point count. Sample and unset curves
  // report 0.
  if (storage_ == kEnvelopeReferenced) return static_cast<int32_t>(refs_.size());
  if (storage_ == kEnvelopePoints) return static_cast<int32_t>(points_.size());
  return 0;
}

// Makes the current point store hold at least `count` points, in whole growth steps. A new inline store
// starts zero-filled (the old points are dropped); a referenced store keeps its point objects and gets
// new ones for the added slots.
template <uint32_t Rules>
void EnvelopeCore<Rules>::EnsurePointCapacity(int32_t count, bool keep) {
  // A growth step of 0 or below falls back to 25. The capacity is count rounded up to whole steps:
  // count 30 with step 25 gives 50.
  const int32_t step = growthStep_ > 0 ? growthStep_ : 25;
  const int32_t capacity = (count + step - 1) / step * step;
  if (storage_ == kEnvelopePoints) {
    // An inline store that is already large enough is left untouched, including any points beyond
    // the ones about to be used.
    if (static_cast<int32_t>(points_.size()) >= count) return;
    if (keep) {
      points_.resize(static_cast<size_t>(capacity));  // the added points are (0, 0), left as stored
    } else {
      // Without keep, the old points are dropped rather than copied.
      PointStore fresh(static_cast<size_t>(capacity));  // all (0, 0), left as stored
      points_.swap(fresh);
    }
  } else if (storage_ == kEnvelopeReferenced) {
    const size_t old = refs_.size();
    // A referenced store keeps its existing objects whatever keep says; only the added slots get
    // fresh (0, 0) objects.
    if (static_cast<int32_t>(old) >= count) return;
    refs_.resize(static_cast<size_t>(capacity));
    for (size_t i = old; i < refs_.size(); ++i) refs_[i] = std::make_unique<EnvelopePoint>(EnvelopePoint{0.0, 0.0f});
  }
}

template <uint32_t Rules>
int EnvelopeCore<Rules>::Setup(uint8_t storage, uint8_t valueKind, uint8_t interpolation, float minimum, float maximum,
                               float defaultValue, int32_t count, int32_t uniform, int32_t minAsSilence) {
  // Under this rule the counts drop to zero first while the stores stay, so the set-up below
  // rebuilds in the kept memory.
  if constexpr (Follows(kRuleSetupEmptiesFirst)) Clear(1);
  storage_ = storage;
  valueKind_ = valueKind;
  interpolation_ = interpolation;
  minimum_ = minimum;
  // Example: minimum 5 with maximum 3 gives maximum 5, and a default of 7 then becomes 5. A NaN
  // default fails both tests and also becomes the maximum.
  maximum_ = maximum < minimum ? minimum : maximum;
  default_ = (minimum <= defaultValue && defaultValue <= maximum_) ? defaultValue : maximum_;
  // A negative count is treated as 0. A sample curve gets at least one sample.
  int32_t n = count < 0 ? 0 : count;
  if (storage == kEnvelopeSamples && n < 1) n = 1;
  // The count is recorded for every storage kind. An unset curve set up with count 1 therefore
  // writes the single-value layout under kRuleUnsetWritesSingleSample.
  sampleCount_ = n;
  if (IsPointCurve()) {
    const int32_t points = n < 2 ? 2 : n;
    // When the store already has enough slots nothing is dropped, so the values (and, without the
    // uniform option, the positions) of points 2 .. n - 1 are whatever the store held.
    EnsurePointCapacity(points, false);
    pointCount_ = points;
    PointAt(0) = EnvelopePoint{0.0, default_};
    PointAt(1) = EnvelopePoint{1.0, default_};
    if (uniform && points > 2) {
      // Repeated addition can leave the last position just short of 1. With 11 points, ten
      // additions of 0.1 give 0.9999999999999999, while i / (n - 1) gives exactly 1.0 at the last
      // index. Only positions are written here.
      if constexpr (Follows(kRuleUniformPositionsByAddition)) {
        const double spacing = 1.0 / (points - 1);
        double position = 0.0;
        for (int32_t i = 1; i < points; ++i) {
          position += spacing;
          PointAt(i).position = position;
        }
      } else {
        for (int32_t i = 1; i < points; ++i) PointAt(i).position = static_cast<double>(i) / (points - 1);
      }
    }
  } else if (storage == kEnvelopeSamples) {
    // Reset allocates the sample store if it is too small and fills the first sampleCount_ entries
    // with the default.
    Reset();
  }
  minAsSilence_ = minAsSilence;
  uniform_ = uniform;
  // Cleared by the first SetValue, or by a SetValueAt that writes.
  untouched_ = 1;
  return kEnvelopeOk;
}

template <uint32_t Rules>
int EnvelopeCore<Rules>::SetupByKind(int kind) {
  // The cast takes the code modulo 256: 256 acts as 0, and -1 acts as 255, which is unsupported.
  switch (static_cast<uint8_t>(kind)) {
    case 0:
    case 6:
      return Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeLinear, -200.0f, 200.0f, 0.0f, 1, 0, 0);
    case 3:
    case 7:
      return Setup(kEnvelopeSamples, kEnvelopeReal, kEnvelopeLinear, -200.0f, 200.0f, 0.0f, 1, 0, 0);
    case 8:
    case 9:
    case 10:
      return Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeLinear, 0.0f, 100000.0f, 0.0f, 1, 0, 0);
    case 1:
    case 2:
    case 4:
    case 5:
      // These codes report success and leave the curve exactly as it was.
      return kEnvelopeOk;
    default:
      return kEnvelopeUnsupported;
  }
}

template <uint32_t Rules>
int EnvelopeCore<Rules>::Reset() {
  // Brings a point curve back to its two end points (0, default) and (1, default), dropping every
  // inner point. The storage kind, range and options stay.
  if (IsPointCurve()) {
    pointCount_ = 0;
    // Reallocates only when fewer than two slots exist, so a rebuilt curve keeps its capacity.
    if (GetPointCapacity() < 2) {
      ReleaseStore();
      EnsurePointCapacity(2, false);
    }
    pointCount_ = 2;
    EnvelopePoint& first = PointAt(0);
    EnvelopePoint& last = PointAt(1);
    first.position = 0.0;
    last.position = 1.0;
    if (valueKind_ == kEnvelopeReal) {
      first.value = last.value = default_;
    } else if (valueKind_ == kEnvelopeInteger) {
      // Integer curves round the default half up through trunc(x + 0.5): 2.5 gives 3 and -2.5
      // gives -2. Curves of any other value kind keep the values they held.
      first.value = last.value = static_cast<float>(std::trunc(static_cast<double>(default_) + 0.5));
    }
  } else if (storage_ == kEnvelopeSamples) {
    // The sample count itself is not changed; only the store grows if it is short, and then the
    // first sampleCount_ entries take the default.
    if (static_cast<int32_t>(samples_.size()) < sampleCount_) {
      std::vector<float> fresh(static_cast<size_t>(sampleCount_));
      samples_.swap(fresh);
    }
    std::fill(samples_.begin(), samples_.begin() + sampleCount_, default_);
  }
  return kEnvelopeOk;
}

// Frees the store of the current storage kind.
template <uint32_t Rules>
void EnvelopeCore<Rules>::ReleaseStore() {
  if (storage_ == kEnvelopeReferenced) {
    // Swapping with an empty vector frees the memory, whereas clear() would keep the capacity.
    // Only the store of the current kind is freed.
    std::vector<std::unique_ptr<EnvelopePoint>>().swap(refs_);
    pointCount_ = 0;
  } else if (storage_ == kEnvelopePoints) {
    PointStore().swap(points_);
    pointCount_ = 0;
  } else if (storage_ == kEnvelopeSamples) {
    std::vector<float>().swap(samples_);
    sampleCount_ = 0;
  }
}

template <uint32_t Rules>
int EnvelopeCore<Rules>::Clear(int keepStorage) {
  if (IsPointCurve()) {
    // The storage kind stays. A point curve left with 0 points evaluates to 0 and ignores SetValue
    // until Setup or Reset gives it end points again.
    if (keepStorage || GetPointCapacity() == 0) {
      pointCount_ = 0;
    } else {
      ReleaseStore();
    }
  } else if (storage_ == kEnvelopeSamples) {
    if (!keepStorage) std::vector<float>().swap(samples_);
    sampleCount_ = 0;
  }
  return kEnvelopeOk;
}

template <uint32_t Rules>
void EnvelopeCore<Rules>::MakeEmpty() {
  // All three stores are freed whatever the storage kind. growthStep_ and quantisation_ keep their
  // values.
  std::vector<std::unique_ptr<EnvelopePoint>>().swap(refs_);
  PointStore().swap(points_);
  std::vector<float>().swap(samples_);
  storage_ = kEnvelopeUnset;
  valueKind_ = 0;
  interpolation_ = 0;
  minimum_ = default_ = maximum_ = 0.0f;
  untouched_ = 0;
  minAsSilence_ = 0;
  uniform_ = 0;
  pointCount_ = 0;
  sampleCount_ = 0;
  searchHint_ = -1;
}

template <uint32_t Rules>
int EnvelopeCore<Rules>::CopyTo(EnvelopeCore& target) const {
  // Copying onto itself would otherwise clear the points it is about to read.
  if (&target == this) return kEnvelopeOk;
  const bool points = IsPointCurve();
  const bool samples = storage_ == kEnvelopeSamples;
  if constexpr (Follows(kRuleCopyOfUnsetIsNothing)) {
    if (storage_ == kEnvelopeUnset) return kEnvelopeOk;
  }
  // For the same kind only the target's counts drop, so Setup reuses its memory. For a different
  // kind the target's old store is freed before Setup switches the kind.
  if (target.storage_ == storage_) {
    if (points) target.pointCount_ = 0;
    if (samples) target.sampleCount_ = 0;
  } else {
    target.ReleaseStore();
  }
  // A point source with 0 points still yields a target holding Setup's two end points at the
  // default, because Setup makes at least two points.
  const int32_t count = samples ? sampleCount_ : pointCount_;
  target.Setup(storage_, valueKind_, interpolation_, minimum_, maximum_, default_, count, samples ? 0 : uniform_,
               samples ? 0 : minAsSilence_);
  if (points) {
    // Setup has already sized the target for count points. The target keeps its own quantisation,
    // growth step and search hint.
    for (int32_t i = 0; i < pointCount_; ++i) target.PointAt(i) = PointAt(i);
  } else if (samples) {
    std::copy(samples_.begin(), samples_.begin() + sampleCount_, target.samples_.begin());
  }
  return kEnvelopeOk;
}

// ------------------------------------------------------------------------------------------------------
// Evaluation

template <uint32_t Rules>
float EnvelopeCore<Rules>::GetValue(double x) const {
  switch (storage_) {
    case kEnvelopePoints:
      return EvaluatePoints(envelope_detail::InlinePoints{points_.data()}, x);
    case kEnvelopeReferenced:
      return EvaluatePoints(envelope_detail::ReferencedPoints{refs_.data()}, x);
    case kEnvelopeSamples:
      return EvaluateSamples(x);
    default:
      return 0.0f;
  }
}

// Locates the interval of x starting from the interval found last time: a short scan when x lies in
// the nearer half of the points on the hint's side, the halving search otherwise. Returns the index of
// the first point above x (the point count when none was found) for ascending positions.
template <uint32_t Rules>
template <class Points>
int32_t EnvelopeCore<Rules>::HintedInterval(const Points& p, double x, int32_t& scanEnd) const {
  // Example, forward case: n = 100, hint 40, x between points 41 and 42. The check point m = 69
  // lies beyond x, so the scan from 40 stops at 42; the function returns 42 with scanEnd 44.
  // Backward case: x between points 30 and 31. m = 20 lies at or below x, so the scan back from 40
  // stops at 30, the last point at or below x, and the caller's forward scan then steps to 31.
  const int32_t n = pointCount_;
  const int32_t h = searchHint_;
  int32_t lo = -1;
  if (h >= 0 && h < n) {
    if (x >= p[h].position) {
      // m is halfway between the hint and the last point, so the linear scan never covers more
      // than half of what lies beyond the hint.
      const int32_t m = h + (n - h - 1) / 2;
      if (x <= p[m].position) {
        int32_t i = h;
        while (i < n && !(p[i].position > x)) ++i;
        lo = i;
      }
    } else {
      // m is halfway back towards point 0. If x lies below p[m], the hint is too far away and the
      // halving search is used instead.
      const int32_t m = h - h / 2;
      if (p[m].position <= x) {
        int32_t i = h;
        while (i > 0 && !(p[i].position <= x)) --i;
        lo = i;
      }
    }
  }
  if (lo >= 0) {
    // Index 0 is never returned, because the caller's left point is right - 1.
    if (lo < 1) lo = 1;
    scanEnd = std::min(lo + 2, n);
    return lo;
  }
  // No usable hint, or x too far from it: the plain halving search is used, and its upper bound
  // becomes scanEnd.
  int32_t hi;
  envelope_detail::Narrow(p, n, x, lo, hi);
  scanEnd = hi;
  return lo;
}

template <uint32_t Rules>
template <class Points>
float EnvelopeCore<Rules>::EvaluatePoints(const Points& p, double x) const {
  const int32_t n = pointCount_;
  // A point curve without points, for example one that was cleared, evaluates to 0.
  if (n <= 0) return 0.0f;
  // The hint is read and written only on inline curves of families that follow kRuleSearchHint.
  // Because searchHint_ is mutable, this const evaluation changes state.
  constexpr bool kHint = Follows(kRuleSearchHint) && Points::kInline;
  if constexpr (Follows(kRuleEndsAtStoredPositions) && Points::kInline) {
    // !(x > ...) also sends a NaN position to the first value.
    if (!(x > p[0].position)) {
      if constexpr (kHint) searchHint_ = 0;
      return p[0].value;
    }
    if (x >= p[n - 1].position) {
      if constexpr (kHint) searchHint_ = n - 1;
      return p[n - 1].value;
    }
  } else {
    // Other families, and every referenced curve, take the ends as the fixed positions 0 and 1
    // whatever the points store.
    if (!(x > 0.0)) return p[0].value;
    if (x >= 1.0) return p[n - 1].value;
  }
  const uint8_t kind = interpolation_;
  // An interpolation kind that is not known, including cubic on a referenced curve without
  // kRuleCubicOnReferenced, reads as the last value, and so does a curve with a single point.
  const bool known = kind == kEnvelopeLinear || kind == kEnvelopeStep ||
                     (kind == kEnvelopeCubic && (Points::kInline || Follows(kRuleCubicOnReferenced)));
  if (!known || n < 2) {
    if constexpr (kHint) searchHint_ = n - 1;
    return p[n - 1].value;
  }
  // Assumes point k sits at k times the position of point 1. Example: 5 points spaced 0.25 and x =
  // 0.6 give q = 2.4, so interval 2..3 with t = 0.4. SetValue clears uniform_ when it edits
  // through its uniform branch.
  if (uniform_) {
    const double q = x / p[1].position;
    // q at or beyond n - 1 means the position is past the last spaced point; a NaN q also fails
    // the test and gives the last value.
    if (!(q < static_cast<double>(n - 1))) return p[n - 1].value;
    const int32_t k = q > 0.0 ? static_cast<int32_t>(q) : 0;
    return EvaluateInterval(p, k, q - k, x, true);
  }
  int32_t lo, hi;
  if constexpr (kHint) {
    lo = HintedInterval(p, x, hi);
  } else {
    envelope_detail::Narrow(p, n, x, lo, hi);
  }
  // Moves right to the first position above x within [lo, hi). If none is found there, the last
  // value is returned.
  int32_t right = lo;
  while (right < hi && !(p[right].position > x)) ++right;
  if (right >= hi) {
    if constexpr (kHint) searchHint_ = n - 1;
    return p[n - 1].value;
  }
  const int32_t left = right - 1;
  // Example: left at 0.2, right at 0.6 and x = 0.3 give t = 0.25.
  const double t = (x - p[left].position) / (p[right].position - p[left].position);
  return EvaluateInterval(p, left, t, x, false);
}

template <uint32_t Rules>
template <class Points>
float EnvelopeCore<Rules>::EvaluateInterval(const Points& p, int32_t left, double t, double x, bool uniformPath) const {
  using envelope_detail::Cubic;
  using envelope_detail::Lerp;
  constexpr bool kHint = Follows(kRuleSearchHint) && Points::kInline;
  const int32_t n = pointCount_;
  const int32_t right = left + 1;
  const float vl = p[left].value;
  const float vr = p[right].value;
  const uint8_t kind = interpolation_;
  // Step curves hold the left value across the whole interval. An exact hit on the left position
  // also returns its stored value without interpolating.
  if (kind == kEnvelopeStep || x == p[left].position) {
    if constexpr (kHint) searchHint_ = left;
    return vl;
  }
  // Silence means a value at or below the curve's minimum.
  const float floor = minimum_;
  if constexpr (Follows(kRuleSilenceTakesNearerPoint) && Points::kInline) {
    if (!uniformPath) {
      // Away from the uniform path a silent end makes the whole interval take its nearer point's value.
      bool silent = vl <= floor || vr <= floor;
      // For cubic curves a silent outer neighbour after right counts too, and so does one before
      // left when a point after right also exists.
      if (kind == kEnvelopeCubic) {
        if (right + 1 < n && p[right + 1].value <= floor) silent = true;
        if (right > 1 && right + 1 < n && p[right - 2].value <= floor) silent = true;
      }
      if (minAsSilence_ && silent) {
        // t = 0.5 exactly goes to the right point. Example: min-as-silence with values 5 and 0
        // gives 5 for t < 0.5 and 0 from 0.5 on.
        const int32_t nearer = t < 0.5 ? left : right;
        if constexpr (kHint) searchHint_ = nearer;
        return p[nearer].value;
      }
      if (kind == kEnvelopeLinear) {
        if constexpr (kHint) searchHint_ = left;
        return Lerp<Rules>(vl, vr, t);
      }
      // A cubic curve of only two points is interpolated linearly between them.
      if (n <= 2) {
        if constexpr (kHint) searchHint_ = 0;
        return Lerp<Rules>(p[0].value, p[1].value, t);
      }
      // The hint moves to the last point when the interval ends there, otherwise to left.
      if constexpr (kHint) searchHint_ = right == n - 1 ? n - 1 : left;
      // Neighbours beyond the ends repeat the end point. Positions are not checked for even
      // spacing; the interval's t is used as if they were.
      return Cubic(p[left > 0 ? left - 1 : 0].value, vl, vr, p[right + 1 < n ? right + 1 : n - 1].value, t, false);
    }
  }
  // Example with minimum 0: for values 5 then 0 the interval reads 5 until the next point; for 0
  // then 5 it reads 5 throughout. Only the interval's own ends are tested here.
  if (minAsSilence_) {
    // The value holds up to the point where the curve falls silent, and jumps at once out of silence.
    if (vr <= floor) return vl;
    if (vl <= floor) return vr;
  }
  if constexpr (kHint) searchHint_ = left;
  if (kind == kEnvelopeLinear) return Lerp<Rules>(vl, vr, t);
  // Single-precision weights apply only on the uniform path of an inline curve, and only under
  // kRuleUniformCubicWeightsInFloat.
  const bool singleWeights = uniformPath && Points::kInline && Follows(kRuleUniformCubicWeightsInFloat);
  return Cubic(p[left > 0 ? left - 1 : 0].value, vl, vr, p[right + 1 < n ? right + 1 : n - 1].value, t, singleWeights);
}

template <uint32_t Rules>
float EnvelopeCore<Rules>::EvaluateSamples(double x) const {
  const int32_t n = sampleCount_;
  if (n <= 0) return 0.0f;
  const float* s = samples_.data();
  // Sample i sits at position i. Positions at or below 0, and NaN, give the first sample.
  if (!(x > 0.0)) return s[0];
  // Example with n = 10: x = 9.2 gives 9.7 < 10 and so sample 9; x = 9.5 reaches 10 and gives the
  // default. A one-sample curve therefore reads sample 0 below 0.5 and the default from 0.5 on.
  if (x >= static_cast<double>(n - 1)) {
    // Half a sample past the end the curve reads as its default.
    return x + 0.5 >= static_cast<double>(n) ? default_ : s[n - 1];
  }
  // Here 0 < x < n - 1, so i is at most n - 2 and sample i + 1 always exists.
  const int32_t i = static_cast<int32_t>(x);
  const double t = x - i;
  switch (interpolation_) {
    case kEnvelopeLinear:
      return envelope_detail::Lerp<Rules>(s[i], s[i + 1 < n ? i + 1 : n - 1], t);
    case kEnvelopeCubic:
      // Neighbours past either end repeat the end sample.
      return envelope_detail::Cubic(s[i > 0 ? i - 1 : 0], s[i], s[i + 1 < n ? i + 1 : n - 1],
                                    s[i + 2 < n ? i + 2 : n - 1], t, false);
    default:
      // Step rounds to the nearest sample: x = 3.5 reads sample 4. The index stays below n because
      // x < n - 1.
      return s[static_cast<int32_t>(x + 0.5)];
  }
}

template <uint32_t Rules>
float EnvelopeCore<Rules>::GetValueAt(int32_t index) const {
  // An index out of range gives 0 rather than failing. Positions are not consulted.
  if (IsPointCurve()) return (index >= 0 && index < pointCount_) ? PointAt(index).value : 0.0f;
  if (storage_ == kEnvelopeSamples) return (index >= 0 && index < sampleCount_) ? samples_[index] : 0.0f;
  return 0.0f;
}

// ------------------------------------------------------------------------------------------------------
// Editing

template <uint32_t Rules>
float EnvelopeCore<Rules>::PreparedValue(float value) const {
  // A NaN passes both comparisons unchanged, so a real curve stores it as it is.
  if (value < minimum_) value = minimum_;
  if (value > maximum_) value = maximum_;
  // Integer curves truncate toward zero after limiting: 2.7 gives 2 and -2.7 gives -2. Reset, by
  // contrast, rounds half up.
  if (valueKind_ == kEnvelopeInteger) return std::trunc(value);
  if (valueKind_ != kEnvelopeReal) return 0.0f;
  return value;
}

template <uint32_t Rules>
int32_t EnvelopeCore<Rules>::FirstPointAbove(double x) const {
  const int32_t n = pointCount_;
  // Every result is at least 1, because point 0 is never examined. Curves without points return
  // their point count.
  if (!IsPointCurve()) return n;
  int32_t lo, hi;
  // The lambda lets one body serve both stores.
  auto scan = [&](const auto& p) {
    envelope_detail::Narrow(p, n, x, lo, hi);
    for (int32_t i = lo; i < hi; ++i) {
      if (p[i].position > x) return i;
    }
    return n;
  };
  if (storage_ == kEnvelopePoints) return scan(envelope_detail::InlinePoints{points_.data()});
  return scan(envelope_detail::ReferencedPoints{refs_.data()});
}

template <uint32_t Rules>
void EnvelopeCore<Rules>::InsertPoint(int32_t i, double x, float value) {
  const int32_t n = pointCount_;
  // A full store grows to the next whole step above n: n = 25 or n = 30 with step 25 both grow to
  // 50. i must lie in [0, n], and the caller keeps positions in order.
  if (n >= GetPointCapacity()) {
    const int32_t step = growthStep_ > 0 ? growthStep_ : 25;
    EnsurePointCapacity(n - n % step + step, true);
  }
  if (storage_ == kEnvelopePoints) {
    // Shifts points i .. n - 1 up by one slot. This stays inside the store because growth above
    // ensures at least n + 1 slots.
    std::copy_backward(points_.begin() + i, points_.begin() + n, points_.begin() + n + 1);
    points_[i] = EnvelopePoint{x, value};
  } else {
    // The spare object past the last point in use takes the new point's place.
    std::rotate(refs_.begin() + i, refs_.begin() + n, refs_.begin() + n + 1);
    *refs_[i] = EnvelopePoint{x, value};
  }
  ++pointCount_;
}

template <uint32_t Rules>
void EnvelopeCore<Rules>::ErasePoint(int32_t i) {
  const int32_t n = pointCount_;
  // Indexes outside the points in use are ignored.
  if (i < 0 || i >= n) return;
  if (storage_ == kEnvelopePoints) {
    std::copy(points_.begin() + i + 1, points_.begin() + n, points_.begin() + i);
  } else if (storage_ == kEnvelopeReferenced) {
    std::rotate(refs_.begin() + i, refs_.begin() + i + 1, refs_.begin() + n);
  } else {
    return;
  }
  --pointCount_;
}

template <uint32_t Rules>
void EnvelopeCore<Rules>::EraseSample(int32_t i) {
  if (i < 0 || i >= sampleCount_) return;
  // Only the count shrinks; the capacity is kept.
  std::copy(samples_.begin() + i + 1, samples_.begin() + sampleCount_, samples_.begin() + i);
  --sampleCount_;
}

template <uint32_t Rules>
int EnvelopeCore<Rules>::SetValue(double x, float value) {
  using envelope_detail::kNearOne;
  using envelope_detail::kTolerance;
  // Cleared before any check, so even an ignored call (NaN, unset curve, out-of-range growth)
  // marks the curve as touched.
  untouched_ = 0;
  const float v = PreparedValue(value);
  if (storage_ == kEnvelopeSamples) {
    const int32_t n = sampleCount_;
    // Exactly this position always means the whole curve; every stored sample then takes the
    // value.
    if (x == kEnvelopeWholeCurve) {
      std::fill(samples_.begin(), samples_.begin() + n, v);
      return kEnvelopeOk;
    }
    if (std::isnan(x)) return kEnvelopeOk;
    // Positions at or below 0 write sample 0. Positions inside the curve write the nearest sample:
    // 2.4 writes 2 and 2.5 writes 3.
    if (n > 0 && !(x > 0.0)) {
      samples_[0] = v;
    } else if (n > 0 && x < static_cast<double>(n - 1)) {
      samples_[static_cast<int32_t>(x + 0.5)] = v;
    } else if (n == 0 || x > static_cast<double>(n - 1)) {
      // Past the end the curve grows up to the rounded position, the new samples reading 0.
      const double rounded = x > 0.0 ? x + 0.5 : 0.0;
      // The request is dropped silently, and kEnvelopeOk is still returned.
      if (rounded >= static_cast<double>(kEnvelopeMaxSampleCount)) return kEnvelopeOk;
      // Example: n = 10 and x = 12.6 round to 13. Samples 10 .. 12 become 0, the count becomes 14
      // and sample 13 takes the value. For x = 9.3 the rounded index is 9, so only the last sample
      // is overwritten.
      const int32_t i = static_cast<int32_t>(rounded);
      if (i >= static_cast<int32_t>(samples_.size())) {
        const int32_t step = growthStep_ > 0 ? growthStep_ : 25;
        // Capacity grows to the next whole step above i: i = 13 with step 25 gives 25.
        samples_.resize(static_cast<size_t>(i - i % step + step));
      }
      if (i >= n) {
        // The gap is filled with 0, not with the default.
        std::fill(samples_.begin() + n, samples_.begin() + i, 0.0f);
        sampleCount_ = i + 1;
      }
      samples_[i] = v;
    } else {
      // Reached only when x equals n - 1 exactly.
      samples_[n - 1] = v;
    }
    return kEnvelopeOk;
  }
  // An unset curve ignores writes.
  if (!IsPointCurve()) return kEnvelopeOk;
  if (x == kEnvelopeWholeCurve) {
    // Reset drops every inner point; both end points then take the value.
    Reset();
    PointAt(0).value = v;
    PointAt(1).value = v;
    return kEnvelopeOk;
  }
  const int32_t n = pointCount_;
  // A cleared curve with fewer than two points ignores writes.
  if (n < 2 || std::isnan(x)) return kEnvelopeOk;
  // Inline curves take positions within the tolerance as their ends; referenced curves only exact ones.
  const bool inlineStore = storage_ == kEnvelopePoints;
  // Example: an inline curve takes x = 1e-9 as its first point and 0.999999995 as its last; a
  // referenced curve would insert both.
  if (inlineStore ? x <= kTolerance : x <= 0.0) {
    PointAt(0).value = v;
    return kEnvelopeOk;
  }
  if (inlineStore ? x >= kNearOne : x >= 1.0) {
    PointAt(n - 1).value = v;
    return kEnvelopeOk;
  }
  // Fast path for writing in ascending order: a position at least the tolerance past the
  // penultimate point is inserted just before the last point.
  const double beforeLast = PointAt(n - 2).position;
  if (x >= beforeLast + kTolerance) {
    InsertPoint(n - 1, x, v);
    return kEnvelopeOk;
  }
  int32_t lo, hi;
  // A position within the tolerance past the penultimate point is searched only in the last two
  // intervals.
  if (beforeLast < x && n >= 3) {
    lo = n - 2;
    hi = n;
  } else if (uniform_) {
    // Example: spacing 0.25 and x = 0.6 give k = 2, so points 2 .. 4 are searched. A k of 0 widens
    // the range to [1, 5), and hi is capped at n.
    const int64_t k = envelope_detail::TruncSaturated(x / PointAt(1).position);
    if (k < n - 1) {
      lo = static_cast<int32_t>(k);
      hi = lo + 3;
    } else {
      lo = n - 2;
      hi = n;
    }
    if (lo < 1) {
      lo = 1;
      hi = 5;
    }
    if (hi > n) hi = n;
    // uniform_ is cleared whether the loop below inserts, overwrites or finds nothing, so later
    // evaluations take the search path.
    uniform_ = 0;
  } else if (storage_ == kEnvelopePoints) {
    envelope_detail::Narrow(envelope_detail::InlinePoints{points_.data()}, n, x, lo, hi);
  } else {
    envelope_detail::Narrow(envelope_detail::ReferencedPoints{refs_.data()}, n, x, lo, hi);
  }
  // Example: points 0, 0.5 and 1 with x = 0.25. Narrow returns [1, 3), and at i = 1 the test 0 <
  // 0.25 < 0.5 inserts the new point before point 1.
  for (int32_t i = lo; i < hi; ++i) {
    const double position = PointAt(i).position;
    if (PointAt(i - 1).position < x && x < position) {
      InsertPoint(i, x, v);
      return kEnvelopeOk;
    }
    // Only an exact position match overwrites a point. A position within the tolerance of an inner
    // point becomes a new point of its own.
    if (x == position) {
      PointAt(i).value = v;
      return kEnvelopeOk;
    }
  }
  return kEnvelopeOk;
}

template <uint32_t Rules>
int EnvelopeCore<Rules>::SetValueAt(int32_t index, float value) {
  if (IsPointCurve()) {
    // Unlike SetValue, an ignored call leaves the untouched flag as it is.
    if (index < 0 || index >= pointCount_) return kEnvelopeOk;
    PointAt(index).value = PreparedValue(value);
  } else if (storage_ == kEnvelopeSamples) {
    if (index < 0 || index >= sampleCount_) return kEnvelopeOk;
    samples_[index] = PreparedValue(value);
  } else {
    return kEnvelopeOk;
  }
  untouched_ = 0;
  return kEnvelopeOk;
}

template <uint32_t Rules>
int EnvelopeCore<Rules>::AddOffset(float amount) {
  if (IsPointCurve()) {
    // The offset is added as it is: no limiting to the range, no integer rounding, and the
    // untouched flag is not changed.
    for (int32_t i = 0; i < pointCount_; ++i) PointAt(i).value += amount;
  } else if (storage_ == kEnvelopeSamples) {
    for (int32_t i = 0; i < sampleCount_; ++i) samples_[i] += amount;
  }
  return kEnvelopeOk;
}

// ------------------------------------------------------------------------------------------------------
// Combination

namespace envelope_detail {

// The straight line through p0 and p1, at x.
inline double LineAt(const EnvelopePoint& p0, const EnvelopePoint& p1, double x) {
  // Example: p0 (0.2, 1), p1 (0.6, 3) and x = 0.3 give 1 + 2 * 0.1 / 0.4 = 1.5.
  return p0.value + (static_cast<double>(p1.value) - p0.value) * (x - p0.position) / (p1.position - p0.position);
}

// Walks the points of `base` from index `first` and those of `operand` from index 1 in position order and
// writes into `out` (through SetValue) at the position x of every point visited: at a base point
// onBase(x, base value, operand's point before, operand's point after, operand's straight-line value at x),
// at an operand point onOperand(x, base's straight-line value at x, operand value). Points at the same
// position are visited once, as a base point. The walk ends after the first position at or beyond `end`.
template <class Core, class OnBase, class OnOperand>
void MergeWalk(const Core& base, int32_t first, const Core& operand, Core& out, double end, OnBase onBase,
               OnOperand onOperand) {
  // Example: base positions 0, 0.5, 1 and operand 0, 0.3, 1. The walk writes at 0.3 (base line
  // over 0..0.5), then at 0.5 (operand line over 0.3..1), then once at 1 for both, and stops
  // there. Once either curve runs out, the rest of the other is not visited.
  const int32_t nBase = base.GetPointCount();
  const int32_t nOperand = operand.GetPointCount();
  int32_t j = first;
  int32_t i = 1;
  while (j >= 1 && j < nBase && i < nOperand) {
    const EnvelopePoint& pb = base.PointAt(j);
    const EnvelopePoint& po = operand.PointAt(i);
    // Operand points at or beyond the base point let the base point go first.
    if (po.position >= pb.position) {
      const EnvelopePoint& before = operand.PointAt(i - 1);
      const double line = LineAt(before, po, pb.position);
      out.SetValue(pb.position, static_cast<float>(onBase(pb.position, static_cast<double>(pb.value), before, po, line)));
      // A shared position also consumes the operand point, so it is written only once.
      if (po.position == pb.position) ++i;
      if (pb.position >= end) break;
      ++j;
    } else {
      const double line = LineAt(base.PointAt(j - 1), pb, po.position);
      out.SetValue(po.position, static_cast<float>(onOperand(po.position, line, static_cast<double>(po.value))));
      if (po.position >= end) break;
      ++i;
    }
  }
}

// Writes `combine(position, value of A, value of B)` into `out` at every position of A or B after the
// first, A and B being taken to run from 0 to 1: the general merge of the combining operations.
template <class Core, class Combine>
void MergePoints(const Core& a, const Core& b, Core& out, Combine combine) {
  // Positions at 0 are not written by the walk; callers write them before merging.
  MergeWalk(
      a, 1, b, out, 1.0,
      [&](double x, double av, const EnvelopePoint&, const EnvelopePoint&, double bv) { return combine(x, av, bv); },
      combine);
}

}  // namespace envelope_detail

template <uint32_t Rules>
int EnvelopeCore<Rules>::Interpolate(const EnvelopeCore& b, EnvelopeCore& out, float t,
                                     const EnvelopeCore* factorCurve) const {
  // Unset curves cannot be interpolated. Mismatched kinds leave out untouched.
  if (b.storage_ != storage_) return kEnvelopeModeMismatch;
  if (!IsPointCurve() && storage_ != kEnvelopeSamples) return kEnvelopeUnsupported;
  const bool samples = storage_ == kEnvelopeSamples;
  const int32_t na = samples ? sampleCount_ : pointCount_;
  const int32_t nb = samples ? b.sampleCount_ : b.pointCount_;
  // With a factor curve, the factor at each position is read from it; otherwise the constant t is
  // used everywhere.
  auto factorAt = [&](double x) -> double { return factorCurve ? factorCurve->GetValue(x) : t; };
  // out is not set up here; its own storage and contents decide what these writes do.
  if (na <= 0) {
    out.SetValue(0.0, default_);
    out.SetValue(1.0, default_);
    return kEnvelopeOk;
  }
  // An empty B counts as zero, so each value of A is scaled by 1 - f. For samples the factor curve
  // is read by index, for points by position.
  if (nb <= 0) {
    for (int32_t i = 0; i < na; ++i) {
      if (samples) {
        // SetValueAt writes only within out's existing sample count.
        const double f = factorCurve ? factorCurve->GetValueAt(i) : t;
        out.SetValueAt(i, static_cast<float>((1.0 - f) * samples_[i]));
      } else {
        const EnvelopePoint& p = PointAt(i);
        out.SetValue(p.position, static_cast<float>((1.0 - factorAt(p.position)) * p.value));
      }
    }
    return kEnvelopeOk;
  }
  if (!factorCurve) {
    // Fast path: inline, uniform, equal counts and equal spacing. Values mix point by point in
    // float without range limiting, and out gets min-as-silence 0.
    if (storage_ == kEnvelopePoints && uniform_ && b.uniform_ && na == nb && na >= 2 &&
        PointAt(1).position == b.PointAt(1).position) {
      out.Setup(kEnvelopePoints, valueKind_, interpolation_, minimum_, maximum_, default_, na, 1, 0);
      for (int32_t i = 0; i < na; ++i) {
        const float va = PointAt(i).value;
        out.PointAt(i) = EnvelopePoint{PointAt(i).position, va + (b.PointAt(i).value - va) * t};
      }
      return kEnvelopeOk;
    }
    // A factor of exactly 0 or 1 copies one input unchanged.
    if (t == 0.0f) return CopyTo(out);
    if (t == 1.0f) return b.CopyTo(out);
    // A two-entry A is a straight line. When B also has two entries both ends mix directly,
    // without range limiting.
    if (na == 2) {
      const float a0 = samples ? samples_[0] : PointAt(0).value;
      const float a1 = samples ? samples_[1] : PointAt(1).value;
      if (nb == 2) {
        const float b0 = samples ? b.samples_[0] : b.PointAt(0).value;
        const float b1 = samples ? b.samples_[1] : b.PointAt(1).value;
        out.Setup(storage_, valueKind_, interpolation_, minimum_, maximum_, default_, samples ? 2 : 1, 0, 0);
        const float o0 = a0 + (b0 - a0) * t;
        const float o1 = a1 + (b1 - a1) * t;
        if (samples) {
          out.samples_[0] = o0;
          out.samples_[1] = o1;
        } else {
          out.PointAt(0).value = o0;
          out.PointAt(1).value = o1;
        }
        return kEnvelopeOk;
      }
      // A is a straight line over the whole axis: move each point of B towards it.
      b.CopyTo(out);
      if (samples) {
        const int32_t n = out.sampleCount_;
        for (int32_t i = 0; i < n; ++i) {
          // Sample i is read at fraction i / n of A's line. Example: n = 4, a0 = 0 and a1 = 1 give
          // 0, 0.25, 0.5 and 0.75.
          const double line = a0 + (static_cast<double>(a1) - a0) * i / n;
          out.samples_[i] = static_cast<float>(line + (out.samples_[i] - line) * t);
        }
      } else {
        for (int32_t i = 0; i < out.pointCount_; ++i) {
          EnvelopePoint& p = out.PointAt(i);
          const double line = a0 + (static_cast<double>(a1) - a0) * p.position;
          p.value = static_cast<float>(line + (p.value - line) * t);
        }
      }
      return kEnvelopeOk;
    }
  }
  if (samples) {
    // The output takes the longer count. Setup's default fill is overwritten below.
    const int32_t n = std::max(na, nb);
    out.Setup(kEnvelopeSamples, valueKind_, interpolation_, minimum_, maximum_, default_, n, 0, 0);
    const float* sa = samples_.data();
    const float* sb = b.samples_.data();
    float* so = out.samples_.data();
    // Reads s at a fractional index e, with the next sample clamped to the last one.
    auto lineAt = [](const float* s, int32_t count, double e) {
      const int32_t k = static_cast<int32_t>(e);
      const int32_t k1 = k + 1 < count ? k + 1 : count - 1;
      return s[k] + (static_cast<double>(s[k1]) - s[k]) * (e - k);
    };
    if (na == nb) {
      for (int32_t i = 0; i < n; ++i) {
        // With equal counts the factor curve is read at fraction i / n.
        const double f = factorAt(static_cast<double>(i) / n);
        so[i] = static_cast<float>(sa[i] + f * (static_cast<double>(sb[i]) - sa[i]));
      }
    } else if (na < nb) {
      for (int32_t i = 0; i < nb; ++i) {
        // Example: na = 4 and nb = 8 give e = 1.5 at i = 3, halfway between A's samples 1 and 2.
        // The factor curve is read at e.
        const double e = static_cast<double>(i) * na / nb;
        const double av = lineAt(sa, na, e);
        so[i] = static_cast<float>(av + factorAt(e) * (sb[i] - av));
      }
    } else {
      for (int32_t i = 0; i < na; ++i) {
        const double e = static_cast<double>(i) * nb / na;
        const double bv = lineAt(sb, nb, e);
        // When A is longer, its samples are kept in place and the factor curve is read by index.
        const double f = factorCurve ? factorCurve->GetValueAt(i) : t;
        so[i] = static_cast<float>(sa[i] + f * (bv - sa[i]));
      }
    }
    return kEnvelopeOk;
  }
  // A count of 1 sets up two default end points. The value at 0 is written first, and the merge
  // then inserts every later position through SetValue, which limits each value.
  out.Setup(storage_, valueKind_, interpolation_, minimum_, maximum_, default_, 1, 0, 0);
  const double a0 = GetValue(0.0);
  const double b0 = b.GetValue(0.0);
  out.SetValue(0.0, static_cast<float>(a0 + factorAt(0.0) * (b0 - a0)));
  // The factor is looked up at each merged position, so a factor curve bends the mix along the
  // axis.
  envelope_detail::MergePoints(*this, b, out,
                               [&](double x, double av, double bv) { return av + factorAt(x) * (bv - av); });
  return kEnvelopeOk;
}

template <uint32_t Rules>
int EnvelopeCore<Rules>::AddWeighted(const EnvelopeCore& b, EnvelopeCore& out, float weightA, float weightB) const {
  if (b.storage_ != storage_) return kEnvelopeModeMismatch;
  // Only point curves are supported; sample curves are refused.
  if (!IsPointCurve()) return kEnvelopeUnsupported;
  const int32_t na = pointCount_;
  const int32_t nb = b.pointCount_;
  // An empty A gives zeros at both ends of out, whatever the weights.
  if (na <= 0) {
    out.SetValue(0.0, 0.0f);
    out.SetValue(1.0, 0.0f);
    return kEnvelopeOk;
  }
  if (nb <= 0) {
    // B contributes nothing, so A's points carry A's own weight: wA x A + wB x 0, not wB x A.
    for (int32_t i = 0; i < na; ++i) out.SetValue(PointAt(i).position, weightA * PointAt(i).value);
    return kEnvelopeOk;
  }
  if (na == 2) {
    const float a0 = PointAt(0).value;
    const float a1 = PointAt(1).value;
    if (nb == 2) {
      out.Setup(storage_, valueKind_, interpolation_, minimum_, maximum_, default_, 1, 0, 0);
      out.PointAt(0).value = weightA * a0 + weightB * b.PointAt(0).value;
      out.PointAt(1).value = weightA * a1 + weightB * b.PointAt(1).value;
      return kEnvelopeOk;
    }
    b.CopyTo(out);
    for (int32_t i = 0; i < out.pointCount_; ++i) {
      EnvelopePoint& p = out.PointAt(i);
      const double line = a0 + (static_cast<double>(a1) - a0) * p.position;
      p.value = static_cast<float>(weightA * line + weightB * static_cast<double>(p.value));
    }
    return kEnvelopeOk;
  }
  // General case: two default end points, the mixed value at 0, then one mixed value at every
  // position of either input.
  out.Setup(storage_, valueKind_, interpolation_, minimum_, maximum_, default_, 1, 0, 0);
  out.SetValue(0.0, static_cast<float>(weightA * static_cast<double>(GetValue(0.0)) +
                                       weightB * static_cast<double>(b.GetValue(0.0))));
  envelope_detail::MergePoints(*this, b, out,
                               [&](double, double av, double bv) { return weightA * av + weightB * bv; });
  return kEnvelopeOk;
}

template <uint32_t Rules>
int EnvelopeCore<Rules>::InterpolateWarped(const EnvelopeCore& b, EnvelopeCore& out, float weightA, float weightB,
                                           const EnvelopeCore* warp, double gridStep) const {
  using envelope_detail::kNearOne;
  using envelope_detail::kTolerance;
  using envelope_detail::TruncSaturated;
  // The warp maps A's axis (point positions) to B's axis (point values), one segment at a time. A
  // missing warp, or one with fewer than two points, is refused before anything else is checked.
  if (!warp || !warp->IsPointCurve() || warp->pointCount_ < 2) return kEnvelopeNoWarp;
  if (b.storage_ != storage_) return kEnvelopeModeMismatch;
  if (!IsPointCurve()) return kEnvelopeUnsupported;
  const int32_t na = pointCount_;
  const int32_t nb = b.pointCount_;
  // A positive gridStep snaps every output position to a multiple of it.
  const bool grid = gridStep > 0.0;
  if (na <= 0) {
    out.SetValue(0.0, 0.0f);
    out.SetValue(1.0, 0.0f);
    return kEnvelopeOk;
  }
  if (nb <= 0) {
    // B contributes nothing, so A's points carry A's own weight (as in AddWeighted).
    for (int32_t i = 0; i < na; ++i) {
      double position = PointAt(i).position;
      // Grid snapping rounds to the nearest cell: step 0.25 moves 0.3 to 0.25.
      if (grid) position = static_cast<double>(TruncSaturated(position / gridStep + 0.5)) * gridStep;
      out.SetValue(position, weightA * PointAt(i).value);
    }
    return kEnvelopeOk;
  }
  out.Setup(storage_, valueKind_, interpolation_, minimum_, maximum_, default_, 1, 0, 0);
  if (storage_ == kEnvelopeReferenced && grid) {
    // Example: step 0.25 lays zero points at 0.25, 0.5 and 0.75, and writes 1.0 into the last
    // point, so point k sits at cell k.
    const int64_t steps = TruncSaturated(1.0 / gridStep);
    for (int64_t k = 1; k <= steps; ++k) out.SetValue(static_cast<double>(k) * gridStep, 0.0f);
    out.uniform_ = 1;
  }
  out.SetValue(0.0, static_cast<float>(weightA * static_cast<double>(GetValue(0.0)) +
                                       weightB * static_cast<double>(b.GetValue(0.0))));
  // Inline inputs are read as if their last point carried the value of the point before it: the walk
  // never reaches the last points, and the output's end follows the inputs' final segments. The inputs
  // themselves stay as they are: writing the substitute into them and putting the end value back through
  // SetValue would clamp an end value read from a file, and would race with readers of the inputs.
  const bool substitute = storage_ == kEnvelopePoints;
  // Reading through these lambdas substitutes the penultimate value for the last point of inline
  // inputs without writing into the inputs.
  auto valueA = [&](int32_t j) {
    return (substitute && j == na - 1 && na >= 2) ? PointAt(na - 2).value : PointAt(j).value;
  };
  auto valueB = [&](int32_t i) {
    return (substitute && i == nb - 1 && nb >= 2) ? b.PointAt(nb - 2).value : b.PointAt(i).value;
  };
  // The end value at 1 is written now, because the walk stops before reaching the inputs' last
  // points.
  const double endA = (substitute && na >= 2) ? PointAt(na - 2).value : GetValue(1.0);
  const double endB = (substitute && nb >= 2) ? b.PointAt(nb - 2).value : b.GetValue(1.0);
  out.SetValue(1.0, static_cast<float>(weightA * endA + weightB * endB));

  auto lineA = [&](int32_t j, double x) {
    const EnvelopePoint& p0 = PointAt(j - 1);
    const EnvelopePoint& p1 = PointAt(j);
    const double v0 = valueA(j - 1);
    return v0 + (valueA(j) - v0) * (x - p0.position) / (p1.position - p0.position);
  };
  auto lineB = [&](int32_t i, double x) {
    const EnvelopePoint& p0 = b.PointAt(i - 1);
    const EnvelopePoint& p1 = b.PointAt(i);
    const double v0 = valueB(i - 1);
    return v0 + (valueB(i) - v0) * (x - p0.position) / (p1.position - p0.position);
  };

  const int32_t nw = warp->pointCount_;
  // k is the warp segment, running from (su, sv) with spans du on A's axis and dv on B's axis. j
  // and i walk A and B from index 1. tA is A's point mapped onto B's axis, tB is B's point mapped
  // onto A's axis, and last is the last grid cell written.
  int32_t k = 0;
  double su = 0.0;
  double sv = 0.0;
  double du = warp->PointAt(1).position - su;
  double dv = warp->PointAt(1).value - sv;
  int32_t j = 1;
  int32_t i = 1;
  int64_t last = 0;
  // Maps the first inner points through the first warp segment, which starts at (0, 0).
  double tA = (PointAt(j).position - su) * dv / du + sv;
  double tB = (b.PointAt(i).position - sv) * du / dv + su;
  bool pastA = false;
  bool pastB = false;
  int32_t previousJ = -1;
  int32_t previousI = -1;
  // Every second pass at the latest moves an index or the segment; the bound only guards inputs whose
  // positions do not ascend.
  const int64_t lastCell = grid ? TruncSaturated(1.0 / gridStep) + 1 : 0;
  // Every pass advances an index or the segment, or clears the marks so the next pass does, so
  // this bound ends the walk on inputs whose positions do not ascend.
  const int64_t passLimit = 4 * (static_cast<int64_t>(na) + nb + nw) + 16;
  for (int64_t pass = 0; pass < passLimit && j < na && i < nb; ++pass) {
    const double pA = PointAt(j).position;
    const double pB = b.PointAt(i).position;
    // A point at or within the tolerance of the segment's far end is held, not advanced, until
    // both inputs reach that end and the segment changes.
    const bool reachedA = pA >= su + du - kTolerance;
    const bool reachedB = pB >= sv + dv - kTolerance;
    if (reachedA) pastA = true;
    if (reachedB) pastB = true;
    // A pair that did not move since the previous pass releases its holds, so the walk cannot
    // stall.
    if (j == previousJ && i == previousI) pastA = pastB = false;
    if (reachedA && reachedB) {
      // No next segment: the walk ends, and the output keeps the end value written earlier.
      if (k + 1 >= nw - 1) break;
      ++k;
      su = warp->PointAt(k).position;
      sv = warp->PointAt(k).value;
      du = warp->PointAt(k + 1).position - su;
      dv = warp->PointAt(k + 1).value - sv;
      pastA = pastB = false;
      tA = (pA - su) * dv / du + sv;
      tB = (pB - sv) * du / dv + su;
    }
    // With wA + wB = 1, posA works out to wA * pA + wB * tA. Example: segment from (0, 0) with du
    // 0.5, dv 0.25, pA 0.4 and weights 0.5 give tA 0.2 and posA 0.3.
    const double base = weightB * sv + weightA * su;
    // The two forms differ only when the weights do not sum to 1.
    const double innerWeightB = Follows(kRuleWarpInnerWeightsFromA) ? 1.0 - weightA : static_cast<double>(weightB);
    const double posA = (pA - su) * (1.0 + innerWeightB * (dv / du - 1.0)) + base;
    const double posB = (pB - sv) * (1.0 + weightA * (du / dv - 1.0)) + base;
    const int32_t usedJ = j;
    const int32_t usedI = i;
    double position;
    double value;
    // B's point comes first only when it lies more than the tolerance before A's. Its value mixes
    // B's stored value with A's line read at tB.
    if (posB + kTolerance < posA) {
      position = posB;
      value = weightA * lineA(j, tB) + weightB * static_cast<double>(valueB(i));
      if (!pastB) ++i;
    } else {
      position = posA;
      value = weightA * static_cast<double>(valueA(j)) + weightB * lineB(i, tA);
      // Positions within the tolerance count as one point, and both indexes advance past it.
      if (posB - kTolerance <= posA && !pastB) ++i;
      if (!pastA) ++j;
    }
    if (grid) {
      // Rounds to the nearest cell: position 0.37 with step 0.25 gives cell 1.
      const int64_t cell = TruncSaturated(position / gridStep + 0.5);
      // Grid points between the last one written and this one are filled, but only those on the axis (a
      // warp that runs off the axis would otherwise ask for an unbounded number of them).
      if (cell > last + 1) {
        // The fill starts from the output's point at index last; on a referenced grid output point
        // k sits at cell k. Example: last 2 with value 1, cell 5 with value 4 fill cells 3 and 4
        // with 2 and 3.
        const double previous = out.GetValueAt(static_cast<int32_t>(std::clamp<int64_t>(last, 0, INT32_MAX)));
        const int64_t from = std::max<int64_t>(last + 1, 0);
        const int64_t to = std::min<int64_t>(cell - 1, lastCell);
        for (int64_t between = from; between <= to; ++between) {
          // In double: cells far off both ends of the axis can lie more than an int64 apart.
          const double fraction = (static_cast<double>(between) - static_cast<double>(last)) /
                                  (static_cast<double>(cell) - static_cast<double>(last));
          out.SetValue(static_cast<double>(between) * gridStep, static_cast<float>(previous + fraction * (value - previous)));
        }
      }
      // The point itself is written on its snapped cell, which becomes the start of the next fill.
      position = static_cast<double>(cell) * gridStep;
      last = cell;
    }
    out.SetValue(position, static_cast<float>(value));
    // An index past the last point ends the walk. It happens with valid inputs: when the pass that emits
    // a curve's last point has just cleared the marks (a segment change, or a pair that did not move) and
    // the end tests have not stopped the walk before, the index moves on past that point.
    if (j >= na || i >= nb) break;
    // The next pair is mapped through the current segment; once either maps to the end, the walk
    // stops, since the end value is already written.
    tA = (PointAt(j).position - su) * dv / du + sv;
    if (tA >= kNearOne) break;
    tB = (b.PointAt(i).position - sv) * du / dv + su;
    if (tB >= kNearOne) break;
    previousJ = usedJ;
    previousI = usedI;
  }
  // Grid output is flagged uniform so that its evaluation takes the spaced path.
  if (grid) out.uniform_ = 1;
  return kEnvelopeOk;
}

template <uint32_t Rules>
int EnvelopeCore<Rules>::InterpolateWarpedUniform(const EnvelopeCore& b, EnvelopeCore& out, float weightA,
                                                  float weightB, const EnvelopeCore* warp) const {
  using envelope_detail::kTolerance;
  using envelope_detail::TruncSaturated;
  // A and B must both be uniform point curves of the same storage kind with equal spacing. The
  // output gets A's spacing and count.
  if (!warp || !warp->IsPointCurve() || warp->pointCount_ < 2) return kEnvelopeNoWarp;
  if (!uniform_ || !b.uniform_) return kEnvelopeNotAlike;
  if (storage_ != b.storage_) return kEnvelopeUnsupported;
  if (!IsPointCurve()) return kEnvelopeUnsupported;
  // Unequal spacing, or fewer than two points, reports the curves as not alike.
  if (pointCount_ < 2 || b.pointCount_ < 2 || PointAt(1).position != b.PointAt(1).position) return kEnvelopeNotAlike;
  const double spacing = PointAt(1).position;
  const int32_t n = pointCount_;
  // Setup spreads n points evenly; indexes that no segment reaches keep the default value.
  out.Setup(storage_, valueKind_, interpolation_, minimum_, maximum_, default_, n, 1, 0);
  const bool inlineStore = storage_ == kEnvelopePoints;
  const int32_t segments = warp->pointCount_ - 1;
  for (int32_t k = 0; k < segments; ++k) {
    const EnvelopePoint w0 = warp->PointAt(k);
    const EnvelopePoint w1 = warp->PointAt(k + 1);
    // s0 and s1 are the segment's ends on the output axis: wB times the warp value plus wA times
    // the warp position.
    const double s0 = weightB * static_cast<double>(w0.value) + weightA * w0.position;
    const double s1 = weightB * static_cast<double>(w1.value) + weightA * w1.position;
    // Inline curves start at the first grid index past the segment start, referenced curves at the
    // grid index at or just before it.
    int64_t first = inlineStore ? TruncSaturated(s0 / spacing - kTolerance) + 1 : TruncSaturated(s0 / spacing + kTolerance);
    // Example: spacing 0.25, s0 0.3 and s1 0.8. Inline curves visit indexes 2 and 3; referenced
    // curves also visit 1, which lies before s0 and so is read at a negative u.
    int64_t end = TruncSaturated(s1 / spacing + kTolerance);
    // Under this rule the last segment reaches the final index whatever s1 is.
    if (Follows(kRuleWarpUniformLastSegmentToEnd) && k == segments - 1) end = n - 1;
    if (first < 0) first = 0;
    if (end > n - 1) end = n - 1;
    for (int64_t jj = first; jj <= end; ++jj) {
      const int32_t j = static_cast<int32_t>(jj);
      const double p = PointAt(j).position;
      // u is the point's fraction of the segment on the output axis. A and B are each read at the
      // same fraction of their own side of the warp segment.
      const double u = (p - s0) / (s1 - s0);
      const double av = GetValue(w0.position + u * (w1.position - w0.position));
      const double bv = b.GetValue(w0.value + u * (static_cast<double>(w1.value) - w0.value));
      // Positions come from A's grid. The values are written directly, so they are not limited to
      // the range.
      out.PointAt(j) = EnvelopePoint{p, static_cast<float>(weightB * bv + weightA * av)};
    }
  }
  return kEnvelopeOk;
}

// ------------------------------------------------------------------------------------------------------
// Searches

template <uint32_t Rules>
int32_t EnvelopeCore<Rules>::FindNearestPoint(double x) const {
  const int32_t n = pointCount_;
  // The position is clamped to [0, 1] first, and NaN becomes 0. Curves with fewer than two points,
  // and sample curves, give index 0.
  if (!IsPointCurve() || n < 2) return 0;
  if (!(x >= 0.0)) x = 0.0;
  if (x > 1.0) x = 1.0;
  // Points up to halfway to point 1 go to point 0, and positions past halfway between the
  // penultimate point and 1 go to the last point.
  if (x < PointAt(1).position / 2.0) return 0;
  if (x > (PointAt(n - 2).position + 1.0) / 2.0) return n - 1;
  int32_t lo, hi;
  if (storage_ == kEnvelopePoints) {
    envelope_detail::Narrow(envelope_detail::InlinePoints{points_.data()}, n, x, lo, hi);
  } else {
    envelope_detail::Narrow(envelope_detail::ReferencedPoints{refs_.data()}, n, x, lo, hi);
  }
  for (int32_t i = lo; i < hi; ++i) {
    const double position = PointAt(i).position;
    // Example: points 0, 0.4 and 1 with x = 0.7. The scan stops at point 2, and since 0.7 is not
    // below the midpoint 0.7, point 2 is returned.
    if (x <= position) {
      // A position exactly midway goes to the later point.
      return x < (PointAt(i - 1).position + position) / 2.0 ? i - 1 : i;
    }
  }
  // Reached only when no point at or above x lies in the narrowed range.
  return 0;
}

template <uint32_t Rules>
int EnvelopeCore<Rules>::NearestPointInfo(double x, int32_t* index, double* pointPosition, float* value) const {
  // On a sample curve the index is always 0, so sample 0 at position 0 is reported.
  const int32_t i = FindNearestPoint(x);
  if (index) *index = i;
  double position = 0.0;
  float v = 0.0f;
  if (IsPointCurve() && i < pointCount_) {
    position = PointAt(i).position;
    v = PointAt(i).value;
  } else if (storage_ == kEnvelopeSamples && sampleCount_ > 0) {
    position = i;
    v = samples_[i];
  }
  if (pointPosition) *pointPosition = position;
  if (value) *value = v;
  return kEnvelopeOk;
}

template <uint32_t Rules>
int32_t EnvelopeCore<Rules>::FindPointBefore(double x) const {
  const int32_t n = pointCount_;
  if (!IsPointCurve() || n < 2) return 0;
  if (!(x >= 0.0)) x = 0.0;
  if (x > 1.0) x = 1.0;
  // Returns the last point at or below x. Example: points 0, 0.4, 0.7 and 1 with x = 0.5 give
  // point 1.
  if (x < PointAt(1).position) return 0;
  if (x >= 1.0) return n - 1;
  // When no point above x is found, 0 is returned.
  const int32_t i = FirstPointAbove(x);
  return i < n ? i - 1 : 0;
}

template <uint32_t Rules>
int32_t EnvelopeCore<Rules>::FindPointsInRange(double start, double end, int32_t* first) const {
  if (!IsPointCurve()) return 0;
  // The range is clamped to [0, 1], and an empty or NaN range counts no points.
  const double a = start > 0.0 ? start : 0.0;
  const double b = end < 1.0 ? end : 1.0;
  if (!(a < b)) return 0;
  const int32_t n = pointCount_;
  // Points exactly at start are excluded, since the count begins at the first position above it.
  const int32_t i = FirstPointAbove(a);
  if (i >= n) return 0;
  if (first) *first = i;
  // Example: points 0, 0.2, 0.5, 0.8 and 1 with range 0.2 .. 0.9 give first 2 and count 2 (0.5 and
  // 0.8).
  for (int32_t k = i; k < n; ++k) {
    if (PointAt(k).position >= b) return k - i;
  }
  return 1;
}

// Samples: the range is [trunc(start + 0.5), trunc(end + 0.5)] within the samples; a range of one sample
// gives that sample, otherwise the search starts from the limit on the far side (the minimum for a
// maximum) at position 0. Points: those from start up to the first beyond end, starting from the same
// limit. The first of equal extremes wins, so a range that never passes the limit yields the limit at
// position 0.
template <uint32_t Rules>
int EnvelopeCore<Rules>::FindExtreme(bool above, float* value, double* position, double start, double end,
                                     int32_t* index) const {
  // Strict comparison keeps the first of equal extremes.
  auto better = [above](float candidate, float best) { return above ? candidate > best : candidate < best; };
  float best = 0.0f;
  int32_t bestIndex = 0;
  double bestPosition = 0.0;
  if (storage_ == kEnvelopeSamples) {
    const int32_t n = sampleCount_;
    if (n <= 0) return kEnvelopeEmpty;
    // Ends are rounded to the nearest sample and clamped: start 2.4 gives 2 and end 5.5 gives 6.
    const int32_t lo = envelope_detail::ClampIndex(envelope_detail::TruncSaturated(start + 0.5), n);
    int32_t hi = envelope_detail::ClampIndex(envelope_detail::TruncSaturated(end + 0.5), n);
    if (hi < lo) hi = lo;
    // A single-sample range returns that sample even when it lies beyond the limit.
    if (lo == hi) {
      best = samples_[lo];
      bestIndex = lo;
    } else {
      // Starting from the limit on the far side, only values that pass it can be chosen.
      best = above ? minimum_ : maximum_;
      for (int32_t i = lo; i <= hi; ++i) {
        if (better(samples_[i], best)) {
          best = samples_[i];
          bestIndex = i;
        }
      }
    }
    bestPosition = bestIndex;
  } else if (IsPointCurve()) {
    if (pointCount_ <= 0) return kEnvelopeEmpty;
    best = above ? minimum_ : maximum_;
    for (int32_t i = 0; i < pointCount_; ++i) {
      const EnvelopePoint& p = PointAt(i);
      // The scan stops at the first point beyond end, so it relies on ascending positions. An
      // unset curve falls through and reports 0 at position 0 with kEnvelopeOk.
      if (p.position > end) break;
      if (p.position >= start && better(p.value, best)) {
        best = p.value;
        // Under the rule, the reported position is rounded to float32 precision.
        bestPosition = Follows(kRuleSearchPositionsInFloat) ? static_cast<float>(p.position) : p.position;
        bestIndex = i;
      }
    }
  }
  if (value) *value = best;
  if (position) *position = bestPosition;
  if (index) *index = bestIndex;
  return kEnvelopeOk;
}

template <uint32_t Rules>
int EnvelopeCore<Rules>::FindMaximum(float* value, double* position, double start, double end, int32_t* index) const {
  return FindExtreme(true, value, position, start, end, index);
}

template <uint32_t Rules>
int EnvelopeCore<Rules>::FindMinimum(float* value, double* position, double start, double end) const {
  return FindExtreme(false, value, position, start, end, nullptr);
}

template <uint32_t Rules>
int EnvelopeCore<Rules>::AveragePointsInRange(float* meanPosition, float* meanValue, double start, double end) const {
  if (!IsPointCurve()) return kEnvelopeUnsupported;
  if (pointCount_ <= 0) return kEnvelopeEmpty;
  // Sums are kept in float. Example: points (0.2, 1) and (0.4, 3) in range 0.1 .. 0.5 give
  // position 0.3 and value 2.
  float positionSum = 0.0f;
  float valueSum = 0.0f;
  int32_t count = 0;
  for (int32_t i = 0; i < pointCount_; ++i) {
    const EnvelopePoint& p = PointAt(i);
    if (p.position > end) break;
    if (p.position >= start) {
      positionSum += static_cast<float>(p.position);
      valueSum += p.value;
      ++count;
    }
  }
  float position;
  float value;
  // With no point in range, the midpoint of the range and the curve's value there are reported.
  if (count == 0) {
    const double middle = (start + end) / 2.0;
    position = static_cast<float>(middle);
    value = GetValue(middle);
  } else {
    position = positionSum / static_cast<float>(count);
    value = valueSum / static_cast<float>(count);
  }
  if (meanPosition) *meanPosition = position;
  if (meanValue) *meanValue = value;
  return kEnvelopeOk;
}

template <uint32_t Rules>
int EnvelopeCore<Rules>::SortSamples() {
  if (storage_ != kEnvelopeSamples) return kEnvelopeNoResult;
  // Ascending, equal values keeping their order; any value may be sorted (NaN goes last).
  envelope_detail::StableSortInPlace(samples_.begin(), samples_.begin() + sampleCount_, [](float a, float b) {
    // NaN against NaN compares as equal, so NaNs also keep their relative order. Only the first
    // sampleCount_ entries are sorted.
    return a < b || (!std::isnan(a) && std::isnan(b));
  });
  return kEnvelopeOk;
}

// ------------------------------------------------------------------------------------------------------
// "ENV " body

template <uint32_t Rules>
void EnvelopeCore<Rules>::EncodeBody(std::vector<uint8_t>& out) const {
  using namespace envelope_detail;
  std::vector<uint8_t> data;
  uint32_t flags = 0;
  const uint8_t option = quantisation_;
  // Point curves flag where the points came from; decoding reads either flag as a point list.
  if (IsPointCurve()) {
    const int32_t n = pointCount_;
    flags |= storage_ == kEnvelopeReferenced ? kEnvelopeFromReferenced : kEnvelopeFromInline;
    // Two points with equal values at 0 and 1 collapse to one value. With quantisation it is coded
    // as 1 or 2 bytes, otherwise stored as a float.
    if (n == 2 && GetValue(0.0) == GetValue(1.0)) {
      flags |= kEnvelopeLayoutSingle;
      const float v = GetValue(0.0);
      if (option == 1) {
        StoreU8(data, ValueCode(v, minimum_, maximum_, 255.0f));
      } else if (option == 2) {
        StoreU16(data, ValueCode(v, minimum_, maximum_, 65535.0f));
      } else {
        StoreF32(data, v);
      }
    } else {
      flags |= kEnvelopeLayoutPoints;
      // Coded lists store all positions first as 16-bit codes, then all values: 3 bytes per point
      // with 8-bit codes, 4 with 16-bit codes. Three points with option 1 take 6 + 3 = 9 bytes.
      if (option == 1 || option == 2) {
        for (int32_t i = 0; i < n; ++i) StoreU16(data, PositionCode(PointAt(i).position));
        for (int32_t i = 0; i < n; ++i) {
          if (option == 1) {
            StoreU8(data, ValueCode(PointAt(i).value, minimum_, maximum_, 255.0f));
          } else {
            StoreU16(data, ValueCode(PointAt(i).value, minimum_, maximum_, 65535.0f));
          }
        }
      } else {
        // Float lists interleave each position, narrowed to float, with its value: 8 bytes per
        // point.
        for (int32_t i = 0; i < n; ++i) {
          StoreF32(data, static_cast<float>(PointAt(i).position));
          StoreF32(data, PointAt(i).value);
        }
      }
    }
  } else {
    // Sample layouts always store floats, whatever the quantisation option. An unset curve writes
    // sampleCount_ zeros read back through GetValueAt.
    const bool single = sampleCount_ == 1 && (storage_ == kEnvelopeSamples || Follows(kRuleUnsetWritesSingleSample));
    if (single) {
      flags |= kEnvelopeLayoutSingle;
      StoreF32(data, GetValue(0.0));
    } else {
      flags |= kEnvelopeLayoutSamples;
      for (int32_t i = 0; i < sampleCount_; ++i) StoreF32(data, GetValueAt(i));
    }
  }
  // Step interpolation sets neither interpolation bit. Every value kind other than real sets no
  // kind bit and decodes as integer.
  if (valueKind_ == kEnvelopeReal) flags |= kEnvelopeRealBit;
  if (interpolation_ == kEnvelopeLinear) flags |= kEnvelopeLinearBit;
  if (interpolation_ == kEnvelopeCubic) flags |= kEnvelopeCubicBit;
  if (minAsSilence_) flags |= kEnvelopeMinAsSilenceBit;
  if (uniform_) flags |= kEnvelopeUniformBit;
  // The code bits are flagged whatever the layout, as the quantisation option stands.
  if (option == 1) flags |= kEnvelopeCode8Bit;
  if (option == 2) flags |= kEnvelopeCode16Bit;
  // The header takes 20 bytes: flags, data length, minimum, maximum and default.
  StoreU32(out, flags);
  StoreU32(out, static_cast<uint32_t>(data.size()));
  StoreF32(out, minimum_);
  StoreF32(out, maximum_);
  StoreF32(out, default_);
  out.insert(out.end(), data.begin(), data.end());
}

template <uint32_t Rules>
bool EnvelopeCore<Rules>::DecodeBody(const EnvelopeBodyHeader& header, const uint8_t* data, size_t size,
                                     int32_t thinning) {
  using namespace envelope_detail;
  // The storage stays: a curve read again and again (a work frame's envelopes) reuses its points.
  Clear(1);
  // Either origin flag makes the body a point list, and the points are always rebuilt in the
  // inline store.
  const uint32_t flags = header.flags;
  const bool points = (flags & (kEnvelopeFromInline | kEnvelopeFromReferenced)) != 0;
  // Curves without the real bit come back as integer curves.
  const uint8_t kind = (flags & kEnvelopeRealBit) ? kEnvelopeReal : kEnvelopeInteger;
  // The cubic bit wins over the linear bit, and no bit means step.
  const uint8_t interpolation = (flags & kEnvelopeCubicBit)    ? kEnvelopeCubic
                                : (flags & kEnvelopeLinearBit) ? kEnvelopeLinear
                                                               : kEnvelopeStep;
  const int32_t minAsSilence = (flags & kEnvelopeMinAsSilenceBit) ? 1 : 0;
  const int32_t uniform = (flags & kEnvelopeUniformBit) ? 1 : 0;
  // The code width only guides reading; the curve's quantisation option is not set from it.
  const int codeBits = (flags & kEnvelopeCode8Bit) ? 8 : (flags & kEnvelopeCode16Bit) ? 16 : 32;
  // The layout's low bits tell a single value from a list of points or samples.
  const bool single = (flags & kEnvelopeLayoutMask) == kEnvelopeLayoutSingle;
  // Entry counts are bounded by the bytes actually present, and every count fits an int32 because a
  // chunk body is smaller than 4 GiB.
  auto setup = [&](uint8_t storage, size_t count) {
    // Setup takes the range, default and options from the header, so later SetValue and SetValueAt
    // calls limit values to the stored range.
    Setup(storage, kind, interpolation, header.minimum, header.maximum, header.defaultValue,
          static_cast<int32_t>(count), uniform, minAsSilence);
  };
  // need reports how many bytes the value takes, so the caller can refuse short data after the
  // call.
  auto singleValue = [&](size_t& need) -> float {
    if (codeBits == 8) {
      need = 1;
      return size >= 1 ? DecodeValue(data[0], 255.0, header) : 0.0f;
    }
    if (codeBits == 16) {
      need = 2;
      return size >= 2 ? DecodeValue(LoadU16(data), 65535.0, header) : 0.0f;
    }
    need = 4;
    return size >= 4 ? LoadF32(data) : 0.0f;
  };

  // Sample bodies always store 4-byte floats, whatever the code bits.
  if (!points) {
    // Trailing bytes that do not make up a whole float are ignored.
    const size_t count = size / 4;
    if (single) {
      if (size < 4) {
        MakeEmpty();
        return false;
      }
      // Only sample 0 takes the stored value, limited to the range; any further samples of a
      // longer body keep the default.
      setup(kEnvelopeSamples, count);
      SetValue(0.0, LoadF32(data));
    } else if (thinning >= 1) {
      // Example: 10 stored samples with thinning 3 keep 3: entries 0, 3 and 9. Thinning 1 keeps
      // every entry, and an empty body still yields one default sample.
      const size_t kept = count / static_cast<size_t>(thinning) > 0 ? count / static_cast<size_t>(thinning) : 1;
      setup(kEnvelopeSamples, kept);
      const int32_t m = sampleCount_;
      if (count > 0) {
        for (int32_t k = 0; k + 1 < m; ++k) {
          // The min keeps a kept index from passing the last stored entry.
          const size_t stored = std::min(static_cast<size_t>(k) * static_cast<size_t>(thinning), count - 1);
          SetValueAt(k, LoadF32(data + 4 * stored));
        }
        // The last kept sample is always the last stored one.
        SetValueAt(m - 1, LoadF32(data + 4 * (count - 1)));
      }
    } else {
      setup(kEnvelopeSamples, count);
      // Values pass through SetValueAt, so each one is limited to the header's range.
      for (size_t i = 0; i < count; ++i) SetValueAt(static_cast<int32_t>(i), LoadF32(data + 4 * i));
    }
    return true;
  }

  if (single) {
    size_t need = 0;
    const float v = singleValue(need);
    if (size < need) {
      MakeEmpty();
      return false;
    }
    // Setup makes the two end points, and both take the decoded value, limited to the range.
    setup(kEnvelopePoints, 0);
    SetValue(0.0, v);
    SetValue(1.0, v);
    return true;
  }

  // Entry sizes match EncodeBody: 8 bytes for float pairs, 4 for 16-bit codes, 3 for 8-bit codes.
  // Trailing bytes short of a whole entry are ignored.
  const size_t entrySize = codeBits == 16 ? 4 : codeBits == 8 ? 3 : 8;
  const size_t count = size / entrySize;
  auto entry = [&](size_t i) -> EnvelopePoint {
    if (codeBits == 32) return EnvelopePoint{LoadF32(data + 8 * i), LoadF32(data + 8 * i + 4)};
    // In coded lists, positions occupy the first 2 * count bytes and values follow them.
    const double position = LoadU16(data + 2 * i) / 65535.0;
    if (codeBits == 16) return EnvelopePoint{position, DecodeValue(LoadU16(data + 2 * count + 2 * i), 65535.0, header)};
    return EnvelopePoint{position, DecodeValue(data[2 * count + i], 255.0, header)};
  };
  // Thinned points are written directly, not through SetValue, so values are not limited. A single
  // kept entry still gets two points, the first and the last stored.
  if (thinning >= 1) {
    const size_t kept = count / static_cast<size_t>(thinning) > 0 ? count / static_cast<size_t>(thinning) : 1;
    setup(kEnvelopePoints, kept);
    const int32_t m = pointCount_;
    if (count > 0) {
      for (int32_t k = 0; k + 1 < m; ++k) {
        PointAt(k) = entry(std::min(static_cast<size_t>(k) * static_cast<size_t>(thinning), count - 1));
      }
      // The last kept point is always the last stored entry.
      PointAt(m - 1) = entry(count - 1);
    }
  } else {
    // Positions and values are copied as stored, without limiting or an order check.
    setup(kEnvelopePoints, count);
    // A list of fewer than two entries keeps the set-up's end points for what it lacks.
    const size_t filled = std::min(count, static_cast<size_t>(pointCount_));
    for (size_t i = 0; i < filled; ++i) PointAt(static_cast<int32_t>(i)) = entry(i);
  }
  return true;
}

}  // namespace tkz
