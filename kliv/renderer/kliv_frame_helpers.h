#pragma once

// Numeric routines, curve samplers and frame accessors the KLIV renderer's passes share: cubic
// interpolation of a float series and of curves through the process-wide cubic weight table, readings
// of a spectral-model frame's harmonic series at a frequency, and the feature block of output frames.
//
//   float m = tkz::kliv::HarmonicMagnitudeAt(frame, 440.0f);   // dB at 440 Hz over peaks 1 ..
//   tkz::kliv::SampleCurveOnGrid(timbreMap, step, D, count, 0.0f);
//
// The phase helpers (WrapPhase, PhaseDifference), AbsValue and DbToAmplitude are those of
// npw/base/numeric_routines.h; the frame-pair lookup and DeleteFrames are the frame list's own.

#include <cstdint>

#include "npw/base/numeric_routines.h"

namespace NPW {
class CEnvelope;
class CSMSFrame;
class SpectralFrameProcessor;
}  // namespace NPW

namespace tkz::kliv {

// Windows in the process-wide window set.
inline constexpr int kKlivWindowCount = 16;

// ln(10) / 20: dB into the natural logarithm of an amplitude.
inline constexpr float kDbToLog = 0.1151292546497f;

// The value at fractional index x of v[0 .. n-1] (n >= 1): v[0] at or below 0, v[n-1] from n - 1 on,
// v[a] for a fraction below 1e-8, linear for n <= 2, else the cubic weights of row int(f x 499) over
// v[a-1] .. v[a+2] with the neighbours clamped into the array.
float SplineSeriesValue(const float* v, int n, float x);

// Adds into out[k] (k < m) the curve through (x[i], y[i]) (a points, ascending x) at start + k step:
// y[0] before the first point, y[a-1] after the last, cubic between for more than two points, linear
// for two. Returns the last value added (0 when m < 1 or a < 1).
float AddCurveOnGrid(const float* x, const float* y, int a, float step, float* out, int m, float start);

// Writes out[k] (k < m) with the curve's value at start + k step: the first point's value before it,
// the last point's after it, the same interpolation as AddCurveOnGrid between. All zeros when the grid
// never reaches the first point or starts at or after the last one. A curve stored as samples (not
// points) is read with its own GetValue.
void SampleCurveOnGrid(const NPW::CEnvelope& curve, float step, float* out, int m, float start);

// Writes out[i] with the curve's value at positions[i] (ascending; the cursor only moves forward).
void SampleCurveAtPositions(const NPW::CEnvelope& curve, const float* positions, int m, float* out);

// The frame's feature block, added when missing; `clear` zeroes it. 0.
int EnsureFeatureBlock(NPW::CSMSFrame& frame, int clear);
// Float word k (1 .. 137) of the frame's feature block; 0 without a block.
float FeatureValue(const NPW::CSMSFrame& frame, int k);

// The harmonic series of a frame at frequency f (Hz), read at index f / freq[1] - 1 over entries
// 1 .. count-1: peak magnitudes, the LF array (first envelope array) and the HF array (second one).
// 0 when the frame lacks the series, has fewer than two entries or a peak 1 at or below 0 Hz.
float HarmonicMagnitudeAt(const NPW::CSMSFrame& frame, float f);
float SmoothMagnitudeAt(const NPW::CSMSFrame& frame, float f);
float ModulationAt(const NPW::CSMSFrame& frame, float f);

// Synthesises the frame's parts into `out` with the processor: bit 1 of `parts` its envelope (when the
// frame holds one), bit 0 its peaks (when it holds any), both over half the processor's FFT size (a
// quarter with overlap 0); the processor's previous frame then takes the frame's time. 0.
int SynthesizeFrameParts(NPW::SpectralFrameProcessor& processor, NPW::CSMSFrame& frame, uint8_t parts, float* out,
                         int size, int envelopeLength, float gain);

// A frame is voiced when it has a pitch above the no-pitch mark.
bool IsVoicedFrame(const NPW::CSMSFrame& frame);
// The frame's pitch in Hz (0 when unvoiced).
float FramePitchHz(const NPW::CSMSFrame& frame);
// True when the frame holds the LF / HF array with at least one entry.
bool HasLFArray(const NPW::CSMSFrame& frame);
bool HasHFArray(const NPW::CSMSFrame& frame);

// The process-wide tables of the renderer: the window set (16 four-term Blackman-Harris windows of
// lengths 2^(j+2) + 1) and the resample kernel table (17 rows of 16 taps), built once per process on
// first use (thread-safely) and never written afterwards.
const float* KlivWindow(int j);
int KlivWindowLength(int j);
void EnsureKlivWindowSet();
bool IsResampleKernelTableBuilt();
void EnsureResampleKernelTable();
// Row `phase` (0 .. 16) of the kernel table (16 values).
const float* ResampleKernelRow(int phase);
// The symmetric 257-tap low-pass prototype the table is made from.
const double* ResamplePrototype();

}  // namespace tkz::kliv
