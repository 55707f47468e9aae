#pragma once

// The Excitation-plus-Resonances (EpR) voice model of an analysis frame's EpR set: the model level of a
// set at a frequency is its excitation curve (gain + depth (exp(slope f) - 1), in dB), plus its residual
// envelope (a dB correction on a 30 Hz grid), plus the dB value of the summed linear responses of its
// resonances. The frame operations (NPW::CSMSFrame::ApplyEpR, EvaluateEpR, EstimateEpRForGroup,
// BuildEpRModel, ...) are declared in npw/sms/frame.h; this header holds what callers use beside a
// frame: the segment table of the fast per-bin sweep, the ordering of any resonance table and the
// three grid searches of the fitting.
//
//   std::vector<NPW::CResonance*> all;
//   int32_t n = 0;
//   frame.CollectResonances(all, &n, 0, -1, -1, nullptr);   // set 0: EpR resonances, then the list
//   NPW::ResonanceSegmentTable segments;
//   NPW::BuildResonanceSegments(all.data(), n, 22050.0f, &segments);
//   int32_t cursor = 0;                                      // starts at 0 for every sweep
//   for (int k = 0; k <= 1024; ++k)                          // increasing frequencies only
//     NPW::EvaluateEpRAtFrequency(frame, all.data(), n, -1, segments, &cursor, k * 22050.0f / 1024,
//                                 22050.0f, &level[k], nullptr, nullptr, nullptr);
//
// Guarantees: levels and conversions are those of the resonance (lin(y) = exp(y ln10 / 20) 32768 in
// single precision, 0 for -FLT_MAX; dB(v) = 20 log10(v / 32768), -FLT_MAX for v not above 0); a sweep
// never reads past the table (its cursor only moves up and stops at the last segment); every fitting
// operation changes resonances only through CResonance::Set and runs on per-thread work curves, so a
// fit allocates nothing once its thread has fitted a frame of that size.

#include <cstdint>
#include <vector>

namespace NPW {

class CEnvelope;
class CResonance;
class CSMSFrame;

// lin(y) and dB(v) of the model (see above).
float EpRLinear(float dB);
float EpRDecibels(double linear);

// The reference envelope of a frame without PeakEnvelopeCurve: a cubic point curve (-20000..20000 dB)
// through every valid peak (frequency > 0, magnitude not 10000) at frequency / 22050, in harmonics times
// the pitch when the first peak frequency is below 5; its two end points lie 3 dB below their
// neighbours. out is set up afresh (its storage reused).
void BuildPeakEnvelope(const CSMSFrame& frame, CEnvelope& out);

// The set's excitation at f: gain + depth (expf(f slope) - 1), the slope term only with the set's EpR.
float ExcitationLevel(const CSMSFrame& frame, uint8_t set, float f);

// Segment i covers frequencies up to upperBound[i] and is evaluated from resonances left[i] and
// right[i] (right -1: the left one alone). For n = 1: {top, 0, -1}; for n >= 2 entry i < n - 1 is
// {centre of resonance i + 1, i, i + 1} and entry n - 1 is {top, n - 2, n - 1}. The caller owns it.
struct ResonanceSegmentTable {
  std::vector<float> upperBound;
  std::vector<int32_t> left;
  std::vector<int32_t> right;
  int32_t Count() const { return static_cast<int32_t>(upperBound.size()); }
};

// Fills the table for n resonances in centre order (empty for n < 1; storage is reused).
void BuildResonanceSegments(CResonance* const* resonances, int32_t n, float top, ResonanceSegmentTable* out);

// The fast model of set 0 at f for a sweep of increasing f: the excitation and residual envelope (the
// residual read at f / F, mapped through positionMap when given), plus the larger dB response of the
// segment's two resonances (no linear sum). With a phase wanted, below the resonance limit (*limit, or
// the set's limit) the phase is 1.2 pi (lowered towards 0.9 pi below 400 Hz) minus the slopes of the
// resonances from firstPhaseIndex up to the segment's right one; without, the limit is 15000 Hz.
// *segmentIndex is the running cursor (start it at 0). Always 0.
int EvaluateEpRAtFrequency(const CSMSFrame& frame, CResonance* const* resonances, int32_t n, int firstPhaseIndex,
                           const ResonanceSegmentTable& segments, int32_t* segmentIndex, float f, float F,
                           float* amplitude, float* phase, const float* limit, const CEnvelope* positionMap);

// Orders the first *count entries of a table of at most 25 resonances by centre when flag is non-zero
// (ties keep table order); centres of 1,000,000 Hz or more (and NaN) drop out of *count. 0.
int SortResonanceTable(int flag, int32_t* count, CResonance* const* table);

// Grid searches against the working envelope w (points first .. last, values in dB, positions times
// F in Hz): the candidate whose response has the smallest squared error to the points' linear values
// wins, ties to the earlier; when no error is below 1e30 (every candidate undefined) the result is
// `current`, the value the caller holds, instead of a step below the grid.
// Amplitude: 40 candidates lowest + i (highest - lowest) / 40.
double FitResonance(const CEnvelope& w, int32_t first, int32_t last, double centre, double bandwidth,
                    double lowestDb, double highestDb, float F, double current);
// Centre: N candidates over [F x_first, F x_last], the lower end raised to 80 Hz above set 0's EpR
// resonance when the frame has one.
double FitResonanceCentre(const CSMSFrame& frame, const CEnvelope& w, int32_t first, int32_t last,
                          double amplitudeDb, double bandwidth, int steps, float F, double current);
// Bandwidth: highest lowered to 500, lowest to highest - 10; N candidates (N < 0 counts as 1).
double FitResonanceBandwidth(const CEnvelope& w, int32_t first, int32_t last, double centre, double amplitudeDb,
                             double lowestHz, double highestHz, int steps, float F, double current);

}  // namespace NPW
