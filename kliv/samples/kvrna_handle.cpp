#include "kliv/samples/kvrna_handle.h"

#include "kliv/renderer/kliv_renderer.h"
#include "kliv/samples/unit_store.h"

#include <cstdlib>

#include "npw/base/sound_io.h"

KLIVSampleState::KLIVSampleState() = default;

KLIVSampleState::~KLIVSampleState() {
  // In the order the pieces depend on each other: the renderer borrows the time map and collections.
  sourceCollection.reset();
  keepEndedRenderer = 0;
  ReleaseRenderer();
  delete endedRenderer;
  delete synthesisParameters;
  delete effectParameters;
  outputCollection.reset();
  delete sound;
  std::free(f0Times);
  std::free(f0Values);
  delete timeMap;
  delete targetF0;
  delete baseline;
  std::free(attackTimbre.values);
  std::free(releaseTimbre.values);
}

void KLIVSampleState::ReleaseRenderer() {
  if (keepEndedRenderer != 0 && renderer != nullptr) {
    // A unit ends once; a second ended renderer (the unit configured and rendered again) replaces it.
    delete endedRenderer;
    endedRenderer = renderer;
  } else {
    delete renderer;
  }
  renderer = nullptr;
  delete preparedRenderer;
  preparedRenderer = nullptr;
  preparedBound = 0;
}

namespace tkz::kliv {

void DestroyState(kvrnaHandle& handle) {
  delete handle.state;
  handle.state = nullptr;
}

}  // namespace tkz::kliv

int GetSegmentDurations(float* durations, const kvrnaHandle* handle) {
  if (durations == nullptr || handle == nullptr || handle->state == nullptr) return 1;
  const KLIVSampleState& state = *handle->state;
  durations[0] = state.onset - state.btime;
  durations[1] = state.sustain - state.onset;
  durations[2] = state.etime - state.sustain;
  return 0;
}
