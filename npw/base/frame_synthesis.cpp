// Frame synthesis of the analysis-side processor: spectral-model frames back to spectra (main lobes
// of the peaks, the envelope as a residual or convolved spectrum) and the synthesis window of the
// overlap-add. Nothing here allocates once a caller's previous frames have room for its peak count.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <numbers>

#include "npw/base/spectral_frame_processor.h"
#include "npw/sms/frame.h"
#include "platform/random.h"

namespace NPW {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr float kNoPeak = CSMSFrame::kNoMagnitude;
// Whole-bin weights of the type-12 window's transform at offsets -3 .. +3.
constexpr float kEnvelopeKernel[7] = {0.01627875f, 0.1969059f, 0.6805436f, 1.0f, 0.6805436f, 0.1969059f, 0.01627875f};
constexpr float kSilentEnvelope = -100.0f;

float LinearAmplitude(float decibels) {
  return decibels > -FLT_MAX ? static_cast<float>(std::exp(decibels * 0.1151292546497) * 32768.0) : 0.0f;
}

// A phase reduced to (-2 pi, 2 pi) the way the continued and random phases are.
float ReducePhase(float phase) {
  const double x = phase;
  return static_cast<float>(x - std::trunc(x / kTwoPi) * kTwoPi);
}

float RandomPhase(tkz::platform::RandomSequence& random, double range) {
  return static_cast<float>((random.Next() - 16383.5) / 16383.5 * range);
}

// Adds (x, y) at bin k of a spectrum of `bins` bins; `centre` marks a term of the DC or Nyquist bin
// itself, which is not doubled by its own mirror image.
void Accumulate(float* spectrum, int bins, int k, float x, float y, bool centre = false) {
  if (k > 0 && k < bins) {
    spectrum[2 * k] += x;
    spectrum[2 * k + 1] += y;
  } else if (k == 0) {
    spectrum[0] += centre ? x : 2.0f * x;
  } else if (k == bins) {
    spectrum[1] += centre ? x : 2.0f * x;
  } else if (k < 0) {
    if (-k > bins) return;  // a lobe wider than the whole spectrum
    spectrum[-2 * k] += x;
    spectrum[-2 * k + 1] -= y;
  } else {
    const int mirrored = 2 * bins - k;
    if (mirrored < 0) return;
    spectrum[2 * mirrored] += x;
    spectrum[2 * mirrored + 1] -= y;
  }
}

// Entry k (0 .. 7) of the tabulated main lobe whose start bin lies 3 + d bins below the peak.
float TableLobe(int k, int tableIndex) {
  const double* table = MainLobeTable();
  const int index = 512 * k + tableIndex;
  return index >= 0 && index < kMainLobeTableLength ? static_cast<float>(table[index]) : 0.0f;
}

// Makes `array` hold at least n values, keeping the first `keep`; false when memory is exhausted.
bool Room(tkz::sms::FrameArray<float>& array, int32_t n, int32_t keep) {
  if (array.capacity() >= n && array) return true;
  return n <= 0 || array.Grow(n, keep);
}

// The phase of peak i: its own, a random one for a fresh peak, or the previous one advanced by the hop
// (twice with overlap 0), reduced by whole turns.
float PeakPhase(const CSMSFrame& frame, const CSMSFrame& previous, int32_t i, int sampleRate, int hop, float overlap,
                tkz::platform::RandomSequence& random) {
  if (frame.Has(FrameBits::PeakPhases) && frame.peakPhases) return frame.peakPhases[i];
  const bool fresh = i >= previous.peakCount || !previous.peakMagnitudes || !previous.peakFrequencies ||
                     previous.peakMagnitudes[i] == kNoPeak;
  if (fresh) return ReducePhase(RandomPhase(random, kTwoPi));
  double advance = (static_cast<double>(frame.peakFrequencies[i]) + previous.peakFrequencies[i]) * kPi / sampleRate * hop;
  if (!(overlap > 0.0f)) advance *= 2.0;
  return ReducePhase(static_cast<float>(previous.peakPhases[i] + advance));
}

void AccumulateTableLobe(float* spectrum, int bins, float position, float x, float y) {
  const int whole = static_cast<int>(position);
  const float d = position - static_cast<float>(whole);
  const int tableIndex = static_cast<int>((1.0f - d) * 512.0f + 0.5f);
  const int start = whole - 3;
  if (start > 0 && start + 7 < bins && tableIndex >= 0 && tableIndex <= 512) {
    // Clear of DC and Nyquist: the lobe adds straight into its eight bins.
    const double* table = MainLobeTable();
    float* out = spectrum + 2 * start;
    for (int k = 0; k < 8; ++k) {
      const int index = 512 * k + tableIndex;
      const float e = index < kMainLobeTableLength ? static_cast<float>(table[index]) : 0.0f;
      out[2 * k] += e * x;
      out[2 * k + 1] += e * y;
    }
    return;
  }
  for (int k = 0; k < 8; ++k) {
    const float e = TableLobe(k, tableIndex);
    Accumulate(spectrum, bins, start + k, e * x, e * y);
  }
}

}  // namespace

int SpectralFrameProcessor::SynthesizeFrame(CSMSFrame& frame, float* spectrum, int sampleRate, CSMSFrame& previous,
                                            int binCount, int hop, float overlap, float oversampling) {
  if (!frame.peakFrequencies || !frame.peakMagnitudes) {
    frame.peakCount = 0;
    frame.mask &= ~FrameBits::Peaks;
  }
  const int32_t count = std::max(frame.peakCount, 0);
  if (spectrum == nullptr || binCount < 1 || sampleRate <= 0) return 0;
  // The previous frame's phases keep the slots they had; a larger frame adds zeroed slots.
  if (!Room(previous.peakPhases, count, previous.peakCount)) return 0;

  const bool cosineSum = windowType_ == kWindowCosineSum;
  const int lobeScale = static_cast<int>(oversampling + 1e-8);
  const int lobeLength = (cosineSum ? 13 : 8) * lobeScale;
  const int nyquist = sampleRate / 2;
  const int bins = binCount;
  float lastPhase = 0.0f;

  if (irFrameCount_ > 0 && impulseResponseFlag_ != 0) {
    ConvolvePeaks(frame, spectrum, sampleRate, previous, binCount, hop, overlap);
  } else {
  for (int32_t i = 0; i < count; ++i) {
    const float f = frame.peakFrequencies[i];
    const float m = frame.peakMagnitudes[i];
    if (m == kNoPeak || !(f >= 0.0f) || !(f < static_cast<float>(nyquist))) {
      previous.peakPhases[i] = lastPhase;
      continue;
    }
    const float amplitude = LinearAmplitude(m);
    const float position = static_cast<float>(2 * binCount) * f / static_cast<float>(sampleRate);
    const int whole = static_cast<int>(position);
    const float d = position - static_cast<float>(whole);

    const float phase = PeakPhase(frame, previous, i, sampleRate, hop, overlap, random_);
    if (std::isnan(phase)) continue;
    lastPhase = phase;
    const float re = amplitude * std::cos(phase);
    const float im = amplitude * std::sin(phase);

    if (cosineSum) {
      const int half = lobeLength / 2;
      const int start = whole - half;
      Accumulate(spectrum, bins, start + half, WindowTransformAt(d, oversampling) * re,
                 WindowTransformAt(d, oversampling) * im);
      for (int k = 1; k <= half; ++k) {
        const float below = WindowTransformAt(static_cast<float>(k) + d, oversampling);
        const float above = WindowTransformAt(static_cast<float>(k) - d, oversampling);
        Accumulate(spectrum, bins, start + half - k, below * re, below * im);
        Accumulate(spectrum, bins, start + half + k, above * re, above * im);
      }
    } else {
      // Only the first eight entries of the lobe are nonzero; the rest of the L + 1 add nothing.
      AccumulateTableLobe(spectrum, bins, position, re, im);
    }
    // The Nyquist accumulator goes to its place after each peak.
    spectrum[2 * binCount] += spectrum[1];
    spectrum[1] = 0.0f;
    spectrum[2 * binCount + 1] = 0.0f;
    previous.peakPhases[i] = phase;
  }
  }

  if (!Room(previous.peakMagnitudes, count, 0) || !Room(previous.peakFrequencies, count, 0)) return 0;
  if (count > 0) {
    std::memcpy(previous.peakMagnitudes.data(), frame.peakMagnitudes.data(), sizeof(float) * count);
    std::memcpy(previous.peakFrequencies.data(), frame.peakFrequencies.data(), sizeof(float) * count);
  }
  previous.peakCount = count;
  previous.pitch = frame.pitch;
  return 0;
}

int SpectralFrameProcessor::SynthesizeFromEnvelope(CSMSFrame& frame, float* spectrum, int sampleRate,
                                                   int envelopeSpan, int binCount, int combFlag,
                                                   float combFrequency) {
  const int c = binCount;
  const int32_t e = frame.envelopeCount;
  const bool ownPhases = frame.Has(FrameBits::EnvelopePhases) && frame.envelopePhases;
  const int32_t frameSize = std::min(frameSize_, kRandomPhaseLength - 1);
  float* randomPhases = randomPhases_.get();

  // The random phases are drawn afresh every F frames and rotated by one bin in between.
  if (!ownPhases) {
    if (frameSize > 0 && frameCounter_ % frameSize == 0) {
      randomPhases[0] = 0.0f;
      for (int i = 1; i < frameSize; ++i) randomPhases[i] = RandomPhase(random_, kPi);
    } else if (frameSize > 0) {
      const float first = randomPhases[1];
      std::memmove(randomPhases + 1, randomPhases + 2, sizeof(float) * static_cast<size_t>(frameSize - 1));
      randomPhases[frameSize] = first;
    }
  }
  ++frameCounter_;
  if (spectrum == nullptr || c < 1 || c + 1 > kEnvelopeLength || e < 1 || !frame.envelopeMagnitudes ||
      envelopeSpan <= 0 || sampleRate <= 0) {
    return 1;
  }

  // Resampling of the envelope to c + 1 bins.
  const float scale = static_cast<float>(sampleRate) / static_cast<float>(2 * envelopeSpan);
  const float last = scale < 1.0f ? static_cast<float>(static_cast<int32_t>(static_cast<float>(e) * scale) - 1)
                                  : static_cast<float>(e - 1) * scale;
  const float ratio = last / static_cast<float>(c);
  const float* sourceM = frame.envelopeMagnitudes.data();
  const float* sourceP = ownPhases ? frame.envelopePhases.data() : nullptr;
  float* magnitudes = envelopeScratch_.get();
  float* phases = randomPhases;
  const bool combed = combFlag != 0 && combFrequency > 0.0f;
  if (ratio > 0.99999999f && ratio < 1.00000001f) {
    if (e == c + 1 && !combed) {
      // The frame's own arrays serve directly (the comb would change them, so it works on copies).
      magnitudes = const_cast<float*>(sourceM);
      if (sourceP != nullptr) phases = const_cast<float*>(sourceP);
    } else {
      const int32_t copied = std::min(e, c + 1);
      std::memcpy(magnitudes, sourceM, sizeof(float) * copied);
      if (sourceP != nullptr) std::memcpy(phases, sourceP, sizeof(float) * copied);
      for (int h = copied; h <= c; ++h) magnitudes[h] = kSilentEnvelope;
    }
  } else if ((ratio > 1.99999999f && ratio < 2.00000001f) || (ratio > 3.99999999f && ratio < 4.00000001f)) {
    const int step = ratio > 3.0f ? 4 : 2;
    for (int h = 0; h <= c; ++h) {
      const int64_t source = int64_t{step} * h;
      magnitudes[h] = source < e ? sourceM[source] : kSilentEnvelope;
      if (sourceP != nullptr) phases[h] = source < e ? sourceP[source] : 0.0f;
    }
  } else {
    for (int h = 0; h <= c; ++h) {
      const float x = static_cast<float>(h) * last / static_cast<float>(c);
      const int32_t q = static_cast<int32_t>(x);
      if (q < e - 1) {
        const float t = x - static_cast<float>(q);
        magnitudes[h] = sourceM[q] + (sourceM[q + 1] - sourceM[q]) * t;
        if (sourceP != nullptr) phases[h] = sourceP[q] + (sourceP[q + 1] - sourceP[q]) * t;
      } else if (q == e - 1) {
        magnitudes[h] = sourceM[q];
        if (sourceP != nullptr) phases[h] = sourceP[q];
      } else {
        magnitudes[h] = kSilentEnvelope;
      }
    }
  }

  if (combed) {
    for (int h = 0; h <= c; ++h) {
      const double t = kTwoPi * h / (2.0 * c * combFrequency / sampleRate);
      const double u = LinearAmplitude(magnitudes[h]);
      const double re = u * std::cos(phases[h]);
      const double im = u * std::sin(phases[h]);
      const double cr = (1.0 + std::cos(t)) / 2.0;
      const double ci = (1.0 - std::sin(t)) / 2.0;
      const double outRe = re * cr - im * ci;
      const double outIm = re * ci + im * cr;
      const double magnitude = std::sqrt(outRe * outRe + outIm * outIm);
      magnitudes[h] = magnitude == 0.0 ? -FLT_MAX : static_cast<float>(20.0 * std::log10(magnitude / 32768.0));
      phases[h] = static_cast<float>(std::atan2(outIm, outRe));
    }
  }

  if (ConvolveEnvelope(spectrum, c, magnitudes, phases)) return 1;
  if (frame.Has(FrameBits::ResidualEnvelopeFlag)) {
    for (int h = 0; h <= c; ++h) {
      const float u = LinearAmplitude(magnitudes[h]);
      const float re = u * std::cos(phases[h]);
      const float im = u * std::sin(phases[h]);
      for (int o = -3; o <= 3; ++o) {
        const int k = h + o;
        // Mirror images below DC come only from bins above it, above Nyquist only from bins below it.
        if ((k < 0 && h < 1) || (k > c && h >= c)) continue;
        const float w = kEnvelopeKernel[o + 3];
        Accumulate(spectrum, c, k, w * re, w * im, o == 0);
      }
    }
  }
  return 1;
}

int SpectralFrameProcessor::SynthesizeFrameList(int flags, float* spectrum, int sampleRate, int envelopeRate,
                                                int /*unused*/, int hop, int count, CSMSFrame* const* frames,
                                                CSMSFrame* const* previous, int combFlag, float combFrequency) {
  if (count <= 0 || frames == nullptr || ((flags & 1) != 0 && previous == nullptr)) return 0;
  const int bins = overlap_ == 0.0f ? fftSize_ / 4 : fftSize_ / 2;
  for (int i = 0; i < count; ++i) {
    CSMSFrame* frame = frames[i];
    if (frame == nullptr) continue;
    if ((flags & 2) != 0 && frame->Has(FrameBits::EnvelopeArrays) && frame->envelopeCount > 0) {
      SynthesizeFromEnvelope(*frame, spectrum, sampleRate, envelopeRate / 2, bins, combFlag, combFrequency);
    }
    if ((flags & 1) != 0 && previous[i] != nullptr && frame->Has(FrameBits::Peaks) && frame->peakFrequencies &&
        frame->peakMagnitudes) {
      SynthesizeFrame(*frame, spectrum, sampleRate, *previous[i], bins, hop, overlap_, 1.0f);
    }
    if (previous != nullptr && previous[i] != nullptr) previous[i]->time = frame->time;
  }
  return 0;
}

int SpectralFrameProcessor::ApplySynthesisWindow(float* block) {
  if (synthesisFlag_ == 0) return 0;
  const int half = overlap_ == 0.0f ? fftSize_ / 4 : fftSize_ / 2;
  // With overlap 0 the half length can fall below the frame size, where the part before the time
  // origin would be read from the part after it: such a block is left as it is.
  if (overlap_ == 0.0f && half < frameSize_) return 1;
  return ApplySynthesisWindowSized(block, half);
}

int SpectralFrameProcessor::ApplySynthesisWindowSized(float* block, int half) {
  const float* synthesis = synthesisWindow_.get();
  if (synthesis == nullptr) return 1;
  const int64_t frame = frameSize_;
  const int64_t tailStart = 2 * int64_t{half} - frame;
  if (block == nullptr || tailStart < 0 || 2 * frame > kBufferCapacity) return 0;
  // The block holds a spectrum of FFT size + 2 values. With a window shorter than the frame (a
  // window-size factor below 1) the two halves reach past it: positions outside it read as 0 and are
  // not written.
  const int64_t blockLength = int64_t{fftSize_} + 2;
  auto sample = [&](int64_t index) { return index >= 0 && index < blockLength ? block[index] : 0.0f; };
  // The normaliser of the synthesis window carries the FFT size, as for an inverse transform that
  // does not divide by it; ours does (so that the inverse of the forward transform is the input, which
  // the other users of the transforms rely on). The size is given back here, once: a peak of 0 dB then
  // overlap-adds to a sinusoid of full-scale amplitude, the level at which the analysis reads it.
  const float level = static_cast<float>(fftSize_);
  float* work = bufferA_.get();
  for (int64_t i = 0; i < frame; ++i) {
    work[i] = synthesis[i] * level * sample(i);
    work[frame + i] = synthesis[frame + i] * level * sample(tailStart + i);
  }
  std::memcpy(block, work, sizeof(float) * static_cast<size_t>(std::min(2 * frame, blockLength)));
  return 0;
}

int SpectralFrameProcessor::BuildSynthesisWindow(uint8_t windowType, int windowLength, int frameSize,
                                                 float /*overlap*/, tkz::platform::AlignedArray<float>& synthesisWindow,
                                                 tkz::platform::AlignedArray<float>& analysisWindow) {
  synthesisWindow.reset();
  analysisWindow.reset();
  if (windowLength < 1 || windowLength > kMaxWindowLength || frameSize < 1 || frameSize > kMaxFftSize) return 0;
  synthesisWindow = tkz::platform::MakeAlignedArray<float>(2 * static_cast<size_t>(frameSize));
  analysisWindow = tkz::platform::MakeAlignedArray<float>(static_cast<size_t>(windowLength) + 1);
  FillSynthesisWindows(windowType, windowLength, analysisWindow.get(), synthesisWindow.get(), 2 * int64_t{frameSize});
  return 0;
}

int SpectralFrameProcessor::TaperSynthesisWindow(float fadeIn, float fadeOut) {
  if (!shapeWindow_ || !synthesisWindow_) return 0;
  // The tapered shape window has window length + 1 values; a synthesis window of 2 x frame size values
  // is enlarged to hold them.
  const int64_t needed = int64_t{windowLength_} + 1;
  if (needed > 2 * int64_t{frameSize_}) {
    auto larger = tkz::platform::MakeAlignedArray<float>(static_cast<size_t>(needed));
    std::memcpy(larger.get(), synthesisWindow_.get(), sizeof(float) * 2 * static_cast<size_t>(frameSize_));
    synthesisWindow_ = std::move(larger);
  }
  return TaperSynthesisWindowInto(fadeIn, fadeOut, synthesisWindow_.get(), shapeWindow_.get());
}

int SpectralFrameProcessor::TaperSynthesisWindowInto(float fadeIn, float fadeOut, float* target, const float* source) {
  if (target == nullptr || source == nullptr) return 0;
  const int64_t d = windowLength_;
  const int64_t f = frameSize_;
  const int64_t c = d / 2;
  const float z = normalisation_;
  std::memmove(target, source, sizeof(float) * static_cast<size_t>(d + 1));
  fadeIn = std::clamp(fadeIn, 0.0f, 50.0f);
  fadeOut = std::clamp(fadeOut, 0.0f, 50.0f);
  auto at = [&](int64_t j) -> float* { return j >= 0 && j <= d ? target + j : nullptr; };
  auto divide = [&](int64_t j) {
    if (float* v = at(j)) *v /= z;
  };
  if (fadeIn == 0.0f && fadeOut == 0.0f) {
    for (int64_t j = 0; j < d; ++j) target[j] /= z;
    return 0;
  }
  auto nearest = [](double x) { return static_cast<int64_t>(x + 0.5); };
  const int64_t i = nearest(f * fadeIn / 50.0);
  const int64_t e = nearest((f - i) / 2.0);
  const int64_t o = nearest(f * fadeOut / 50.0);
  const int64_t g = nearest((f - o) / 2.0);
  // Left side: silence, the rising fade, then the window divided out.
  if (e > 0 || 2 * f < d) {
    for (int64_t j = 0; j < c + e - f; ++j) {
      if (float* v = at(j)) *v = 0.0f;
    }
  }
  if (i > 0) {
    float r = 0.0f;
    for (int64_t j = c + e - f; j <= c + e + i - f - 1; ++j, r += 1.0f / static_cast<float>(i)) {
      if (float* v = at(j)) *v *= r / z;
    }
  }
  if (e > 0) {
    for (int64_t j = c + e + i - f; j <= c - 1; ++j) divide(j);
  }
  divide(c);
  // Right side, mirrored about the end.
  if (g > 0) {
    for (int64_t j = c + g + o - f; j <= c - 1; ++j) divide(d - j);
  }
  if (o > 0) {
    float r = 0.0f;
    for (int64_t j = c + g - f; j <= c + g + o - f - 1; ++j, r += 1.0f / static_cast<float>(o)) {
      if (float* v = at(d - j)) *v *= r / z;
    }
  }
  if ((g > 0 || 2 * f < d) && c + g - f >= 1) {
    for (int64_t j = 0; j <= c + g - f - 1; ++j) {
      if (float* v = at(d - j)) *v = 0.0f;
    }
  }
  return 0;
}

void SpectralFrameProcessor::ConvolvePeaks(CSMSFrame& frame, float* spectrum, int sampleRate, CSMSFrame& previous,
                                           int binCount, int hop, float overlap) {
  // The oldest record becomes the newest and takes this frame's peaks.
  sinusoidHead_ = (sinusoidHead_ + 1) % irFrameCount_;
  ImpulseResponseHistory& newest = sinusoidHistory_[static_cast<size_t>(SinusoidSlot(irFrameCount_ - 1))];
  newest.count = 0;
  const int nyquist = sampleRate / 2;
  float lastPhase = 0.0f;
  for (int32_t i = 0; i < frame.peakCount; ++i) {
    const float f = frame.peakFrequencies[i];
    const float m = frame.peakMagnitudes[i];
    if (m != kNoPeak && f > 0.0f && f < static_cast<float>(nyquist)) {
      const float phase = PeakPhase(frame, previous, i, sampleRate, hop, overlap, random_);
      if (!std::isnan(phase)) {
        lastPhase = phase;
        // Peaks beyond the record's capacity are not convolved.
        if (newest.count < ImpulseResponseHistory::kCapacity) {
          newest.frequencies[newest.count] = f;
          newest.amplitudes[newest.count] = LinearAmplitude(m);
          newest.phases[newest.count] = phase;
          ++newest.count;
        }
      }
    }
    previous.peakPhases[i] = lastPhase;
  }

  const float lastBin = static_cast<float>(irLastBin_);
  for (int32_t h = 0; h < irFrameCount_; ++h) {
    const ImpulseResponseHistory& record = sinusoidHistory_[static_cast<size_t>(SinusoidSlot(h))];
    const std::vector<float>& re = irReal_[static_cast<size_t>(irFrameCount_ - 1 - h)];
    const std::vector<float>& im = irImaginary_[static_cast<size_t>(irFrameCount_ - 1 - h)];
    for (int32_t e = 0; e < record.count; ++e) {
      const float f = record.frequencies[e];
      const float p = (lastBin + 1.0f) * f / irRate_;
      const int32_t q = static_cast<int32_t>(p);
      if (!(p >= 0.0f) || q > irLastBin_) continue;  // beyond the response's band
      float g = re[static_cast<size_t>(q)];
      float s = im[static_cast<size_t>(q)];
      if (q < irLastBin_) {
        const float t = p - static_cast<float>(q);
        g += (re[static_cast<size_t>(q) + 1] - g) * t;
        s += (im[static_cast<size_t>(q) + 1] - s) * t;
      }
      const float a = record.amplitudes[e];
      const float c = std::cos(record.phases[e]);
      const float sn = std::sin(record.phases[e]);
      const float x = -a * (c * g + sn * s);
      const float y = a * (sn * g - c * s);
      AccumulateTableLobe(spectrum, binCount, static_cast<float>(2 * binCount) * f / static_cast<float>(sampleRate), x, y);
    }
  }
}

bool SpectralFrameProcessor::ConvolveEnvelope(float* spectrum, int c, const float* magnitudes, const float* phases) {
  if (impulseResponseFlag_ == 0 || irFrameCount_ <= 0) return false;
  // The oldest slot becomes the newest and takes this envelope spectrum, divided by pi.
  historyHead_ = (historyHead_ + 1) % irFrameCount_;
  const size_t newest = static_cast<size_t>(HistorySlot(irFrameCount_ - 1));
  if (historyReal_[newest].Reserve(c + 1) && historyImaginary_[newest].Reserve(c + 1)) {
    for (int h = 0; h <= c; ++h) {
      const double u = LinearAmplitude(magnitudes[h]);
      historyReal_[newest][h] = static_cast<float>(u * std::cos(phases[h]) / kPi);
      historyImaginary_[newest][h] = static_cast<float>(u * std::sin(phases[h]) / kPi);
    }
    historyLength_[newest] = c + 1;
  } else {
    historyLength_[newest] = 0;
  }

  const float wet = wetGain_;
  for (int32_t h = 0; h < irFrameCount_; ++h) {
    const size_t slot = static_cast<size_t>(HistorySlot(h));
    // A slot filled for another bin count is not combined with this spectrum.
    if (historyLength_[slot] != c + 1) continue;
    const float* hr = historyReal_[slot].data();
    const float* hi = historyImaginary_[slot].data();
    const std::vector<float>& rr = irReal_[static_cast<size_t>(irFrameCount_ - 1 - h)];
    const std::vector<float>& ri = irImaginary_[static_cast<size_t>(irFrameCount_ - 1 - h)];
    spectrum[0] += rr[0] * hr[0] * wet;
    // The Nyquist terms of both are real: the response's last bin times the history's bin c.
    spectrum[1] += rr[static_cast<size_t>(irLastBin_)] * hr[c] * wet;
    for (int k = 1; k < c; ++k) {
      const int64_t j = c == irLastBin_ ? k : int64_t{k} * irLastBin_ / c;
      const float r = rr[static_cast<size_t>(j)];
      const float i = ri[static_cast<size_t>(j)];
      spectrum[2 * k] += (hr[k] * r - hi[k] * i) * wet;
      spectrum[2 * k + 1] -= (hr[k] * i + hi[k] * r) * wet;
    }
  }

  const float dry = dryGain_;
  spectrum[0] += LinearAmplitude(magnitudes[0]) * std::cos(phases[0]) * dry;
  spectrum[1] += LinearAmplitude(magnitudes[c]) * std::cos(phases[c]) * dry;
  for (int h = 1; h < c; ++h) {
    const float u = LinearAmplitude(magnitudes[h]);
    spectrum[2 * h] += u * std::cos(phases[h]) * dry;
    spectrum[2 * h + 1] += u * std::sin(phases[h]) * dry;
  }
  return true;
}

}  // namespace NPW
