#pragma once

// The spectral features of the analysis' frames: what the frame step draws from a slot's spectra and
// peaks into the frames (FeatureBlock words, peak levels, envelopes, curves), each as a function of
// its inputs so that the driver calls it on the slot its stage works on.
//
//   float ratio = NPW::PeakBandRatio(slot.peaks.table.get(), slot.peaks.count);   // word 7
//   NPW::PrunePeakSlopes(slot.peaks, dropBelow40Hz);                               // steep flanks out
//   frame.featureBlock->Word(8) = NPW::SpectralSlope(frame);                       // dB per octave / 10
//
// Spectra are those of a FrameSlot: a power spectrum of n + 1 values over 0 .. nyquist and a complex
// spectrum of 2n + 2 floats (bin k at 2k, 2k + 1). Frequencies map to bins over the analysis' own
// Nyquist frequency, whatever the sample rate. Levels are dB relative to 32768; a peak or envelope
// magnitude of 10000 is a missing value and is read by none of these. None of them reads past the
// arrays it is given, and none lets a silent bin (-FLT_MAX dB) overflow a sum.

#include <cstdint>
#include <span>

#include "npw/base/spectral_peaks.h"
#include "npw/sms/frame.h"

struct FrameSlot;

namespace NPW {

// Mean linear amplitude of the peaks from 7 to 9 kHz over that of the peaks from 100 Hz to 1.5 kHz
// (each scan stops at the first peak above its band); -1 without peaks or without a low band.
float PeakBandRatio(const SpectralPeak* peaks, int count);

// Removes peaks on steep flanks: a peak whose right neighbour is more than 0.4 dB per Hz higher, the
// right neighbour of a peak it lies more than 0.4 dB per Hz below, and with dropBelow40 every peak
// under 40 Hz before the first one above. The table stays in order; returns the new count.
int PrunePeakSlopes(SpectralPeakList& peaks, bool dropBelow40);

// Peak levels relative to the spectrum smoothed in bands around every 100 Hz up to limit (Hz): 0 dB
// at or above the smoothed level, the difference down to 30 dB below it, -200 beneath, then a tilt of
// -5 dB per kHz. Peaks above limit and the last two peaks keep their levels.
void RelativePeakLevels(const float* power, int binCount, float nyquist, float limit, SpectralPeak* peaks, int count);

// Accumulators of one analysis band of the phase features.
struct BandPhaseAccumulator {
  float sum = 0.0f;
  int32_t count = 0;
  float highSum = 0.0f;  // sum of the values above 0.2
};
// Bands of width 1500 Hz from 0, the last ending at nyquist: at least one.
int BandCountFor(float nyquist);
// The phase slope of every peak's lobe (the power-weighted mean phase step between neighbouring bins,
// halved; 0 for a lobe of three bins or fewer) gathered by band into words 51 + b (their means) and
// word 10 (the sum of the means). bands is cleared first; a peak above nyquist counts in no band.
void BandPhaseFeatures(const float* power, const float* spectrum, int binCount, float nyquist, const SpectralPeak* peaks,
                       int count, std::span<BandPhaseAccumulator> bands, FeatureBlockRecord& block);

// sqrt of the summed squared differences of words 92 .. 110 between two frames, over 19.
float SpectralFlux(const FeatureBlockRecord& older, const FeatureBlockRecord& newer);

// Weighted mean level (dB) of the bins from 1 kHz up, the weight rising linearly to 1 at 3 kHz;
// false (level untouched) when 1 kHz lies at or beyond the last bin.
bool HighBandLevel(const float* power, int binCount, float nyquist, float* level);

// The pitch re-estimated from the loudest peak within half a pitch of each of the first 15 harmonics,
// their frequencies divided by their harmonic numbers and weighted by linear amplitude. False (pitch
// untouched) when no harmonic has a peak with a level above silence.
bool HarmonicReestimate(const SpectralPeak* peaks, int count, float pitch, float* result);

// Words 11 .. 50 (the means of a curve through the frame's peaks over 40 triangular bands with 42
// edges in Hz) and words 91 .. 110 (their first 20 cosine coefficients; words 111 .. 130 cleared).
// Needs a voiced frame with peak arrays and a FeatureBlock.
void CepstralFeatures(CSMSFrame& frame, float nyquist, const float* bandEdges);

// EnvelopeMagnitudes and EnvelopePhases of n + 1 points from a complex spectrum of n bins: dB of each
// bin's magnitude and its phase (-200 dB and phase 0 for an empty bin; the end bins' phases 0 or pi by
// their sign).
void EnvelopeFromSpectrum(CSMSFrame& frame, const float* spectrum, int binCount);

// Words 136 (level of harmonics 3 to 6 over the first, dB / 100 + 5; 0 unvoiced) and 134 (level of the
// first peak / 10; -10 without one) of a frame with a FeatureBlock.
void LevelRatioFeatures(CSMSFrame& frame, const float* power, int binCount, int sampleRate);

// Every peak k with a frequency moves to (k + 1) x pitch and takes the loudest weighted bin within
// three quarters of a harmonic spacing of it. Voiced frames only.
void HarmonicPeakLevels(CSMSFrame& frame, const float* power, int binCount, float nyquist);

// PeakEnvelopeCurve from the harmonics: their peak levels (fromPeaks) or the loudest envelope value
// around each harmonic, with end points 3 dB down; the sampled envelope is then released. With
// averagePitch the harmonic spacing is the mean of the first 15 peaks' frequencies over their numbers.
void PeakEnvelopeFromHarmonics(CSMSFrame& frame, float nyquist, bool averagePitch, bool fromPeaks);

// Slope of the peak levels over octaves above the first peak (peaks below 10 kHz, at most 20), in dB
// per octave / 10; 0 with fewer than five such peaks.
float SpectralSlope(const CSMSFrame& frame);

// Salience of a fundamental at position p of a scale of c steps per d octaves above 27.5 Hz: the
// weighted spectrum values around its first 13 harmonics (below 20 kHz) combined as the largest mean
// product of neighbouring harmonics. 0 when fewer than 6 harmonics lie below 20 kHz.
float HarmonicSalience(const void* unused, int binCount, const float* spectrum, float range, int unusedCount,
                       float pitchIndex, int stepsPerUnit, int unitSteps);

}  // namespace NPW
