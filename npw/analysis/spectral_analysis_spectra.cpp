// The spectral stages of the analysis' frame step: the windowed spectrum of the newest slot with its
// peaks and peak features, the features drawn from slots further down the pipeline, the peak
// continuation, the envelope taken straight from a spectrum, and the spectral features of the frames
// the analysis releases. Each stage works on the slot whose age matches the look-ahead it needs.

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "kliv/parameters/synthesis_parameter_set.h"
#include "npw/analysis/spectral_analysis_driver.h"
#include "npw/sms/frame_layout.h"

namespace NPW {
using namespace FrameBits;
namespace {

int Truncate(double x) {
  if (!(x == x)) return 0;
  return static_cast<int>(std::clamp(x, -2147483520.0, 2147483520.0));
}

}  // namespace

int CSMSAnalysis::PickFramePeaks(FrameSlot& slot, SpectralPeakList& peaks, double at, double x, float value) {
  const float threshold = Channel(3, at);
  const float linear = threshold > -FLT_MAX ? std::exp(threshold * 0.1151292546497f) * 32768.0f : 0.0f;
  const int bins = std::clamp(slot.binCount, 0, FrameSlot::kPowerCapacity - 1);
  const int result =
      PickSpectralPeaks(slot.spectrum.get(), slot.power.get(), bins, peaks.table, peaks, static_cast<float>(sampleRate),
                        Truncate(Channel(92, 0.0)), linear, x, value);
  if (Channel(118, 0.0) == 0.0f || !peaks.table) return result;
  if (Channel(56, 0.0) != 0.0f) {
    RelativePeakLevels(slot.power.get(), bins, nyquist, Channel(117, 0.0) * 1.2f, peaks.table.get(), peaks.count);
  } else {
    PrunePeakSlopes(peaks, Channel(0, 0.0) == 1.0f);
  }
  return result;
}

bool CSMSAnalysis::TakeSpectrum(FrameSlot& slot, int centre, int length, int winType, float threshold) {
  slot.binCount = 0;
  slot.peaks.count = 0;
  // A window longer than the ring would read samples the ring no longer holds.
  if (!processor || length < 1 || length > std::min(ringLength, static_cast<int>(windowSamples.size()))) return false;
  const int first = static_cast<int>(((static_cast<long long>(centre) - length / 2) % ringLength + ringLength) % ringLength);
  const int head = std::min(length, ringLength - first);
  std::copy_n(ring.get() + first, head, windowSamples.data());
  std::copy_n(ring.get(), length - head, windowSamples.data() + head);
  int bins = 0;
  processor->AnalyzeFloatFrame(windowSamples.data(), length, static_cast<uint8_t>(winType), threshold, &powerWork,
                               nullptr, &bins, 2, &spectrumWork, Channel(104, 0.0), Truncate(Channel(107, 0.0)), 0, 0, 1);
  if (bins > 0 && bins < FrameSlot::kPowerCapacity && 2 * bins + 2 <= FrameSlot::kSpectrumCapacity) {
    std::copy_n(powerWork.data(), bins + 1, slot.power.get());
    std::copy_n(spectrumWork.data(), 2 * bins + 2, slot.spectrum.get());
    slot.binCount = bins;
  }
  if (Channel(105, 0.0) != 0.0f && slot.frame) {
    slot.frame->AllocateWindowInfo(WindowType | WindowLength, 0);
    slot.frame->windowType = static_cast<uint8_t>(winType);
    slot.frame->windowLength = length;
  }
  return slot.binCount > 0;
}

void CSMSAnalysis::SpectrumStage(int winType, float threshold, bool preAnalysis) {
  const double t = time;
  FrameSlot& newest = slots.back();
  newest.binCount = 0;
  newest.peaks.count = 0;
  const bool wanted = !preAnalysis && (Channel(0, 0.0) != 0.0f ||
                                       (Channel(20, t) != 0.0f && f0Mode != 4 && f0Mode != 5) ||
                                       Channel(118, 0.0) != 0.0f || Channel(132, 0.0) != 0.0f);
  if (wanted) TakeSpectrum(newest, readIndex, windowLength, winType, threshold);
  CSMSFrame& frame = *newest.frame;
  if (newest.binCount > 0) {
    const bool processed = Channel(118, 0.0) != 0.0f;
    PickFramePeaks(newest, newest.peaks, t, 0.0, processed ? Channel(117, 0.0) : Channel(2, 0.0));
    if (!processed && f0Mode != 3 && frame.featureBlock)
      frame.featureBlock->Word(7) = PeakBandRatio(newest.peaks.table.get(), newest.peaks.count);
  }
  if (Channel(53, 0.0) != 0.0f && frame.featureBlock) {
    BandPhaseFeatures(newest.power.get(), newest.spectrum.get(), newest.binCount, nyquist, newest.peaks.table.get(),
                      newest.peaks.count, bandAccumulators, *frame.featureBlock);
  }
}

void CSMSAnalysis::RetakeResidualStageSpectrum(int winType, float threshold) {
  // The residual stage's frame sits as many hops behind the newest frame's ring position as the stage
  // is slots behind the newest slot.
  const long long back = static_cast<long long>(slotCount - 1 - (residualStage - slots.data())) * hop;
  const int centre = static_cast<int>(((readIndex - back) % ringLength + ringLength) % ringLength);
  TakeSpectrum(*residualStage, centre, windowLength, winType, threshold);
}

int CSMSAnalysis::ReanalyzeTrackerFrames() {
  if (!tracker || !tracker->snapshotActive) return 0;
  const int heldFrames = std::max(tracker->holdFrames, 0);
  const int count = tracker->Lookahead() + heldFrames;
  if (count <= slotCount && heldFrames > 0) {
    const float threshold = Channel(3, time);
    const int frameWindow = windowLength;
    // The tracker walks its slot list upwards from the frame it finishes; going back in time, index 0
    // must be the newest frame and each further index one frame older. The newest `count` slots are
    // put in that order for the pass (their contents swap places, nothing is copied) and back after it.
    FrameSlot* held = slots.data() + (slotCount - count);
    std::reverse(held, held + count);
    double at = time;
    int centre = readIndex;
    for (int j = 0; j < heldFrames; ++j) {
      windowLength = CurrentWindowLength(-1.0, 0.0f);  // by the F0 the tracker keeps updating
      const int winType = Truncate(Channel(29, f0State / 1000.0));
      centre = static_cast<int>(((static_cast<long long>(centre) - hop) % ringLength + ringLength) % ringLength);
      FrameSlot& older = held[j + 1];
      TakeSpectrum(older, centre, windowLength, winType, threshold);
      at -= period;
      if (older.binCount > 0) PickFramePeaks(older, older.peaks, at, 0.0, -1.0f);
      tracker->Process(held + j, &f0State, at);
      if (older.HoldsFrame()) older.frame->ComputeFeatureClasses(nyquist);
      if (held[j].HoldsFrame()) held[j].frame->ComputeFeatureClasses(nyquist);
    }
    std::reverse(held, held + count);
    // The frame step's own window stays the current frame's.
    windowLength = frameWindow;
  }
  tracker->EndSnapshot();
  return 0;
}

void CSMSAnalysis::SpectralFeatureStage(bool melBands) {
  if (melBands && slotCount >= 2 && slots[0].HoldsFrame() && slots[1].HoldsFrame() && slots[0].frame->featureBlock &&
      slots[1].frame->featureBlock) {
    FeatureBlockRecord& newer = *slots[1].frame->featureBlock;
    newer.Word(131) = SpectralFlux(*slots[0].frame->featureBlock, newer);
  }
  if (Channel(132, 0.0) != 0.0f && slotCount >= 5 && slots[4].HoldsFrame() && slots[4].binCount > 0 &&
      slots[4].frame->featureBlock) {
    HighBandLevel(slots[4].power.get(), slots[4].binCount, nyquist, &slots[4].frame->featureBlock->Word(6));
    if (slots[0].HoldsFrame() && slots[0].frame->featureBlock && slots[1].frame->featureBlock &&
        slots[3].frame->featureBlock) {
      auto level = [&](int i) { return slots[static_cast<size_t>(i)].frame->featureBlock->Word(6); };
      slots[3].frame->featureBlock->Word(10) = level(4) + level(3) - level(1) - level(0);
    }
  }
  if (Channel(112, 0.0) != 0.0f && Channel(126, 0.0) == 0.0f) {
    FrameSlot& stage = residualStage[continuationDelay];
    if (stage.HoldsFrame() && stage.peaks.count > 0) {
      float pitch = 0.0f;
      if (HarmonicReestimate(stage.peaks.table.get(), stage.peaks.count, stage.frame->pitch, &pitch))
        stage.frame->pitch = pitch;
    }
  }
}

void CSMSAnalysis::ContinuationStage() {
  if (!continuation) return;
  continuation->Process(residualStage, time);
  continuation->Finish(windowLength, nyquist);
}

void CSMSAnalysis::CepstralStage(const float* melBandEdges) {
  if (f0Mode != 4 || Channel(133, 0.0) != 1.0f || melBandEdges == nullptr || !residualStage->HoldsFrame()) return;
  CepstralFeatures(*residualStage->frame, nyquist, melBandEdges);
}

bool CSMSAnalysis::SpectrumEnvelopeStage() {
  if (!(Channel(42, 0.0) > 0.0f) || Channel(52, 0.0) == 0.0f || Channel(45, 0.0) != 0.0f) return false;
  FrameSlot& oldest = *outputStage;
  if (oldest.binCount <= 0) return false;
  if (oldest.HoldsFrame()) EnvelopeFromSpectrum(*oldest.frame, oldest.spectrum.get(), oldest.binCount);
  return true;
}

void CSMSAnalysis::LevelRatioStage() {
  FrameSlot& oldest = *outputStage;
  if (oldest.HoldsFrame() && oldest.binCount > 0)
    LevelRatioFeatures(*oldest.frame, oldest.power.get(), oldest.binCount, sampleRate);
}

void CSMSAnalysis::HarmonicPeakLevelStage() {
  FrameSlot& oldest = *outputStage;
  if (oldest.HoldsFrame() && Channel(52, 0.0) != 0.0f && oldest.binCount > 0)
    HarmonicPeakLevels(*oldest.frame, oldest.power.get(), oldest.binCount, nyquist);
}

bool CSMSAnalysis::PeakEnvelopeInstead(CSMSFrame& frame) {
  if (Channel(135, 0.0) == 0.0f) return false;
  PeakEnvelopeFromHarmonics(frame, nyquist, Channel(20, 0.0) != 0.0f, Channel(52, 0.0) != 0.0f);
  return true;
}

void CSMSAnalysis::SpectralSlopeFeature(CSMSFrame& frame) {
  if (frame.featureBlock) frame.featureBlock->Word(8) = SpectralSlope(frame);
}

}  // namespace NPW
