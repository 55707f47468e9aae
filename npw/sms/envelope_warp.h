#pragma once

// Moving a frame's sampled spectral envelope along the frequency axis with its spectral peaks locked:
// the envelope (EnvelopeCurve, one dB value per bin) and its phases (EnvelopePhases) are rebuilt from
// peak-to-peak regions, each shifted whole to where a warp map sends its peak, with short cross-fades
// between neighbouring regions, optional energy correction per peak, and a per-bin phase accumulator
// that carries the phase advance of the shift from frame to frame.
//
//   NPW::EnvelopeWarpState state;            // one per sound, frames passed in time order
//   state.rate = 44100.0f;
//   state.timeStep = 256.0f / 44100.0f;
//   state.phaseSource = &scratchFrame;       // receives a copy of each frame's phases
//   frame.WarpEnvelopeByCents(700.0f, &state);   // below 2500 Hz up a fifth, back to the identity by 3500
//
// Guarantees: bins past the warp region's end are never changed; every read of a curve or array by a
// bin index computed from the map stays inside it (outside bins read as silence and phase 0); a frame
// that is unvoiced clears the accumulator and is left unchanged.

#include <cstdint>

#include "npw/base/envelope.h"

namespace NPW {

class CSMSFrame;

struct EnvelopeWarpState {
  // The first bin, at most 999 interior peaks, and the bin count that closes the last region.
  static constexpr int kMaxPeakEntries = 1001;
  static constexpr int kMaxInteriorPeaks = 999;

  float rate = 44100.0f;   // Hz; the envelope covers 0 .. rate / 2
  float timeStep = 0.0f;   // seconds between successive frames
  CEnvelope phaseAccumulator;  // one phase offset per bin, radians in [0, 2 pi)
  CEnvelope warpMap;           // normalised source frequency -> normalised destination frequency
  CEnvelope sourceCopy;        // the frame's envelope as it was when the warp started
  CSMSFrame* phaseSource = nullptr;  // not owned; receives the frame's phases before they are rebuilt
  int energyCorrection = 0;    // nonzero: every region scaled by its peak's band energy ratio
  CEnvelope inputBandEnergy;
  CEnvelope outputBandEnergy;
  CEnvelope warpedEnvelope;
  float peakBins[kMaxPeakEntries] = {};
  float peakFactors[kMaxPeakEntries] = {};
  int32_t peakCount = 0;
};

}  // namespace NPW
