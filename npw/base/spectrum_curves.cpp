/*
 * Builds curves from spectral data. It resamples a short value list onto more entries by straight
 * lines, and it draws dB envelopes on a CEnvelope through selected peaks of an analysis frame or
 * through windowed maxima of a dB spectrum. Both envelope builders run the common cubic set-up
 * first and then place points with SetValue.
 */
#include "npw/base/spectrum_curves.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "npw/base/envelope.h"
#include "npw/sms/frame.h"

namespace NPW {

namespace {

// Cubic dB curves between -20000 and 20000, default 0, starting with their two end points.
void SetUpLevelCurve(CEnvelope& envelope) {
  envelope.Setup(tkz::kEnvelopePoints, 1, 3, -20000.0f, 20000.0f, 0.0f, 1, 0, 0);
}

}  // namespace

void StretchEnvelopeLinear(const float* values, int K, float* out, int M) {
  if (values == nullptr || out == nullptr || K < 1 || M < 1) return;
  // Each value spans step = M / K entries. For K = 2, M = 8 (step 4), entries 0 and 1 are 0 and
  // values[0] / 2, entries 2 .. 5 add quarters of the difference to values[0], entry 6 is
  // values[1] and entry 7 is 0.
  const float step = static_cast<float>(M) / static_cast<float>(K);
  float edge = step / 2.0f;
  int index = 0;
  for (; index < M && static_cast<float>(index) < edge; ++index) out[index] = static_cast<float>(index) * values[0] / edge;
  for (int j = 0; j + 1 < K; ++j) {
    edge += step;
    const float slope = (values[j + 1] - values[j]) / step;
    float value = values[j];
    // Each segment restarts at values[j]; values[K - 1] is written only by the fall below.
    for (; index < M && static_cast<float>(index) < edge; ++index, value += slope) out[index] = value;
  }
  const float fall = values[K - 1] / (step / 2.0f);
  float value = values[K - 1];
  for (; index <= M - 2; ++index, value -= fall) out[index] = value;
  out[M - 1] = 0.0f;
}

void EnvelopeFromPeaks(CEnvelope& envelope, float scale, const CSMSFrame& peaks, const int* indices, int count) {
  SetUpLevelCurve(envelope);
  if (indices == nullptr || count < 1 || !peaks.peakFrequencies || !peaks.peakMagnitudes) return;
  std::vector<int> kept;
  for (int i = 0; i < count; ++i) {
    // Only indices of the frame's peaks are followed.
    if (indices[i] >= 0 && indices[i] < peaks.peakCount) kept.push_back(indices[i]);
  }
  if (kept.empty()) return;
  const float* frequency = peaks.peakFrequencies.data();
  const float* magnitude = peaks.peakMagnitudes.data();
  // Peaks on a rise steeper than 0.01 dB/Hz or a fall steeper than 0.1 dB/Hz are left out.
  for (int e = 0; e < static_cast<int>(kept.size()) - 2;) {
    const float slope = (magnitude[kept[e + 1]] - magnitude[kept[e]]) / (frequency[kept[e + 1]] - frequency[kept[e]]);
    if (slope > 0.01f) {
      kept.erase(kept.begin() + e);
      if (e >= 2) --e;
    } else if (slope < -0.1f) {
      kept.erase(kept.begin() + e + 1);
    } else {
      ++e;
    }
  }
  envelope.SetValue(0.0, magnitude[kept.front()]);
  envelope.SetValue(1.0, magnitude[kept.back()]);
  for (size_t k = 0; k < kept.size(); ++k) {
    const float f = frequency[kept[k]];
    const float v = magnitude[kept[k]];
    // Allowed change per 300 Hz: -20 dB below 1500 Hz, -10 dB from 2500 Hz, linear between (2000
    // Hz gives -15).
    const float limit = f >= 2500.0f ? -10.0f : (f < 1500.0f ? -20.0f : -20.0f + 10.0f * std::min((f - 1500.0f) / 1000.0f, 1.0f));
    if (k == 0) {
      envelope.SetValue(f / scale, v);
      continue;
    }
    const int32_t before = envelope.GetPointCount() - 2;
    if (before < 0) continue;
    const double position = envelope.PointAt(before).position;
    const float h = envelope.PointAt(before).value;
    const float distance = f - scale * static_cast<float>(position);
    // Example: a previous point of 0 dB at 1000 Hz and a peak at 1300 Hz with limit -20 must
    // exceed -20 dB. Points 150 Hz or more away are added; closer ones replace a lower point or
    // are added when at most 10 dB below it.
    if (v <= h + distance * limit / 300.0f) continue;
    if (distance >= 150.0f) {
      envelope.SetValue(f / scale, v);
    } else if (v > h) {
      // A close, higher peak replaces the point before it.
      envelope.RemovePoint(before);
      envelope.SetValue(f / scale, v);
    } else if (v >= h - 10.0f) {
      envelope.SetValue(f / scale, v);
    }
  }
}

void EnvelopeFromSpectrumMaxima(CEnvelope& envelope, float span, float rate, const float* spectrum, int c, int limit) {
  SetUpLevelCurve(envelope);
  if (spectrum == nullptr || c < 2 || !(rate > 0.0f)) return;
  const float halfWidth = span / rate * static_cast<float>(c - 1);
  const float step = span * 0.5f / rate * static_cast<float>(c - 1);
  if (!(step > 0.0f) || !(halfWidth > 0.0f)) return;
  for (float x = 0.0f; x <= static_cast<float>(c - 1); x += step) {
    const float lower = std::max(x - halfWidth, 0.0f);
    if (lower > static_cast<float>(limit)) break;
    const float upper = std::min(x + halfWidth, static_cast<float>(c - 1));
    float value = -200.0f;
    float weight = 1.0f;
    // The weight left is that of the last bin read, not of the maximum. With span / rate = 0.01
    // and c = 101 (halfWidth 1, step 0.5), x = 0.5 reads bins 0 and 1, and the point sits 10 dB
    // under their larger value; an empty range stays at -200 less 20.
    for (int i = static_cast<int>(lower); static_cast<float>(i) < upper; ++i) {
      value = std::max(value, spectrum[i]);
      weight = 1.0f - std::fabs(x - static_cast<float>(i)) / halfWidth;
    }
    envelope.SetValue(x / static_cast<float>(c - 1), value - 20.0f * weight);
  }
  envelope.SetUniform(1);
}

}  // namespace NPW
