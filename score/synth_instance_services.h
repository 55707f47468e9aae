#pragma once

// What the score side asks of the synthesis instance that owns it: frame timing, the engine mutex, the
// voice registry, one setting the decoder writes, window lengths, and a few voice services the planners
// call. The instance implements it; tests use the doubles in tests/support/fake_synth_instance.h.
//
//   NoteSequencer sequencer;
//   sequencer.Bind(&instance, &timeline);        // instance: a SynthInstanceServices
//   int frames = sequencer.MsToFrames(60.0f);    // uses Hop() and SampleRate()
//
// Guarantees: small and stable; every call is made on the thread that renders the engine, under the
// engine mutex where the caller says so.

#include <cstdint>

#include "platform/engine_mutex.h"

namespace TKZ5 {

class CDBDataPhUPart;
class CDBSinger;
class KlivAliasLookup;
class VoiceRegistry;

class SynthInstanceServices {
 public:
  // Samples per frame (the integer part is used in every frame-time conversion), the sample rate in
  // Hz and the frame period in seconds (hop / rate).
  virtual float Hop() const = 0;
  virtual float SampleRate() const = 0;
  virtual double FramePeriod() const = 0;
  // The engine mutex handle; null when there is none.
  virtual tkz::platform::HANDLE EngineMutex() const = 0;
  virtual VoiceRegistry* Registry() const = 0;
  // The registry's KLIV alias map; null when there is none.
  virtual const KlivAliasLookup* KlivAliases() const = 0;
  // The blend-voice program, written by NRPN letter "S" field 3 (-1: no blend voice).
  virtual void SetBlendVoiceProgram(int32_t program) = 0;
  // Window length in samples of the output frame processor, and of the power measurement.
  virtual int32_t WindowLength() const = 0;
  virtual int32_t PowerWindowLength() const = 0;
  // Mean of (sample / 32768)^2 over the power window of the part's recording around the unit frame at
  // position; 1.0 for a null part or singer. Takes the engine mutex for the read.
  virtual float MeasureUnitPower(CDBDataPhUPart* part, CDBSinger* singer, float position) = 0;
  // True when an audible start is set and frame lies more than one frame before it.
  virtual bool IsBeforeAudibleStart(int32_t frame) const = 0;
  // Switches the voice parameters to the registry's voice (bank, program); nothing when absent.
  virtual void SelectVoice(int32_t bank, int32_t program) = 0;
  // Keeps the "Vowels" group of that voice's dictionary; nothing when absent.
  virtual void CacheVowelGroup(int32_t bank, int32_t program) = 0;

 protected:
  ~SynthInstanceServices() = default;
};

}  // namespace TKZ5
