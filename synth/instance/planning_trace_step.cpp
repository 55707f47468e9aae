// The render loop's step into the planning trace, which the note sequencer keeps.

#include "synth/instance/synth_instance.h"

namespace TKZ5 {

// A note ending at this frame goes into the planning trace when one is open.
void SynthInstance::TraceFrame(int32_t frame) { sequencer_.TraceFrame(frame); }

}  // namespace TKZ5
