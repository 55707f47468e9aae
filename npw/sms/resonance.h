#pragma once

// One resonance of the analysis side's EpR voice model: a centre frequency, an amplitude in dB relative
// to the excitation and a bandwidth, with the response of an analytic two-pole resonator. The resonator
// is a prototype at 22050 Hz whose pole sits at half that rate; the response is read with the
// prototype's peak moved onto the centre frequency and tapered by a Gaussian of the distance from it.
// (The engine's twin, sms/resonance.h, reads tabulated responses instead.)
//
//   NPW::CResonance r;                 // 1000 Hz, -20 dB, 200 Hz
//   r.Set(700.0, -12.0, 90.0);
//   double level = r.GetResponseDB(700.0);   // -12 (the amplitude, at the centre)
//
// Guarantees: the bandwidth is always within [20, 1500] Hz; the derived terms (gain, a0, b1, b2,
// normaliser, rate) are written only by Set, so they always match the three values. It is the chunk
// "RESO", whose stored body is empty: frame bodies store resonance values themselves.

#include <cstdint>

#include "npw/base/chunk.h"

namespace NPW {

class CResonance : public CChunk {
 public:
  static constexpr double kMinBandwidth = 20.0;
  static constexpr double kMaxBandwidth = 1500.0;
  static constexpr double kPrototypeRate = 22050.0;

  // "RESO", then Set(1000, -20, 200).
  CResonance();
  ~CResonance() override = default;
  // The registry's factory for "RESO": a resonance built in zero-filled storage.
  static CChunk* Create(uint32_t tag);
  // Zeroes the raw storage of one resonance (sizeof(CResonance) bytes) before one is constructed in it;
  // 0. Create does this.
  static int ZeroFill(void* storage);

  int WriteBody(ChunkStream& stream) override;  // nothing stored; 0
  int ReadBody(ChunkStream& stream) override;   // nothing read; 0

  // Stores the values (bandwidth clamped to [20, 1500]) and recomputes every derived term.
  void Set(double centreHz, double amplitudeDb, double bandwidthHz);
  void SetAmplitude(double amplitudeDb) { Set(centre, amplitudeDb, bandwidth); }
  void SetCentre(double centreHz) { Set(centreHz, amplitude, bandwidth); }
  void SetBandwidth(double bandwidthHz) { Set(centre, amplitude, bandwidthHz); }
  // target->Set(centre, amplitude, bandwidth) when target is given. 0.
  int CopyTo(CResonance* target) const;

  // Linear response at f Hz (the gain at the centre).
  double GetResponse(double f) const;
  // The response read in parts, for searches that try many values at the same frequencies: the
  // cosine and sine of the prototype frequency at f and the taper there depend on the centre alone;
  // ResponseAt(cos, sin, taper) gives exactly GetResponse(f) from them.
  void AngleAt(double f, double* cosine, double* sine) const;
  double TaperAt(double f) const;
  double ResponseAt(double cosine, double sine, double taper) const;
  // The response in dB re 32768 (the amplitude at the centre), -FLT_MAX where it is 0.
  double GetResponseDB(double f) const;
  // Writes the linear response and the phase term used for synthesis; returns the unscaled phase term.
  double GetResponseAndPhase(double f, double* linear, double* phase) const;
  // out becomes the resonance `factor` of the way from this one to other: centre on the cents scale,
  // amplitude and bandwidth linearly. Nothing when other or out is null. 0.
  int Interpolate(const CResonance* other, CResonance* out, float factor) const;

  double centre = 0.0;      // Hz
  double amplitude = 0.0;   // dB re the excitation; -FLT_MAX silent
  double gain = 0.0;        // 32768 x 10^(amplitude / 20), computed in single precision
  double bandwidth = 0.0;   // Hz, within [20, 1500]
  double rate = 0.0;        // the prototype's sampling rate, 22050 after Set
  double a0 = 0.0;          // numerator 1 - b1 - b2
  double b1 = 0.0;          // -2r, r = exp(-pi bandwidth / 22050)
  double b2 = 0.0;          // -r^2
  double normaliser = 0.0;  // a0 / |D(pi)|: scales the peak of the prototype to 1

 private:
  // |D(w)| of the prototype and its re and im parts at frequency f.
  double Denominator(double f, double* re, double* im) const;
  double DenominatorFrom(double cosine, double sine, double* re, double* im) const;
  // The linear response at f from the prototype's |D(w)| there (shared by both response readers).
  double ResponseFrom(double f, double d) const;
};

}  // namespace NPW
