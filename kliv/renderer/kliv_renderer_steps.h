#pragma once

// Self-contained numeric steps of the KLIV renderer's output-frame, synthesis and shaping passes,
// kept apart from the renderer so that each can be checked on its own: the folded-cepstrum minimum
// phase of a harmonic log-amplitude spectrum, the smoothing of a spectrum toward the previous frame's,
// the cepstral smoothing and iterated envelope estimate of a dB series, the formant warp and the
// brightness boost, the weight of a repeated source frame, the magnitude of a frame read at a scaled
// harmonic number and the choice of the source peak that feeds an output harmonic.
//
//   float S[258] = {};                          // bins 0 .. 128 of a 256-point spectrum
//   for (int h = 1; h < count; ++h) S[2 * h] = std::max(mag[h], -100.0f) * kDbToLog;
//   MinimumPhaseFromLogAmplitudes(kernel, S, 256);
//   // S[2k] is now the log amplitude and S[2k + 1] the minimum phase of bin k
//
// Spectra use the kernel's packed layout (n + 2 floats, bin k at 2k and 2k + 1). Every routine keeps
// its reads and writes inside the arrays it is given and turns non-finite or out-of-range indexes into
// clamped ones instead of undefined conversions.

#include <cstdint>

#include "kliv/renderer/kliv_frame_helpers.h"
#include "kliv/renderer/kliv_renderer_shared.h"

namespace tkz::kliv {

// The minimum phase of the log-amplitude spectrum in S (S[2h] for the harmonics h >= 1 of an M-point
// spectrum, imaginary parts 0): the zero-frequency bin takes the first harmonic's level plus 13 dB
// (at least -100 dB), the real cepstrum (inverse transform) is folded onto its causal half and
// transformed forward again, leaving S[2k] the log amplitude and S[2k + 1] the minimum phase of bin
// k. M is a power of two from 4 to 131072; S holds M + 2 floats.
void MinimumPhaseFromLogAmplitudes(NPW::SpectralFrameProcessor& kernel, float* spectrum, int M);

// Moves S[0 .. M-1] toward the previous frame's Sp by the share `weight` of their wrapped difference
// (log amplitudes and phases alike), unless Sp is marked empty (Sp[0] = kEmptySpectrumMark); then Sp
// (`previousLength` floats) is cleared and receives S[0 .. M+1]. With `extent` (the count of leading
// values of Sp that may be non-zero, updated here) only those are cleared.
void SmoothTowardPreviousSpectrum(float* spectrum, float* previous, int M, int previousLength, float weight,
                                  int* extent = nullptr);

// The weight of the previous spectrum for a frame whose level jumped by `levelJump` dB: 0.75, falling
// to 0 as |jump| goes from 7 to 12 dB.
float PreviousSpectrumWeight(bool hasJump, float levelJump);

// Cepstral low-pass of a dB series u[0 .. L-1] into y (K + 2 floats, K a power of two with
// K / 2 >= L - 1, 2 <= K <= 131072): levels floored at -150 dB, mirrored into an even sequence of
// period K, quefrencies from `cut` on tapered to 0 at 1.2 cut, back to dB. y[0 .. L-1] is the result;
// u and y must differ.
void SmoothDbSeries(NPW::SpectralFrameProcessor& kernel, const float* u, int L, int K, float cut, float* y);

// The upper envelope of u[0 .. L-1]: a smooth curve at cut1 raised over eleven rounds by the smoothed
// (at cut2) part of u above it, each round's correction damped toward the last one. The four work
// arrays hold K + 2 floats each; the envelope is left in `envelope` (entries 0 .. L-1).
struct EnvelopeWork {
  float* envelope;
  float* residual;
  float* correction;
  float* previousCorrection;
};
void EstimateUpperEnvelope(NPW::SpectralFrameProcessor& kernel, const float* u, int L, int K, float cut1,
                           float cut2, const EnvelopeWork& work);

// The smallest power of two above n (1 for n < 1), at most 65536 so that twice it is a transform size.
int PowerOfTwoAbove(int n);

// The frequency whose envelope level a harmonic at f takes under a formant shift s (0 = none): s > 0
// reads lower frequencies (formants move up), s < 0 higher ones, with linear joins between 200 and 500
// Hz (s > 0) and 5 and 10 kHz (s < 0). `unused` keeps the place of an argument the warp ignores.
float WarpFormantFrequency(float unused, float s, float f);

// The brightness boost in dB at f for the amount g: 30 g at 10 kHz and up to the Nyquist frequency
// (exclusive), a Gaussian rise below 10 kHz, 0 from the Nyquist frequency on.
float BrightnessBoostAt(float nyquist, float g, float f);

// Formant shift of a voiced frame's harmonic magnitudes: the harmonics up to the Nyquist frequency
// become the points of `curve` (a cubic point curve, set up afresh, reused storage), its ends take the
// outer harmonics' levels less 3 dB, and every harmonic below the Nyquist frequency reads the curve at
// its warped frequency. Nothing for s = 0.
void ShiftFormants(NPW::CSMSFrame& frame, float s, float nyquist, NPW::CEnvelope& curve);

// Brightness on a frame's harmonic magnitudes: the boost added to the harmonics but the last two, then
// all of them lowered by 0.08 times the frequency-weighted mean boost. Nothing for g <= 0.
void BrightenHarmonics(NPW::CSMSFrame& frame, float g, float nyquist);

// The weight toward the next source frame of an output frame that repeats a source frame: with c the
// read position between the two frames (0..1) and b the share of the frame spacing one output frame
// covers, i + 1 output frames fit before c and j + 1 from c on (each at most 51), and the weight is
// max(i, 1) / (max(i, 1) + 1 + j).
float RepeatWeight(double c, double b);

// The magnitude of frame q at the harmonic number h x ratio, linear between its two neighbouring
// harmonics (at least harmonic 1, at most the last peak). q has at least two peaks.
float MagnitudeAtHarmonic(const NPW::CSMSFrame& q, int h, float ratio);

// Inputs of the source-peak choice for output harmonic k of a voiced frame.
struct SourcePeakChoice {
  int k = 1;
  float transposition = 1.0f;    // T
  float warp = 0.0f;             // D[k], the timbre map's position of harmonic k
  float warpRatio = 1.0f;        // q = D[k] / (f_k / Nyquist)
  int nextPeakCount = -1;        // X's peak count, -1 without X
  bool regionHasTwoFrames = true;
  bool previousUsable = false;   // the previous source frame is voiced and holds peak k
  int previousChoice = 0;        // e: the choice made for harmonic k before
};
// The peak of the current source frame c (at least two peaks) that feeds the output harmonic: the
// nearest one after transposition and warp, or a neighbour that stands 10 dB (when it was chosen
// before) or 15 dB above it.
int ChooseSourcePeak(const NPW::CSMSFrame& c, const SourcePeakChoice& in);

// A list of 20-byte records held as a begin and an end pointer.
inline constexpr int kRecordBytes = 20;
struct RecordList {
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
};
// The number of whole records between the two pointers (0 for an empty or reversed list).
int RecordCount(const RecordList& list);
// The address of record i, or null outside [0, RecordCount).
const uint8_t* RecordAt(const RecordList& list, int i);

}  // namespace tkz::kliv
