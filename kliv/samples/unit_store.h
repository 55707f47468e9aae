#pragma once

// The storage a unit's configuration, its f0 replacements and its gain measurement work in, kept with
// the sample's state and reused from one call to the next. ReserveUnitStorage sizes it ahead, once the
// sample has loaded (off the render thread, in the engine), for a unit of up to a given number of request
// points: configuring the unit, replacing its f0 and measuring it then allocate nothing.
//
//   kvrna_CKLIVloadSample(database, side, path, name, handle);
//   tkz::kliv::ReserveUnitStorage(*handle, 12000);   // the engine's longest set-up region
//   ... later, on the render thread: kvrna_setconfig, kvrna_compute_gain_and_f0, kvrna_modifysynf0 ...
//
// What the calls compute is the same with the storage reserved or not; a call that needs more room than
// was reserved grows it.

#include <cstdint>
#include <memory>
#include <vector>

#include "kliv/parameters/voice_effect_parameters.h"
#include "kliv/samples/kvrna_handle.h"
#include "kliv/samples/unit_configuration.h"
#include "kliv/samples/unit_f0_edits.h"
#include "npw/base/envelope.h"

namespace tkz::kliv {

// The most partials a host spectrum of the timbre regression is expected to have (a 20 Hz step below
// 20 kHz): its work is sized for that many.
inline constexpr int kRegressionPartials = 1000;

struct UnitStore {
  SampleFrames frames;                 // the sample's frames as the calls read them
  std::vector<GainFrame> gainFrames;   // the measured span (the elements keep their storage)
  std::vector<GainFrame> edgeFrames;   // the frame at the join
  NPW::CEnvelope caller;               // the caller's target curve
  NPW::CEnvelope sampleF0;             // the sample's own f0 curve
  std::vector<float> source;           // the source f0 at each request point
  ConfigurationScratch scratch;
  // Made ahead for the first configuration to take (it makes them new otherwise): the effect
  // parameters with room in the pitch-shift ratio, the time map and the target f0 curve.
  std::unique_ptr<VoiceEffectParameters> freshEffects;
  std::unique_ptr<NPW::CEnvelope> freshTimeMap;
  std::unique_ptr<NPW::CEnvelope> freshTargetF0;
};

// The state's store, made on first use. Throws std::bad_alloc.
UnitStore& StoreOf(KLIVSampleState& state);

// Gives the state's f0 arrays (times and values) room for `points` when they have less, keeping the
// values they hold. Throws std::bad_alloc (the arrays then left as they were).
void GrowF0Arrays(KLIVSampleState& state, int32_t points);

// Sizes the store, the state's f0 arrays and timbre reference and the regression's work for a unit of
// up to `points` request points of the loaded sample. False (nothing done) without a loaded sample.
// Throws std::bad_alloc.
bool ReserveUnitStorage(kvrnaHandle& handle, int32_t points);

}  // namespace tkz::kliv
