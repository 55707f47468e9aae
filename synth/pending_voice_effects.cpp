// Where the renderers and the voice-quality effects meet multiphone voices. Until that part of the
// engine joins, no multiphone voice sounds: each step leaves its frame exactly as it was given and
// reports the neutral outcome (the fundamental unchanged, no voice past its lead time).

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

bool SynthInstance::MultiphoneVoicePastLead(int32_t /*frame*/) const { return false; }

}  // namespace TKZ5
