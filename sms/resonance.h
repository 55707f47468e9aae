#pragma once

#include "base/chunks/chunk.h"

namespace TKZ5 {

// One EpR resonance: a centre frequency, an amplitude and a bandwidth, with its response taken from the
// precomputed resonator tables. Stored as values inside frame bodies; its own chunk body is empty.
class CResonance : public CChunk {
 public:
  static constexpr double kMinBandwidth = 20.0;
  static constexpr double kMaxBandwidth = 1500.0;

  CResonance();
  ~CResonance() override;
  static CChunk* Create();

  int WriteBody(ChunkStream& stream) override;
  int ReadBody(ChunkStream& stream) override;

  // Stores the values, clamps the bandwidth to 20..1500 Hz and recomputes the linear gain.
  void Set(double frequency, double amplitude, double bandwidth);
  // Sets out to the blend of this resonance (t = 0) and b (t = 1): frequency in cents, amplitude and
  // bandwidth linearly. Nothing when b or out is null. 0.
  int Interpolate(const CResonance* b, CResonance* out, float t) const;
  // Copies all four values of another resonance as they stand.
  void CopyValuesFrom(const CResonance& other);

  // Linear response at f: table gain times the linear gain.
  double GainAt(double f) const;
  // The response at f in dB (-FLT_MAX for none).
  float LevelAt(double f) const;
  // Linear response and phase at f; the phase is 0 below the centre frequency.
  void ResponseAt(double f, double* gain, double* phase) const;

  double frequency = 0.0;   // Hz
  double amplitude = 0.0;   // dB
  double linearGain = 0.0;  // 32768 x 10^(amplitude / 20), in float precision
  double bandwidth = 0.0;   // Hz
};

}  // namespace TKZ5
