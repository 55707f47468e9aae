// The library's own multiphone engine behind the instance's KlivEngineCalls table.
//
// The audio export is referenced weakly: a library built without it (the renderer behind it joins
// separately) still links, the slot reads null, and no multiphone voice is set up: notes asking for a
// sample keep the engine's own voice.

#include "platform/forced_unwind.h"
#include "synth/multiphone/multiphone_voice.h"

#include "kliv/renderer/kliv_renderer.h"
#include "kliv/samples/kvrna_handle.h"
#include "kliv/samples/unit_store.h"

#pragma weak kvrna_getAudioChunk

namespace TKZ5 {

KlivVoice::KlivVoice() {
  // A point curve read linearly between its points, -20000..20000 cents, 0 by default.
  pitchCurve.Setup(tkz::kEnvelopePoints, 1, 1, -20000.0f, 20000.0f, 0.0f, 2, 0, 0);
}

namespace {

int ReserveUnit(kvrnaHandle* handle, int32_t points) {
  try {
    return handle != nullptr && tkz::kliv::ReserveUnitStorage(*handle, points) ? 0 : 1;
  } catch (...) {
    tkz::platform::PassForcedUnwind();
    return 1;  // memory ran short: the set-up's calls make what they need
  }
}

}  // namespace

const KlivEngineCalls& DefaultKlivEngineCalls() {
  static const KlivEngineCalls calls{
      &kvrna_Create,          &kvrna_Destroy,    &kvrna_CKLIVloadSample,     &kvrna_getSampleInf,
      &kvrna_setconfig,       &kvrna_getsynf0,   &kvrna_getTimeMap,          &kvrna_compute_gain_and_f0,
      &kvrna_modifysynf0,     &kvrna_applyTimbreRegression,                  &kvrna_getAudioChunk,
      &tkz::kliv::PrepareRendering, &tkz::kliv::PrepareUnit, &ReserveUnit, 1,
  };
  return calls;
}

}  // namespace TKZ5
