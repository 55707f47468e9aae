#pragma once

// The converter's twelve low-pass tap tables: four main filters (run at the oversampled rate, or at
// the output rate for revision 0) and eight post filters (run at the output rate), all symmetric.
//
//   const TKZ5::FIRTapTable main = TKZ5::GetFIRTapTable(TKZ5::FIRTapTableId::kMain49);
//   for (int32_t k = 0; k < main.count; ++k) use(main.taps[k]);
//
// Three tables are stored values (the 49-tap main filter and the two revision-2 post filters of the
// default settings); the other nine are Kaiser windowed-sinc designs (api/kaiser_design.h) made from
// the recipes of kFIRTapDesigns. All twelve are built together on the first call, thread-safely, and
// are read-only for the life of the process.

#include <array>
#include <cstdint>

namespace TKZ5 {

enum class FIRTapTableId : int32_t {
  kMainRevision0At96k,  // 25 taps
  kMainRevision0At48k,  // 25 taps
  kMain49,              // 49 taps: revisions 1 and 2 except revision 2 with quality 2
  kMain448,             // 448 taps: revision 2 with quality 2
  kPostRevision0At96k,  // 11 taps
  kPostRevision0At48k,  // 11 taps
  kPostRevision1At96k,  // 21 taps
  kPostRevision1At48k,  // 21 taps
  kPostRevision2At96k,  // 21 taps: the default, and any revision without a table of its own
  kPostRevision2At48k,  // 21 taps
  kPostQuality2At96k,   // 99 taps
  kPostQuality2At48k,   // 50 taps
};
inline constexpr int32_t kFIRTapTableCount = 12;

struct FIRTapTable {
  int32_t count = 0;
  const float* taps = nullptr;
};

// How a table is made. A stored table keeps its recipe too: it says what the stored values are.
struct FIRTapDesign {
  FIRTapTableId id;
  int32_t count;
  double rate;         // Hz, the rate the filter runs at
  double cutoffHz;     // half-amplitude point of the ideal low-pass
  double attenuation;  // dB, sets the Kaiser window's beta
  double sum;          // the taps are scaled to sum to this
  bool stored;         // the values are stored data, not designed
};

// The band the converter keeps is 22,050 Hz wide, with a transition band from 0.9 of that edge to the
// edge; most filters put their cut-off in the middle of that band.
inline constexpr double kBandEdgeHz = 22050.0;
inline constexpr double kTransitionCutoffHz = (0.9 * kBandEdgeHz + kBandEdgeHz) / 2.0;

inline constexpr std::array<FIRTapDesign, kFIRTapTableCount> kFIRTapDesigns = {{
    {FIRTapTableId::kMainRevision0At96k, 25, 96000.0, kTransitionCutoffHz, 40.0, 1.00233, false},
    {FIRTapTableId::kMainRevision0At48k, 25, 48000.0, kTransitionCutoffHz, 40.0, 1.00271, false},
    {FIRTapTableId::kMain49, 49, 6 * 44100.0, kTransitionCutoffHz, 40.0, 0.99620, true},
    {FIRTapTableId::kMain448, 448, 10 * 44100.0, kTransitionCutoffHz, 40.0, 1.0, false},
    // The revision-0 post filters are plain truncated sincs at the band edge (no window: 21 dB).
    {FIRTapTableId::kPostRevision0At96k, 11, 96000.0, kBandEdgeHz, 21.0, 1.0, false},
    {FIRTapTableId::kPostRevision0At48k, 11, 48000.0, kBandEdgeHz, 21.0, 1.0, false},
    // The revision-1 post filters do not unity-gain DC: their sums are part of that revision's sound.
    {FIRTapTableId::kPostRevision1At96k, 21, 96000.0, kTransitionCutoffHz, 40.0, 0.82530, false},
    {FIRTapTableId::kPostRevision1At48k, 21, 48000.0, kTransitionCutoffHz, 40.0, 1.08911, false},
    {FIRTapTableId::kPostRevision2At96k, 21, 96000.0, kBandEdgeHz, 40.0, 1.0, true},
    {FIRTapTableId::kPostRevision2At48k, 21, 48000.0, kBandEdgeHz, 40.0, 1.0, true},
    {FIRTapTableId::kPostQuality2At96k, 99, 96000.0, kTransitionCutoffHz, 40.0, 1.0, false},
    {FIRTapTableId::kPostQuality2At48k, 50, 48000.0, kTransitionCutoffHz, 40.0, 1.0, false},
}};

// The table, built on first use. An id outside the enumeration gives an empty table.
FIRTapTable GetFIRTapTable(FIRTapTableId id);

}  // namespace TKZ5
