// The steps of the render loop whose work belongs to other parts of the engine: the planning trace, the
// voice-quality effects, the multiphone voices and the preloading of phoneme frames. The loop calls each
// at its place with the arguments it will need; until the part that does the work joins, each one
// leaves its state as it was and reports the neutral outcome.

#include "synth/synth_instance.h"

namespace TKZ5 {

// No trace file is ever opened by this engine yet.
void SynthInstance::TraceFrame(int32_t /*frame*/) {}

void SynthInstance::SetUpVQM() {}

void SynthInstance::DestroyMultiphoneVoices() {}

// The caches fill on the first fetch instead.
void SynthInstance::PreloadPhonemeFrames(int32_t /*bank*/, int32_t /*program*/) {}

}  // namespace TKZ5
