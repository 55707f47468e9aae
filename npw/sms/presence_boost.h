#pragma once

// The presence boost of an analysis frame: the 0.5 to 5 kHz region of its set-0 resonance list (or,
// without one, of its sampled envelope curve) raised or lowered by a fixed dB curve scaled by a
// control value around 0.5.
//
//   NPW::ApplyPresenceBoost(&frame, 1.0f, 22050.0f, 1.0f);   // +10 dB at 2 kHz
//   NPW::ApplyPresenceBoost(&frame, 0.0f, 22050.0f, 1.0f);   // -10 dB at 2 kHz
//
// Guarantees: control 0.5 (within 1e-8), a null frame, a frame with neither component or a frequency
// scale that is not positive change nothing; resonances change only through CResonance::Set.

namespace NPW {

class CEnvelope;
class CSMSFrame;

// The presence curve over normalised frequency (F Hz at 1): 0 dB up to 258 Hz, 8.6 dB at 514 Hz, its
// ceiling of 10 dB from 1274 to 3400 Hz, back to 0 dB at 5000 Hz. out is set up afresh.
void BuildPresenceCurve(float F, CEnvelope& out);

// Adds curve(f / F) x clamp((control - 0.5) x 2, -1, 1) x amount to the set-0 list's amplitudes at
// their centres, or else to every sample of EnvelopeCurve. 0.
int ApplyPresenceBoost(CSMSFrame* frame, float control, float F, float amount);

}  // namespace NPW
