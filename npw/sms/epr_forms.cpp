/*
 * Converts an EpR set's resonance amplitudes between relative and absolute form by adding or
 * subtracting the set's excitation, as ExcitationLevel gives it, at each resonance's centre.
 */
#include "npw/sms/epr_forms.h"

#include "npw/sms/epr_model.h"
#include "npw/sms/frame.h"
#include "npw/sms/resonance.h"

namespace NPW {

namespace {

int32_t ClampedCount(int32_t count, int32_t slots) { return count < 0 ? 0 : (count > slots ? slots : count); }

// Example: with an excitation of -12 dB at a centre, sign 1 turns a relative 4 into 4 - 12 = -8. A
// round trip restores amplitudes only if the excitation is unchanged in between.
void Shift(CSMSFrame& frame, uint8_t set, double sign) {
  EpRSet& group = frame.Set(set);
  const int s = EpRSetIndex(set);
  // ExcitationLevel takes the slope term only under the set's EpR bit.
  auto shift = [&](CResonance* r) {
    if (r == nullptr) return;
    const double excitation = ExcitationLevel(frame, set, static_cast<float>(r->centre));
    r->Set(r->centre, r->amplitude + sign * excitation, r->bandwidth);
  };
  if (frame.Has(kEpRBits[s])) {
    for (int32_t i = 0; i < ClampedCount(group.epRCount, EpRSet::kEpRSlots); ++i) shift(group.epR[i]);
  }
  if (frame.Has(kResonanceListBits[s])) {
    for (int32_t i = 0; i < ClampedCount(group.listCount, EpRSet::kListSlots); ++i) shift(group.list[i]);
  }
}

}  // namespace

void ToAbsoluteForm(CSMSFrame& frame, uint8_t set) { Shift(frame, set, 1.0); }
void ToRelativeForm(CSMSFrame& frame, uint8_t set) { Shift(frame, set, -1.0); }

}  // namespace NPW
