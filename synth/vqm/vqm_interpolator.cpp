#include "synth/vqm/vqm_interpolator.h"

#include <cmath>
#include <mutex>

namespace TKZ5 {
namespace {

constexpr double kPi = 3.14159265358979323846;
// The passband edge as a fraction of the input's Nyquist frequency: a little below it, so that
// 16 taps leave little of the image band.
constexpr double kCutoff = 0.9;
constexpr int kCentre = 127;

std::array<double, kVQMPrototypeLength> DesignPrototype() {
  std::array<double, kVQMPrototypeLength> h{};
  const double halfSpan = kVQMInterpolatorTaps / 2.0;  // 8 input samples either side
  for (int m = 0; m < kVQMPrototypeLength; ++m) {
    // Distance from the centre in input samples. The bank's reversed layout puts phase p, tap j at
    // coefficient 16 j + 15 - p, which is then the kernel at 7 + p / 16 - j: a read at q gives q + 7.
    const double x = static_cast<double>(kCentre - m) / kVQMInterpolatorPhases;
    const double arg = kPi * kCutoff * x;
    const double sinc = x == 0.0 ? 1.0 : std::sin(arg) / arg;
    const double window = std::abs(x) >= halfSpan
                              ? 0.0
                              : 0.42 + 0.5 * std::cos(kPi * x / halfSpan) + 0.08 * std::cos(2.0 * kPi * x / halfSpan);
    h[m] = sinc * window;
  }
  // Each phase (the coefficients of one residue modulo 16) sums to 1 / gain; the scale of phase p
  // equals that of phase 15 - p, so the prototype stays symmetric.
  for (int residue = 0; residue < kVQMInterpolatorPhases; ++residue) {
    double sum = 0.0;
    for (int m = residue; m < kVQMPrototypeLength; m += kVQMInterpolatorPhases) sum += h[m];
    const double scale = 1.0 / (sum * kVQMInterpolatorGain);
    for (int m = residue; m < kVQMPrototypeLength; m += kVQMInterpolatorPhases) h[m] *= scale;
  }
  return h;
}

}  // namespace

const std::array<double, kVQMPrototypeLength>& VQMInterpolatorPrototype() {
  static const std::array<double, kVQMPrototypeLength> prototype = DesignPrototype();
  return prototype;
}

const PolyphaseFilterBank& VQMInterpolator() {
  static std::once_flag built;
  PolyphaseFilterBank& bank = SharedPolyphaseFilterBank();
  std::call_once(built, [&bank] {
    bank.Build(VQMInterpolatorPrototype().data(), kVQMInterpolatorTaps, kVQMInterpolatorPhases, true,
               kVQMInterpolatorGain);
  });
  return bank;
}

}  // namespace TKZ5
