#pragma once

// The real-time renderer's comb of gains over a frame's spectrum entries: close to 1 - 0.95 P at each
// harmonic, 1 - 0.8 P at a harmonic's edge and 1 - 0.3 P between harmonics (P = base^0.25, base from the
// breathiness amount and the sequenced renderer's noise amount), with a level compensation that keeps
// the loudness of the comb's output near that of its input.
//
//   HarmonicGainShaper shaper(&timeline, 44100.0f);   // at an engine's start
//   shaper.ShapeFrame(frame, frameNumber, 220.0f, 0.4f);
//   if (shaper.enabled) gain = shaper.gains[entry] * shaper.outputGain;
//
// Guarantees: the gain array is made at construction for 1025 entries and grows only for a frame with
// more; a frame whose pitch is too low for its resolution, or an amount of 0, leaves the shaper disabled.

#include <cstdint>
#include <vector>

namespace TKZ5 {

class CSMSFrame;
class TrackTimeline;

class HarmonicGainShaper {
 public:
  HarmonicGainShaper(TrackTimeline* timeline, float rate);
  void Release();
  void ShapeFrame(const CSMSFrame& frame, int32_t frameNumber, float pitch, float amount);

  // The pitch weight of the compensation: 0.5 below 200 Hz, up to 1.6 at 300..400 Hz, 1 from 700 Hz.
  static float PitchWeight(float pitch);

  float rate;
  float halfRate;
  TrackTimeline* timeline;  // not read
  uint8_t enabled = 0;
  std::vector<float> gains;
  int32_t count = 0;
  float outputGain = 1.0f;
  float baseGain = 1.0f;
  float centreDepth = 0.05f;
  float edgeDepth = 0.2f;
  float interDepth = 0.7f;
  float outerDepth = 1.0f;
  int32_t widthMode = 0;
  float harmonicWidth = 80.0f;
  float interWidth = 80.0f;
  float bandDepths[6] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  int32_t bandMode = 2;
  float bandEdges[3] = {90.0f, 30.0f, 10.0f};
  float noiseAmount = 0.0f;  // written by the sequenced renderer only
};

}  // namespace TKZ5
