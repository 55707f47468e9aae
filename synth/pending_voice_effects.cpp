// Where the renderers meet multiphone voices and voice-quality effects. Until those parts of the
// engine join, no multiphone voice sounds and no effect is active: each step leaves its frame exactly
// as it was given and reports the neutral outcome (the fundamental unchanged, a gain of 1).

#include "synth/synth_instance.h"
#include "synth/voiced_renderers.h"

namespace TKZ5 {

bool SynthInstance::MultiphoneVibratoSuppressed(float /*time*/) const { return false; }

void SynthInstance::RenderMultiphoneUnit(int32_t /*frame*/, const FrameSlot& /*slot*/, float /*vibrato*/) {}

float SynthInstance::ApplyMultiphonePitch(float /*time*/, float fundamental) { return fundamental; }

bool SynthInstance::MultiphoneVoiceActiveAt(float /*time*/) const { return false; }

void SynthInstance::ExpireMultiphoneVoices(int32_t /*frame*/) {}

void SynthInstance::MixMultiphoneAudio(CSMSFrame& /*output*/, const FrameParams& /*params*/, float /*dynamics*/,
                                       const VoicedFactors& /*factors*/) {}

void SynthInstance::DuckUnderMultiphoneVoices(CSMSFrame& /*output*/, float /*time*/) {}

void SynthInstance::ApplyVQMFrame(int32_t /*frame*/, CSMSFrame& /*output*/, const FrameSlot& /*slot*/,
                                  const FrameParams& /*params*/, bool /*skip*/) {}

float SynthInstance::VQMGain(int32_t /*frame*/) const { return 1.0f; }

}  // namespace TKZ5
