#include "sms/frame_interpolation.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <new>

#include "base/curves/envelope.h"
#include "sms/amplitude.h"
#include "sms/frame.h"
#include "sms/frame_envelopes.h"
#include "sms/pitch_units.h"
#include "sms/resonance.h"

namespace TKZ5 {

using namespace FrameBits;

namespace {

// A peak or envelope value that only one frame has ends this far below its level at the other end.
constexpr float kFadeDb = 40.0f;
// Level a resonance that only one frame has reaches at the far end of the blend.
constexpr double kSilentResonanceDb = -100.0;
// In cross-fade mode the first resonances are merged rather than cross-faded up to this frequency.
constexpr double kCrossFadeMergeLimitHz = 4000.0;
// Rules that take a value from one frame switch from A to B here.
constexpr float kSelectSwitch = 0.5f;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = kTwoPi / 2.0;
// Marker positions are normalised (0..1); the range leaves room for warps read from older frames.
constexpr float kMarkerWarpMaximum = 100.0f;
constexpr float kFrequencyWarpMaximum = 1.0f;

int32_t Larger(int32_t x, int32_t y) { return x > y ? x : y; }
int32_t Smaller(int32_t x, int32_t y) { return x < y ? x : y; }

// Element count of a component group in a frame, counted only when the frame holds one of its bits.
int32_t HeldCount(const CSMSFrame& frame, uint64_t bits, int32_t count) {
  return (frame.mask & bits) && count > 0 ? count : 0;
}

// The output array, when it has room for n values (null otherwise: nothing is written).
template <class T>
T* Room(FrameArray<T>& array, int32_t n) {
  if (n <= 0) return array.data();
  return array.capacity() >= n ? array.data() : nullptr;
}

// One frame's share of a blended array: its values and how many there are (0 when it lacks them).
template <class T>
struct Side {
  const T* values;
  int32_t count;
};

template <class T>
Side<T> SideOf(const CSMSFrame& frame, uint64_t bit, const FrameArray<T>& array, int32_t count) {
  if (!(frame.mask & bit) || array.data() == nullptr || count <= 0 || array.capacity() < count) {
    return {nullptr, 0};
  }
  return {array.data(), count};
}

int16_t SaturateToSample(double v) {
  v = std::trunc(v);
  if (!(v >= INT16_MIN)) return v != v ? 0 : INT16_MIN;
  if (v > INT16_MAX) return INT16_MAX;
  return static_cast<int16_t>(v);
}

// Sets a resonance slot of out (creating its object when missing) to a resonance that fades from its
// own amplitude (t = 0) to silence (t = 1), or the other way round.
void FadeResonance(const CResonance& source, CResonance*& slot, float t, bool fadeIn) {
  if (slot == nullptr) slot = new (std::nothrow) CResonance();
  if (slot == nullptr) return;
  const double a = source.amplitude;
  const double level = fadeIn ? kSilentResonanceDb + (a - kSilentResonanceDb) * t
                              : a + (kSilentResonanceDb - a) * t;
  slot->Set(source.frequency, level, source.bandwidth);
}

// Matched blend of two resonance tables into out's table of outCount entries: entries both frames have
// are interpolated, the tail of the longer table fades.
void BlendResonanceTables(CResonance* const* a, int32_t countA, CResonance* const* b, int32_t countB,
                          CResonance** out, int32_t outCount, float t) {
  const int32_t common = Smaller(countA, countB);
  for (int32_t i = 0; i < common && i < outCount; ++i) {
    if (a[i] && b[i] && out[i]) a[i]->Interpolate(b[i], out[i], t);
  }
  const bool aLonger = countA > countB;
  CResonance* const* longer = aLonger ? a : b;
  const int32_t longerCount = aLonger ? countA : countB;
  for (int32_t i = common; i < longerCount && i < outCount; ++i) {
    if (longer[i]) FadeResonance(*longer[i], out[i], t, !aLonger);
  }
}

// The two warp curves of a blend. They are set up afresh for every blend; keeping them per thread lets
// a blend on the render path reuse their storage instead of allocating.
CEnvelope& MarkerWarp() {
  thread_local CEnvelope warp;
  return warp;
}
CEnvelope& ResonanceWarp() {
  thread_local CEnvelope warp;
  return warp;
}

// Point curve used as a warp: positions of one frame mapped to values of the other; (0, 0) to (1, 1).
void SetupWarp(CEnvelope& warp, float maximum) {
  warp.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, 0.0f, maximum, 0.0f, 1, 0, 0);
  warp.SetValue(0.0, 0.0f);
  warp.SetValue(1.0, 1.0f);
}

bool UniformlySpacedAlike(const CEnvelope& a, const CEnvelope& b) {
  if (!a.GetUniform() || !b.GetUniform() || !a.IsPointCurve() || !b.IsPointCurve()) return false;
  if (a.GetPointCount() < 2 || b.GetPointCount() < 2) return false;
  const double spacing = a.PointAt(1).position;
  return spacing == b.PointAt(1).position && spacing > 0.0;
}

// The frame a component is taken from when it is not blended: A when A holds it, else B.
const CSMSFrame* TakenFrom(const CSMSFrame& a, const CSMSFrame& b, uint64_t m, uint64_t bit) {
  if (!(m & bit)) return nullptr;
  if (a.mask & bit) return &a;
  if (b.mask & bit) return &b;
  return nullptr;
}

// ---- peaks and envelope arrays ------------------------------------------------------------------------

void BlendPeakFrequencies(Side<float> a, Side<float> b, float* out, int32_t n, float t) {
  if (a.values && b.values) {
    const int32_t common = Smaller(a.count, b.count);
    for (int32_t i = 0; i < common && i < n; ++i) {
      const float fa = a.values[i];
      const float fb = b.values[i];
      if (fa > 0.0f && fb > 0.0f) {
        out[i] = fa + (fb - fa) * t;
      } else if (fa > 0.0f) {
        out[i] = t >= kSelectSwitch ? 0.0f : fa;  // the peak ends halfway
      } else {
        out[i] = t > kSelectSwitch ? fb : 0.0f;  // the peak starts halfway
      }
    }
    const Side<float>& longer = a.count > b.count ? a : b;
    for (int32_t i = common; i < longer.count && i < n; ++i) out[i] = longer.values[i];
    for (int32_t i = Larger(a.count, b.count); i < n; ++i) out[i] = 0.0f;
    return;
  }
  const Side<float>& only = a.values ? a : b;
  int32_t i = 0;
  for (; i < only.count && i < n; ++i) out[i] = only.values[i];
  for (; i < n; ++i) out[i] = 0.0f;  // no peak there
}

// Peak magnitudes (missing = 10000) or envelope magnitudes (missing = none) with the fade rule.
void BlendMagnitudes(Side<float> a, Side<float> b, float* out, int32_t n, float t, bool fade, bool peaks) {
  const float missing = CSMSFrame::kMissingMagnitude;
  auto real = [&](float v) { return !peaks || v != missing; };
  const float y = kFadeDb * t;          // how far a value only A has has faded
  const float z = kFadeDb * (1.0f - t);  // how far below its level a value only B has still is
  auto fadeFrom = [&](float v, bool fromA) { return real(v) ? v - (fromA ? y : z) : v; };
  if (a.values && b.values) {
    const int32_t common = Smaller(a.count, b.count);
    for (int32_t i = 0; i < common && i < n; ++i) {
      const float va = a.values[i];
      const float vb = b.values[i];
      const bool ra = real(va);
      const bool rb = real(vb);
      if (ra && rb) {
        out[i] = va + (vb - va) * t;
      } else if (fade) {
        out[i] = ra ? va - y : (rb ? vb - z : missing);
      } else {
        out[i] = ra ? va : vb;
      }
    }
    const bool aLonger = a.count > b.count;
    const Side<float>& longer = aLonger ? a : b;
    for (int32_t i = common; i < longer.count && i < n; ++i) {
      out[i] = fade ? fadeFrom(longer.values[i], aLonger) : longer.values[i];
    }
    for (int32_t i = longer.count; i < n; ++i) out[i] = peaks ? missing : 0.0f;
    return;
  }
  const bool fromA = a.values != nullptr;
  const Side<float>& only = fromA ? a : b;
  int32_t i = 0;
  for (; i < only.count && i < n; ++i) out[i] = fade ? fadeFrom(only.values[i], fromA) : only.values[i];
  for (; i < n; ++i) out[i] = peaks ? missing : 0.0f;
}

// Phase blended the short way round the circle, in 0 .. 2 pi.
float BlendPhase(float pa, float pb, float t) {
  const double d = static_cast<double>(pb) - pa;
  double result;
  if (d >= kPi) {
    result = pa + (pb - kTwoPi - pa) * t;
  } else if (d < -kPi) {
    result = pa + (pb + kTwoPi - pa) * t;
  } else {
    result = pa + d * t;
  }
  if (result < 0.0) {
    result += kTwoPi;
  } else if (result >= kTwoPi) {
    result -= kTwoPi;
  }
  return static_cast<float>(result);
}

void BlendPeakPhases(Side<float> a, Side<float> b, float* out, int32_t n, float t) {
  if (a.values && b.values) {
    const int32_t common = Smaller(a.count, b.count);
    // The phase of the lowest peak is not blended: the smaller of the two is kept.
    if (common >= 1 && n >= 1) out[0] = std::min(a.values[0], b.values[0]);
    for (int32_t i = 1; i < common && i < n; ++i) out[i] = BlendPhase(a.values[i], b.values[i], t);
    const Side<float>& longer = a.count > b.count ? a : b;
    for (int32_t i = common; i < longer.count && i < n; ++i) out[i] = longer.values[i];
    for (int32_t i = longer.count; i < n; ++i) out[i] = 0.0f;
    return;
  }
  const Side<float>& only = a.values ? a : b;
  int32_t i = 0;
  for (; i < only.count && i < n; ++i) out[i] = only.values[i];
  for (; i < n; ++i) out[i] = 0.0f;
}

// Envelope phases are not blended: they come from the nearer frame. A frame that alone has them keeps
// them only while it is the nearer one.
void TakeEnvelopePhases(const CSMSFrame& a, const CSMSFrame& b, CSMSFrame& out, int32_t countA, int32_t countB,
                        float t) {
  const Side<float> sa = SideOf(a, kEnvelopePhases, a.envelopePhases, countA);
  const Side<float> sb = SideOf(b, kEnvelopePhases, b.envelopePhases, countB);
  const int32_t n = out.envelopeCount;
  float* o = Room(out.envelopePhases, n);
  const int32_t common = Smaller(countA, countB);
  if (sa.values && sb.values) {
    if (o == nullptr) return;
    const Side<float>& nearer = t < kSelectSwitch ? sa : sb;
    const Side<float>& longer = sa.count > sb.count ? sa : sb;
    int32_t i = 0;
    for (; i < common && i < n; ++i) o[i] = nearer.values[i];
    for (; i < longer.count && i < n; ++i) o[i] = longer.values[i];
    for (; i < n; ++i) o[i] = 0.0f;
    return;
  }
  const bool fromA = sa.values != nullptr;
  const Side<float>& only = fromA ? sa : sb;
  if (only.values == nullptr) return;
  const bool farSide = fromA ? t >= kSelectSwitch : t < kSelectSwitch;
  if (farSide) {
    out.envelopePhases.Release();
    out.mask &= ~kEnvelopePhases;
    return;
  }
  if (o == nullptr) return;
  int32_t i = 0;
  for (; i < common && i < only.count && i < n; ++i) o[i] = only.values[i];
  for (; i < n; ++i) o[i] = 0.0f;
}

// ---- residual ----------------------------------------------------------------------------------------

// Sample count of a residual of n samples resampled by the rate r. A rate that is not above 0 cannot
// resample (it would read before the first sample) and counts as 1.
int32_t ResampledCount(int32_t n, float r) {
  if (n < 1 || r == 1.0f || !(r > 0.0f)) return n;
  const double count = std::trunc(static_cast<double>(n) / r);
  return count >= static_cast<double>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(count);
}

void ResampleResidual(const int16_t* in, int32_t n, float r, int16_t* out, int32_t outCount) {
  if (n < 1) return;
  if (r == 1.0f || !(r > 0.0f)) {
    std::copy(in, in + Smaller(n, outCount), out);
    return;
  }
  if (r < 1.0f) {
    for (int32_t j = 0; j < outCount; ++j) {
      const double x = static_cast<double>(j) * r;
      const int32_t i = Smaller(static_cast<int32_t>(x), n - 1);
      const int32_t next = i + 1 < n ? i + 1 : i;
      out[j] = SaturateToSample(in[i] + (x - i) * (in[next] - in[i]));
    }
    return;
  }
  for (int32_t j = 0; j < outCount; ++j) {
    const int32_t i = Smaller(static_cast<int32_t>(static_cast<double>(j) * r), n - 1);
    out[j] = in[i];
  }
}

void BlendResidual(const CSMSFrame& a, const CSMSFrame& b, CSMSFrame& out, int32_t countA, int32_t countB,
                   float t, bool select, float rate) {
  if (select) {
    const CSMSFrame& nearer = t >= kSelectSwitch ? b : a;
    const int32_t n = t >= kSelectSwitch ? countB : countA;
    const Side<int16_t> source = SideOf(nearer, kResidual, nearer.residual, n);
    if (source.values == nullptr) {
      out.residualCount = 0;
      return;
    }
    const int32_t outCount = ResampledCount(n, rate);
    int16_t* o = Room(out.residual, outCount);
    if (o == nullptr || out.residualCount != outCount) return;
    ResampleResidual(source.values, n, rate, o, outCount);
    return;
  }
  const Side<int16_t> sa = SideOf(a, kResidual, a.residual, countA);
  const Side<int16_t> sb = SideOf(b, kResidual, b.residual, countB);
  if (sa.values == nullptr && sb.values == nullptr) {
    out.residualCount = 0;
    return;
  }
  const int32_t n = out.residualCount;
  int16_t* o = Room(out.residual, n);
  if (o == nullptr) return;
  const float keepA = 1.0f - t;
  if (sa.values && sb.values) {
    const int32_t common = Smaller(sa.count, sb.count);
    for (int32_t i = 0; i < common && i < n; ++i) {
      const float va = sa.values[i];
      o[i] = SaturateToSample(va + (sb.values[i] - va) * t);
    }
    const bool aLonger = sa.count > sb.count;
    const Side<int16_t>& longer = aLonger ? sa : sb;
    const float scale = aLonger ? keepA : t;
    for (int32_t i = common; i < longer.count && i < n; ++i) o[i] = SaturateToSample(longer.values[i] * scale);
    return;
  }
  const Side<int16_t>& only = sa.values ? sa : sb;
  const float scale = sa.values ? keepA : t;
  for (int32_t i = 0; i < only.count && i < n; ++i) o[i] = SaturateToSample(only.values[i] * scale);
}

// ---- curves ------------------------------------------------------------------------------------------

void CopyCurve(const CEnvelope* source, CEnvelope* target) {
  if (source && target) FrameEnvelopes::CopyInto(*source, *target);
}

void BlendSineEnvelope(const CSMSFrame& a, const CSMSFrame& b, CSMSFrame& out, float t) {
  const CEnvelope* ea = (a.mask & kSineEnvelope) ? a.sineEnvelope : nullptr;
  const CEnvelope* eb = (b.mask & kSineEnvelope) ? b.sineEnvelope : nullptr;
  if (out.sineEnvelope == nullptr || (ea == nullptr && eb == nullptr)) return;
  if (ea == nullptr || eb == nullptr) {
    CopyCurve(ea ? ea : eb, out.sineEnvelope);
    return;
  }
  const CEnvelope* ma = (a.mask & kWarpMarkers) ? a.warpMarkers : nullptr;
  const CEnvelope* mb = (b.mask & kWarpMarkers) ? b.warpMarkers : nullptr;
  const bool marked = ma && mb && ma->IsPointCurve() && mb->IsPointCurve() && ma->GetPointCount() > 2 &&
                      mb->GetPointCount() > 2;
  if (!marked) {
    ea->Interpolate(*eb, *out.sineEnvelope, t, nullptr);
    return;
  }
  // Marked features (formants, say) of A are carried onto the same features of B: the warp maps each of
  // A's marker positions to B's, and the output's markers sit between the two.
  CEnvelope& warp = MarkerWarp();
  SetupWarp(warp, kMarkerWarpMaximum);
  if (out.warpMarkers == nullptr) out.warpMarkers = FrameEnvelopes::New(-1);
  CEnvelope* markers = out.warpMarkers;
  if (markers != nullptr) {
    if (markers->GetStorage() == tkz::kEnvelopeUnset) {
      SetupWarp(*markers, kMarkerWarpMaximum);
    } else {
      markers->Reset();
    }
    markers->SetValue(0.0, 0.0f);
    markers->SetValue(1.0, 0.0f);
  }
  const int32_t inner = Smaller(ma->GetPointCount(), mb->GetPointCount()) - 2;
  for (int32_t i = 1; i <= inner; ++i) {
    const double xa = ma->PointAt(i).position;
    const double xb = mb->PointAt(i).position;
    warp.SetValue(xa, static_cast<float>(xb));
    if (markers != nullptr) markers->SetValue(xa + (xb - xa) * t, ma->PointAt(i).value);
  }
  ea->InterpolateWarped(*eb, *out.sineEnvelope, 1.0f - t, t, &warp, 0.0);
  if (markers != nullptr) out.mask |= kWarpMarkers;
}

void BlendEpRResidualEnvelope(const CSMSFrame& a, const CSMSFrame& b, CSMSFrame& out, float t, int32_t sampleRate) {
  const CEnvelope* ea = (a.mask & kEpRResidualEnvelope) ? a.epRResidualEnvelope : nullptr;
  const CEnvelope* eb = (b.mask & kEpRResidualEnvelope) ? b.epRResidualEnvelope : nullptr;
  if (out.epRResidualEnvelope == nullptr || (ea == nullptr && eb == nullptr)) return;
  if (ea == nullptr || eb == nullptr) {
    CopyCurve(ea ? ea : eb, out.epRResidualEnvelope);
    return;
  }
  const int32_t listA = HeldCount(a, kResonanceList, Smaller(a.resonanceCount, CSMSFrame::kResonanceSlots));
  const int32_t listB = HeldCount(b, kResonanceList, Smaller(b.resonanceCount, CSMSFrame::kResonanceSlots));
  if (listA < 1 || listB < 1) {
    ea->Interpolate(*eb, *out.epRResidualEnvelope, t, nullptr);
    return;
  }
  // The residual envelope lies on normalised frequency: the warp takes each resonance of A to the
  // matching resonance of B, so the residual's shape moves with the formants.
  CEnvelope& warp = ResonanceWarp();
  warp.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, 0.0f, kFrequencyWarpMaximum, 0.0f, 1, 0,
             0);
  warp.SetValue(1.0, 1.0f);
  const float half = static_cast<float>(sampleRate) * 0.5f;
  const int32_t common = Smaller(listA, listB);
  for (int32_t i = 0; i < common; ++i) {
    if (!a.resonances[i] || !b.resonances[i]) continue;
    warp.SetValue(a.resonances[i]->frequency / half, static_cast<float>(b.resonances[i]->frequency / half));
  }
  if (UniformlySpacedAlike(*ea, *eb)) {
    ea->InterpolateWarpedUniform(*eb, *out.epRResidualEnvelope, 1.0f - t, t, &warp);
  } else {
    ea->InterpolateWarped(*eb, *out.epRResidualEnvelope, 1.0f - t, t, &warp, 0.0);
  }
}

// ---- resonance lists ---------------------------------------------------------------------------------

void CrossFadeResonances(const CSMSFrame& a, const CSMSFrame& b, CSMSFrame& out, int32_t countA, int32_t countB,
                         float t) {
  int32_t count = 0;
  // The list is rebuilt entry by entry; entries past the table's slots are dropped.
  auto next = [&]() -> CResonance* {
    if (count >= CSMSFrame::kResonanceSlots) return nullptr;
    CResonance*& slot = out.resonances[count];
    if (slot == nullptr) slot = new (std::nothrow) CResonance();
    if (slot == nullptr) return nullptr;
    ++count;
    return slot;
  };
  const int32_t common = Smaller(countA, countB);
  int32_t first = 0;
  if (common >= 1 && a.resonances[0] && b.resonances[0] && a.resonances[0]->frequency <= kCrossFadeMergeLimitHz &&
      b.resonances[0]->frequency <= kCrossFadeMergeLimitHz) {
    // The lowest resonances stay one resonance that moves.
    if (CResonance* slot = next()) a.resonances[0]->Interpolate(b.resonances[0], slot, t);
    first = 1;
  }
  for (int32_t i = first; i < common; ++i) {
    const CResonance* ra = a.resonances[i];
    const CResonance* rb = b.resonances[i];
    if (!ra || !rb) continue;
    if (CResonance* slot = next()) {
      slot->Set(ra->frequency, AmplitudeToDB(DbToAmplitude(static_cast<float>(ra->amplitude)) * (1.0f - t)),
                ra->bandwidth);
    }
    if (CResonance* slot = next()) {
      slot->Set(rb->frequency, AmplitudeToDB(DbToAmplitude(static_cast<float>(rb->amplitude)) * t), rb->bandwidth);
    }
  }
  const bool aLonger = countA > countB;
  CResonance* const* longer = aLonger ? a.resonances : b.resonances;
  const int32_t longerCount = aLonger ? countA : countB;
  for (int32_t i = common; i < longerCount; ++i) {
    if (longer[i] == nullptr || count >= CSMSFrame::kResonanceSlots) continue;
    CResonance*& slot = out.resonances[count];
    FadeResonance(*longer[i], slot, t, !aLonger);
    if (slot != nullptr) ++count;
  }
  out.resonanceCount = count;
}

}  // namespace

int CSMSFrame::Interpolate(const CSMSFrame& b, CSMSFrame& out, uint64_t wanted, float t, uint8_t options,
                           int32_t sampleRate, float residualRate, int32_t crossFade) const {
  const CSMSFrame& a = *this;
  // The blend reads A and B while it writes the output: it cannot be done in place.
  if (&out == &a || &out == &b) return 5;
  // Flags travel with their components below; they are not components to allocate.
  const uint64_t m = wanted & (a.mask | b.mask) & ~kFlags;
  const bool fade = (options & InterpolationOptions::kFadeUnmatched) != 0;
  const bool selectResidual = (options & InterpolationOptions::kSelectResidual) != 0;

  // Counts of each frame's components (0 for a frame that lacks them) and of the output.
  const int32_t peaksA = HeldCount(a, m & kPeaks, a.peakCount);
  const int32_t peaksB = HeldCount(b, m & kPeaks, b.peakCount);
  const int32_t envA = HeldCount(a, m & kEnvelopeArrays, a.envelopeCount);
  const int32_t envB = HeldCount(b, m & kEnvelopeArrays, b.envelopeCount);
  const int32_t residualA = HeldCount(a, m & kResidual, a.residualCount);
  const int32_t residualB = HeldCount(b, m & kResidual, b.residualCount);
  const int32_t residualOut = selectResidual
                                  ? ResampledCount(t >= kSelectSwitch ? residualB : residualA, residualRate)
                                  : Larger(residualA, residualB);
  const int32_t listA = HeldCount(a, m & kResonanceList, Smaller(a.resonanceCount, kResonanceSlots));
  const int32_t listB = HeldCount(b, m & kResonanceList, Smaller(b.resonanceCount, kResonanceSlots));
  const int32_t epRA = HeldCount(a, m & kEpR, Smaller(a.epRResonanceCount, kEpRResonanceSlots));
  const int32_t epRB = HeldCount(b, m & kEpR, Smaller(b.epRResonanceCount, kEpRResonanceSlots));
  const CSMSFrame* from32 = TakenFrom(a, b, m, kArray32);
  const CSMSFrame* from33 = TakenFrom(a, b, m, kArrays33);
  const CSMSFrame* from34 = TakenFrom(a, b, m, kArray34);
  const CSMSFrame* fromIntList = TakenFrom(a, b, m, kIntList);

  FrameLayout layout;
  layout.mask = m;
  layout.peaks = Larger(peaksA, peaksB);
  layout.envelopePoints = Larger(envA, envB);
  layout.residualSamples = residualOut;
  layout.intList = fromIntList ? fromIntList->intListCount : 0;
  layout.array32 = from32 ? from32->array32Count : 0;
  layout.arrays33 = from33 ? from33->arrays33Count : 0;
  layout.array34 = from34 ? from34->array34Count : 0;
  layout.resonances = Larger(listA, listB);
  layout.epRResonances = Larger(epRA, epRB);

  // The allocator keeps components the output already holds at their present sizes. Those whose size
  // differs from what the blend produces are dropped first (keeping their storage) and made afresh.
  uint64_t resize = 0;
  auto sizedWrong = [&](uint64_t bits, int32_t have, int32_t want) {
    if ((m & bits) && (out.mask & bits) && have != want) resize |= out.mask & bits;
  };
  sizedWrong(kPeaks, out.peakCount, layout.peaks);
  if ((m & kPeaks) && ((out.mask & kPeakMagnitudes && out.peakMagnitudes.capacity() < layout.peaks) ||
                       (out.mask & kPeakFrequencies && out.peakFrequencies.capacity() < layout.peaks) ||
                       (out.mask & kPeakPhases && out.peakPhases.capacity() < layout.peaks))) {
    resize |= out.mask & kPeaks;
  }
  sizedWrong(kEnvelopeArrays, out.envelopeCount, layout.envelopePoints);
  sizedWrong(kResidual, out.residualCount, layout.residualSamples);
  sizedWrong(kIntList, out.intListCount, layout.intList);
  sizedWrong(kArray32, out.array32Count, layout.array32);
  sizedWrong(kArrays33, out.arrays33Count, layout.arrays33);
  sizedWrong(kArray34, out.array34Count, layout.array34);
  if (resize) out.Free(resize, 1, 0);

  if (out.Allocate(layout, 0) == 1) return 1;

  // The envelope flag is A's, as the envelope arrays are first of all A's.
  if (m & kEnvelopeArrays) out.mask = (out.mask & ~kEnvelopeFlag28) | (a.mask & kEnvelopeFlag28);
  out.time = a.time + (b.time - a.time) * t;

  // ---- peaks
  if (m & kPeaks) {
    const int32_t n = out.peakCount;
    if ((m & kPeakFrequencies) && (out.mask & kPeakFrequencies)) {
      if (float* o = Room(out.peakFrequencies, n)) {
        BlendPeakFrequencies(SideOf(a, kPeakFrequencies, a.peakFrequencies, peaksA),
                             SideOf(b, kPeakFrequencies, b.peakFrequencies, peaksB), o, n, t);
      }
    }
    if ((m & kPeakMagnitudes) && (out.mask & kPeakMagnitudes)) {
      if (float* o = Room(out.peakMagnitudes, n)) {
        BlendMagnitudes(SideOf(a, kPeakMagnitudes, a.peakMagnitudes, peaksA),
                        SideOf(b, kPeakMagnitudes, b.peakMagnitudes, peaksB), o, n, t, fade, true);
      }
    }
    if ((m & kPeakPhases) && (out.mask & kPeakPhases)) {
      if (float* o = Room(out.peakPhases, n)) {
        BlendPeakPhases(SideOf(a, kPeakPhases, a.peakPhases, peaksA), SideOf(b, kPeakPhases, b.peakPhases, peaksB),
                        o, n, t);
      }
    }
  }

  // ---- envelope arrays
  if ((m & kEnvelopeMagnitudes) && (out.mask & kEnvelopeMagnitudes)) {
    const int32_t n = out.envelopeCount;
    if (float* o = Room(out.envelopeMagnitudes, n)) {
      BlendMagnitudes(SideOf(a, kEnvelopeMagnitudes, a.envelopeMagnitudes, envA),
                      SideOf(b, kEnvelopeMagnitudes, b.envelopeMagnitudes, envB), o, n, t, fade, false);
    }
  }
  if ((m & kEnvelopePhases) && (out.mask & kEnvelopePhases)) TakeEnvelopePhases(a, b, out, envA, envB, t);

  // ---- residual
  if (m & kResidual) {
    if (out.mask & kResidual) {
      BlendResidual(a, b, out, residualA, residualB, t, selectResidual, residualRate);
    } else if (residualOut < 1) {
      out.residualCount = 0;
    }
  }

  // ---- curves
  if (m & kSineEnvelope) BlendSineEnvelope(a, b, out, t);
  if ((m & kSpectralEnvelope) && out.spectralEnvelope) {
    const CEnvelope* ea = (a.mask & kSpectralEnvelope) ? a.spectralEnvelope : nullptr;
    const CEnvelope* eb = (b.mask & kSpectralEnvelope) ? b.spectralEnvelope : nullptr;
    if (ea && eb) {
      ea->Interpolate(*eb, *out.spectralEnvelope, t, nullptr);
    } else {
      CopyCurve(ea ? ea : eb, out.spectralEnvelope);
    }
  }

  // ---- pitch and values
  if (m & kPitch) {
    const bool ha = a.Has(kPitch);
    const bool hb = b.Has(kPitch);
    if (ha && hb) {
      const bool bInCents = b.Has(kPitchInCents);
      if (a.Has(kPitchInCents)) {
        const float pb = bInCents ? b.pitch : static_cast<float>(HzToCents(b.pitch));
        if (a.pitch > -FLT_MAX) {
          out.pitch = pb > -FLT_MAX ? a.pitch + (pb - a.pitch) * t : a.pitch;
        } else {
          out.pitch = pb;
        }
        out.mask |= kPitchInCents;
      } else {
        const float pb = bInCents ? static_cast<float>(CentsToHz(b.pitch)) : b.pitch;
        if (a.pitch > 0.0f && pb > 0.0f) {
          const double ca = HzToCents(a.pitch);
          out.pitch = static_cast<float>(CentsToHz(ca + (HzToCents(pb) - ca) * t));
        } else {
          out.pitch = a.pitch > 0.0f ? a.pitch : pb;
        }
        // The result is in Hz whatever the output held before.
        out.mask &= ~kPitchInCents;
      }
    } else {
      const CSMSFrame& only = ha ? a : b;
      out.pitch = only.pitch;
      out.mask = (out.mask & ~kPitchInCents) | (only.mask & kPitchInCents);
    }
  }
  if (m & kValue20) {
    if (a.Has(kValue20) && b.Has(kValue20)) {
      if (a.value20 > 0.0f && b.value20 > 0.0f) {
        out.value20 = a.value20 + (b.value20 - a.value20) * t;
      } else {
        out.value20 = a.pitch > 0.0f ? a.value20 : b.value20;
      }
    } else {
      out.value20 = a.Has(kValue20) ? a.value20 : b.value20;
    }
  }
  struct Level { uint64_t bit; float CSMSFrame::*value; };
  for (const Level level : {Level{kLevel10, &CSMSFrame::level10}, Level{kLevel11, &CSMSFrame::level11},
                            Level{kLevel12, &CSMSFrame::level12}}) {
    if (!(m & level.bit)) continue;
    const float va = a.*level.value;
    const float vb = b.*level.value;
    if (a.Has(level.bit) && b.Has(level.bit)) {
      out.*level.value = va + (vb - va) * t;
    } else {
      out.*level.value = a.Has(level.bit) ? va : vb;
    }
  }

  // ---- feature block
  if ((m & kFeatureBlock) && out.featureBlock) {
    const FrameFeatureBlock* fa = a.Has(kFeatureBlock) ? a.featureBlock.get() : nullptr;
    const FrameFeatureBlock* fb = b.Has(kFeatureBlock) ? b.featureBlock.get() : nullptr;
    FrameFeatureBlock& fo = *out.featureBlock;
    if (fa && fb) {
      fo.subMask = fa->subMask & fb->subMask;
      // Word 137 stays as the output held it.
      for (int w = 1; w <= FrameFeatureBlock::kWords - 2; ++w) {
        fo.Word(w) = fa->Word(w) + (fb->Word(w) - fa->Word(w)) * t;
      }
    } else if (fa || fb) {
      fo = fa ? *fa : *fb;
    }
  }

  // ---- components taken whole from one frame
  if (const CSMSFrame* from = TakenFrom(a, b, m, kBlock35); from && from->block35 && out.block35) {
    *out.block35 = *from->block35;
  }
  if (const CSMSFrame* from = TakenFrom(a, b, m, kFourthEnvelope)) CopyCurve(from->fourthEnvelope, out.fourthEnvelope);
  if (const CSMSFrame* from = TakenFrom(a, b, m, kBlocks27);
      from && from->block27a && from->block27b && from->block27c && out.block27a && out.block27b && out.block27c) {
    *out.block27a = *from->block27a;
    *out.block27b = *from->block27b;
    *out.block27c = *from->block27c;
  }
  if (const CSMSFrame* from = TakenFrom(a, b, m, kFeatureClass); from && from->featureClass && out.featureClass) {
    *out.featureClass = *from->featureClass;
  }
  if (from32 && out.Has(kArray32) && out.array32Count == from32->array32Count) {
    out.array32.CopyFrom(from32->array32, from32->array32Count);
  }
  if (from33 && out.Has(kArrays33) && out.arrays33Count == from33->arrays33Count) {
    out.arrays33First.CopyFrom(from33->arrays33First, from33->arrays33Count);
    out.arrays33Second.CopyFrom(from33->arrays33Second, from33->arrays33Count);
    if (from33->arrays33Record && out.arrays33Record) *out.arrays33Record = *from33->arrays33Record;
    out.arrays33Value1 = from33->arrays33Value1;
    out.arrays33Value2 = from33->arrays33Value2;
  }
  if (from34 && out.Has(kArray34) && out.array34Count == from34->array34Count) {
    out.array34.CopyFrom(from34->array34, from34->array34Count);
  }
  // Class indexes cannot be blended either: the list is taken like the feature-class block.
  if (fromIntList && out.Has(kIntList) && out.intListCount == fromIntList->intListCount) {
    out.intList.CopyFrom(fromIntList->intList, fromIntList->intListCount);
  }
  if (const CSMSFrame* from = TakenFrom(a, b, m, kMarkerByte)) out.markerByte = from->markerByte;
  if (const CSMSFrame* from = TakenFrom(a, b, m, kMarkerInteger)) out.markerInteger = from->markerInteger;

  // ---- resonances and EpR
  if ((m & kResonanceList) && out.Has(kResonanceList)) {
    if (crossFade != 0) {
      CrossFadeResonances(a, b, out, listA, listB, t);
    } else {
      BlendResonanceTables(a.resonances, listA, b.resonances, listB, out.resonances,
                           Smaller(out.resonanceCount, kResonanceSlots), t);
    }
  }
  if ((m & kEpR) && out.Has(kEpR)) {
    const bool ha = a.Has(kEpR);
    const bool hb = b.Has(kEpR);
    if (ha && hb) {
      out.epRGain = a.epRGain + (b.epRGain - a.epRGain) * t;
      out.epRSlopeDepth = a.epRSlopeDepth + (b.epRSlopeDepth - a.epRSlopeDepth) * t;
      out.epRSlope = a.epRSlope + (b.epRSlope - a.epRSlope) * t;
    } else {
      const CSMSFrame& only = ha ? a : b;
      out.epRGain = only.epRGain;
      out.epRSlopeDepth = only.epRSlopeDepth;
      out.epRSlope = only.epRSlope;
    }
    BlendResonanceTables(a.epRResonances, epRA, b.epRResonances, epRB, out.epRResonances,
                         Smaller(out.epRResonanceCount, kEpRResonanceSlots), t);
  }
  if (m & kEpRResidualEnvelope) BlendEpRResidualEnvelope(a, b, out, t, sampleRate);

  // ---- warp markers, last: they replace the markers placed while the sine envelope was blended
  if (a.Has(kWarpMarkers) && b.Has(kWarpMarkers) && out.Has(kWarpMarkers)) {
    if (a.warpMarkers && b.warpMarkers && out.warpMarkers) {
      a.warpMarkers->Interpolate(*b.warpMarkers, *out.warpMarkers, t, nullptr);
    }
  } else if (const CSMSFrame* from = TakenFrom(a, b, m, kWarpMarkers)) {
    // One frame's markers are the output's, rather than whatever an earlier blend left there.
    CopyCurve(from->warpMarkers, out.warpMarkers);
  }
  return 0;
}

}  // namespace TKZ5
