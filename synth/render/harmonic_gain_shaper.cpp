/*
 * Builds, for one frame, a gain per spectrum entry that dips at each harmonic of the pitch and
 * lifts between them, plus one output gain that offsets the comb's average loss. ShapeFrame writes
 * enabled, count, gains and outputGain together; readers should trust gains only while enabled is
 * 1, and only its first count entries. The depth and width fields are read on every call, so
 * changes to them take effect on the next frame.
 */
#include "synth/render/harmonic_gain_shaper.h"

#include <algorithm>
#include <cmath>

#include "sms/frame.h"

namespace TKZ5 {

HarmonicGainShaper::HarmonicGainShaper(TrackTimeline* timelineIn, float rateIn)
    : rate(rateIn), halfRate(rateIn / 2.0f), timeline(timelineIn) {
  // 1025 entries cover a 2048-point spectrum, so the usual frames never resize on the render path.
  gains.assign(1025, 1.0f);
}

void HarmonicGainShaper::Release() {
  // Swapping with an empty vector gives the memory back, which clear() would keep.
  std::vector<float>().swap(gains);
  count = 0;
  enabled = 0;
}

float HarmonicGainShaper::PitchWeight(float p) {
  if (p < 200.0f) return 0.5f;
  // The segments meet, so the weight is continuous: 250 Hz gives 0.5 + 1.1 * 0.5 = 1.05.
  if (p < 300.0f) return 0.5f + 1.1f * (p - 200.0f) / 100.0f;
  if (p < 400.0f) return 1.6f;
  if (p < 700.0f) return 1.6f - 0.6f * (p - 400.0f) / 300.0f;
  return 1.0f;
}

void HarmonicGainShaper::ShapeFrame(const CSMSFrame& frame, int32_t /*frameNumber*/, float p, float amount) {
  count = frame.envelopeCount;
  if (count < 2) {
    enabled = 0;
    return;
  }
  // The 512 spare entries stop a slowly growing count from reallocating on every frame.
  if (static_cast<int32_t>(gains.size()) < count) gains.resize(static_cast<size_t>(count) + 512, 1.0f);
  const float base = std::min(1.0f, noiseAmount * 0.5f + amount);
  const float power = std::pow(std::max(base, 0.0f), 0.25f);
  const float half = p / 2.0f;
  // Entry spacing in Hz, for example 22050 / 1024 ≈ 21.5 Hz.
  const float step = halfRate / static_cast<float>(count - 1);
  // Needs base in (0, 1] and at least about 2.5 entries per harmonic; with 1025 entries at 22050
  // Hz that means a pitch of at least 53.8 Hz. NaN fails both tests.
  if (!(base > 0.0f && base <= 1.0f) || !(p >= 2.5f * halfRate / static_cast<float>(count))) {
    enabled = 0;
    return;
  }
  enabled = 1;

  float gw = harmonicWidth;
  float gi = interWidth;
  // Below 200 Hz the fixed 80 Hz widths would cover the harmonic spacing, so they scale with the
  // pitch instead.
  if (80.0f * 1.25f > half) {
    gw = 0.4f * p;
    gi = half;
  }
  if (widthMode == 1) {
    gw *= step;
    gi *= step;
  } else if (widthMode == 2) {
    gw *= p;
    gi *= p;
  }
  float edges[3] = {bandEdges[0], bandEdges[1], bandEdges[2]};
  for (float& e : edges) {
    if (bandMode == 2) e = (e + 0.5f) * p;
    else if (bandMode == 1) e *= step;
  }
  std::sort(edges, edges + 3);
  // Keeps the harmonic's slope inside the between-harmonics zone and that zone within half the
  // spacing.
  gw = std::min(gi, gw);
  if (gi > p / 2.0f) {
    if (p / 2.0f < gw) gw = p / 4.0f;
    gi = half;
  }

  const auto depth = [&](float d) { return 1.0f - (1.0f - d) * power; };
  const float centre = depth(centreDepth);
  const float edge = depth(edgeDepth);
  const float inter = depth(interDepth);
  const float outer = depth(outerDepth);
  const auto band = [&](float f, float g) {
    if (g == 1.0f) return g;
    float ramp = 1.0f;
    if (f <= edges[0]) ramp = edges[0] > 0.0f ? bandDepths[0] + (bandDepths[1] - bandDepths[0]) * f / edges[0] : 1.0f;
    else if (f <= edges[1]) ramp = bandDepths[2] + (bandDepths[3] - bandDepths[2]) * (f - edges[0]) / std::max(edges[1] - edges[0], 1e-6f);
    else if (f <= edges[2]) ramp = bandDepths[4] + (bandDepths[5] - bandDepths[4]) * (f - edges[1]) / std::max(edges[2] - edges[1], 1e-6f);
    return g * ramp;
  };

  int32_t number = 0;
  double decibels = 0.0;
  int32_t counted = 0;
  for (int32_t i = 0; i < count; ++i) {
    const float f = static_cast<float>(i) * step;
    while (f > (static_cast<float>(number) + 0.5f) * p) ++number;
    const float distance = std::fabs(static_cast<float>(number) * p - f);
    float g;
    if (distance <= gw) g = centre - distance * (centre - edge) / gw;
    else if (distance <= gi) g = inter;
    else g = outer;
    g = band(f, g);
    gains[static_cast<size_t>(i)] = g;
    // Only entries the comb actually changes count, and near-zero gains are left out so the log
    // stays finite.
    if (g >= 0.0001f && g != 1.0f) {
      decibels += 20.0 * std::log10(g);
      ++counted;
    }
  }
  const float compensation = counted > 0 ? static_cast<float>(-decibels / counted) : 0.0f;
  // A mean loss of 6 dB gives a level of 10^(6/20) ≈ 2.
  const float level = std::pow(10.0f, compensation * (p < 200.0f ? 1.4f : 1.0f) / 20.0f);
  outputGain = (1.0f - 0.3f * base * base * PitchWeight(p)) * level;
}

}  // namespace TKZ5
