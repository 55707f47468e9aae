#pragma once

// The adjustments a caller makes to a configured unit: replacing its f0 curve (and with it the
// pitch-shift ratio the renderer applies) and measuring the unit's level and pitch against the host's
// partials at the join, which sets the level corrections the renderer applies.
//
//   tkz::kliv::ReplaceF0(handle, count, times, newF0, frames);          // times as kvrna_getsynf0 gave
//   tkz::kliv::ComputeGainAndF0(handle, host1, host2, span, edge, &gain, &cents);

#include <span>
#include <vector>

#include "kliv/samples/kvrna_handle.h"
#include "kliv/samples/unit_configuration.h"

namespace tkz::kliv {

// A list of partials: frequencies (Hz, ascending) and magnitudes (dB). Partial 0 is the first entry.
struct PartialList {
  int count = 0;
  const float* frequencies = nullptr;
  const float* magnitudes = nullptr;
  bool Given() const { return count >= 1 && frequencies != nullptr && magnitudes != nullptr; }
};

// The power of the partials from index `from` up to the limit, the last 5 % below it tapered.
float SumPartialPower(const PartialList& partials, float limit, int from = 0);

// One analysed frame as the gain measurement reads it.
struct GainFrame {
  float pitchHz = 0.0f;  // 0 when unvoiced
  std::vector<float> frequencies;
  std::vector<float> magnitudes;
  PartialList Partials() const {
    return PartialList{static_cast<int>(frequencies.size()), frequencies.data(), magnitudes.data()};
  }
};

// Replaces the unit's f0 values (same count and times as its curve) and rebuilds the target f0 curve
// and the pitch-shift ratio against the sample's own f0: 0, or 1 (nothing written).
int ReplaceF0(kvrnaHandle& handle, int count, const float* times, const float* newF0, const SampleFrames& frames);

// Measures the unit: `span` holds the frames from the one at the start of the unit's output interval
// to the one at its end, `edge` the frame at the join (start for an attack, end for a release; null
// when there is none). 0, or 1; the state's gains change only when the measurement succeeds. Host
// partials without power below the limit (none given, or all silent) leave the unit's level unmatched:
// it then renders silence (KLIVSampleState::levelUnmatched) until a measurement succeeds.
int ComputeGainAndF0(kvrnaHandle& handle, const PartialList& host1, const PartialList& host2,
                     std::span<const GainFrame> span, const GainFrame* edge, float* gainOut, float* f0Out);

}  // namespace tkz::kliv
