/*
 * Computes per-frame mel-band levels and a cosine-transform cepstrum from a window of samples read
 * out of a caller-owned ring, then their regression deltas across frames. The constructor reads
 * the mode channels once, builds the band edges and sizes every buffer; AnalyzeFrame fills one
 * frame's feature block; ComputeDeltas then takes that frame in slot 0 with the next two frames in
 * slots 1 and 2, and keeps earlier frames' values in histories that Reset clears.
 */
#include "npw/analysis/mel_band_analyser.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>

#include "kliv/parameters/synthesis_parameter_set.h"
#include "npw/analysis/frame_slot.h"
#include "npw/sms/frame_layout.h"

namespace {

constexpr double kMelScale = 1127.01048;

}  // namespace

MelBandAnalyser::MelBandAnalyser(SynthesisParameterSet* parameters, float* samples, int rate, int length)
    : params(parameters),
      processor(std::make_unique<NPW::SpectralFrameProcessor>(nullptr, 0, 1)),
      sampleRate(rate),
      ring(samples),
      ringLength(length) {
  // Each mode channel is read once, at time 0; without a parameter set every mode is off.
  auto scalar = [&](uint32_t channel) { return params != nullptr ? params->GetValue(channel, 0.0f) : 0.0f; };
  narrow = scalar(129) != 0.0f;
  featureOnly = scalar(128) != 0.0f;
  const bool shortWindow = narrow || scalar(132) != 0.0f;

  // Mel edges: 25 equal steps from the low to the high edge, the table going on above the high one.
  const double low = narrow ? std::log(1.0f) : std::log(1.0571428571428572);
  const double high = narrow ? std::log(8.0f) : std::log(8.142857142857142);
  const double melLow = kMelScale * low;
  const double step = (kMelScale * high - melLow) / 25.0;
  // Edge k lies k mel steps above the low edge and is mapped back to Hz by inverting mel =
  // kMelScale·ln(1 + f/700); the narrow path reads edges 0 .. 25 only.
  for (int k = 0; k < kEdgeCount; ++k)
    bandEdges[k] = static_cast<float>(700.0 * (std::exp((k * step + melLow) / kMelScale) - 1.0));

  // At 44100 Hz, 44100·1024/22050 = 2048, so the window is 2049 samples and bit_ceil(2048)/2 gives
  // 1024 bins; at 48000 Hz the product truncates to 2229, the window is 2230 and bit_ceil(2229) =
  // 4096 gives 2048 bins.
  const long long scaled = static_cast<long long>(std::max(rate, 1)) * (shortWindow ? 512 : 1024) / 22050;
  windowLength = static_cast<int>(std::min<long long>(scaled + 1, 1LL << 30));
  const unsigned span = static_cast<unsigned>(std::max(windowLength - 1, 2));
  binCount = static_cast<int>(std::min<unsigned>(std::bit_ceil(span), 1u << 30) / 2);
  // Any failed check returns with the window empty, and AnalyzeFrame then writes nothing.
  if (ring == nullptr || windowLength > kWrapCapacity || windowLength > ringLength || 2 * binCount > 131072) return;
  window.assign(static_cast<size_t>(windowLength) + 1, 0.0f);
  NPW::SpectralFrameProcessor::PrepareWindow(windowLength, windowType, window.data(), 1, 0);
  power.assign(static_cast<size_t>(binCount) + 1, 0.0f);
  wrapBuffer.resize(kWrapCapacity);
}

int MelBandAnalyser::AnalyzeFrame(NPW::CSMSFrame* frame, int centre) {
  if (frame == nullptr || !frame->featureBlock || window.empty()) return 0;
  NPW::FeatureBlockRecord& block = *frame->featureBlock;
  std::fill(power.begin(), power.end(), 0.0f);
  long long start = static_cast<long long>(centre) - windowLength / 2;
  // The double modulo keeps negative starts in range: ring 10000, window 2049 and centre 100 give
  // -924, then 9076.
  start = ((start % ringLength) + ringLength) % ringLength;
  const float* samples = ring + start;
  // With start 9076, 924 samples come from the ring end and 1125 from its beginning, giving one
  // contiguous window in wrapBuffer.
  if (start >= ringLength - windowLength) {
    const long long first = ringLength - start;
    std::copy_n(ring + start, first, wrapBuffer.data());
    std::copy_n(ring, windowLength - first, wrapBuffer.data() + first);
    samples = wrapBuffer.data();
  }
  processor->WindowInput(samples, window.data(), windowLength - 1, power.data(), 2 * binCount, 1);
  const float nyquist = static_cast<float>(sampleRate / 2);
  const int k = binCount;

  if (narrow) {
    for (int w = 11; w <= 34; ++w) block.Word(w) = 0.0f;
    // Bin i sits at i·nyquist/k Hz, about 21.5 Hz apart at 44.1 kHz with 1024 bins; bin 0 is
    // skipped and a bin above edge 25 ends the scan.
    for (int i = 1; i < k; ++i) {
      const float f = static_cast<float>(i) * nyquist / static_cast<float>(k);
      if (f > bandEdges[25]) break;
      for (int j = 0; j < 25; ++j) {
        if (!(bandEdges[j] < f && f < bandEdges[j + 1])) continue;
        const float d = bandEdges[j + 1] - bandEdges[j];
        // A bin between edges j and j + 1 feeds the falling slope of the band peaking at edge j
        // (word 10 + j) and the rising slope of the band peaking at edge j + 1 (word 11 + j); the
        // two weights sum to one.
        if (j > 0) block.Word(10 + j) += power[static_cast<size_t>(i)] * (1.0f - (f - bandEdges[j]) / d);
        if (j < 24) block.Word(11 + j) += power[static_cast<size_t>(i)] * (1.0f - (bandEdges[j + 1] - f) / d);
        break;
      }
    }
    for (int w = 11; w <= 34; ++w) block.Word(w) = block.Word(w) > 0.0f ? 10.0f * std::log10(block.Word(w)) : -100.0f;
    // A DCT-II of the 24 dB levels, with term i added into word 91 + i.
    for (int i = 0; i <= 12; ++i) {
      float sum = 0.0f;
      for (int j = 0; j < 24; ++j)
        sum += static_cast<float>(std::cos((j + 0.5) * i * std::numbers::pi / 24.0)) * block.Word(11 + j);
      block.Word(91 + i) += sum;
    }
    return 0;
  }
  if (featureOnly) {
    frame->ComputeBandEnergies(power.data(), k, nyquist, bandEdges);
    return 0;
  }
  frame->ComputeBandFeatures(power.data(), k, nyquist, bandEdges);
  for (int i = 0; i < 20; ++i) {
    float sum = 0.0f;
    for (int j = 0; j < 40; ++j)
      sum += static_cast<float>(std::cos((j + 0.5) * i * std::numbers::pi / 40.0)) * block.Word(11 + j);
    block.Word(91 + i) += sum;
  }
  return 0;
}

void MelBandAnalyser::Reset() {
  std::memset(cepstrumHistory, 0, sizeof(cepstrumHistory));
  std::memset(bandHistory, 0, sizeof(bandHistory));
}

int MelBandAnalyser::ComputeDeltas(FrameSlot* slots) {
  if (featureOnly || slots == nullptr) return 0;
  NPW::CSMSFrame* a = slots[0].frame.get();
  NPW::CSMSFrame* b = slots[1].frame.get();
  NPW::CSMSFrame* c = slots[2].frame.get();
  if (a == nullptr || b == nullptr || c == nullptr || !a->featureBlock) return 0;
  NPW::FeatureBlockRecord& fa = *a->featureBlock;
  // A later frame without features counts as zeros.
  auto word = [](const NPW::CSMSFrame* f, int w) { return f->featureBlock ? f->featureBlock->Word(w) : 0.0f; };
  const int cepstra = narrow ? 13 : 20;
  const int bands = narrow ? 24 : 40;
  const float* p = cepstrumHistory[kHistoryLength - 2];
  const float* q = cepstrumHistory[kHistoryLength - 1];
  // Delta = -2·x(t-2) - x(t-1) + x(t+1) + 2·x(t+2), the earlier two from the last history rows and
  // the later two from slots 1 and 2; cepstral deltas are scaled by 0.375, level deltas are not.
  for (int i = 0; i < cepstra; ++i)
    fa.Word(111 + i) = 0.375f * (-2.0f * p[i] - q[i] + word(b, 91 + i) + 2.0f * word(c, 91 + i));
  // Rows shift up one and this frame becomes the last row, so the next call reads it as x(t-1);
  // terms past the variant's count are stored as zero.
  std::memmove(cepstrumHistory[0], cepstrumHistory[1], sizeof(cepstrumHistory[0]) * (kHistoryLength - 1));
  for (int i = 0; i < 20; ++i) cepstrumHistory[kHistoryLength - 1][i] = i < cepstra ? fa.Word(91 + i) : 0.0f;
  p = bandHistory[kHistoryLength - 2];
  q = bandHistory[kHistoryLength - 1];
  for (int i = 0; i < bands; ++i) fa.Word(51 + i) = -2.0f * p[i] - q[i] + word(b, 11 + i) + 2.0f * word(c, 11 + i);
  std::memmove(bandHistory[0], bandHistory[1], sizeof(bandHistory[0]) * (kHistoryLength - 1));
  for (int i = 0; i < 40; ++i) bandHistory[kHistoryLength - 1][i] = i < bands ? fa.Word(11 + i) : 0.0f;
  return 0;
}
