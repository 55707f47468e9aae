#pragma once

// Harmonic levels of a held voiced sound at a known fundamental, measured directly on its samples: each
// harmonic's amplitude is a Hann-weighted DFT at exactly k x F0 over the stretch, so nothing of the
// engine's own analysis or frames takes part. Levels are dB of the 16-bit full scale (an amplitude of
// 32768 is 0 dB).
//
//   const std::vector<HarmonicLevel> sung = MeasureHarmonics(samples, 44100.0, 220.0, 4000.0);
//   const BandLevels bands = BandLevelsOf(sung);            // 0-0.5, 0.5-1, 1-2, 2-4 kHz
//   const double at700 = EnvelopeAt(recorded, 700.0);       // the recording's envelope between harmonics

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace tkz::test {

struct HarmonicLevel {
  double frequency;  // Hz
  double db;         // re an amplitude of 32768
};

// The harmonics k x f0 (k = 1, 2, ...) below `top` Hz of the samples.
inline std::vector<HarmonicLevel> MeasureHarmonics(std::span<const int16_t> x, double rate, double f0, double top) {
  std::vector<HarmonicLevel> out;
  const size_t n = x.size();
  if (n < 2 || !(f0 > 0.0)) return out;
  std::vector<double> window(n);
  double weight = 0.0;
  for (size_t i = 0; i < n; ++i) {
    window[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n - 1));
    weight += window[i];
  }
  for (int k = 1; k * f0 < top; ++k) {
    const double w = 2.0 * std::numbers::pi * k * f0 / rate;
    // The rotation by recurrence, renormalised now and then against drift.
    double re = 0.0, im = 0.0, c = 1.0, s = 0.0;
    const double cw = std::cos(w), sw = std::sin(w);
    for (size_t i = 0; i < n; ++i) {
      const double v = window[i] * x[i];
      re += v * c;
      im -= v * s;
      const double nc = c * cw - s * sw;
      s = s * cw + c * sw;
      c = nc;
      if ((i & 1023) == 1023) {
        const double r = std::hypot(c, s);
        c /= r;
        s /= r;
      }
    }
    const double amplitude = 2.0 * std::hypot(re, im) / weight;
    out.push_back({k * f0, 20.0 * std::log10(std::max(amplitude, 1e-9) / 32768.0)});
  }
  return out;
}

inline constexpr std::array<double, 5> kBandEdges = {0.0, 500.0, 1000.0, 2000.0, 4000.0};
inline constexpr size_t kBands = kBandEdges.size() - 1;
using BandLevels = std::array<double, kBands>;

// Per band, the power mean of the harmonics' amplitudes in dB (NaN for a band without harmonics).
inline BandLevels BandLevelsOf(const std::vector<HarmonicLevel>& harmonics) {
  BandLevels levels{};
  for (size_t b = 0; b < kBands; ++b) {
    double power = 0.0;
    int count = 0;
    for (const HarmonicLevel& h : harmonics) {
      if (h.frequency < kBandEdges[b] || h.frequency >= kBandEdges[b + 1]) continue;
      power += std::pow(10.0, h.db / 10.0);
      ++count;
    }
    levels[b] = count > 0 ? 10.0 * std::log10(power / count) : std::nan("");
  }
  return levels;
}

// The level of the whole harmonic series: 10 log10 of the summed harmonic powers (dB re 32768).
inline double SeriesLevel(const std::vector<HarmonicLevel>& harmonics) {
  double power = 0.0;
  for (const HarmonicLevel& h : harmonics) power += std::pow(10.0, h.db / 10.0);
  return 10.0 * std::log10(std::max(power, 1e-30));
}

// The spectral envelope the harmonics sample: their dB levels joined by straight lines over frequency,
// held flat below the first and above the last.
inline double EnvelopeAt(const std::vector<HarmonicLevel>& harmonics, double f) {
  if (harmonics.empty()) return std::nan("");
  if (f <= harmonics.front().frequency) return harmonics.front().db;
  for (size_t k = 1; k < harmonics.size(); ++k) {
    if (f <= harmonics[k].frequency) {
      const HarmonicLevel& a = harmonics[k - 1];
      const HarmonicLevel& b = harmonics[k];
      return a.db + (b.db - a.db) * (f - a.frequency) / (b.frequency - a.frequency);
    }
  }
  return harmonics.back().db;
}

// The envelope read at other frequencies (those of a transposed series), `offset` dB added.
inline std::vector<HarmonicLevel> EnvelopeAtHarmonics(const std::vector<HarmonicLevel>& envelope,
                                                      const std::vector<HarmonicLevel>& at, double offset) {
  std::vector<HarmonicLevel> out;
  out.reserve(at.size());
  for (const HarmonicLevel& h : at) out.push_back({h.frequency, EnvelopeAt(envelope, h.frequency) + offset});
  return out;
}

}  // namespace tkz::test
