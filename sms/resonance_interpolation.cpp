#include "sms/pitch_units.h"
#include "sms/resonance.h"

namespace TKZ5 {

int CResonance::Interpolate(const CResonance* b, CResonance* out, float t) const {
  if (b == nullptr || out == nullptr) return 0;
  // Centre frequencies move on a musical scale, so a blend halfway between 1 and 4 kHz lands at 2 kHz.
  const double centsA = HzToCents(frequency);
  const double centsB = HzToCents(b->frequency);
  const double cents = centsA + (centsB - centsA) * t;
  // Read everything before Set: out may be this resonance or b.
  const double blendedAmplitude = amplitude + (b->amplitude - amplitude) * t;
  const double blendedBandwidth = bandwidth + (b->bandwidth - bandwidth) * t;
  out->Set(CentsToHz(cents), blendedAmplitude, blendedBandwidth);
  return 0;
}

}  // namespace TKZ5
