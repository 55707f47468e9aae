#pragma once

// Renders one unit of a compact KLIV database through the kvrna_ exports in the synthesis instance's
// calling order (create, load, sample info, configure, f0 curve, time map, join measurement, f0 edit,
// then per frame the timbre regression and the two audio calls, destroy), and measures the result:
// its length against the length the unit's time map implies, and its pitch (autocorrelation every
// 20 ms) against the unit's target f0 curve. Shared by the end-to-end tests and tools/kliv_render.
//
//   kliv_render::UnitSpec spec{0, {"soft"}, "multiph", 1.5f, kliv_render::Target::kGlide};
//   kliv_render::UnitResult r = kliv_render::RenderUnit(db, spec);   // r.samples, r.pitchError

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kliv/samples/kvrna_handle.h"
#include "kliv/samples/sample_track.h"
#include "npw/base/envelope.h"
#include "npw/sms/frame.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"
#include "tkz/kvrna.h"

namespace kliv_render {

enum class Target { kSteady, kGlide, kVibrato };

struct UnitSpec {
  int side = 0;
  std::vector<std::string> path;
  std::string name;
  float duration = 1.0f;
  Target target = Target::kSteady;
  float baseCents = -1200.0f;  // 220 Hz
  int maxBlocks = 4000;        // a unit that does not end stops here
  int hop = 256;               // samples per block (64..256)
};

struct PitchPoint {
  double time;      // seconds from the first delivered sample
  float measured;   // cents re 440 Hz
  float target;     // cents re 440 Hz
};

struct UnitResult {
  bool ok = false;            // loaded and configured, every export call accepted
  int blocks = 0;             // blocks delivered before the result 1
  bool ended = false;         // the unit returned 1 by itself
  std::vector<float> samples; // everything delivered
  int expected = 0;           // samples the time map implies from the render start to the sample's end
  bool finite = true;
  std::vector<PitchPoint> pitch;
  double pitchError = 0.0;    // mean absolute cents over the measured points
  double maxPitchError = 0.0;
  std::vector<float> restartBlock;  // the first block after the end (the unit starts again)
};

inline float TargetCents(Target target, double t, double duration, float base) {
  switch (target) {
    case Target::kGlide:
      return base + static_cast<float>(300.0 * std::min(1.0, std::max(0.0, t / std::max(duration, 1e-3))));
    case Target::kVibrato:
      return base + static_cast<float>(40.0 * std::sin(2.0 * M_PI * 5.0 * t));
    case Target::kSteady:
    default:
      return base;
  }
}

// The period (samples) of the strongest autocorrelation peak between minLag and maxLag, refined by a
// parabola; 0 when the window is too quiet or shows no peak.
inline double AutocorrelationPeriod(const float* x, int n, int minLag, int maxLag) {
  double energy = 0.0;
  for (int i = 0; i < n; ++i) energy += static_cast<double>(x[i]) * x[i];
  if (!(energy > 1e-3 * n)) return 0.0;
  std::vector<double> r(static_cast<size_t>(maxLag + 2), 0.0);
  for (int lag = minLag - 1; lag <= maxLag + 1; ++lag) {
    double sum = 0.0;
    double e1 = 0.0, e2 = 0.0;
    for (int i = 0; i + lag < n; ++i) {
      sum += static_cast<double>(x[i]) * x[i + lag];
      e1 += static_cast<double>(x[i]) * x[i];
      e2 += static_cast<double>(x[i + lag]) * x[i + lag];
    }
    r[static_cast<size_t>(lag)] = e1 > 0.0 && e2 > 0.0 ? sum / std::sqrt(e1 * e2) : 0.0;
  }
  double best = 0.0;
  for (int lag = minLag; lag <= maxLag; ++lag) best = std::max(best, r[static_cast<size_t>(lag)]);
  if (best < 0.5) return 0.0;
  // The first local maximum close to the best one (an octave-safe choice).
  for (int lag = minLag; lag <= maxLag; ++lag) {
    const double a = r[static_cast<size_t>(lag - 1)], b = r[static_cast<size_t>(lag)], c = r[static_cast<size_t>(lag + 1)];
    if (b >= a && b >= c && b >= 0.9 * best) {
      const double den = a - 2.0 * b + c;
      return den != 0.0 ? lag + 0.5 * (a - c) / den : static_cast<double>(lag);
    }
  }
  return 0.0;
}

inline UnitResult RenderUnit(KlivDatabase* db, const UnitSpec& spec) {
  UnitResult result;
  kvrnaHandle* handle = kvrna_Create();
  if (handle == nullptr) return result;
  KlivLabelPath path{};
  path.depth = static_cast<int32_t>(spec.path.size());
  for (size_t i = 0; i < spec.path.size() && i < 4; ++i) std::strncpy(path.names[i], spec.path[i].c_str(), 64);
  bool ok = kvrna_CKLIVloadSample(db, spec.side, path, spec.name.c_str(), handle) == 0;
  handle->hop = spec.hop;  // the load sets the standard hop; the configuration plans with this one
  KlivSampleInfo info{};
  ok = ok && kvrna_getSampleInf(&info, handle) == 0;
  const int n = static_cast<int>(std::lround(spec.duration / 0.01)) + 1;
  std::vector<float> times(static_cast<size_t>(n)), targets(static_cast<size_t>(n)), overrides(static_cast<size_t>(n), -FLT_MAX);
  for (int j = 0; j < n; ++j) {
    times[static_cast<size_t>(j)] = static_cast<float>(j * 0.01);
    targets[static_cast<size_t>(j)] = TargetCents(spec.target, j * 0.01, spec.duration, spec.baseCents);
  }
  ok = ok && kvrna_setconfig(0.5f, 1.0f, 0.5f, 0.5f, 0.5f, spec.duration, n, times.data(), targets.data(),
                             overrides.data(), nullptr, nullptr, handle) == 0;
  int count = 0;
  float* f0Times = nullptr;
  float* f0Values = nullptr;
  ok = ok && kvrna_getsynf0(&count, &f0Times, &f0Values, handle) == 0;
  float map[4] = {};
  ok = ok && kvrna_getTimeMap(map, handle) == 0;
  // The host's partials at the join: harmonics of the base pitch, falling 6 dB per octave.
  const int partials = 40;
  std::vector<float> hostHz(partials), hostDb(partials);
  const float baseHz = 440.0f * std::exp2(spec.baseCents / 1200.0f);
  for (int k = 0; k < partials; ++k) {
    hostHz[static_cast<size_t>(k)] = baseHz * (k + 1);
    hostDb[static_cast<size_t>(k)] = -20.0f - 20.0f * std::log10(static_cast<float>(k + 1));
  }
  float gain = 0.0f, f0 = 0.0f;
  ok = ok && kvrna_compute_gain_and_f0(partials, hostHz.data(), hostDb.data(), partials, hostHz.data(), hostDb.data(),
                                       &gain, &f0, handle) == 0;
  if (ok && count > 0) {
    std::vector<float> edited(f0Times, f0Times + count);
    std::vector<float> values(f0Values, f0Values + count);
    ok = kvrna_modifysynf0(count, edited.data(), values.data(), handle) == 0;
  }
  if (!ok) {
    kvrna_Destroy(handle);
    return result;
  }
  result.ok = true;
  const KLIVSampleState& state = *handle->state;
  const float rate = handle->sampleRate;
  const int hop = handle->hop;
  std::vector<float> block(static_cast<size_t>(hop));
  std::vector<float> envelope(200, -40.0f);
  auto frame = [&](float* out) {
    kvrna_applyTimbreRegression(static_cast<int>(envelope.size()), 100.0f, envelope.data(), 0.0f, spec.side, handle);
    float fraction = 0.0f;
    std::vector<float> magnitudes(hostDb);
    const int look = kvrna_getAudioChunk(partials, baseHz, magnitudes.data(), &fraction, nullptr, nullptr, nullptr,
                                         out, 0, nullptr, nullptr, 0.0f, 1.0f, 0.0f, 1, 0.0f, 1.0f, 0.0f, nullptr, 0.0,
                                         0.0, 0.0, 0, 0, 1, 0, 1, 0.0, 0.0, 0.0f, 0.0, handle);
    if (look != 0) return look;
    magnitudes = hostDb;
    return kvrna_getAudioChunk(partials, baseHz, magnitudes.data(), &fraction, nullptr, nullptr, nullptr, out, 0,
                               nullptr, nullptr, 0.0f, 1.0f, 0.0f, 2, 0.0f, 1.0f, 0.0f, nullptr, 0.0, 0.0, 0.0, 0, 0, 0,
                               0, 1, 0.0, 0.0, 0.0f, 0.0, handle);
  };
  const double renderStart = state.renderStart;
  // Where the time map reaches the end of the sample's frames (the unit's natural end).
  {
    const NPW::CEnvelope* timeMap = state.timeMap;
    const NPW::CSMSGenericTrack* track = tkz::kliv::SampleTrack(state);
    const NPW::CSMSRegion* region = track != nullptr ? track->RegionAt(0) : nullptr;
    const double end = region != nullptr && region->FrameCount() > 0 ? region->FrameAt(region->FrameCount() - 1)->time : 0.0;
    double t = renderStart;
    while (t < renderStart + 60.0 && timeMap->GetValue(t / 1000.0) < end) t += 1.0 / rate;
    result.expected = static_cast<int>(std::lround((t - renderStart) * rate));
  }
  NPW::CEnvelope* targetCurve = state.targetF0;
  int r = 0;
  while (result.blocks < spec.maxBlocks && (r = frame(block.data())) == 0) {
    ++result.blocks;
    result.samples.insert(result.samples.end(), block.begin(), block.end());
  }
  result.ended = r != 0;
  for (float v : result.samples) {
    if (!std::isfinite(v)) result.finite = false;
  }
  // Pitch every 20 ms over 40 ms windows, where the unit sounds.
  const int window = static_cast<int>(0.04 * rate);
  const int stepSamples = static_cast<int>(0.02 * rate);
  double sum = 0.0;
  for (int at = 0; at + window <= static_cast<int>(result.samples.size()); at += stepSamples) {
    const double period = AutocorrelationPeriod(result.samples.data() + at, window, static_cast<int>(rate / 800.0f),
                                                static_cast<int>(rate / 80.0f));
    if (!(period > 0.0)) continue;
    const double centre = renderStart + (at + window / 2) / static_cast<double>(rate);
    // The target over the window (its mean, every millisecond): the window hears the whole of it.
    // A window over which the target moves by more than 120 cents has no single pitch to measure.
    double targetSum = 0.0;
    int targetCount = 0;
    float lowest = FLT_MAX, highest = -FLT_MAX;
    bool defined = targetCurve != nullptr;
    for (int ms = 0; defined && ms <= 40; ++ms) {
      const float value = targetCurve->GetValue((renderStart + at / static_cast<double>(rate) + ms * 0.001) / 1000.0);
      if (!(value > -10000.0f)) defined = false;
      targetSum += value;
      ++targetCount;
      lowest = std::min(lowest, value);
      highest = std::max(highest, value);
    }
    if (!defined || highest - lowest > 120.0f) continue;
    const float target = static_cast<float>(targetSum / targetCount);
    const float measured = static_cast<float>(1200.0 * std::log2(rate / period / 440.0));
    result.pitch.push_back({centre - renderStart, measured, target});
    const double error = std::fabs(measured - target);
    sum += error;
    result.maxPitchError = std::max(result.maxPitchError, error);
  }
  result.pitchError = result.pitch.empty() ? 0.0 : sum / static_cast<double>(result.pitch.size());
  if (result.ended) {
    // The next call starts the unit again from its beginning.
    if (frame(block.data()) == 0) result.restartBlock = block;
  }
  kvrna_Destroy(handle);
  return result;
}

}  // namespace kliv_render
