/*
 * Models one resonance as a centre frequency, a level in dB and a bandwidth. Set clamps the
 * bandwidth and caches a linear gain, which GainAt, LevelAt and ResponseAt all multiply into a
 * table look-up taken at the signed distance from the centre. The chunk body is empty in both
 * directions, and the type registers for the "RESO" tag.
 */
#include "sms/resonance.h"

#include <cfloat>
#include <cmath>
#include <new>

#include "sms/amplitude.h"
#include "sms/resonance_table.h"

namespace TKZ5 {

CResonance::CResonance() : CChunk(MakeTag("RESO")) {}
CResonance::~CResonance() = default;

CChunk* CResonance::Create() { return new (std::nothrow) CResonance(); }

int CResonance::WriteBody(ChunkStream&) { return 0; }
int CResonance::ReadBody(ChunkStream&) { return 0; }

void CResonance::Set(double f, double a, double bw) {
  frequency = f;
  amplitude = a;
  // Example: a bandwidth of 5 is stored as 20, and one of 2000 is stored as 1500.
  bandwidth = bw < kMinBandwidth ? kMinBandwidth : (bw > kMaxBandwidth ? kMaxBandwidth : bw);
  if (a > -FLT_MAX) {  // at or below the float floor means silence
    // The gain is computed in double but passes through float before it is stored.
    linearGain = static_cast<float>(kFullScale * std::exp(a * kDbToNeper));
  } else {
    linearGain = 0.0;
  }
}

void CResonance::CopyValuesFrom(const CResonance& other) {
  frequency = other.frequency;
  amplitude = other.amplitude;
  linearGain = other.linearGain;
  bandwidth = other.bandwidth;
}

double CResonance::GainAt(double f) const {
  // The look-up folds negative distances onto positive ones, so the gain is symmetric about the
  // centre.
  return LookupResonanceTable(ResonanceGainTable(), bandwidth, f - frequency) * linearGain;
}

float CResonance::LevelAt(double f) const { return AmplitudeToDB(static_cast<float>(GainAt(f))); }

void CResonance::ResponseAt(double f, double* gain, double* phase) const {
  double tableGain = 0.0;
  LookupResonanceResponse(bandwidth, f - frequency, &tableGain, phase);
  *gain = tableGain * linearGain;
  // The negated comparison also zeroes the phase when f or the centre frequency is NaN.
  if (!(f >= frequency)) *phase = 0.0;
}

}  // namespace TKZ5

namespace {
TKZ5_REGISTER_CHUNK("RESO", &TKZ5::CResonance::Create);
}  // namespace
