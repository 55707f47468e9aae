// The pulse path of the frame transformation: instead of moving each source harmonic's spectral region,
// the voice is rebuilt as regular harmonics of the target pitch at the target levels of the region path
// and whose phases are those of a pulse train (a minimum phase plus a multiple of one running
// glottal phase, harmonics above 4 kHz slightly jittered). Beside it a block of white noise is shaped to
// the same envelope for the frame driver to mix.

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/fft/spectral_frame_core.h"
#include "effects/core_frame_state.h"
#include "effects/voice_effect_processor.h"
#include "npw/base/envelope.h"
#include "npw/base/numeric_routines.h"
#include "npw/base/windows.h"

using NPW::CEnvelope;
using NPW::CSMSFrame;

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 2.0 * kPi;
constexpr int32_t kNoiseTableLength = 220501;
constexpr int32_t kNoiseSpan = 132301;
constexpr int32_t kNoiseStart = 43076;
constexpr int32_t kNoiseBlock = 2048;
constexpr int32_t kNoiseBins = kNoiseBlock / 2;  // 1024; bin 1024 is the Nyquist bin
constexpr int32_t kCepstrumKept = 350;
constexpr int32_t kMaxPhasedHarmonics = 2000;

int32_t Truncate(double value) { return tkz::SpectralFrameCore::TruncateToInt32(value); }

// A curve of peak levels over f / nyquist, ends 3 dB below their neighbours. `ceiling` caps each level.
void BuildPeakEnvelope(CEnvelope& e, const CSMSFrame& frame, float nyquist, float ceiling) {
  e.Reset();
  const bool has = frame.Has(NPW::FrameBits::PeakFrequencies) && frame.Has(NPW::FrameBits::PeakMagnitudes);
  for (int32_t i = 0; has && i < frame.peakCount; ++i) {
    const float f = frame.peakFrequencies[i];
    if (f > nyquist) break;
    if (f > 0.0f) e.SetValue(f / nyquist, std::min(frame.peakMagnitudes[i], ceiling));
  }
  e.SetValue(0.0, e.PointAt(1).value - 3.0f);
  e.SetValue(1.0, e.PointAt(e.GetPointCount() - 2).value - 3.0f);
}

// The window's transform (the main-lobe table, 1 at offset 0) at a bin offset; 0 beyond its 4 bins.
double Lobe(double offset) {
  const long index = std::lround(2048.0 + offset * 512.0);
  return index >= 0 && index < NPW::kMainLobeTableLength ? NPW::MainLobeTable()[index] : 0.0;
}

// Weights of the bins just below (a) and above (b) a sinusoid d bins (0 <= d < 1) above the lower one:
// those whose spreading by the window's whole-bin transform is nearest, in least squares, to the window's
// lobe at d. At d = 0 the bin below alone (1, 0).
void BinPairWeights(double d, float* a, float* b) {
  double aa = 0.0, ab = 0.0, bb = 0.0, at = 0.0, bt = 0.0;
  for (int o = -4; o <= 5; ++o) {
    const double u = Lobe(o), v = Lobe(o - 1), t = Lobe(o - d);
    aa += u * u;
    ab += u * v;
    bb += v * v;
    at += u * t;
    bt += v * t;
  }
  const double det = aa * bb - ab * ab;
  *a = static_cast<float>((at * bb - bt * ab) / det);
  *b = static_cast<float>((bt * aa - at * ab) / det);
}

}  // namespace

int32_t CVoiceEffectProcessor::NoiseBlockStart(int64_t position, int32_t rate) {
  const double seconds = rate > 0 ? static_cast<double>(std::max<int64_t>(position, 0)) / rate : 0.0;
  const auto at44 = static_cast<int64_t>(seconds * 44100.0 + 0.5);
  return static_cast<int32_t>(at44 % kNoiseSpan) + kNoiseStart;
}

void CVoiceEffectProcessor::RunPulsePath(const CoreVoiceCall& call, CoreFrameState& state, float targetF0) {
  const int32_t n = call.reference->envelopeCount;
  const float nyquist = call.nyquist;
  if (pulseSpectrum.size() < static_cast<size_t>(2 * kSpectrumBins)) return;

  // Regular harmonics at the target pitch, as many as fit below the Nyquist frequency (and no more than
  // the core's harmonic limit), with the target levels of the region path: the voice's envelope at the
  // warped position, the level-offset (sine-shape) curve, the odd and even amplitudes and the voice's
  // gain, or the resonance model at every frequency. Levels taken from the source's peaks alone would
  // leave the timbre map, the shape filter, the gain and the odd/even amplitudes without effect here.
  const double span = targetF0 > 0.0f ? static_cast<double>(nyquist) / targetF0 : 0.0;
  const int32_t h = span >= maxHarmonics ? maxHarmonics : Truncate(span);
  // Allocation only grows a frame: the core may have made one harmonic more (it rounds the count).
  outputFrame.AllocatePeaks(h, NPW::FrameBits::Peaks);
  outputFrame.peakCount = h;
  int32_t cursor = 0;
  for (int32_t k = 0; k < h; ++k) {
    const float f = static_cast<float>(k + 1) * targetF0;
    outputFrame.peakFrequencies[k] = f;
    const float referenceFrequency = voice_core::PeakFrequency(*call.reference, mapR[static_cast<size_t>(k)]);
    outputFrame.peakMagnitudes[k] = voice_core::TargetLevel(call, state, k, f, referenceFrequency, 22050.0f, &cursor);
  }

  // The glottal phase advances by the mean of this and the last frame's pitch over one frame period.
  pulseRate = targetF0;
  if (previousPulseRate > 0.0) {
    previousPulsePosition = static_cast<float>(pulsePosition);
    const float phi = static_cast<float>((targetF0 + static_cast<float>(previousPulseRate)) *
                                         static_cast<float>(framePeriod) * 0.5f) +
                      static_cast<float>(pulsePosition);
    pulsePosition = phi - std::floor(phi);
  } else {
    pulsePosition = 0.0;
    previousPulsePosition = 0.0f;
    pulseExtraState[0] = pulseExtraState[1] = 0.0f;
    pulseExtraState[2] = 4.0f;
    pulseExtraState[4] = pulseExtraState[5] = 0.0f;
    pulseExtraState[6] = 5.0f;
  }
  pulseFrame.Free(NPW::FrameBits::Peaks, 1);  // storage kept: the synthesis below refills it every call

  // Minimum phases of the harmonics' levels, by folding their real cepstrum.
  const float w = static_cast<float>(0.05 / std::log10(std::exp(1.0)));
  float* cepstrum = largeWork[kCepstrum].get();
  int32_t size = 0;
  if (h > 0) {
    int bits = 0;
    for (uint32_t v = static_cast<uint32_t>(h) + 1; v != 0; v >>= 1) ++bits;
    size = 2 << bits;
    std::fill_n(cepstrum, size + 2, 0.0f);
    const float* f = outputFrame.peakFrequencies.data();
    const float* mag = outputFrame.peakMagnitudes.data();
    for (int32_t k = 1; k <= h; ++k) {
      if (f[k - 1] > 0.0f && mag[k - 1] != 10000.0f) cepstrum[2 * k] = w * std::max(mag[k - 1], -100.0f);
    }
    if (f[0] > 0.0f) cepstrum[0] = mag[0] + 13.0f <= -100.0f ? w * -100.0f : w * (mag[0] + 13.0f);
    InverseTransform(cepstrum, size);
    for (int32_t j = 1; j < size / 2; ++j) {
      cepstrum[j] += cepstrum[size - j];
      cepstrum[size - j] = 0.0f;
    }
    ForwardTransform(cepstrum, size);
  }
  // The processor's generator restarts at seed 23 on the path's first call.
  if (!pulseSeeded) {
    Random().Seed(23);
    pulseSeeded = true;
  }
  const float position = static_cast<float>(pulsePosition);
  for (int32_t k = 1; k <= std::min(h, kMaxPhasedHarmonics); ++k) {
    double phi = cepstrum[2 * k + 1] + position * kTwoPi * k;
    if (outputFrame.peakFrequencies[k - 1] > 4000.0f) {
      phi += (Random().Next() / 32767.0 - 0.5) * 2.0 * kPi * 0.2;
    }
    phi = std::isfinite(phi) ? phi - std::floor(phi / kTwoPi) * kTwoPi : 0.0;
    outputFrame.peakPhases[k - 1] = static_cast<float>(phi);
  }

  // Shaped noise: a stretch of the noise table, whitened by its cepstrally smoothed envelope and given
  // the voice's (levels capped at 0 dB) with fixed tilts.
  if (noiseTable.empty()) {
    noiseTable.resize(kNoiseTableLength);
    Random().Seed(23);
    for (int32_t i = 0; i < kNoiseTableLength; ++i) {
      const int32_t v = static_cast<int32_t>((Random().Next() / 32767.0 + 1.0) * 65536.0) - 32768;
      noiseTable[static_cast<size_t>(i)] = static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFF));
    }
  }
  CEnvelope& noiseTarget = cubicWork[1];
  BuildPeakEnvelope(noiseTarget, outputFrame, nyquist, 0.0f);
  const int32_t start = NoiseBlockStart(outputPosition, sampleRate);
  float* shape = pulseShape.data();
  float* logs = pulseWork.data();
  for (int32_t i = 0; i < kNoiseBlock; ++i) {
    shape[i] = static_cast<float>(noiseTable[static_cast<size_t>(start + i)]) * pulseWindow[static_cast<size_t>(i)];
  }
  ForwardTransform(shape, kNoiseBlock);
  std::copy_n(shape, kNoiseBlock + 2, logs);
  for (int32_t k = 1; k < kNoiseBins; ++k) {
    const float re = logs[2 * k], im = logs[2 * k + 1];
    logs[2 * k] = 0.5f * std::log(std::max(re * re + im * im, 1e-7f));
    logs[2 * k + 1] = 0.0f;
  }
  for (int32_t k : {0, kNoiseBins}) {
    logs[2 * k] = std::log(std::max(std::fabs(logs[2 * k]), 1e-7f));
    logs[2 * k + 1] = 0.0f;
  }
  InverseTransform(logs, kNoiseBlock);
  std::fill(logs + kCepstrumKept, logs + kNoiseBlock + 2, 0.0f);
  ForwardTransform(logs, kNoiseBlock);
  for (int32_t k = 0; k <= kNoiseBins; ++k) {
    logs[2 * k] = std::exp(logs[2 * k]);
    logs[2 * k + 1] = 0.0f;
  }
  float* gains = pulseWork2048[0].data();
  float* target = pulseWork2048[1].data();
  for (int32_t i = 0; i < kNoiseBins; ++i) target[i] = noiseTarget.GetValue(i / 1024.0);
  std::copy_n(target, kNoiseBins, pulseWork2048[2].data());
  for (int32_t i = 0; i < kNoiseBins; ++i) gains[i] = NPW::DbToAmplitude(target[i]) / logs[2 * i];
  gains[kNoiseBins] = NPW::DbToAmplitude(noiseTarget.GetValue(1.0)) / logs[2 * kNoiseBins];
  const int32_t k1 = std::min(Truncate(5500.0 / nyquist * 1024.0), kNoiseBins + 1);
  for (int32_t i = 0; i < k1; ++i) gains[i] *= std::pow(10.0f, -1.4f * (1.0f - static_cast<float>(i) / k1));
  for (int32_t i = 0; i <= kNoiseBins; ++i) gains[i] *= std::pow(10.0f, -10.5f / 20.0f);
  const int32_t j1 = std::min(Truncate(1000.0 / nyquist * 1024.0), kNoiseBins + 1);
  for (int32_t i = 0; i < j1; ++i) gains[i] *= static_cast<float>(i) / j1;
  const int32_t k2 = std::min(Truncate(2000.0 / nyquist * 1024.0), kNoiseBins + 1);
  for (int32_t i = 0; i < k2; ++i) gains[i] *= std::pow(10.0f, -1.25f * (1.0f - static_cast<float>(i) / k2));
  for (int32_t k = 0; k <= kNoiseBins; ++k) {
    shape[2 * k] *= gains[k];
    shape[2 * k + 1] = (k == 0 || k == kNoiseBins) ? 0.0f : shape[2 * k + 1] * gains[k];
  }
  InverseTransform(shape, kNoiseBlock);

  // The harmonics as the spectrum of n bins, added into the caller's arrays: two bins per harmonic, in
  // place of the kernel's frame synthesis of the output frame's peaks (SynthesizeFrame into a buffer of
  // n bins, then unpacked), which lays every harmonic in as the analysis window's main lobe. The frame
  // driver renders every bin of a transformed spectrum as a sinusoid at the bin's own frequency under
  // the analysis window (it spreads each bin by the window's transform), so a lobe laid in would be
  // spread a second time: several dB too loud and twice as wide. How much louder depends on the
  // material: 3.5 dB on average over the voice's lines, 7.5 to 9 dB in a block's energy for harmonics
  // all at -20 dB (the figure its test measures). A harmonic goes in instead as the two bins around it
  // whose spreading best matches the window's lobe at the harmonic's frequency.
  float* spectrum = pulseSpectrum.data();
  std::fill_n(spectrum, 2 * n, 0.0f);
  for (int32_t k = 0; k < h && n >= 2; ++k) {
    const float f = outputFrame.peakFrequencies[k];
    if (!(f > 0.0f) || !(f < nyquist)) continue;
    const double position = static_cast<double>(n - 1) * f / nyquist;
    const int32_t below = static_cast<int32_t>(position);
    float a = 0.0f, b = 0.0f;
    BinPairWeights(position - below, &a, &b);
    const float amplitude = NPW::DbToAmplitude(outputFrame.peakMagnitudes[k]);
    const float re = amplitude * std::cos(outputFrame.peakPhases[k]);
    const float im = amplitude * std::sin(outputFrame.peakPhases[k]);
    for (auto [bin, w] : {std::pair{below, a}, std::pair{below + 1, b}}) {
      if (bin >= n) continue;
      spectrum[2 * bin] += w * re;
      spectrum[2 * bin + 1] += w * im;
    }
  }
  // Added, not assigned: an extra voice's arrays are its slot in the ring of delayed spectra, which
  // already holds the next voice's spectrum of the frame before; assigned, it would be lost.
  for (int32_t k = 0; k < n; ++k) {
    call.outRe[k] += spectrum[2 * k];
    if (k != 0 && k != n - 1) call.outIm[k] += spectrum[2 * k + 1];
  }
}
