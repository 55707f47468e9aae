// The end of a unit: once the analysed frames have run out and the passes make no more audio, the
// output frames the synthesis held back as look-ahead are synthesised after all (no later frame will
// come to be smoothed toward) and the ring is delivered up to the unit's end position as one last
// block, padded with zeros. Without it a unit stopped short of its end by the held-back frames and
// the partial block.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "kliv/renderer/kliv_renderer.h"
#include "npw/base/envelope.h"
#include "npw/sms/region.h"

bool KLIVRenderer::MixUnitEnd() {
  if (framesOnly != 0 || outputPair == nullptr || blockLength < 1) return false;
  const size_t count = static_cast<size_t>(blockLength);
  if (outputPair->first.size() < count || outputPair->second.size() < count) return false;
  std::fill_n(outputPair->first.begin(), count, 0.0f);
  std::fill_n(outputPair->second.begin(), count, 0.0f);
  const int64_t fadeLength = std::max<int64_t>(1, std::lround(kEndFadeSeconds * sampleRate));
  bool any = false;
  for (int v = 0; v < voiceCount; ++v) {
    const VoiceSettings& s = settings[static_cast<size_t>(v)];
    VoiceSynthesis& record = synthesis[static_cast<size_t>(v)];
    const NPW::CSMSRegion* region = voices[static_cast<size_t>(v)].outputRegion;
    if (s.voiceOffset < -100.0f || record.frameIndex < 0 || record.ringLength < 1 || region == nullptr) continue;
    while (record.frameIndex < region->frameCount) SynthesizeOneFrame(v, 2);
    // The ring holds the frames' signal (zeros past the last one) up to the written position; the unit
    // ends at its end position, and nothing is added once that has been delivered. A cut inside the
    // signal clears the ring past it (no later read finds signal there) and fades the signal out over
    // the last few milliseconds before it: the fade is placed by sample position, so the end blocks
    // (one call per block) each take their part of it and the blocks before are left whole.
    int64_t end = record.writtenPosition;
    const bool cut = static_cast<int64_t>(endPosition) + 1 < end;
    const int64_t length = record.ringLength;
    auto ringIndex = [length](int64_t position) { return ((position % length) + length) % length; };
    if (cut) {
      end = static_cast<int64_t>(endPosition) + 1;
      ZeroRing(record, static_cast<int32_t>(ringIndex(end)), record.writtenPosition - end);
    }
    const int64_t available = std::min<int64_t>(end - record.readPosition, blockLength);
    if (available < 1) continue;
    const double angle = static_cast<double>(s.pan) * M_PI / 2.0;
    const float firstGain = static_cast<float>(std::cos(angle));
    const float secondGain = static_cast<float>(std::sin(angle));
    int64_t i = ringIndex(record.readPosition);
    for (int64_t j = 0; j < available; ++j) {
      float value = record.ring[static_cast<size_t>(i)];
      const int64_t left = end - (record.readPosition + j);  // samples to the end, this one included
      if (cut && left <= fadeLength) {
        value *= static_cast<float>(0.5 - 0.5 * std::cos(M_PI * static_cast<double>(left) / (fadeLength + 1)));
      }
      outputPair->first[static_cast<size_t>(j)] += firstGain * value;
      outputPair->second[static_cast<size_t>(j)] += secondGain * value;
      if (++i == length) i = 0;
    }
    record.readPosition += blockLength;
    any = true;
  }
  if (any) audioStarted = 1;
  return any;
}

int32_t KLIVRenderer::EndOutputSample(const NPW::CEnvelope* map, int32_t K, float rate) {
  int32_t last = K - 1;
  if (map == nullptr || !map->IsPointCurve()) return last;
  const int P = map->GetPointCount();
  if (P < 2) return last;
  const double tK = static_cast<double>(K - 1) / rate;
  auto pos = [&](int i) { return map->PointAt(i).position * 1000.0; };
  auto val = [&](int i) { return static_cast<double>(map->PointAt(i).value); };
  // A map with positions that are not numbers keeps the sample's own end.
  auto sample = [&](double seconds) {
    const double x = seconds * rate;
    return std::isfinite(x) ? static_cast<int32_t>(std::clamp(x, -2e9, 2e9)) : last;
  };
  if (tK > val(P - 2)) return sample(pos(P - 2));
  for (int i = 0; i <= P - 2; ++i) {
    if (!(val(i) >= tK)) continue;
    if (i > 0) {
      const double span = val(i) - val(i - 1);
      const double t = span > 0.0 ? pos(i - 1) + (tK - val(i - 1)) / span * (pos(i) - pos(i - 1)) : pos(i);
      return sample(t);
    }
    break;
  }
  return last;
}
