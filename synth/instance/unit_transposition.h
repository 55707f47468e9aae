#pragma once

// Moving a unit frame to the pitch the score asks for. A fetched frame carries the harmonics of the
// pitch it was recorded at; the instance's TransposeUnitFrame (synth/instance/unit_transposition.cpp) computes
// the frame's target fundamental (note pitch, pitch-offset curve, vibrato, the host's per-frame pitch
// override), rebuilds the harmonic series at it from the pair frames with the helpers below, raises the
// EpR gain by 6 dB per octave of transposition and reports the pitches it used in FrameParams.
//
//   TransposePeaks(pairA, pairB, fraction, ratio, halfRate, frame);   // frame's peaks at ratio x
//   frame.epRGain += TranspositionLevel(ratio, twoPhonemes, target, unit);
//
// Guarantees: the harmonics never go above 0.95 x the half sample rate (a peak at half rate + 1 marks
// where the series ends); the frame's peak storage is reused, so a frame that has held as many peaks
// before allocates nothing.

#include <cstdint>

namespace TKZ5 {

class CSMSFrame;

// The highest target fundamental that a raised pitch is limited to: 440 x 2^5 Hz.
inline constexpr float kTopFundamental = 14080.0f;

// The final fundamental from the frame's target g and the target g' after the pitch of sounding
// multiphone voices: g' limited to 14080 Hz, except that a target already above it stays as it is.
// A g not above 0 is returned unchanged.
float FinalFundamental(float target, float raised);

// Whether a ratio is transposed at all: only within (0.01, 100).
inline bool TransposableRatio(float ratio) { return ratio > 0.01f && ratio < 100.0f; }

// The frame's new peaks for the ratio (target / source fundamental): trunc(L / ratio) peaks (L = the
// peak count of a, limited to b's when fraction > 1e-8), new peak i taken from source harmonic
// round((i + 1) ratio) (blended toward b by the fraction) and scaled onto the exact multiple. Magnitudes
// and phases are left for the renderer (magnitudes "missing", phases 0).
void TransposePeaks(const CSMSFrame& a, const CSMSFrame& b, float fraction, float ratio, float halfRate,
                    CSMSFrame& frame);

// The EpR gain change (dB) of a transposition: 6 log2(c), c = ratio, or for an articulation raised
// above its recording min(ratio, 1.5 x target / unit fundamental).
float TranspositionLevel(float ratio, bool twoPhonemes, float target, float unit);

// Gives the frame's peak arrays room for n peaks (zeroed; magnitudes "missing") without giving up
// larger storage.
void SizeFramePeaks(CSMSFrame& frame, int32_t n);

}  // namespace TKZ5
