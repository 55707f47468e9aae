#include "npw/sms/resonance.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>

#include "npw/base/numeric_routines.h"

namespace NPW {

namespace {

constexpr double kPi = 3.141592653589793;
// ln(10) / 20: dB to natural-log units.
constexpr double kDbToNeper = 0.1151292546497;
constexpr double kFullScale = 32768.0;
// The Gaussian taper of the response: exp(-(f - fc)^2 / 2000 / 2000).
constexpr double kTaperHz = 2000.0;
// The cosine and sine of the double nearest pi and of twice it, as the maths library gives them (the
// sines are tiny, not 0): the normaliser's terms depend on them exactly; a test checks them against
// the library.
constexpr double kCosPi = -1.0;
constexpr double kSinPi = 1.2246467991473532e-16;
constexpr double kCos2Pi = 1.0;
constexpr double kSin2Pi = -2.4492935982947064e-16;

// Cents re 440 Hz of a centre frequency held in double, rounded to float; -FLT_MAX at or below 0 Hz.
float CentreInCents(double hz) {
  return hz > 0.0 ? static_cast<float>(std::log(hz / 440.0) * 1200.0 / 0.6931471805599) : -FLT_MAX;
}

}  // namespace

CResonance::CResonance() : CChunk(MakeTag("RESO")) { Set(1000.0, -20.0, 200.0); }

int CResonance::ZeroFill(void* storage) {
  if (storage != nullptr) std::memset(storage, 0, sizeof(CResonance));
  return 0;
}

CChunk* CResonance::Create(uint32_t) {
  // Allocated as a resonance's own size, so the ordinary delete of a chunk releases it.
  void* storage = ::operator new(sizeof(CResonance), std::nothrow);
  if (storage == nullptr) return nullptr;
  ZeroFill(storage);
  return new (storage) CResonance();
}

int CResonance::WriteBody(ChunkStream&) { return 0; }

int CResonance::ReadBody(ChunkStream&) { return 0; }

void CResonance::Set(double centreHz, double amplitudeDb, double bandwidthHz) {
  centre = centreHz;
  amplitude = amplitudeDb;
  // NaN compares false both ways; it is taken as the narrowest band so every derived term stays finite.
  double bw = bandwidthHz;
  if (!(bw >= kMinBandwidth)) bw = kMinBandwidth;
  if (bw > kMaxBandwidth) bw = kMaxBandwidth;
  bandwidth = bw;
  const double r = std::exp(bw * -kPi / kPrototypeRate);
  b2 = -std::exp(bw * (-2.0 * kPi) / kPrototypeRate);
  b1 = 2.0 * r * kCosPi;
  a0 = 1.0 - b1 - b2;
  const double re = 1.0 - b1 * kCosPi - b2 * kCos2Pi;
  const double im = b1 * kSinPi + b2 * kSin2Pi;
  normaliser = a0 / std::sqrt(re * re + im * im);
  const float level = static_cast<float>(amplitudeDb);
  gain = level > -FLT_MAX ? static_cast<float>(std::exp(static_cast<double>(level) * kDbToNeper) * kFullScale) : 0.0;
  rate = kPrototypeRate;
}

int CResonance::CopyTo(CResonance* target) const {
  if (target != nullptr) target->Set(centre, amplitude, bandwidth);
  return 0;
}

void CResonance::AngleAt(double f, double* cosine, double* sine) const {
  const double w = (rate * 0.5 + centre - f) * (2.0 * kPi) / rate;
  *cosine = std::cos(w);
  *sine = std::sin(w);
}

double CResonance::TaperAt(double f) const {
  const double distance = f - centre;
  return std::exp(-(distance * distance) / kTaperHz / kTaperHz);
}

double CResonance::Denominator(double f, double* re, double* im) const {
  double c = 0.0;
  double s = 0.0;
  AngleAt(f, &c, &s);
  return DenominatorFrom(c, s, re, im);
}

double CResonance::DenominatorFrom(double c, double s, double* re, double* im) const {
  // The cosine and sine of 2w by the double-angle rules (equal to within rounding).
  *re = 1.0 - b1 * c - b2 * (c * c - s * s);
  *im = b2 * (2.0 * s * c) + b1 * s;
  return std::sqrt(*re * *re + *im * *im);
}

double CResonance::ResponseFrom(double f, double d) const { return a0 / d * gain / normaliser * TaperAt(f); }

double CResonance::ResponseAt(double cosine, double sine, double taper) const {
  double re = 0.0;
  double im = 0.0;
  return a0 / DenominatorFrom(cosine, sine, &re, &im) * gain / normaliser * taper;
}

double CResonance::GetResponse(double f) const {
  double c = 0.0;
  double s = 0.0;
  AngleAt(f, &c, &s);
  return ResponseAt(c, s, TaperAt(f));
}

double CResonance::GetResponseDB(double f) const {
  const float v = static_cast<float>(GetResponse(f));
  if (!(v > 0.0f)) return -FLT_MAX;
  return static_cast<float>(20.0 * std::log10(v * 0.000030517578125));
}

double CResonance::GetResponseAndPhase(double f, double* linear, double* phase) const {
  double re = 0.0;
  double im = 0.0;
  const double d = Denominator(f, &re, &im);
  const double phi = std::atan2(im, re);
  double t = 0.0;
  if (f >= centre - 2.0 * bandwidth) {
    const double m = phi < 0.0 ? phi : 0.0;
    t = f >= centre - bandwidth ? m : (centre - bandwidth - f) / bandwidth * m;
  }
  if (linear != nullptr) *linear = ResponseFrom(f, d);
  if (phase != nullptr) *phase = centre > 1500.0 ? t * (centre - 1000.0) / 1200.0 : t;
  return t;
}

int CResonance::Interpolate(const CResonance* other, CResonance* out, float factor) const {
  if (other == nullptr || out == nullptr) return 0;
  const float c1 = CentreInCents(centre);
  const float c2 = CentreInCents(other->centre);
  const float c = (c2 - c1) * factor + c1;
  out->Set(CentsToHz(c), (other->amplitude - amplitude) * factor + amplitude,
           (other->bandwidth - bandwidth) * factor + bandwidth);
  return 0;
}

NPW_REGISTER_CHUNK("RESO", &CResonance::Create);

}  // namespace NPW
