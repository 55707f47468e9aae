// Offline rendering of a whole sound: the renderer's own region analysis turns the input into frames
// 256 samples at a time as it is read, and the voice passes render them under the effect parameters,
// block by block, into new output sounds, until the output reaches its end position.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kliv/renderer/kliv_renderer.h"
#include "kliv/parameters/synthesis_parameter_set.h"
#include "kliv/parameters/voice_effect_parameters.h"
#include "npw/analysis/region_analysis.h"
#include "npw/base/envelope.h"
#include "npw/base/sound_io.h"
#include "npw/sms/frame.h"
#include "npw/sms/region.h"

namespace {

using Params = VoiceEffectParameters;

constexpr int kOfflineBlock = 256;
// The analysis's envelope mode that leaves released frames with their peak arrays.
constexpr uint32_t kArraysOnlyEnvelopeMode = 4;
// The level of a harmonic that is not there.
constexpr float kSilentHarmonicDb = -200.0f;
// The longest output: its 16-bit samples and their float mirror stay well inside the sound's sizes.
constexpr int64_t kMostOutputSamples = INT32_MAX / 8;

bool UsableShape(const KLIVRenderer::SpectralShape& shape, float nyquist) {
  if (shape.rowCount < 1 || shape.frequencyCount < 1 || shape.frequencyCount > KLIVRenderer::kMostShapeFrequencies) {
    return false;
  }
  if (shape.times == nullptr || shape.frequencies == nullptr || shape.values == nullptr) return false;
  // The table is read whole: its size must be one a caller can hold.
  if (static_cast<int64_t>(shape.rowCount) * shape.frequencyCount > (int64_t{1} << 28)) return false;
  for (int32_t r = 0; r < shape.rowCount; ++r) {
    if (!std::isfinite(shape.times[r]) || (r > 0 && shape.times[r] < shape.times[r - 1])) return false;
  }
  for (int32_t k = 0; k < shape.frequencyCount; ++k) {
    const float f = shape.frequencies[k];
    if (!std::isfinite(f) || f < 0.0f || f > nyquist || (k > 0 && f <= shape.frequencies[k - 1])) return false;
  }
  const int64_t values = static_cast<int64_t>(shape.rowCount) * shape.frequencyCount;
  for (int64_t i = 0; i < values; ++i) {
    if (!std::isfinite(shape.values[i])) return false;
  }
  return true;
}

// The table's value of frequency k at time t (seconds), linear between the rows around it.
float ShapeValueAt(const KLIVRenderer::SpectralShape& shape, int32_t k, double t) {
  const int32_t n = shape.rowCount;
  const int32_t F = shape.frequencyCount;
  auto value = [&](int32_t row) { return shape.values[static_cast<int64_t>(row) * F + k]; };
  if (n == 1 || t <= shape.times[0]) return value(0);
  if (t >= shape.times[n - 1]) return value(n - 1);
  const double* after = std::upper_bound(shape.times, shape.times + n, t);
  const int32_t r = static_cast<int32_t>(after - shape.times);  // 1 .. n - 1
  const double t0 = shape.times[r - 1];
  const double t1 = shape.times[r];
  const double w = t1 > t0 ? (t - t0) / (t1 - t0) : 1.0;
  return static_cast<float>(value(r - 1) + w * (value(r) - value(r - 1)));
}

// The analysis releases a voiced frame's harmonics from peak 0 on; the renderer's source frames (those of
// a sample's track) hold harmonic k at peak k, peak 0 being an empty slot at 0 Hz. A frame without peaks
// (unvoiced or silent) gets the empty slot alone, which the passes render as silence. The renderer keeps
// its slow and fast harmonic levels in a frame's envelope arrays: the analysis's spectral envelope there
// is dropped. Each frame is taken once, as the analysis releases it: a first peak without a frequency is
// a fundamental the analysis did not find, not the empty slot.
void ToHarmonicLayout(NPW::CSMSFrame& frame) {
  namespace Bits = NPW::FrameBits;
  if (frame.Has(Bits::EnvelopeArrays)) frame.Free(Bits::EnvelopeArrays, 1);
  const bool peaks = frame.peakCount > 0 && frame.Has(Bits::PeakMagnitudes) && frame.Has(Bits::PeakFrequencies) &&
                     frame.peakMagnitudes && frame.peakFrequencies;
  const int32_t n = peaks ? frame.peakCount : 0;
  const bool phases = n > 0 && frame.Has(Bits::PeakPhases) && frame.peakPhases;
  std::vector<float> frequencies(static_cast<size_t>(n)), magnitudes(static_cast<size_t>(n)), angles(static_cast<size_t>(n), 0.0f);
  for (int32_t k = 0; k < n; ++k) {
    frequencies[static_cast<size_t>(k)] = frame.peakFrequencies[k];
    magnitudes[static_cast<size_t>(k)] = frame.peakMagnitudes[k];
    if (phases) angles[static_cast<size_t>(k)] = frame.peakPhases[k];
  }
  frame.AllocatePeaks(n + 1, Bits::Peaks);
  frame.peakFrequencies[0] = 0.0f;
  frame.peakMagnitudes[0] = NPW::CSMSFrame::kNoMagnitude;
  frame.peakPhases[0] = 0.0f;
  // A harmonic the analysis did not find (no frequency, the missing mark) is silent at its place.
  const float f0 = frame.GetPitchHz();
  for (int32_t k = 0; k < n; ++k) {
    const float f = frequencies[static_cast<size_t>(k)];
    const float m = magnitudes[static_cast<size_t>(k)];
    const bool found = f > 0.0f && std::isfinite(f) && m < NPW::CSMSFrame::kNoMagnitude && std::isfinite(m);
    frame.peakFrequencies[k + 1] = found ? f : (f0 > 0.0f ? f0 * static_cast<float>(k + 1) : 0.0f);
    frame.peakMagnitudes[k + 1] = found ? m : kSilentHarmonicDb;
    frame.peakPhases[k + 1] = angles[static_cast<size_t>(k)];
  }
}

// Runs its function when it goes out of scope, however that happens.
template <class F>
struct AtExit {
  F run;
  ~AtExit() { run(); }
};
template <class F>
AtExit(F) -> AtExit<F>;

// Makes a sound new and empty, writable, at the rate given.
void MakeNewSound(NPW::CSoundIO& sound, float rate) {
  sound.Clear();
  sound.storageMode = 2;
  sound.channels = 1;
  sound.sampleRate = static_cast<int32_t>(rate);
}

}  // namespace

int KLIVRenderer::RenderSoundBuffer(NPW::CSoundIO* input, NPW::CSoundIO* output, NPW::CSoundIO* secondOutput,
                                    VoiceEffectParameters* effectParameters, const SpectralShape* shape) {
  // ---- checks: nothing changes before all have passed
  if (input == nullptr || output == nullptr || effectParameters == nullptr || synthesisParameters == nullptr ||
      secondOutput == output || input == output || input == secondOutput) {
    return kOfflineMissing;
  }
  const int channels = input->channels;
  if (channels < 1 || input->sampleCount < 1 || input->sampleRate != static_cast<int32_t>(sampleRate) ||
      !(sampleRate > 0.0f)) {
    return kOfflineUnusableInput;
  }
  const int32_t inputLength = input->sampleCount / channels;
  if (inputLength < 1) return kOfflineUnusableInput;
  if (shape != nullptr && !UsableShape(*shape, nyquist)) return kOfflineUnusableShape;
  // Any render reads input (a short or silent one may leave no frames and no output).
  const bool fresh = analysis != nullptr && analysisRegion != nullptr && analysisRegion->FrameCount() == 0 &&
                     outputWritten == 0 && consumedInput == 0 && !voices.empty() && voices[0].outputRegion != nullptr &&
                     voices[0].outputRegion->FrameCount() == 0 && synthesis[0].frameIndex == 0;
  if (!fresh) return kOfflineRendererUsed;
  // The end: where the time map reaches the end of the input, or the input's length times the mean
  // time stretch (write time per read time) over the input.
  double end;
  if (timeMap != nullptr) {
    end = EndOutputSample(timeMap, inputLength, sampleRate);
  } else {
    NPW::CEnvelope* stretch = nullptr;
    float mean = 1.0f;
    if (effectParameters->GetParam(Params::kTimeStretch, &stretch) != 0 || stretch == nullptr ||
        stretch->GetAverage(0.0, 1.0, &mean) != 0) {
      mean = effectParameters->GetValue(Params::kTimeStretch, 0.0);
    }
    end = std::floor(static_cast<double>(inputLength) * mean + 0.5) - 1.0;
  }
  if (!std::isfinite(end) || end < 0.0 || end + 1.0 > static_cast<double>(kMostOutputSamples)) {
    return kOfflineUnusableLength;
  }
  // ---- set-up: the input on the normalised clock, new output sounds, the renderer's positions
  synthesisParameters->timeMode = tkz::kliv::kTimeModeNormalised;
  synthesisParameters->duration = static_cast<double>(inputLength) / sampleRate;
  // The passes read a frame's harmonics from its peak arrays (frequencies in Hz, levels in dB): for this
  // run the analysis releases its frames with those arrays instead of coding them as envelopes.
  const uint32_t formerEnvelopeMode = synthesisParameters->scalars.channel84;
  VoiceEffectParameters* const formerEffects = effects;
  NPW::CSoundIO* const formerSound = sound;
  const int32_t formerBlockLength = blockLength;
  std::unique_ptr<OutputPair> formerPair = std::move(outputPair);
  NPW::CEnvelope* const formerTimbreMap = settings[0].timbreMap;
  NPW::CEnvelope* const formerDbFilter = settings[0].dbFilter;
  // The renderer's block state as it was, however the render ends (an allocation failing in the
  // analysis included), and no curve of the caller's effect parameters or of the shape table left in
  // the voice's settings; its frames and positions stay: it has rendered.
  const AtExit restore{[&] {
    synthesisParameters->scalars.channel84 = formerEnvelopeMode;
    effects = formerEffects;
    sound = formerSound;
    blockLength = formerBlockLength;
    outputPair = std::move(formerPair);
    settings[0].timbreMap = formerTimbreMap;
    settings[0].dbFilter = formerDbFilter;
    shapeFilter.reset();
  }};
  if (shape != nullptr) {
    shapeFilter = std::make_unique<NPW::CEnvelope>();
    const int32_t points = std::max(shape->frequencyCount, 2);
    shapeFilter->Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -100.0f, 100.0f, 0.0f, points,
                       0, 0);
  }
  synthesisParameters->scalars.channel84 = kArraysOnlyEnvelopeMode;
  MakeNewSound(*output, sampleRate);
  if (secondOutput != nullptr) MakeNewSound(*secondOutput, sampleRate);
  effects = effectParameters;
  sound = output;
  blockLength = kOfflineBlock;
  outputPair = std::make_unique<OutputPair>();
  outputPair->first.assign(kOfflineBlock, 0.0f);
  outputPair->second.assign(kOfflineBlock, 0.0f);
  DropSplitAhead();
  analysedRegion = analysisRegion;
  sourceLength = inputLength;
  startPosition = 0;
  endPosition = static_cast<int32_t>(end);
  consumedInput = 0;
  readyCursor = 0;
  readyIndex = 0;
  const int64_t outputLength = static_cast<int64_t>(end) + 1;

  // Writes the output pair's block (gain, clamped as the block export does) up to the end position.
  auto deliver = [&] {
    if (audioStarted != 0 && firstAudioPosition == -1) firstAudioPosition = outputWritten;
    const int n = static_cast<int>(std::min<int64_t>(kOfflineBlock, outputLength - outputWritten));
    for (std::vector<float>* channel : {&outputPair->first, &outputPair->second}) {
      for (float& v : *channel) v = std::clamp(v * outputGain, -32767.0f, 32767.0f);
    }
    if (n > 0) {
      output->MixFloatSamples(outputPair->first.data(), n, outputWritten);
      if (secondOutput != nullptr) secondOutput->MixFloatSamples(outputPair->second.data(), n, outputWritten);
    }
    outputWritten += kOfflineBlock;
  };
  // One render pass with the block settings of the voice's read time (and the table's dB filter).
  auto pass = [&] {
    RefreshBlockSettings(0);
    if (shapeFilter != nullptr) {
      const double t = voices[0].readTime / sampleRate;
      if (shape->frequencyCount == 1) {
        const float v = std::clamp(ShapeValueAt(*shape, 0, t), -100.0f, 100.0f);
        shapeFilter->PointAt(0) = tkz::EnvelopePoint{0.0, v};
        shapeFilter->PointAt(1) = tkz::EnvelopePoint{1.0, v};
      } else {
        for (int32_t k = 0; k < shape->frequencyCount; ++k) {
          const float v = std::clamp(ShapeValueAt(*shape, k, t), -100.0f, 100.0f);
          shapeFilter->PointAt(k) = tkz::EnvelopePoint{shape->frequencies[k] / nyquist, v};
        }
      }
      settings[0].dbFilter = shapeFilter.get();
    }
    return RenderVoices(outputPair.get(), kOfflineBlock, 2);
  };
  // Frames are released by the input time read so far, ten frames ahead, as the block driver does; while
  // the analysis still runs the newest frame is held back, since the passes take all frames released
  // as the end of the sample (and hold the last ones until the read time gets there).
  bool analysed = false;
  auto release = [&] {
    const int n = analysedRegion->FrameCount();
    int k = readyCursor;
    while (k < n && static_cast<double>(consumedInput) / sampleRate > analysedRegion->FrameAt(k)->time) ++k;
    readyCursor = k;
    readyIndex = std::min(k + 10, analysed ? n : std::max(n - 1, 0));
  };
  NPW::CSMSRegionAnalysis& a = *analysis;
  double lastFrameTime = 0.0;
  auto takeFrame = [&] {
    if (a.currentFrame == nullptr) return;
    lastFrameTime = a.currentFrame->time;
    ToHarmonicLayout(*a.currentFrame);
    // The passes read the sound as one region (as a sample's track): every frame joins the first, where
    // the analysis's voicing split would open a new region at each change of voicing.
    analysisRegion->AddFrame(a.currentFrame);
    a.currentFrame = nullptr;
  };

  // ---- the blocks: read and analyse, render while audio comes, until the output has reached its end
  std::vector<float> block(static_cast<size_t>(NPW::CSMSAnalysis::kInputBlock) * static_cast<size_t>(channels));
  std::vector<float> mono(NPW::CSMSAnalysis::kInputBlock);
  const double inputSeconds = static_cast<double>(inputLength) / sampleRate;
  // After the input has ended every step releases a frame a period later; the bound guards against a
  // frame time that does not advance.
  int64_t stepsLeft = static_cast<int64_t>(inputSeconds / std::max(a.Period(), 1e-6)) + 4 * a.SlotCountInUse() + 64;
  int32_t read = 0;
  int idle = 0;
  while (outputWritten < outputLength) {
    if (!analysed) {
      // 256 input samples in two steps of the analysis's input block.
      for (int part = 0; part < kOfflineBlock / NPW::CSMSAnalysis::kInputBlock && read < inputLength; ++part) {
        const int n = NPW::CSMSAnalysis::kInputBlock;
        input->GetFloatSamples(block.data(), n * channels, read * channels);
        for (int i = 0; i < n; ++i) {
          double sum = 0.0;
          for (int c = 0; c < channels; ++c) sum += block[static_cast<size_t>(i * channels + c)];
          const double v = sum / channels;
          mono[static_cast<size_t>(i)] = read + i < inputLength && std::isfinite(v) ? static_cast<float>(v) : 0.0f;
        }
        a.PushInput(mono.data(), n);
        read += n;
        while (a.AnalyzeFrame() == 0) {
          takeFrame();
          if (a.inputEnded != 0 || --stepsLeft < 0) break;
        }
      }
      consumedInput = read;
      if (read >= inputLength) {
        // The input has ended: the analysis releases the frames it still holds.
        a.inputEnded = 1;
        while (lastFrameTime + a.Period() < inputSeconds && --stepsLeft >= 0) {
          if (a.AnalyzeFrame() == 0) takeFrame();
        }
        a.Finish();
        analysed = true;
        consumedInput = INT32_MAX;
      }
    }
    release();
    bool audio = pass();
    // A pass often synthesises less than a block (one frame at a time), so runs without audio come
    // between blocks all along; only a long series of them with no block in between, once everything
    // has been analysed, means the passes have nothing more.
    if (audio) idle = 0;
    while (audio && outputWritten < outputLength) {
      deliver();
      audio = outputWritten < outputLength && pass();
    }
    if (!analysed) continue;
    if (outputWritten >= outputLength) break;
    // Nothing more from the passes: what the synthesis held back ends the output.
    if (!audio && ++idle >= tkz::kliv::kIdleIterations) {
      if (MixUnitEnd()) {
        deliver();
        idle = 0;
        continue;
      }
      break;
    }
  }

  // Where the passes made no audio (a silent input, or one too short for their look-ahead) the output is
  // silent up to its end.
  {
    std::fill(outputPair->first.begin(), outputPair->first.end(), 0.0f);
    for (NPW::CSoundIO* sound : {output, secondOutput}) {
      if (sound == nullptr) continue;
      for (int64_t at = sound->sampleCount; at < outputLength; at += kOfflineBlock) {
        const int n = static_cast<int>(std::min<int64_t>(kOfflineBlock, outputLength - at));
        sound->WriteSamples(outputPair->first.data(), n, static_cast<int>(at));
      }
    }
  }

  return kOfflineDone;
}
