// The track and frame drivers of the voice-effect processor: ProcessTrack walks a track's selection at
// the frame period and ProcessFrame turns each frame into one hop of 16-bit samples; AlignVoicePhases
// gives the voices pitch-synchronous phases.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>

#include "effects/driver_frame_values.h"
#include "effects/voice_effect_processor.h"
#include "kliv/parameters/time_mode.h"
#include "kliv/parameters/voice_effect_parameters.h"
#include "npw/base/numeric_routines.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"

using NPW::CSMSFrame;
namespace Bits = NPW::FrameBits;

namespace {

using namespace tkz::effects;  // shared curve ids, ToInt, PitchHz, ScalePitch, ToSample

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 2.0 * kPi;

enum : uint32_t {
  kHybridizeEnv = 28,
  kHybFrameAttTemporalIntp = 29,
  kAttSinePitchTransposition = 47,
  kResCombFilterDelayCont = 70,
  kResWaveFIR = 71,
  kHybridizeOnlyPitchRegions = 86,
  kHarmonizer = 87,  // + 5k: switch, amp, transposition, phase align, use analysis
  kVibratoWeight = 105,
  kIRWetLevel = 106,
  kIRDryLevel = 107,
  kAmpSpec = 9,
};

// The components a harmonizer voice takes from the frame: peaks, peak curve, pitch, level, reference
// pitch and both EpR sets.
constexpr uint64_t kHarmonizerComponents = 0x7F00687;
// The components ProcessTrack's work frame is allocated with: peaks, envelope arrays, residual.
constexpr uint64_t kWorkComponents = 0x77;

// The pitch in Hz (bit 31 cleared): a pitch in cents converted, no pitch (-FLT_MAX) 0.
void PitchToHz(CSMSFrame* frame) {
  if (frame == nullptr || !frame->Has(Bits::PitchInCents)) return;
  frame->pitch = NPW::CentsToHz(frame->pitch);
  frame->mask &= ~Bits::PitchInCents;
}

// The multiple of step nearest to t (t itself without a positive step).
double Quantised(double t, double step) { return step > 0.0 ? std::round(t / step) * step : t; }

// The part of a track between a begin and an end time: its start (a multiple of the frame period) and
// length; a start beyond the track starts at 0, an end beyond it is cut to it.
void Selection(double begin, double end, double duration, double period, double* start, double* length) {
  double s = std::max(0.0, std::trunc(begin / period) * period);
  if (duration < s) s = 0.0;
  const double e = std::min(duration, end);
  *start = s;
  *length = (s > e ? duration : e) - s;
}

// Drops the first H values of a 2H accumulator and zeroes the last H.
void ShiftHop(float* values, int32_t h) {
  std::copy(values + h, values + 2 * h, values);
  std::fill(values + h, values + 2 * h, 0.0f);
}

// The bracket of m in a list of times: the index before (iA) and after (iB) and the weight between.
void Bracket(const float* times, int32_t count, double m, int32_t* iA, int32_t* iB, double* w) {
  int32_t i = 0;
  while (i < count && !(m < times[i])) ++i;
  *iB = std::min(i, count - 1);
  *iA = std::max(0, std::min(i, count) - 1);
  *w = times[*iB] > times[*iA] ? (m - times[*iA]) / (times[*iB] - times[*iA]) : 0.0;
}

}  // namespace

int16_t CVoiceEffectProcessor::HopSample(float s) { return ToSample(s); }
void CVoiceEffectProcessor::ShiftHopBuffer(float* values, int32_t h) { ShiftHop(values, h); }

// ---- track driver ----------------------------------------------------------------------------------

int CVoiceEffectProcessor::ProcessTrack(NPW::CSMSGenericTrack* track, const NPW::CSMSGenericTrack* hybridTrack,
                                        const MorphTable* table) {
  VoiceEffectParameters* p = transformer.params;
  if (p == nullptr || track == nullptr || sampleRate <= 0 || !(framePeriod > 0.0)) return 0;
  const int32_t h = hopSize;
  voicedCount = 0;
  const float rateRatio = static_cast<float>(2.0 * track->rate / sampleRate);

  double start = 0.0;
  double length = 0.0;
  Selection(p->GetValue(VoiceEffectParameters::kBeginSelectionTime, 0.0),
            p->GetValue(VoiceEffectParameters::kEndSelectionTime, 0.0), track->duration, framePeriod, &start, &length);
  if (p->GetValue(VoiceEffectParameters::kHybridize, 0.0) != 0.0f && hybridTrack == nullptr) {
    p->SetValue(VoiceEffectParameters::kHybridize, 0.0f, 0.0);
  }
  const int32_t hybridize = ToInt(p->GetValue(VoiceEffectParameters::kHybridize, 0.0));
  double hybStart = 0.0;
  double hybLength = 0.0;
  if (hybridize != 0) {
    Selection(p->GetValue(VoiceEffectParameters::kHybBeginSelectionTime, 0.0),
              p->GetValue(VoiceEffectParameters::kHybEndSelectionTime, 0.0), hybridTrack->duration, framePeriod,
              &hybStart, &hybLength);
  }
  p->duration = track->duration;
  outputPosition = static_cast<int64_t>(sampleRate * p->GetValue(VoiceEffectParameters::kBeginEventTime, 0.0) + 0.5);
  jitterCounter = 0;

  // One work frame with room for the largest frame, emptied (storage kept) between steps.
  auto work = std::make_unique<CSMSFrame>();
  NPW::FrameLayout layout;
  layout.mask = kWorkComponents;
  layout.peaks = 400;
  layout.envelopePoints = 65537;
  layout.residualSamples = 131072;
  work->Allocate(layout, 0);
  work->Free(NPW::FullComponentMask, 1);
  auto hybrid = std::make_unique<CSMSFrame>();

  NPW::CEnvelope* shapeCurve = nullptr;
  NPW::CEnvelope* mapCurve = nullptr;
  p->GetParam(VoiceEffectParameters::kDbSineShapeFilter, &shapeCurve);
  p->GetParam(VoiceEffectParameters::kJXWLeadVoiceTimbreMapping, &mapCurve);
  NPW::CEnvelope* stretchCurve = nullptr;
  p->GetParam(VoiceEffectParameters::kTimeStretch, &stretchCurve);

  double hNow = 0.0;
  double hPrev = 0.0;
  double e = framePeriod;
  double acc = 0.0;
  while (length > 0.0) {
    // Filter shape and timbre map of this time.
    if (table != nullptr) {
      if (table->shapeCount > 0 && table->shapePoints > 0 && shapeCurve != nullptr) {
        int32_t iA = 0, iB = 0;
        double w = 0.0;
        Bracket(table->shapeTimes, table->shapeCount, hNow, &iA, &iB, &w);
        shapeCurve->Reset();
        for (int32_t j = 0; j < table->shapePoints; ++j) {
          const float va = table->shapeValues[static_cast<size_t>(iA) * table->shapePoints + j];
          const float vb = table->shapeValues[static_cast<size_t>(iB) * table->shapePoints + j];
          shapeCurve->SetValue(table->shapeFrequencies[j] / (sampleRate * 0.5), static_cast<float>(va + (vb - va) * w));
        }
      }
      if (table->mapCount > 0 && mapCurve != nullptr) {
        int32_t kA = 0, kB = 0;
        double w = 0.0;
        Bracket(table->mapTimes, table->mapCount, hNow, &kA, &kB, &w);
        mapCurve->Reset();
        NPW::CEnvelope first;
        NPW::CEnvelope second;
        for (auto [curve, k] : {std::pair{&first, kA}, std::pair{&second, kB}}) {
          curve->Setup(mapCurve->GetStorage(), mapCurve->GetValueKind(), mapCurve->GetInterpolation(),
                       mapCurve->GetMinimum(), mapCurve->GetMaximum(), mapCurve->GetDefault(), 2, 0,
                       mapCurve->GetMinAsSilence());
          for (int32_t l = 0; l < table->mapPointCounts[k]; ++l) curve->SetValue(table->mapX[k][l], table->mapY[k][l]);
        }
        first.AddWeighted(second, *mapCurve, static_cast<float>(1.0 - w), static_cast<float>(w));
      }
    }

    // The frame at this time.
    const double u = hNow + start;
    const double v = p->GetValue(kQuantizeTimeToFrame, u) != 0.0f ? Quantised(u, track->hop) : u;
    track->GetFrame(v, *work, NPW::FullComponentMask, h, sampleRate, rateRatio, 1);
    const bool voiced = work->Has(Bits::Pitch) && PitchHz(*work) > 0.0f;

    // The hybrid frame at the synchronised time.
    CSMSFrame* hybridFrame = nullptr;
    if ((p->GetValue(kHybridizeOnlyPitchRegions, u) == 0.0f || voiced) &&
        (hybridize & ToInt(p->GetValue(kHybridizeEnv, u))) != 0 && hybridTrack != nullptr && length > 0.0) {
      double t = p->GetValue(VoiceEffectParameters::kHybSynchronizeTime, hNow / length) * hybLength + hybStart;
      if (p->GetValue(kQuantizeTimeToFrame, u) != 0.0f) t = Quantised(t, hybridTrack->hop);
      hybridTrack->GetFrame(t, *hybrid, NPW::FullComponentMask, h, sampleRate,
                            static_cast<float>(2.0 * hybridTrack->rate / sampleRate),
                            ToInt(p->GetValue(kHybFrameAttTemporalIntp, u)));
      hybridFrame = hybrid.get();
    }

    // The phase context: the track and the phase envelope of the region that holds u.
    PhaseAlignmentContext context;
    if (p->GetValue(kPhaseAlignUseAnalysis, work->time) != 0.0f) {
      context.track = track;
      int32_t r = -1;
      if (track->FindRegionAtTime(u, &r) == 0) {
        const NPW::CSMSRegion* region = track->RegionAt(r);
        const double regionStart = track->startTimes[static_cast<size_t>(r)];
        if (region != nullptr && u >= regionStart && u <= regionStart + region->duration) {
          context.phaseEnvelope = region->ownedCurve;
        }
      }
    }

    // Frames read at a stretched rate wander slightly in pitch.
    if (e != framePeriod) {
      ScalePitch(*work, PitchJitterTables::At(jitterTable, jitterCounter));
      jitterCounter = (jitterCounter + 1) % PitchJitterTables::Length(jitterTable);
    }

    ProcessFrame(work.get(), hybridFrame, track->rate, 0, &context);
    if (hopSink.deliver != nullptr) hopSink.deliver(hopSink.user, *this);

    // The processed frame's feature 134 goes back into the track's frame.
    const bool hasFeatures = work->Has(Bits::FeatureBlock) && work->featureBlock != nullptr;
    if (p->GetValue(VoiceEffectParameters::kSPPSynthesis, 0.0) != 0.0f && hasFeatures) {
      int32_t r = -1;
      if (track->FindRegionAtTime(v, &r) == 0) {
        const NPW::CSMSRegion* region = track->RegionAt(r);
        int32_t i = 0;
        if (region != nullptr && region->FindFrameAtTime(v - track->startTimes[static_cast<size_t>(r)], &i, nullptr) == 0) {
          CSMSFrame* stored = region->FrameAt(i);
          if (stored != nullptr && stored->featureBlock != nullptr) {
            stored->featureBlock->Word(134) = work->featureBlock->Word(134);
          }
        }
      }
    }
    const float level = hasFeatures ? work->featureBlock->Word(6) : 0.0f;
    const float trend = hasFeatures ? work->featureBlock->Word(10) : 0.0f;
    work->Free(NPW::FullComponentMask, 1);
    hybrid->Free(NPW::FullComponentMask, 1);

    // The next step: the time stretch, kept off unvoiced frames when asked.
    const bool keepUnvoiced = p->GetValue(VoiceEffectParameters::kNoUnvoicedTimeStretching, 0.0) != 0.0f;
    if (p->timeMode == tkz::kliv::kTimeModeConstant) {
      e = framePeriod / p->GetValue(VoiceEffectParameters::kTimeStretch, 0.0);
      if (keepUnvoiced && !voiced) e = framePeriod;
    } else if (stretchCurve != nullptr && p->IsUnchanged(VoiceEffectParameters::kTimeStretch) == 0) {
      float s = 0.0f;
      if (stretchCurve->GetAverage(hPrev / length, hNow / length, &s) == 0 && s > 0.0f) {
        e = framePeriod / s;
        if (keepUnvoiced && ((hasFeatures && !voiced && level > -75.0f) || (hasFeatures && s > 1.0f && trend > 3.0f))) {
          e = framePeriod;
        }
      }
    }
    // A step that would not advance (a stretch that is not a finite positive number) is the plain one.
    if (!(e > 0.0) || !std::isfinite(e)) e = framePeriod;
    acc += e;
    if (acc >= length) break;
    hPrev = hNow;
    hNow = acc;
  }
  return 0;
}

// ---- frame driver ----------------------------------------------------------------------------------

void CVoiceEffectProcessor::OverlapAdd(const float* block, float* accumulator) const {
  const int32_t h = hopSize;
  if (transformer.params->GetValue(VoiceEffectParameters::kOverlap, 0.0) != 0.0f) {
    for (int32_t j = 0; j < h; ++j) {
      accumulator[j] += block[h + j];
      accumulator[h + j] += block[j];
    }
    return;
  }
  // Without overlap the block is laid around the hop's middle and the seam made a straight line.
  const int32_t h2 = h / 2;
  for (int32_t j = h2; j < 3 * h2; ++j) accumulator[j] += block[j - h2];
  if (h2 >= 2) {
    const float a = accumulator[h2 - 2];
    const float d = accumulator[h2 + 2] - a;
    accumulator[h2 - 1] = a + d / 4.0f;
    accumulator[h2] = a + 2.0f * d / 4.0f;
    accumulator[h2 + 1] = a + 3.0f * d / 4.0f;
  }
}

void CVoiceEffectProcessor::SynthesizeBlock(int flags, float* block, float nyquist, int32_t count,
                                            CSMSFrame* const* frames, CSMSFrame* const* previous, int32_t comb,
                                            float fund) {
  SynthesizeFrameList(flags, block, sampleRate, ToInt(2.0 * nyquist), 0, hopSize, count, frames, previous, comb, fund);
  // The synthesis leaves a spectrum; the window is laid on the block it transforms back to.
  InverseTransform(block, FftSize());
  ApplySynthesisWindow(block);
}

int CVoiceEffectProcessor::ProcessFrame(CSMSFrame* frame, CSMSFrame* hybrid, float nyquist, int32_t ownsFrames,
                                        const PhaseAlignmentContext* context) {
  VoiceEffectParameters* p = transformer.params;
  if (p == nullptr || frame == nullptr) return 0;
  CSMSFrame& f = *frame;
  const int32_t h = hopSize;
  const double at = f.time;
  const bool spp = (builtGroups & kSppGroup) != 0 && p->GetValue(VoiceEffectParameters::kSPPSynthesis, 0.0) != 0.0f;

  // 1. The choir frame starts from the first frame's envelope.
  if (choirEnabled != 0 && !choirFrame) {
    choirFrame = std::make_unique<CSMSFrame>();
    f.CopyTo(*choirFrame, Bits::EnvelopeArrays, 1);
  }
  // 2. Pitches in Hz.
  PitchToHz(frame);
  PitchToHz(hybrid);
  const float pitchHz = PitchHz(f);

  // 3. The hop's buffers.
  ShiftHop(overlapBuffer.data(), h);
  std::fill(synthBuffer.begin(), synthBuffer.end(), 0.0f);
  if (spp && !sppOverlapBuffer.empty()) {
    ShiftHop(sppOverlapBuffer.data(), h);
    std::fill(sppSynthBuffer.begin(), sppSynthBuffer.end(), 0.0f);
  }
  const bool choir = choirEnabled != 0 && !choirOverlapBuffer.empty();
  if (choir) {
    ShiftHop(choirOverlapBuffer.data(), h);
    std::fill(choirSynthBuffer.begin(), choirSynthBuffer.end(), 0.0f);
  }

  // 4. The voices: the frame, then the harmonizer copies.
  constexpr int kVoices = 4;
  CSMSFrame* voices[kVoices] = {frame, nullptr, nullptr, nullptr};
  CSMSFrame* previous[kVoices] = {&previousFrames[0], nullptr, nullptr, nullptr};
  VoicePhaseState* states[kVoices] = {&voicePhaseStates[0], nullptr, nullptr, nullptr};
  int32_t align[kVoices] = {ToInt(p->GetValue(kPhaseAlign, at)), 0, 0, 0};
  int32_t useAnalysis[kVoices] = {ToInt(p->GetValue(kPhaseAlignUseAnalysis, at)), 0, 0, 0};
  voicePhaseStates[0].context = context;
  int32_t count = 1;

  // 5. Harmonizer voices of a voiced frame.
  if (pitchHz > 0.0f) {
    for (int k = 0; k < 3; ++k) {
      const uint32_t base = kHarmonizer + 5 * static_cast<uint32_t>(k);
      const float reference = f.extraValue;
      f.pitch = (f.pitch - reference) * p->GetValue(kVibratoWeight, at) + reference;
      if (p->GetValue(base, at) == 0.0f) continue;
      CSMSFrame& copy = harmonizerCopies[static_cast<size_t>(k)];
      copy.Free(NPW::FullComponentMask, 1);
      f.CopyTo(copy, kHarmonizerComponents, 1);
      // The first voice's transposition follows the sine transposition; the other two take their own.
      double factor = p->GetValue(base + 2, at);
      if (k == 0) {
        const float sine = p->GetValue(kAttSinePitchTransposition, at);
        if (sine != 0.0f) factor *= sine;
      }
      copy.pitch = static_cast<float>(copy.pitch * factor);
      const double level = copy.Has(Bits::PeakMagnitudeOffset) ? copy.peakMagnitudeOffset : 0.0;
      const double a = 32768.0 * std::pow(10.0, level / 20.0) * p->GetValue(base + 1, at);
      copy.peakMagnitudeOffset = a > 0.0 && std::isfinite(a) ? static_cast<float>(20.0 * std::log10(a / 32768.0))
                                                             : (a > 0.0 ? FLT_MAX : -FLT_MAX);
      copy.mask |= Bits::PeakMagnitudeOffset;
      copy.ConvertComponents(0x3F, h, factor > 1.0 ? 1.0f : 0.0f, nullptr, nyquist, nyquist, 0.0f, nullptr, 0.0f, 0, 1,
                             0);
      // Magnitudes read from the EpR model come back without the level: it is applied here.
      if (copy.Has(Bits::PeakMagnitudeOffset) && copy.Has(Bits::PeakMagnitudes)) {
        for (int32_t i = 0; i < copy.peakCount; ++i) {
          if (copy.peakMagnitudes[i] != CSMSFrame::kNoMagnitude) copy.peakMagnitudes[i] += copy.peakMagnitudeOffset;
        }
        copy.mask &= ~Bits::PeakMagnitudeOffset;
      }
      voices[count] = &copy;
      previous[count] = &previousFrames[static_cast<size_t>(k + 1)];
      states[count] = &voicePhaseStates[static_cast<size_t>(k + 1)];
      states[count]->context = context;
      align[count] = ToInt(p->GetValue(base + 3, at));
      useAnalysis[count] = ToInt(p->GetValue(base + 4, at));
      ++count;
    }
  }

  // 6. The frame transformer, on the main frame only.
  transformer.Apply(frame, nyquist, hybrid, nullptr);

  // 7. Pitch-synchronous phases.
  if (!spp && f.Has(Bits::PeakPhases)) {
    if (pitchHz <= 0.0f) {
      for (VoicePhaseState& state : voicePhaseStates) state.periodStart = state.periodEnd = -1.0;
    }
    for (int32_t j = 0; j < count; ++j) {
      CSMSFrame& voice = *voices[j];
      if (pitchHz > 0.0f && align[j] != 0) {
        if (useAnalysis[j] == 0) voice.Free(Bits::PeakPhases, 1);
        // The first peak's phase is turned to 3 pi / 2, each harmonic by its multiple of the turn.
        if (voice.Has(Bits::PeakPhases) && voice.peakCount > 0) {
          const double phi = voice.peakPhases[0];
          const double target = phi + kPi < 1.5 * kPi ? -0.5 * kPi : (phi - kPi > 1.5 * kPi ? 5.5 * kPi : 1.5 * kPi);
          for (int32_t k = 0; k < voice.peakCount; ++k) {
            voice.peakPhases[k] = static_cast<float>(voice.peakPhases[k] + (k + 1) * (target - phi));
          }
        }
        AlignVoicePhases(&voice, previous[j], states[j], useAnalysis[j], nyquist);
      } else {
        voice.Free(Bits::PeakPhases, 1);
        states[j]->periodStart = states[j]->periodEnd = -1.0;
      }
    }
  }

  // 8. SPP mode: the per-frame voice transformation.
  if (spp) {
    const float g = p->GetValue(VoiceEffectParameters::kJXWLeadVoicePitchTransposition, at);
    p->SetValue(VoiceEffectParameters::kJXWLeadVoice, 1.0f, VoiceEffectParameters::kWholeCurvePosition);
    TransformFrame(g, frame, sampleRate, framePeriod, 0.0, choirFrame.get());
    // The transformation leaves real and imaginary parts; the envelope synthesis reads dB and phases.
    if ((complexSpectra & 1) != 0) ComplexEnvelopeToLevels(f);
    if ((complexSpectra & 2) != 0 && choirFrame) ComplexEnvelopeToLevels(*choirFrame);
    // The levels and phases are the whole transformed spectrum: the envelope synthesis lays them bin by
    // bin into the block (without the mark it adds an envelope only through an impulse response).
    MarkEnvelopeAsSpectrum(f);
    if (choirFrame) MarkEnvelopeAsSpectrum(*choirFrame);
    f.Free(Bits::Peaks, 1);
  }

  // 9. Comb filter and impulse-response levels.
  const int32_t comb = ToInt(p->GetValue(kResCombFilter, at));
  const float fund = pitchHz > 0.0f ? p->GetValue(kFreqSine, at) * pitchHz : 0.0f;
  if (ImpulseResponseFlag() != 0) SetGains(p->GetValue(kIRWetLevel, 0.0), p->GetValue(kIRDryLevel, 0.0));

  // 10. Synthesis. The choir frame has no previous frame: its envelope only.
  const int flags = ToInt(p->GetValue(VoiceEffectParameters::kType, 0.0));
  SynthesizeBlock(flags, synthBuffer.data(), nyquist, count, voices, previous, comb, fund);
  if (choir && choirFrame) {
    CSMSFrame* choirFrames[1] = {choirFrame.get()};
    SynthesizeBlock(flags & ~1, choirSynthBuffer.data(), nyquist, 1, choirFrames, nullptr, comb, fund);
  }

  // 11, 12. The time-domain residual, through the pitch-period comb when asked.
  const float amp = p->GetValue(VoiceEffectParameters::kAmp, at);
  const float ampSpec = p->GetValue(kAmpSpec, at);
  const int32_t lineLength = static_cast<int32_t>(residualLine.size());
  const bool combOn = comb != 0 && lineLength >= 2 * h;
  if (combOn) {
    std::copy(residualLine.begin() + h, residualLine.end(), residualLine.begin());
    std::fill(residualLine.end() - h, residualLine.end(), 0.0f);
  }
  if ((flags & 4) != 0 && f.Has(Bits::Residual) && f.residualCount > 0 && f.residual) {
    const int16_t* r = f.residual.data();
    const float b = combOn ? p->GetValue(kResCombFilterDelayCont, at) : 0.0f;
    const int32_t m = std::min(2 * h, f.residualCount);
    const int32_t half = m / 2;
    const float gain = ampSpec * amp;
    const bool fir = p->GetValue(kResWaveFIR, at) != 0.0f;
    const bool delayed = combOn && fund >= 60.0f;
    float* line = combOn ? residualLine.data() + (lineLength - 2 * h) : nullptr;
    for (int32_t j = 0; j < half; ++j) {
      const float ramp = static_cast<float>(j) / static_cast<float>(half);
      const int32_t q = 2 * half - 1 - j;
      float fj = 0.0f;
      float fq = 0.0f;
      if (fir) {
        if (j > 0) {
          fj = (r[j - 1] / 2.0f + r[j] + r[j + 1] / 2.0f) / 2.0f * ramp;
          fq = (r[q] + r[q + 1] / 2.0f + r[q - 1] / 2.0f) / 2.0f * ramp;
        }
      } else {
        fj = r[j] * ramp;
        fq = r[q] * ramp;
      }
      const float direct = delayed ? (1.0f - b) * gain : gain;
      synthBuffer[static_cast<size_t>(j)] += direct * fj;
      synthBuffer[static_cast<size_t>(q)] += direct * fq;
      if (line != nullptr) {
        line[j] += fj;
        line[q] += fq;
      }
    }
    if (delayed) {
      const int32_t room = lineLength - 2 * h;
      const int32_t d = std::min(room, std::max(0, room - ToInt(sampleRate / fund)));
      for (int32_t j = 0; j < 2 * h; ++j) {
        const float w = j < h ? static_cast<float>(j) / h : static_cast<float>(2 * h - j) / h;
        synthBuffer[static_cast<size_t>(j)] += w * residualLine[static_cast<size_t>(d + j)] * b * gain;
      }
    }
  }

  // 13. Overlap-add.
  OverlapAdd(synthBuffer.data(), overlapBuffer.data());
  if (choir) OverlapAdd(choirSynthBuffer.data(), choirOverlapBuffer.data());

  // 14, 15. The hop's samples, through the pulse path when it is on.
  bool written = false;
  if (p->GetValue(VoiceEffectParameters::kPulseSynthesis, 0.0) != 0.0f) {
    const int32_t pulseLength = static_cast<int32_t>(pulseOutput.size()) - 1;  // 2048 used
    if (pitchHz <= 0.0f) {
      std::fill(pulseOutput.begin(), pulseOutput.begin() + pulseLength, 0.0f);
      pulsePosition = 0.0;
      pulseRate = previousPulseRate = 0.0;
      pulseDepth = 0.0;
      pulseResetValues = {4.0f, 4.0f};
    } else {
      for (int32_t j = 0; j < pulseLength; ++j) {
        if (pulseWindow[static_cast<size_t>(j)] != 0.0f) pulseShape[static_cast<size_t>(j)] /= pulseWindow[static_cast<size_t>(j)];
      }
      // The pulse block spans at most the 2048 values of the pulse buffers.
      const int32_t span = std::min(2 * h, pulseLength);
      const int32_t kept = std::max(0, span - h);
      std::copy(pulseOutput.begin() + std::min(h, span), pulseOutput.begin() + std::min(h, span) + kept, pulseOutput.begin());
      std::fill(pulseOutput.begin() + kept, pulseOutput.begin() + span, 0.0f);
      for (int32_t j = 0; j < span; ++j) {
        double s = static_cast<double>(j) / h;
        if (s > 1.0) s = 2.0 - s;
        const int32_t k = j - h + 1024;
        const float shape = k >= 0 && k < static_cast<int32_t>(pulseShape.size()) ? pulseShape[static_cast<size_t>(k)] : 0.0f;
        pulseOutput[static_cast<size_t>(j)] =
            static_cast<float>(s * shape + (1.0 - s) * pulseOutput[static_cast<size_t>(j)]);
      }
      if (previousPulseRate > 0.0) {
        double z = pulsePosition;
        const double g = pulseDepth;
        const double step = (previousPulseRate + pulseRate) / 2.0 / sampleRate;
        for (int32_t j = 0; j < std::min(h, span); ++j) {
          const double a = z < 0.5 ? std::sqrt(2.0 * z) / 2.0 : z;
          const double u = std::sin((std::fabs(1.0 - 2.0 * a) - 0.5) * kPi) * 0.5 + 0.5;
          pulseOutput[static_cast<size_t>(j)] = static_cast<float>(pulseOutput[static_cast<size_t>(j)] * (g > 0.0 ? g * (1.0 - u) + u : u));
          z += step;
          z -= std::floor(z);
        }
      }
      previousPulseRate = pulseRate;
    }
    for (int32_t j = 0; j < h; ++j) {
      const float pulse = j < pulseLength ? pulseOutput[static_cast<size_t>(j)] * 3.75f : 0.0f;
      outputSamples[static_cast<size_t>(j)] = ToSample(pulse + overlapBuffer[static_cast<size_t>(j)]);
    }
    written = true;
  }
  if (!written) {
    for (int32_t j = 0; j < h; ++j) outputSamples[static_cast<size_t>(j)] = ToSample(overlapBuffer[static_cast<size_t>(j)]);
  }
  if (choir) {
    for (int32_t j = 0; j < h; ++j) {
      choirOutputSamples[static_cast<size_t>(j)] = ToSample(choirOverlapBuffer[static_cast<size_t>(j)]);
    }
  }

  // 16. The hop is done.
  for (CSMSFrame& copy : harmonizerCopies) copy.Free(NPW::FullComponentMask, 1);
  if (ownsFrames != 0) {
    delete frame;
    delete hybrid;
  }
  outputPosition += h;
  ++frameCounter;
  return 0;
}

// ---- phase alignment -------------------------------------------------------------------------------

int CVoiceEffectProcessor::AlignVoicePhases(CSMSFrame* voice, CSMSFrame* previous, VoicePhaseState* state,
                                            int32_t useAnalysis, float nyquist) {
  VoiceEffectParameters* p = transformer.params;
  if (p == nullptr || voice == nullptr || state == nullptr || sampleRate <= 0) return 0;
  CSMSFrame& v = *voice;
  const double at = v.time;
  const double f = PitchHz(v);
  if (!(f > 0.0)) {
    state->periodStart = state->periodEnd = -1.0;
    return 0;
  }
  const double period = 1.0 / f;
  double g = static_cast<double>(outputPosition) / sampleRate;
  const double boundary = p->GetValue(kPhaseAlignFrequencyPhaseChange, at);
  const double leftPhase = p->GetValue(kPhaseAlignLeftPhase, at);
  const double rightPhase = p->GetValue(kPhaseAlignRightPhase, at);
  const double rightFactor = p->GetValue(kPhaseAlignRightDeviationFactor, at);
  auto deviation = [&](double w) { return static_cast<double>(phaseDeviation.GetValue(w / 22050.0)); };
  // The phase an aligned harmonic at w takes at the advance b.
  auto aligned = [&](double w, double b) {
    return boundary > w ? leftPhase + b + deviation(w) : rightPhase + b + rightFactor * deviation(w);
  };
  auto makeHarmonic = [&] {
    if (!v.Has(Bits::PeakFrequencies)) return;
    for (int32_t i = 0; i < v.peakCount; ++i) {
      if (v.peakFrequencies[i] > 0.0f) v.peakFrequencies[i] = static_cast<float>((i + 1) * f);
    }
  };

  // A new period opens here.
  if (state->periodStart == -1.0 || g <= state->periodStart) {
    state->periodStart = g;
    state->periodEnd = g + period;
    if (v.peakCount <= 2 || v.Has(Bits::PeakPhases)) return 0;
    makeHarmonic();
    v.AllocatePeaks(v.peakCount, Bits::PeakPhases);
    const NPW::CEnvelope* envelope = state->context != nullptr ? state->context->phaseEnvelope : nullptr;
    for (int32_t i = 0; i < v.peakCount; ++i) {
      const double w = (i + 1) * f;
      const double phase = useAnalysis != 0 && envelope != nullptr ? envelope->GetValue(w / nyquist) : aligned(w, 0.0);
      v.peakPhases[i] = static_cast<float>(phase);
    }
    return 0;
  }

  // The open period: the mean of the old and the new period, and the period starts passed since.
  const double half = (state->periodEnd - state->periodStart) / 2.0 + period / 2.0;
  state->periodEnd = state->periodStart + half;
  g -= state->periodStart;
  double passed = std::floor(g / half);
  if (g - passed * half > half - framePeriod / 2.0) passed += 1.0;
  const double tau = g - passed * half;

  if (useAnalysis == 0 && v.peakCount > 0) {
    makeHarmonic();
    v.AllocatePeaks(v.peakCount, Bits::PeakPhases);
    const bool left = p->GetValue(kPhaseAlignLeft, at) != 0.0f;
    const bool right = p->GetValue(kPhaseAlignRight, at) != 0.0f;
    const bool continuable = previous != nullptr && previous->Has(Bits::PeakPhases) &&
                             previous->Has(Bits::PeakFrequencies);
    for (int32_t i = 0; i < v.peakCount; ++i) {
      const double w = (i + 1) * f;
      const double b = kTwoPi * w * tau;
      const double frequency = v.Has(Bits::PeakFrequencies) ? v.peakFrequencies[i] : w;
      if ((boundary > w && left) || (!(boundary > w) && right)) {
        v.peakPhases[i] = static_cast<float>(aligned(w, b));
      } else if (continuable && i < previous->peakCount) {
        const double phase = previous->peakPhases[i] + kTwoPi * framePeriod * (previous->peakFrequencies[i] + frequency) / 2.0;
        v.peakPhases[i] = static_cast<float>(phase);
        previous->peakPhases[i] = static_cast<float>(phase);
      } else {
        // A harmonic the previous frame does not hold has no phase to continue: it is aligned.
        v.peakPhases[i] = static_cast<float>(aligned(w, b));
      }
    }
  } else if (useAnalysis != 0 && v.Has(Bits::PeakPhases) && v.Has(Bits::PeakFrequencies)) {
    for (int32_t i = 0; i < v.peakCount; ++i) {
      v.peakPhases[i] = static_cast<float>(NPW::WrapPhase(v.peakPhases[i] + kTwoPi * v.peakFrequencies[i] * tau));
    }
  }
  if (passed > 0.0) {
    state->periodStart += passed * half;
    state->periodEnd = state->periodStart + period;
  }
  return 0;
}
