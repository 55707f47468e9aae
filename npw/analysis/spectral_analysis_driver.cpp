/*
 * Runs frame-by-frame analysis of a mono sample stream held in a ring of ringLength samples. The
 * constructor reads parameter channels to fix the hop, the ring length and the optional estimators
 * and analysers. It also sizes a vector of FrameSlots to cover every stage's delay and points each
 * stage pointer at a fixed position in that vector. PushInput cleans samples into the ring and can
 * feed the decimated estimator. AnalyzeFrame waits until input reaches the window's need time,
 * runs the stages on their slots, hands the oldest slot's frame out as currentFrame and rotates
 * the slots one hop forward. AnalyzeSound drives that loop over a whole sound or buffer and adds
 * every released frame to a new track.
 */
#include "npw/analysis/spectral_analysis_driver.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kliv/parameters/synthesis_parameter_set.h"
#include "npw/analysis/correlation_f0_estimator.h"
#include "npw/analysis/salience_analyser.h"
#include "npw/base/pitch_mark_f0_estimator.h"
#include "npw/base/envelope.h"
#include "npw/base/numeric_routines.h"
#include "npw/base/sound_io.h"
#include "npw/sms/frame_layout.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"
#include "npw/sms/sms_collection.h"

namespace NPW {
using namespace FrameBits;
namespace {

// Slack used when comparing input time with the need time.
constexpr double kTimeTolerance = 1e-8;
constexpr int kMinimumRate = 3000;  // one analysis band of 1500 Hz

// NaN gives 0, and other values are clamped just inside the int range before truncating toward
// zero.
int Truncate(double x) {
  if (!(x == x)) return 0;
  return static_cast<int>(std::clamp(x, -2147483520.0, 2147483520.0));
}

}  // namespace

// chain counts every stage delay plus the newest slot. For example, delays 2, 1 and 3 give 7
// slots. The mel analyser needs at least 3 slots because ReleaseOutput computes its deltas only
// then.
int CSMSAnalysis::SlotCount(const SlotPlan& plan) {
  if (plan.featureOnly) return plan.melAnalyser ? std::max(3, plan.melDelay + 1) : 1;
  const int chain = plan.f0Delay + plan.residualDelay + plan.continuationDelay + 1;
  int count = plan.melAnalyser ? std::max(3, chain) : std::max(1, chain);
  if (plan.highBandLevel != 0) count = std::max(count, 5);
  if (plan.melAnalyser && plan.melPairing == 0) count = std::max(count, 2);
  return count;
}

// Without a parameter set every channel reads 0, which turns off each feature gated on a channel.
float CSMSAnalysis::Channel(uint32_t channel, double at) const {
  return params != nullptr ? params->GetValue(channel, static_cast<float>(at)) : 0.0f;
}

CSMSAnalysis::CSMSAnalysis(int rate, SynthesisParameterSet* parameters)
    : params(parameters), sampleRate(std::max(rate, kMinimumRate)) {
  scratch.assign(1024, 0.0f);
  nyquist = static_cast<float>(sampleRate / 2);
  frameRate = Channel(77, 0.0);
  // A frame rate that is not a positive number would give no hop; one frame per 256 samples at 44.1 kHz
  // is the set's default.
  if (!(frameRate > 0.0f) || !std::isfinite(frameRate)) frameRate = 172.265625f;
  // The hop is the rate over the frame rate, rounded: 44100 / 172.265625 gives 256 samples.
  hop = std::clamp(Truncate(static_cast<double>(static_cast<float>(sampleRate)) / frameRate + 0.5), 1, sampleRate);
  period = static_cast<double>(hop) / sampleRate;
  // One second of input, extended below for each frame the continuation and tracker hold back;
  // with hop 256 and delays of 2 and 3, that adds 1024 samples.
  ringLength = sampleRate;
  f0Mode = static_cast<uint8_t>(Truncate(Channel(106, 0.0)));
  featureOnly = Channel(128, 0.0) != 0.0f;
  continuationDelay = PeakContinuation::DelayFor(params, frameRate);
  if (!featureOnly) {
    decimatedEstimator = std::make_unique<DecimatedF0Estimator>(params, static_cast<float>(sampleRate));
    tracker = std::make_unique<CandidateF0Tracker>(params, static_cast<float>(sampleRate));
    continuation = std::make_unique<PeakContinuation>(params, frameRate);
    trackerDelay = tracker->Delay();
    ringLength = sampleRate + hop * std::max(continuationDelay + trackerDelay - 1, 0);
    const float residualMode = Channel(42, 0.0);
    if (residualMode == 4.0f) {
      // Mode 4 adds channel 100 times the hop, at most 8 seconds of samples.
      ringLength += std::clamp(Truncate(hop * static_cast<double>(Channel(100, 0.0))), 0, 8 * sampleRate);
    } else if (residualMode != 0.0f) {
      ringLength += hop;
    }
    filteredRing = tkz::platform::MakeZeroPageArray<double>(static_cast<size_t>(ringLength));
  }
  ring = tkz::platform::MakeZeroPageArray<float>(static_cast<size_t>(ringLength));
  if (!featureOnly) {
    BuildF0Estimators();
    residualAnalyser = std::make_unique<ResidualAnalyser>(params, ring.get(), sampleRate, ringLength, hop);
  }
  // With this status, AnalyzeFrame, IsFrameReady and AnalyzeSound do no work.
  if (rate < kLowestRate || (f0Mode == 4 && decimatedEstimator && !decimatedEstimator->Supported())) {
    status = kUnsupportedRate;
  }
  // 22050 Hz gives 14 bands of 1500 Hz.
  bandCount = static_cast<int>(nyquist / 1500.0f);
  if (!featureOnly && Channel(125, 0.0) != 0.0f) {
    BuildPreAnalysis();
    BuildHarmonicPhaseState();
  }
  if (Channel(103, 0.0) != 0.0f) {
    (featureOnly ? featureMelAnalyser : melAnalyser) =
        std::make_unique<MelBandAnalyser>(params, ring.get(), sampleRate, ringLength);
  }

  SlotPlan plan;
  plan.featureOnly = featureOnly;
  plan.residualDelay = residualAnalyser ? residualAnalyser->delay : 0;
  plan.melAnalyser = featureOnly ? featureMelAnalyser != nullptr : melAnalyser != nullptr;
  plan.melDelay = featureMelAnalyser ? featureMelAnalyser->HistoryLength() : 0;
  // The pitch-mark and correlation estimators work on the frame they are given (delay 0).
  if (f0Mode == 1 || f0Mode == 2) plan.f0Delay = trackerDelay;
  if (f0Mode == 4 && decimatedEstimator) plan.f0Delay = decimatedEstimator->delay;
  plan.continuationDelay = featureOnly ? 0 : continuationDelay;
  plan.highBandLevel = Truncate(Channel(132, 0.0));
  plan.melPairing = Truncate(Channel(129, 0.0));
  slotCount = SlotCount(plan);
  slots = std::vector<FrameSlot>(static_cast<size_t>(slotCount));
  // Stage pointers name fixed positions in the vector, and std::rotate moves slot contents under
  // them. Slot 0 is always the oldest frame, the one being released.
  outputStage = &slots[0];
  const int residualDelay = std::min(plan.residualDelay, slotCount - 1);
  residualStage = &slots[residualDelay];
  FrameSlot* f0Slot = &slots[static_cast<size_t>(std::min(residualDelay + plan.continuationDelay, slotCount - 1))];
  switch (f0Mode) {
    case 0: stage0 = f0Slot; break;
    case 1: stage1 = f0Slot; break;
    case 2:
      stage1 = f0Slot;
      // The pointer difference is the F0 slot's index; mode 2's second stage sits trackerDelay
      // slots further on.
      stage0 = &slots[static_cast<size_t>(std::min<int>(f0Slot - slots.data() + trackerDelay, slotCount - 1))];
      break;
    case 3: stage3 = f0Slot; break;
    case 4: stage4 = f0Slot; break;
    case 5: stage5 = f0Slot; break;
    default: break;
  }
  silentBlock.assign(static_cast<size_t>(hop), 0.0f);
  processor = std::make_unique<SpectralFrameProcessor>(nullptr, 0, 1);
  windowSamples.resize(SpectralFrameProcessor::kWindowCapacity);
  bandAccumulators.assign(static_cast<size_t>(BandCountFor(nyquist)), BandPhaseAccumulator{});
  cleanBlock.assign(static_cast<size_t>(std::max(hop, kInputBlock)), 0.0f);
}

CSMSAnalysis::~CSMSAnalysis() = default;

// ---- input ring and window sizing ----------------------------------------------------------------

int CSMSAnalysis::PushInput(const float* samples, int n) {
  // The return is 0 in every case. Non-finite samples are stored as 0 through cleanBlock, one
  // block at a time.
  if (samples == nullptr || n <= 0) return 0;
  const int blockLength = static_cast<int>(cleanBlock.size());
  auto clean = [&](const float* from, int count) {
    for (int i = 0; i < count; ++i) cleanBlock[static_cast<size_t>(i)] = std::isfinite(from[i]) ? from[i] : 0.0f;
  };
  const bool feedEstimator = f0Mode == 4 && decimatedEstimator;
  // Only the last ringLength samples can be held; the earlier ones still count as received. The F0
  // estimator places its window by the time of the input it was fed, so it takes them all.
  const int kept = std::min(n, ringLength);
  for (int done = 0; feedEstimator && done < n - kept;) {
    const int chunk = std::min(n - kept - done, blockLength);
    clean(samples + done, chunk);
    decimatedEstimator->Feed(cleanBlock.data(), chunk);
    done += chunk;
  }
  const float* source = samples + (n - kept);
  // Writing starts past the samples that do not fit. For example, 50000 samples into a
  // 44100-sample ring feed only the first 5900 to the estimator and write the rest from writeIndex
  // + 5900.
  int at = static_cast<int>((static_cast<long long>(writeIndex) + (n - kept)) % ringLength);
  for (int done = 0; done < kept;) {
    const int chunk = std::min(kept - done, blockLength);
    clean(source + done, chunk);
    if (feedEstimator) decimatedEstimator->Feed(cleanBlock.data(), chunk);
    // A chunk that crosses the end of the ring is split and its remainder wraps to index 0.
    const int first = std::min(chunk, ringLength - at);
    std::copy_n(cleanBlock.data(), first, ring.get() + at);
    std::copy_n(cleanBlock.data() + first, chunk - first, ring.get());
    ringWritten = true;
    at = (at + chunk) % ringLength;
    done += chunk;
  }
  if (pitchMarkEstimator) FilterInput(static_cast<int>((static_cast<long long>(writeIndex) + (n - kept)) % ringLength), kept);
  // writeIndex and inputTime advance by every sample received, including the dropped ones.
  writeIndex = static_cast<int>((static_cast<long long>(writeIndex) + n) % ringLength);
  inputTime += static_cast<double>(n) / sampleRate;
  return 0;
}

int CSMSAnalysis::PushInput16(const int16_t* samples) {
  if (samples == nullptr) return 0;
  if (scratch.size() < kInputBlock) scratch.resize(kInputBlock);
  // samples must hold kInputBlock values.
  for (int i = 0; i < kInputBlock; ++i) scratch[static_cast<size_t>(i)] = samples[i];
  return PushInput(scratch.data(), kInputBlock);
}

int CSMSAnalysis::ClearInput() {
  // A ring no input has reached since it was made or cleared holds zeros already (and its pages stay
  // unwritten).
  if (ringWritten) std::fill_n(ring.get(), ringLength, 0.0f);
  ringWritten = false;
  std::fill(scratch.begin(), scratch.end(), 0.0f);
  return 0;
}

// When periods is given, the window spans periods times 2 to 4 fundamental cycles, chosen by how
// far position lies from a half. For position 2.25 the fraction becomes 0.75 and the factor 3, so
// 0.01 s at 44100 Hz gives 1323 samples. The result is always odd.
int CSMSAnalysis::CurrentWindowLength(double periods, float position) {
  long long length = 0;
  if (periods != -1.0) {
    float fraction = position - std::trunc(position);
    if (fraction < 0.5f) fraction = 1.0f - fraction;
    const double factor = 4.0 * (fraction - 0.5) + 2.0;
    const double samples = sampleRate * periods * factor;
    const long long l = samples > 0.0 ? static_cast<long long>(std::min(samples, 1e9)) : 0;  // NaN gives 0
    return static_cast<int>(2 * (l / 2) + 1);
  }
  const double t = time;
  if (Channel(0, t) == 2.0f) {
    length = Truncate(Channel(38, t) + 1.0);
  } else {
    // f0State is reset to channel 13 when it is not positive or F0 analysis is off. The channel 12
    // bound is applied last, so it wins when the two bounds conflict.
    if (f0State <= 0.0f || Channel(20, t) == 0.0f) f0State = Channel(13, t);
    f0State = std::min(f0State, Channel(14, t));
    f0State = std::max(f0State, Channel(12, t));
    if (f0State > 0.0f) {
      const double periodsAtF0 = Channel(11, f0State / 1000.0);
      // Channel 11 is read at f0State/1000 rather than at the frame time. With 3 periods at 200 Hz
      // and 44100 Hz, trunc(330.75) gives 1 + 2 × 330 = 661 samples.
      length = 1 + 2 * static_cast<long long>(Truncate(periodsAtF0 / f0State * sampleRate * 0.5));
    }
  }
  if (length % 2 == 0) length -= 1;
  // A zero length becomes -1 here, and lengths are capped at 2^20.
  return static_cast<int>(std::clamp<long long>(length, -1, 1 << 20));
}

double CSMSAnalysis::NeedTime(int length, int winType, int wmode) const {
  const double t = time;
  // Odd windows of types other than 0 and 14 reach one sample less.
  const int effective = (length % 2 != 0 && winType != 0 && winType != 14) ? length - 1 : length;
  double end = t + effective * 0.5 / sampleRate;
  if (wmode == 0 && Channel(42, t) == 0.0f) end = t;
  // This pre-analysis reaches 1623.5 samples past the frame.
  if (Channel(125, 0.0) != 0.0f) end = std::max(end, t + 3247 * 0.5 / sampleRate);
  if (f0Mode == 3 && correlationEstimator) {
    // The correlation block reaches its half length past the frame position.
    end = std::max(end, t + (correlationEstimator->halfBlock + 2.0) / sampleRate);
  }
  if (f0Mode == 4 && decimatedEstimator) {
    // The estimator's window must be wholly written: its half window and its decimator's delay, in
    // input samples.
    end = std::max(end, t + static_cast<double>(decimatedEstimator->LookAheadSamples()) / sampleRate);
  }
  // Input further ahead than half the ring would overwrite what the frame still reads behind it: a
  // window near its 2^20-sample limit asks for no more than the ring can hold.
  const double need = WindowNeeds(std::max(t + period * 0.5, end), length);
  return std::min(need, t + 0.5 * ringLength / sampleRate);
}

double CSMSAnalysis::WindowNeeds(double need, int length) const {
  const double t = time;
  if (melAnalyser && length < melAnalyser->WindowLength())
    need = std::max(need, t + melAnalyser->WindowLength() * 0.5 / sampleRate);
  if (residualAnalyser && residualAnalyser->windowLength > 0 && Channel(42, t) != 0.0f && slots.front().HoldsFrame())
    need = std::max(need, slots.front().frame->time + residualAnalyser->windowLength * 0.5 / sampleRate);
  return need;
}

// Pushes at least one hop of zeros, even when input already passes need. paddedSamples records the
// total pushed.
void CSMSAnalysis::PushSilenceUntil(double need) {
  paddedSamples = 0;
  do {
    PushInput(silentBlock.data(), hop);
    paddedSamples += hop;
  } while (!(inputTime > need));
}

int CSMSAnalysis::FrameWindow(int wmode) {
  const double t = time;
  // Sets the windowLength member, and through CurrentWindowLength it can update f0State as well.
  windowLength = CurrentWindowLength(-1.0, 0.0f);
  int winType = Truncate(Channel(1, t));
  // Channel 29 is read at f0State/1000 here, the same way as channel 11 in CurrentWindowLength.
  if (wmode == 1 && f0State > 0.0f) winType = Truncate(Channel(29, f0State / 1000.0));
  // The spectrum may share the residual's window; a residual analyser without a window (mode 0 without
  // a length, or a refused frame rate) leaves the frame's own window in place.
  if (Channel(109, t) != 0.0f && residualAnalyser && residualAnalyser->windowLength > 0) {
    windowLength = residualAnalyser->windowLength;
    winType = residualAnalyser->windowType;
  }
  return winType;
}

// Ready exactly when the frame step would not ask for input: the same need time, the F0 estimator's
// look-ahead included.
int CSMSAnalysis::IsFrameReady() {
  if (status != kDone) return 0;
  if (featureOnly) return inputTime > FeatureOnlyNeedTime() || inputEnded != 0 ? 1 : 0;
  const int wmode = static_cast<uint8_t>(Truncate(Channel(0, time)));
  const int winType = FrameWindow(wmode);
  if (inputTime > NeedTime(windowLength, winType, wmode) - kTimeTolerance) return 1;
  return inputEnded != 0 ? 1 : 0;
}

// ---- frame step ----------------------------------------------------------------------------------

int CSMSAnalysis::AnalyzeFrame() {
  // Returns 1 when no frame was analysed (bad status, or more input needed before input has
  // ended), and 0 after a step.
  if (status != kDone) return 1;
  if (featureOnly) return AnalyzeFeaturesOnly();
  const double t = time;
  FrameSlot& newest = slots.back();
  if (track != nullptr && !(track->hop > 0.0)) track->hop = period;
  currentFrame = nullptr;

  const float threshold = Channel(3, t);
  const int wmode = static_cast<uint8_t>(Truncate(Channel(0, t)));
  const int winType = FrameWindow(wmode);

  const double need = NeedTime(windowLength, winType, wmode);
  if (!(inputTime > need - kTimeTolerance)) {
    if (inputEnded == 0) return 1;
    // Once input has ended, missing input is filled with silence so the remaining frames can still
    // be analysed.
    PushSilenceUntil(need);
  }

  // The newest slot receives this frame; the stages below each work on the slot their delay points
  // at.
  newest.frame->time = t;
  newest.frame->pitch = 0.0f;
  FrameFeatureSettings features;
  features.enabled = Channel(23, t) > 0.0f;
  features.clipThreshold = Truncate(Channel(88, 0.0));
  features.clipReleaseThreshold = Truncate(Channel(89, 0.0));
  PrepareFrameFeatures(*newest.frame, ring.get(), ringLength, readIndex, hop, sampleRate, features, featureMemory);
  if (newest.frame->featureBlock) {
    // The level's trend: the mean of its last two steps in dB (the history ends with this frame's level).
    FeatureBlockRecord& block = *newest.frame->featureBlock;
    const float* levels = featureMemory.levelHistory;
    block.Word(10) = (block.Word(6) - levels[1]) * 0.5f + (levels[1] - levels[0]) * 0.5f;
  }
  if (melAnalyser) melAnalyser->AnalyzeFrame(newest.frame.get(), readIndex);
  const bool preAnalysis = Truncate(Channel(125, 0.0)) != 0 && tracker;
  // With pre-analysis, the F0, continuation and residual stages are skipped for this frame.
  if (preAnalysis) CleanPitchHistory(PreAnalyzeFrame(*newest.frame));

  SpectrumStage(winType, threshold, preAnalysis);
  if (!preAnalysis) F0Stage();
  SpectralFeatureStage(melAnalyser != nullptr);
  if (!preAnalysis) ContinuationStage();
  CepstralStage(melAnalyser ? melAnalyser->BandEdges() : nullptr);
  if (!preAnalysis) ResidualStage();
  LevelRatioStage();
  if (preAnalysis && Channel(42, 0.0) > 0.0f && residualStage->HoldsFrame()) {
    // An unvoiced frame stores part of its own spectrum, which the pre-analysis did not take.
    if (!(residualStage->frame->GetPitchHz() > 0.0f)) RetakeResidualStageSpectrum(winType, threshold);
    HarmonicPhaseBlock(*residualStage);
  }
  HarmonicPeakLevelStage();

  // The pipeline releases nothing until the oldest slot holds a frame, but it rotates on every
  // step.
  if (outputStage->HoldsFrame()) ReleaseOutput(wmode);
  RecycleAndRotate();
  return 0;
}

void CSMSAnalysis::F0Stage() {
  const double t = time;
  FrameSlot& newest = slots.back();
  const bool f0Analysis = Channel(20, t) != 0.0f;
  auto fixedPitch = [&]() {
    const float pitch = Channel(13, t);
    newest.frame->pitch = pitch < 1.0f || !std::isfinite(pitch) ? 0.0f : pitch;
    newest.frame->mask |= Pitch;
  };
  if (f0Mode == 4 && stage4 != nullptr && decimatedEstimator) {
    // SlotCount adds this delay to the chain, so the slot stage4 + delay is at most the newest
    // slot.
    FrameSlot& estimated = stage4[decimatedEstimator->delay];
    if (!estimated.HoldsFrame()) return;
    if (f0Analysis) {
      decimatedEstimator->Estimate(estimated.frame->time, stage4);
    } else {
      fixedPitch();
    }
    // A voiced estimate also seeds f0State for later window sizing.
    if (estimated.frame->pitch > 0.0f) f0State = estimated.frame->pitch;
    return;
  }
  F0StageOtherModes(f0Analysis);
}

void CSMSAnalysis::ResidualStage() {
  // With harmonic peak levels on and no sinusoid selector, the output stage's envelope comes from slot
  // 0's own spectrum instead of the residual.
  if (SpectrumEnvelopeStage() || !residualAnalyser) return;
  residualAnalyser->Analyze(slots.data(), time);
  if (residualAnalyser->mode != 0 && outputStage->HoldsFrame()) outputStage->frame->ComputeFeatureClasses(nyquist);
}

void CSMSAnalysis::ReleaseOutput(int wmode) {
  const double t = time;
  FrameSlot& oldest = *outputStage;
  // Deltas read neighbouring slots, so they are only computed when at least 3 slots exist.
  if (melAnalyser && oldest.frame->featureBlock && slots.size() >= 3) melAnalyser->ComputeDeltas(slots.data());
  // Ownership passes to currentFrame, and the emptied slot gets a new frame in RecycleAndRotate.
  CSMSFrame* frame = oldest.frame.release();
  currentFrame = frame;

  uint64_t request = 63;
  if (wmode == 1) {
    if (!(frame->pitch > 0.0f)) {
      frame->Free(7, 0);
      request = 56;
    }
  } else if (wmode == 2) {
    frame->pitch = 0.0f;
    frame->mask &= ~Pitch;
    request = 59;
  }
  bool envelope = !PeakEnvelopeInstead(*frame);
  const float envelopeMode = Channel(84, 0.0);
  if (envelope && envelopeMode > 0.0f) {
    if (Channel(108, 0.0) != 0.0f) {
      frame->ComputeEnvelope(2, nyquist);
      frame->pitch = Channel(13, t);
      frame->mask |= Pitch;
      // The result sets value 4 and clears value 2; for example, 63 becomes 61.
      request = (request | 6) & ~static_cast<uint64_t>(2);
    } else if (envelopeMode == 1.0f) {
      request ^= 8;
    } else if (envelopeMode == 2.0f) {
      // For example, 63 becomes 39.
      request ^= 0x18;
    } else if (envelopeMode == 3.0f) {
      if (wmode == 1) frame->ComputeEnvelope(4, nyquist);
      envelope = false;
    } else if (envelopeMode == 4.0f) {
      envelope = false;
    }
  }
  if (envelope) frame->ComputeEnvelope(request, nyquist);
  SpectralSlopeFeature(*frame);

  OutputCleanUp(*frame);
}

void CSMSAnalysis::OutputCleanUp(CSMSFrame& frame) {
  if (Channel(5, 0.0) == 0.0f && (frame.mask & PeakPhases) != 0) frame.Free(PeakPhases, 1);
  if (Channel(90, 0.0) != 0.0f) frame.mask |= CompactPeaks;
  if (Channel(91, 0.0) != 0.0f) frame.mask |= CompactEnvelope;
  if ((frame.mask & Pitch) != 0) {
    // Pitch turns into cents only here, after the envelope was computed from it in Hz.
    frame.pitch = HzToCents(frame.pitch);
    frame.mask |= PitchInCents;
  }
  if ((frame.mask & FeatureBlock) != 0 && frame.featureBlock) frame.featureBlock->subMask = 0x1FFFFF;
}

void CSMSAnalysis::RecycleAndRotate() {
  FrameSlot& oldest = slots.front();
  if (oldest.frame) {
    // The oldest slot is reused, or refilled when its frame was released, and then becomes the
    // newest slot after the rotation.
    oldest.frame->Free(FullComponentMask, 1);
  } else {
    oldest.frame = std::make_unique<CSMSFrame>();
  }
  oldest.frame->time = -1.0;
  oldest.frame->pitch = 0.0f;
  std::rotate(slots.begin(), slots.begin() + 1, slots.end());
  slots.back().binCount = 0;
  slots.back().peaks.count = 0;
  time += period;
  // The read position moves by one hop, wrapping at the ring's end.
  readIndex = static_cast<int>((static_cast<long long>(readIndex) + hop) % ringLength);
}

// ---- regions and the whole-sound run ---------------------------------------------------------------

bool CSMSAnalysis::AppendRegion(CSMSGenericTrack* target, CSMSRegion* region) {
  if (target == nullptr || region == nullptr || target->AddRegion(region) != 0) return false;
  const int32_t count = target->RegionCount();
  // Success requires that AddRegion returns 0 and that the region is now the track's last one.
  return count > 0 && target->RegionAt(count - 1) == region;
}

int CSMSAnalysis::StartRegion() {
  if (track != nullptr) {
    auto* region = new CSMSRegion();
    // The region is deleted when the append is not confirmed.
    if (!AppendRegion(track, region)) delete region;
  }
  return 0;
}

int CSMSAnalysis::AddFrame(CSMSFrame* frame) {
  if (frame == nullptr) return 0;
  // The frame is deleted when there is no track or the track refuses it.
  if (track == nullptr || track->AddFrame(frame) != 0) delete frame;
  return 0;
}

int CSMSAnalysis::Finish() {
  // Extends the last region by one period.
  if (track != nullptr && track->RegionCount() > 0) track->RegionAt(track->RegionCount() - 1)->duration += period;
  return 0;
}

void CSMSAnalysis::ResetForRun() {
  for (FrameSlot& slot : slots) {
    slot.binCount = 0;
    slot.peaks.count = 0;
    if (!slot.frame) slot.frame = std::make_unique<CSMSFrame>();
    slot.frame->time = -1.0;
  }
  ClearInput();
  if (filteredRing) std::fill_n(filteredRing.get(), ringLength, 0.0);
  std::fill(std::begin(filterState), std::end(filterState), 0.0);
  writeIndex = 0;
  readIndex = 0;
  inputTime = 0.0;
  f0State = 0.0f;
  time = 0.0;
  voicedRun = 0;
  std::fill(std::begin(pitchHistory), std::end(pitchHistory), 0.0f);
  std::fill(std::begin(phaseHistory), std::end(phaseHistory), 0.0f);
  std::fill(phaseOffsets.begin(), phaseOffsets.end(), 0.0f);
  std::fill(phaseTargets.begin(), phaseTargets.end(), 0.0f);
  phaseFrames = phaseStable = 0;
  phaseEstimate = 0.0f;
  if (previousPeaks) previousPeaks->Free(FullComponentMask, 0);
  featureMemory = FrameFeatureMemory{};
  // The F0 estimator keeps its own input ring, clock and pitch history: a new run starts it afresh.
  if (decimatedEstimator) decimatedEstimator = std::make_unique<DecimatedF0Estimator>(params, static_cast<float>(sampleRate));
  // So do the continuation's guides and reference pitch.
  if (continuation) continuation = std::make_unique<PeakContinuation>(params, frameRate);
  if (tracker) {
    tracker = std::make_unique<CandidateF0Tracker>(params, static_cast<float>(sampleRate));
    // The estimators are rebuilt against the new tracker.
    BuildF0Estimators();
  }
  if (residualAnalyser) residualAnalyser->Reset();
  if (melAnalyser) melAnalyser->Reset();
  if (featureMelAnalyser) featureMelAnalyser->Reset();
}

// A block of a sound of several interleaved channels: the mean of the channels of each sample frame.
void CSMSAnalysis::PushSoundFrames(CSoundIO& sound, int frame, float* block) {
  const int channels = sound.channels;
  int16_t* values = nullptr;
  const int result = sound.GetSamples(&values, kInputBlock * channels, frame * channels, CSoundIO::kPointOrAllocate);
  // Any other result skips the block without pushing anything.
  if (values == nullptr || (result != 0 && result != 2)) return;
  for (int i = 0; i < kInputBlock; ++i) {
    long sum = 0;
    for (int c = 0; c < channels; ++c) sum += values[static_cast<size_t>(i) * channels + c];
    block[i] = static_cast<float>(static_cast<double>(sum) / channels);
  }
  if (result == 2) std::free(values);
  PushInput(block, kInputBlock);
}

int CSMSAnalysis::AnalyzeSound(CSoundIO* sound, CSMSCollection* collection, const AnalysisBuffer* buffer) {
  if (sound == nullptr && buffer == nullptr) return kNoInput;
  if (status != kDone) return status;
  // Counts sample frames, per channel.
  const int n = sound != nullptr ? sound->sampleCount / std::max<int>(sound->channels, 1) : buffer->count;
  const int rate = sound != nullptr ? sound->sampleRate : buffer->sampleRate;
  if (rate <= 0 || n < 0 || collection == nullptr) return kUnusableInput;
  if (sound == nullptr && n > 0 && buffer->samples == nullptr) return kUnusableInput;

  ResetForRun();
  CSMSGeneric* generic = collection->InsertGeneric(-1);
  generic->mode = 1;
  track = generic->NewTrack();
  // The track's rate is the Nyquist frequency of the input.
  track->rate = static_cast<float>(rate / 2);
  const float valueField = Channel(0, 0.0) == 4.0f ? Channel(100, 0.0) : 2.0f;
  static_assert(sizeof(valueField) == sizeof(track->analysisValue));
  // The float's bits are copied into the field unchanged.
  std::memcpy(&track->analysisValue, &valueField, sizeof(valueField));
  track->hop = period;
  track->analysisByte = static_cast<uint8_t>(Truncate(Channel(102, 0.0)));
  StartRegion();

  if (params != nullptr) {
    params->timeMode = 2;
    params->duration = static_cast<double>(n) / rate;
  }
  inputEnded = 0;

  // The analysed range; a sound of fewer than two samples is taken whole.
  int start = 0, end = n;
  if (n >= 2) {
    // Channels 78 and 79 are fractions of the sound. For n = 1000 with 0.1 and 0.5, the run covers
    // samples 100 to 500. start stays within 0 to n - 2, and end stays within start + 1 to n - 1.
    start = std::min(std::max(0, Truncate(n * static_cast<double>(Channel(78, 0.0)))), n - 2);
    end = std::min(std::max(Truncate(n * static_cast<double>(Channel(79, 0.0))), start + 1), n - 1);
  }
  const double length = static_cast<double>(end - start) / rate - kTimeTolerance;

  float block[kInputBlock];
  int pos = start;
  double last = 0.0;
  // Every step after the end releases a frame one period later, so the run ends; the bound only guards
  // against a frame time that does not advance.
  long long stepsLeft = static_cast<long long>(length / period) + 4LL * slotCount + 64;
  bool pushing = true;
  while (true) {
    if (pushing && inputEnded == 0) {
      if (sound != nullptr && sound->channels > 1) {
        PushSoundFrames(*sound, pos, block);
      } else if (sound != nullptr) {
        int16_t* values = nullptr;
        const int result = sound->GetSamples(&values, kInputBlock, pos, CSoundIO::kPointOrAllocate);
        if (result == 2 && values != nullptr) {
          for (int i = 0; i < kInputBlock; ++i) block[i] = values[i];
          std::free(values);
          PushInput(block, kInputBlock);
        } else if (result == 0 && values != nullptr) {
          PushInput16(values);
        }
      } else {
        PushInput(buffer->samples + pos, std::min(n - pos, kInputBlock));
      }
    }
    // Analyses frames until one needs more input. After input has ended, each outer pass takes one
    // step so the end test can run.
    while (AnalyzeFrame() == 0) {
      if (currentFrame != nullptr) {
        last = currentFrame->time;
        AddFrame(currentFrame);
        currentFrame = nullptr;
      }
      if (inputEnded != 0 || --stepsLeft < 0) break;
    }
    if (pushing) {
      pos += inputEnded != 0 ? paddedSamples : kInputBlock;
      if (pos < end) continue;
      // After the last block, frames pad themselves with silence through AnalyzeFrame.
      pushing = false;
      inputEnded = 1;
    }
    // Stops once the last released frame lies within one period of the analysed length.
    if (length <= last + period || --stepsLeft < 0) break;
  }
  Finish();
  return kDone;
}

}  // namespace NPW
