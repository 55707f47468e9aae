#pragma once

// Deterministic sung-like test signals for the F0 estimators: harmonic tones under a vowel's formant
// envelope (/a/: 730, 1090, 2440 Hz) with a 6 dB per octave tilt, 2 s at the given rate, silent for
// 0.15 s, a 30 ms raised-cosine attack, a 30 ms release ending at 1.88 s, silence after. The phase of
// each harmonic is accumulated, so glides and vibrato stay continuous.
//
//   F0Signal s = MakeF0Signal("vibrato", 44100.0);
//   s.samples;          // 2 s of samples on the 16-bit scale
//   s.f0At(t);          // the true F0 in Hz at time t, 0 where the tone is silent
//   s.events;           // onset, release end and jumps (s): frames next to them are not scored
//
// ScoreF0 scores one pitch per frame (frame k centred at k x hop): the frames scored are those whose
// centre lies where the tone sounds, less the three frames nearest each event; gross counts a scored
// frame judged unvoiced or more than 20 % off, cents is the mean absolute error of the others.
//
// Names: steady110, steady220, steady440, steady880, glide (220 to 440 Hz over 1 s), vibrato (330 Hz,
// 5.5 Hz, +-100 cents), jump (220 then 440 Hz). An unknown name gives an empty signal.

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

struct F0Signal {
  std::string name;
  double rate = 44100.0;
  std::vector<float> samples;
  std::function<double(double)> f0At;
  std::vector<double> events;
};

inline const std::vector<std::string>& F0SignalNames() {
  static const std::vector<std::string> names = {"steady110", "steady220", "steady440", "steady880",
                                                 "glide",     "vibrato",   "jump"};
  return names;
}

inline F0Signal MakeF0Signal(const std::string& name, double rate = 44100.0) {
  constexpr double kOnset = 0.15, kAttack = 0.03, kEnd = 1.88, kLength = 2.0;
  F0Signal s;
  s.name = name;
  s.rate = rate;
  std::function<double(double)> contour;
  if (name.rfind("steady", 0) == 0) {
    const double f = std::stod(name.substr(6));
    contour = [f](double) { return f; };
  } else if (name == "glide") {
    contour = [](double t) { return 220.0 * std::pow(2.0, std::clamp(t - 0.5, 0.0, 1.0)); };
  } else if (name == "vibrato") {
    contour = [](double t) { return 330.0 * std::pow(2.0, std::sin(2 * std::numbers::pi * 5.5 * t) * 100.0 / 1200.0); };
  } else if (name == "jump") {
    contour = [](double t) { return t < 1.0 ? 220.0 : 440.0; };
    s.events.push_back(1.0);
  } else {
    s.f0At = [](double) { return 0.0; };
    return s;
  }
  s.events.push_back(kOnset);
  s.events.push_back(kEnd);
  s.f0At = [contour](double t) { return t >= kOnset && t <= kEnd ? contour(t) : 0.0; };

  struct Formant {
    double centre, bandwidth, gain;
  };
  const Formant formants[] = {{730.0, 90.0, 1.0}, {1090.0, 110.0, 0.5}, {2440.0, 170.0, 0.25}};
  auto envelope = [&](double f) {
    double e = 0.15;
    for (const Formant& m : formants) {
      const double x = (f - m.centre) / (m.bandwidth * 0.5);
      e += m.gain / (1.0 + x * x);
    }
    return e / (1.0 + f / 300.0);
  };
  const size_t count = static_cast<size_t>(kLength * rate);
  s.samples.assign(count, 0.0f);
  constexpr int kHarmonics = 40;
  double phase[kHarmonics] = {};
  for (size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double f0 = contour(t);
    double gain = 0.0;
    if (t >= kOnset && t < kOnset + kAttack) gain = 0.5 - 0.5 * std::cos(std::numbers::pi * (t - kOnset) / kAttack);
    else if (t >= kOnset + kAttack && t < kEnd - kAttack) gain = 1.0;
    else if (t >= kEnd - kAttack && t < kEnd) gain = 0.5 + 0.5 * std::cos(std::numbers::pi * (t - (kEnd - kAttack)) / kAttack);
    double v = 0.0;
    for (int h = 1; h <= kHarmonics; ++h) {
      phase[h - 1] += 2 * std::numbers::pi * h * f0 / rate;
      if (phase[h - 1] > 2 * std::numbers::pi) phase[h - 1] -= 2 * std::numbers::pi;
      if (h * f0 < 0.45 * rate) v += envelope(h * f0) * std::sin(phase[h - 1] + 0.3 * h * h);
    }
    s.samples[i] = static_cast<float>(gain * 12000.0 * v);
  }
  return s;
}

struct F0Score {
  int frames = 0;
  double grossPercent = 0.0;
  double cents = 0.0;
};

inline F0Score ScoreF0(const F0Signal& signal, const std::vector<float>& pitches, int hop) {
  F0Score score;
  int gross = 0, fine = 0;
  double centsSum = 0.0;
  for (size_t k = 0; k < pitches.size(); ++k) {
    const double t = static_cast<double>(k) * hop / signal.rate;
    const double truth = signal.f0At(t);
    if (truth <= 0.0) continue;
    bool nearEvent = false;
    for (double e : signal.events) nearEvent = nearEvent || std::fabs(t - e) * signal.rate / hop < 1.5;
    if (nearEvent) continue;
    ++score.frames;
    const double p = pitches[k];
    if (!(p > 0.0) || std::fabs(p - truth) > 0.2 * truth) {
      ++gross;
    } else {
      ++fine;
      centsSum += std::fabs(1200.0 * std::log2(p / truth));
    }
  }
  score.grossPercent = score.frames > 0 ? 100.0 * gross / score.frames : 0.0;
  score.cents = fine > 0 ? centsSum / fine : 0.0;
  return score;
}
