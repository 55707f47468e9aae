// The EpR model of a frame's set along an evenly spaced sweep of frequencies (a whole spectrum's bins).
// Evaluating every resonance afresh at every bin costs two cosines, two sines, a square root, an
// exponential and an arc tangent per resonance and bin; along a sweep the prototype frequency of each
// resonance turns by a fixed angle and its Gaussian taper changes by a factor that itself changes by a
// fixed factor, so both are stepped by multiplication. The prototype's denominator factors as
// (1 + r e^-iw)^2 (b1 = -2r, b2 = -r^2), which gives its magnitude without a square root and its phase
// from one arc tangent of half the angle. Resonances whose taper could leave the range of normal
// doubles along the sweep, or whose values are not finite, are evaluated afresh at every bin instead.

#include <cfloat>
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
constexpr double kBasePhase = 1.2 * kPi;
// The Gaussian taper of a resonance's response: exp(-(f - fc)^2 / 2000 / 2000).
constexpr double kTaperHz = 2000.0;
// A stepped taper is a product of many factors: it is only stepped where every value along the sweep
// stays far inside the normal range of doubles (the taper is log-concave, so its ends bound it).
constexpr double kSmallestSteppedTaper = 1e-200;
// Stepped values are taken afresh after this many steps, which keeps their rounding far below float
// precision however long the sweep.
constexpr int32_t kReseedInterval = 1024;
constexpr int32_t kMaxResonances = EpRSet::kListSlots + EpRSet::kEpRSlots;

int32_t ClampedCount(int32_t count, int32_t slots) { return count < 0 ? 0 : (count > slots ? slots : count); }

// Arc tangent to about 1e-13: the argument is brought to [0, 1] by the reciprocal, then to
// |x| <= tan(pi / 12) by the addition rule about pi / 6, where an odd series to x^19 is enough.
double ArcTan(double x) {
  constexpr double kTanPi12 = 0.2679491924311227;
  constexpr double kSqrt3 = 1.7320508075688772;
  const bool negative = x < 0.0;
  double a = negative ? -x : x;
  const bool inverted = a > 1.0;
  if (inverted) a = 1.0 / a;
  double base = 0.0;
  if (a > kTanPi12) {
    a = (a * kSqrt3 - 1.0) / (a + kSqrt3);
    base = kPi / 6.0;
  }
  const double a2 = a * a;
  // series = sum over m = 0..9 of (-1)^m a2^m / (2m + 1), by Horner's rule from the top.
  static constexpr double kTerms[10] = {1.0,        -1.0 / 3.0,  1.0 / 5.0,  -1.0 / 7.0,  1.0 / 9.0,
                                        -1.0 / 11.0, 1.0 / 13.0, -1.0 / 15.0, 1.0 / 17.0, -1.0 / 19.0};
  double series = kTerms[9];
  for (int m = 8; m >= 0; --m) series = kTerms[m] + a2 * series;
  double result = base + a * series;
  if (inverted) result = kPi / 2.0 - result;
  return negative ? -result : result;
}

// One resonance along the sweep.
struct SteppedResonance {
  const CResonance* resonance = nullptr;
  bool withPhase = false;  // listed resonances add a phase term; the set's EpR resonance does not
  bool stepped = false;    // false: evaluated afresh at every frequency
  double cosW = 0.0, sinW = 0.0;        // the prototype frequency at the current sweep frequency
  double cosStep = 1.0, sinStep = 0.0;  // its turn per step
  double taper = 0.0, taperStep = 0.0, taperStepRatio = 0.0;
  double scale = 0.0;                   // a0 gain / normaliser: the response is scale taper / |D|
  double r = 0.0;                       // |D| = (1 + r e^-iw)^2 = 1 + r^2 + 2r cos w
  double onePlusR2 = 0.0;

  // Values at f, stepped by step for `steps` further frequencies.
  void Seed(double f, double step, int32_t steps) {
    const CResonance& res = *resonance;
    const double rate = res.rate;
    const double w = (rate * 0.5 + res.centre - f) * kTwoPi / rate;
    const double turn = -step * kTwoPi / rate;
    cosW = std::cos(w);
    sinW = std::sin(w);
    cosStep = std::cos(turn);
    sinStep = std::sin(turn);
    const double distance = f - res.centre;
    const double last = distance + step * steps;
    taper = std::exp(-(distance * distance) / kTaperHz / kTaperHz);
    const double lastTaper = std::exp(-(last * last) / kTaperHz / kTaperHz);
    taperStep = std::exp(-(2.0 * distance * step + step * step) / kTaperHz / kTaperHz);
    taperStepRatio = std::exp(-2.0 * step * step / kTaperHz / kTaperHz);
    r = -res.b1 * 0.5;
    onePlusR2 = 1.0 - res.b2;
    scale = res.a0 * res.gain / res.normaliser;
    stepped = std::isfinite(cosW) && std::isfinite(sinW) && std::isfinite(scale) && std::isfinite(r) &&
              std::isfinite(taperStep) && std::isfinite(taperStepRatio) && taperStepRatio > 0.0 &&
              taper >= kSmallestSteppedTaper && lastTaper >= kSmallestSteppedTaper;
  }

  void Advance() {
    const double c = cosW * cosStep - sinW * sinStep;
    sinW = sinW * cosStep + cosW * sinStep;
    cosW = c;
    taper *= taperStep;
    taperStep *= taperStepRatio;
  }

  double Response(double f) const {
    if (!stepped) return resonance->GetResponse(f);
    return scale * taper / (onePlusR2 + 2.0 * r * cosW);
  }

  // The response and the scaled phase term of CResonance::GetResponseAndPhase.
  double ResponseAndPhase(double f, double* term) const {
    if (!stepped) {
      double linear = 0.0;
      resonance->GetResponseAndPhase(f, &linear, term);
      return linear;
    }
    const CResonance& res = *resonance;
    double t = 0.0;
    // phi < 0 exactly when r sin w > 0 (its arc tangent's argument is positive): where sin w is not
    // positive (below the centre) the term is 0 without the arc tangent.
    if (f >= res.centre - 2.0 * res.bandwidth && sinW > 0.0) {
      // arg D = 2 arg(1 + r e^-iw); 1 + r cos w > 0 since r < 1.
      const double phi = -2.0 * ArcTan(r * sinW / (1.0 + r * cosW));
      const double m = phi < 0.0 ? phi : 0.0;
      t = f >= res.centre - res.bandwidth ? m : (res.centre - res.bandwidth - f) / res.bandwidth * m;
    }
    *term = res.centre > 1500.0 ? t * (res.centre - 1000.0) / 1200.0 : t;
    return Response(f);
  }
};

}  // namespace

int CSMSFrame::EvaluateEpRSweep(float firstHz, float stepHz, int32_t count, float F, float* amplitudes,
                                float* phases, uint8_t set, const float* limit) const {
  if (amplitudes == nullptr || count <= 0) return 0;
  const int s = EpRSetIndex(set);
  const EpRSet& group = sets[s];
  float lim = 0.0f;
  if (limit != nullptr) {
    lim = *limit;
  } else {
    GetResonanceLimit(&lim, set);
  }
  const bool epR = Has(kEpRBits[s]);
  const bool list = Has(kResonanceListBits[s]);
  const bool residual = Has(kEpRResidualEnvelopeBits[s]) && group.residualEnvelope != nullptr;
  const int32_t epRCount = ClampedCount(group.epRCount, EpRSet::kEpRSlots);
  // Without resonances the level is the excitation and residual alone, with phase 0.
  const bool resonances = list || (epR && epRCount >= 1);

  SteppedResonance stepped[kMaxResonances];
  int32_t n = 0;
  if (list) {
    for (int32_t i = 0; i < ClampedCount(group.listCount, EpRSet::kListSlots); ++i) {
      if (group.list[i] == nullptr) continue;
      stepped[n].resonance = group.list[i];
      stepped[n++].withPhase = true;
    }
  }
  if (epR) {
    for (int32_t i = 0; i < epRCount; ++i) {
      if (group.epR[i] != nullptr) stepped[n++].resonance = group.epR[i];
    }
  }

  const double first = firstHz;
  const double step = stepHz;
  for (int32_t k = 0; k < count; ++k) {
    const double exact = first + step * k;
    if (k % kReseedInterval == 0) {
      const int32_t steps = count - 1 - k < kReseedInterval - 1 ? count - 1 - k : kReseedInterval - 1;
      for (int32_t j = 0; j < n; ++j) stepped[j].Seed(exact, step, steps);
    }
    const float f = static_cast<float>(exact);
    float level = 0.0f;
    if (epR) level = static_cast<float>(level + group.gain + ExcitationSlopeTerm(set, f));
    if (residual) level += group.residualEnvelope->GetValue(f / F);
    double angle = 0.0;
    if (resonances) {
      angle = kBasePhase;
      const bool withPhase = phases != nullptr && list && f < lim;
      double sum = 0.0;
      for (int32_t j = 0; j < n; ++j) {
        if (withPhase && stepped[j].withPhase) {
          double term = 0.0;
          sum += stepped[j].ResponseAndPhase(exact, &term);
          angle += term;
        } else {
          sum += stepped[j].Response(exact);
        }
        stepped[j].Advance();
      }
      // A phase below -2^20 turns can only come from damaged values; it is left as it is.
      for (int guard = 0; angle < 0.0 && guard < (1 << 20); ++guard) angle += kTwoPi;
      level += EpRDecibels(sum);
    } else {
      for (int32_t j = 0; j < n; ++j) stepped[j].Advance();
    }
    amplitudes[k] = level;
    if (phases != nullptr) phases[k] = static_cast<float>(angle);
  }
  return 0;
}

}  // namespace NPW
