#pragma once

// Curves made from spectra: a value list stretched linearly onto more entries, and spectral envelopes
// (NPW::CEnvelope, cubic, dB) drawn over a frame's peaks or over the maxima of a dB spectrum.
//
//   NPW::CEnvelope envelope;
//   NPW::EnvelopeFromPeaks(envelope, 22050.0f, frame, indices.data(), count);  // positions f / 22050
//   float level = envelope.GetValue(1000.0 / 22050.0);
//
// They read only the entries named by their counts and never write past `out[M - 1]`.

#include <cstdint>

namespace NPW {

class CEnvelope;
class CSMSFrame;

// K values stretched onto M entries: a rise from 0 over the first half step, straight lines between
// the values (M / K entries apart), a fall over the last half step, and out[M - 1] = 0.
void StretchEnvelopeLinear(const float* values, int K, float* out, int M);

// An envelope over the listed peaks of a frame (indices into its peak arrays, in rising frequency):
// peaks on steep rising or falling slopes are left out, and a peak is taken only above the line that
// falls from the previous one by 10 .. 20 dB per 300 Hz. Positions are frequency / scale.
void EnvelopeFromPeaks(CEnvelope& envelope, float scale, const CSMSFrame& peaks, const int* indices, int count);

// An envelope over the maxima of a dB spectrum of c bins, one point every (span x 0.5 / rate) x
// (c - 1) bins, each the largest value within (span / rate) x (c - 1) bins less up to 20 dB away from
// its centre; positions are bin / (c - 1), up to the bin `limit`. The envelope is marked uniform.
void EnvelopeFromSpectrumMaxima(CEnvelope& envelope, float span, float rate, const float* spectrum, int c, int limit);

}  // namespace NPW
