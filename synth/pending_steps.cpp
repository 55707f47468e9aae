// The steps of the render loop whose work belongs to other parts of the engine: vibrato, the joins
// between units, timbre shaping and the planning trace. The loop and the unit computation call each at
// its place with the arguments it will need; until the part that does the work joins, each one leaves
// its frame exactly as it was given and reports the neutral outcome (no vibrato, nothing shaped).

#include "synth/synth_instance.h"

namespace TKZ5 {

// No trace file is ever opened by this engine yet.
void SynthInstance::TraceFrame(int32_t /*frame*/) {}

void SynthInstance::SetUpVQM() {}

void SynthInstance::DestroyMultiphoneVoices() {}

// The caches fill on the first fetch instead.
void SynthInstance::PreloadPhonemeFrames(int32_t /*bank*/, int32_t /*program*/) {}

}  // namespace TKZ5
