#pragma once

// The two forms of an EpR set's resonance amplitudes: relative to the set's excitation (as frames store
// them) and absolute (the excitation at the centre added), the form in which region processing
// averages and detrends them across frames.
//
//   NPW::ToAbsoluteForm(frame, 0);   // ... change excitation and resonances ...
//   NPW::ToRelativeForm(frame, 0);   // amplitudes relative to the excitation of that moment
//
// Guarantees: the EpR resonance (under the set's EpR bit) first, then the list, each through
// CResonance::Set; without the set's EpR bit the excitation counts as its gain alone.

#include <cstdint>

namespace NPW {

class CSMSFrame;

void ToAbsoluteForm(CSMSFrame& frame, uint8_t set);
void ToRelativeForm(CSMSFrame& frame, uint8_t set);

}  // namespace NPW
