#include "base/dsp/voice_doubler.h"

#include <algorithm>
#include <cmath>

namespace TKZ5 {

namespace {

// Samples in a block whose tail gives byteCount bytes over channelCount channels of bytesPerSample
// bytes, limited to the block's sample area.
int32_t BlockSampleCount(const OutputBlock& block, int32_t bytesPerSample) {
  if (block.channelCount <= 0 || bytesPerSample <= 0 || block.byteCount <= 0) return 0;
  return std::min(block.byteCount / block.channelCount / bytesPerSample, OutputBlock::kSampleSlots);
}

// Truncates towards zero into the 16-bit range (a sum that leaves it is held at its limit rather
// than wrapped round to the opposite sign).
int16_t TruncateTo16Bits(double value) {
  return static_cast<int16_t>(std::clamp(std::trunc(value), -32768.0, 32767.0));
}

}  // namespace

VoiceDoublerBase::VoiceDoublerBase(float sampleRate)
    : rate(sampleRate), halfRate(sampleRate / 2.0f), ring(kRingLength, 0) {}

void VoiceDoublerBase::Reset() {
  writePosition = 0;
  std::fill(ring.begin(), ring.end(), int16_t{0});
  std::fill(std::begin(delays), std::end(delays), 0.0);
  generator.SetSeed(0);
  generator.SetRange(0);
  phase = 0.0;
}

// The sample `delay` samples before ring position start + offset, between two neighbours weighted
// 1 - frac(delay) and frac(delay). Any finite delay lands inside the ring; others read silence.
double VoiceDoublerBase::ReadRing(int32_t start, int32_t offset, double delay) const {
  const double position = std::floor(static_cast<double>(start) + offset - delay + kRingLength);
  if (!std::isfinite(position)) return 0.0;
  int32_t index = static_cast<int32_t>(std::fmod(position, static_cast<double>(kRingLength)));
  if (index < 0) index += kRingLength;
  const int32_t next = index + 1 == kRingLength ? 0 : index + 1;
  const double fraction = delay - std::floor(delay);
  return ring[static_cast<size_t>(index)] * (1.0 - fraction) + ring[static_cast<size_t>(next)] * fraction;
}

void VoiceDoublerBase::ProcessBlock(OutputBlock& block, float depthCurve, int32_t doublingSetting) {
  const int32_t start = writePosition;
  const int32_t count = BlockSampleCount(block, block.bytesPerSample);
  for (int32_t l = 0; l < count; ++l)
    ring[static_cast<size_t>((start + l) % kRingLength)] = enabled != 0 ? block.samples[l] : int16_t{0};
  if (enabled == 0) {
    Advance(count);
    return;
  }

  // The setting 0..127 maps onto 0..128 in 128ths (127 reaching exactly 1).
  const double settingDepth = static_cast<double>(std::lround(doublingSetting / 127.0f * 127.5f)) / 128.0;
  amount = 0.5 * std::clamp(static_cast<double>(depthCurve) + settingDepth, 0.0, 1.0);

  // The extra voices sit at multiples of the fundamental period shared among the voices; a new
  // jitter is drawn each time that much time has passed.
  const int32_t blockSamples = BlockSampleCount(block, 2);
  const double voicePeriod = static_cast<double>(rate) / frequency / voiceCount;
  phase += blockSamples;
  bool newJitter = false;
  if (phase > voicePeriod) {
    phase -= voicePeriod;
    newJitter = true;
  }
  // Without a positive fundamental the period is not a finite delay: nothing to mix.
  if (voiceCount < 2 || !(frequency > 0.0f) || !std::isfinite(voicePeriod)) {
    Advance(count);
    return;
  }

  // Lower voices are attenuated less: 0.55 at C3, rising by a fifth of the period ratio above it.
  const double gain = ((kReferenceFrequency / frequency - 1.0) * 0.2 + 1.0) * 0.55;
  const int32_t voices = std::min(voiceCount, kMaxVoices);
  for (int32_t k = 1; k < voices; ++k) {
    double delay = k * voicePeriod;
    if (newJitter) delay += generator.NextGaussianClamped() * amount;
    const double previousDelay = delays[k];
    for (int32_t l = 0; l < blockSamples; ++l) {
      double value = 0.0;
      if (delay != previousDelay) {
        // Cross-fade over the block from the old delay to the new one.
        const double weight = static_cast<double>(l) / blockSamples;
        value = ReadRing(start, l, previousDelay) * (1.0 - weight) + ReadRing(start, l, delay) * weight;
      } else {
        value = ReadRing(start, l, delay);
      }
      const int16_t sum = TruncateTo16Bits(static_cast<double>(block.samples[l]) + std::trunc(value));
      block.samples[l] = TruncateTo16Bits(sum * gain);
    }
    delays[k] = delay;
  }
  Advance(count);
}

}  // namespace TKZ5
