// The steps of the render loop whose work belongs to other parts of the engine: the planning trace and
// the voice-quality effects. The loop calls each at its place with the arguments
// it will need; until the part that does the work joins, each one leaves its state as it was and
// reports the neutral outcome.

#include "synth/synth_instance.h"

namespace TKZ5 {

// A note ending at this frame goes into the planning trace when one is open.
void SynthInstance::TraceFrame(int32_t frame) { sequencer_.TraceFrame(frame); }

void SynthInstance::SetUpVQM() {}

}  // namespace TKZ5
