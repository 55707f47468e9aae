// The kvrna_ exports that work on a handle's state alone: creating and destroying handles, the
// sample information, the unit's f0 curve and time map, and the per-frame timbre regression.

#include <new>

#include "kliv/samples/kvrna_handle.h"
#include "npw/base/cepstral_smoothing.h"
#include "platform/cancellation_hold.h"
#include "platform/forced_unwind.h"
#include "tkz/kvrna.h"

namespace {

bool HopInRange(const kvrnaHandle& handle) {
  return handle.hop >= 64 && handle.hop <= 256;
}

}  // namespace

extern "C" {

TKZ_EXPORT kvrnaHandle* kvrna_Create(void) {
  const tkz::platform::CancellationHold hold;
  return new (std::nothrow) kvrnaHandle;
}

TKZ_EXPORT void kvrna_Destroy(kvrnaHandle* handle) {
  const tkz::platform::CancellationHold hold;
  if (handle == nullptr) return;
  tkz::kliv::DestroyState(*handle);
  delete handle;
}

TKZ_EXPORT int kvrna_getSampleInf(KlivSampleInfo* info, kvrnaHandle* handle) {
  const tkz::platform::CancellationHold hold;
  if (info == nullptr || handle == nullptr || handle->state == nullptr) return 1;
  const KLIVSampleState& state = *handle->state;
  // Field by field: the padding bytes of the caller's record stay as they were.
  info->attack = state.attack;
  info->nameSubstituted = state.nameSubstituted;
  info->f0Fallback = state.f0Fallback;
  info->vibrato = state.vibrato;
  info->segmentLength = state.etime - state.btime;
  info->ignoreDurationCtrl = state.ignoreDurationCtrl;
  info->forceFadeBoundariesAtVowelsegment = state.forceFadeBoundariesAtVowelsegment;
  info->advanceFadeIn = state.advanceFadeIn;
  info->delayFadeOut = state.delayFadeOut;
  info->fadeMode = state.fadeMode;
  info->fadeHPF = state.fadeHPF;
  info->fadeReg = state.fadeReg;
  info->muteVowelToSilenceArticulation = state.muteVowelToSilenceArticulation;
  info->f0Level = handle->f0Level;
  info->timbreLevel = handle->timbreLevel;
  info->regLevel = handle->regLevel;
  info->excLevel = handle->excLevel;
  return 0;
}

TKZ_EXPORT int kvrna_getsynf0(int* count, float** times, float** values, kvrnaHandle* handle) {
  const tkz::platform::CancellationHold hold;
  if (handle == nullptr || handle->state == nullptr || count == nullptr || times == nullptr || values == nullptr) {
    return 1;
  }
  const KLIVSampleState& state = *handle->state;
  if (state.f0Count == 0) return 1;
  *count = state.f0Count;
  *times = state.f0Times;
  *values = state.f0Values;
  return 0;
}

TKZ_EXPORT int kvrna_getTimeMap(float* out, kvrnaHandle* handle) {
  const tkz::platform::CancellationHold hold;
  if (handle == nullptr || handle->state == nullptr || out == nullptr) return 1;
  const NPW::CEnvelope* timeMap = handle->state->timeMap;
  const int32_t count = timeMap != nullptr && timeMap->IsPointCurve() ? timeMap->GetPointCount() : 0;
  // Slots the time map cannot fill get 0, so the caller never reads what it did not set.
  for (int k = 0; k < 4; ++k) out[k] = 0.0f;
  if (count <= 3) return 0;
  const double start = timeMap->PointAt(1).position * 1000.0;
  for (int k = 0; k < 4; ++k) {
    const int32_t point = count - 6 + k;
    if (point >= 1) out[k] = static_cast<float>(timeMap->PointAt(point).position * 1000.0 - start);
  }
  return 0;
}

TKZ_EXPORT int kvrna_applyTimbreRegression(int n, float step, float* values, float amount, int side,
                                           kvrnaHandle* handle) {
  const tkz::platform::CancellationHold hold;
  if (handle == nullptr || handle->state == nullptr || !(handle->targetDuration > 0.0f) || !HopInRange(*handle)) {
    return 1;
  }
  if (side != 0 && side != 1) return 1;
  const KlivTimbreCurve& reference = side == 0 ? handle->state->attackTimbre : handle->state->releaseTimbre;
  if (reference.values == nullptr || reference.count <= 0) return 1;
  if (!(amount > 0.0f) || !(step > 0.0f) || !(reference.step > 0.0f) || n < 1 || values == nullptr) return 0;
  // The smoothing's transform sizes stop at 2^17: more partials than that are not a spectrum.
  if (n >= 65536) return 1;
  try {
    NPW::TimbreCorrectionWith(handle->state->timbreWork, n, step, values, amount, reference.values, reference.count,
                              reference.step, reference.startValue);
  } catch (...) {
    tkz::platform::PassForcedUnwind();
    return 1;
  }
  return 0;
}

}  // extern "C"
