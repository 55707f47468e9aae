// The joins between units in the EpR model: a stationary unit held at the model the voice had when it
// began (optionally following the blend voice), resonance differences faded out over the first frames
// of a unit, and the held frame allowed to follow the unit's own frame-to-frame changes, limited.

#include "synth/instance/unit_joins.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "score/timeline_records.h"
#include "sms/resonance.h"
#include "synth/instance/synth_instance.h"
#include "synth/units/unit_transition.h"
#include "voicedb/unit_chunks.h"

namespace TKZ5 {

namespace {

constexpr uint64_t kAllComponents = FrameBits::kAll;
// The frame interpolation of EpR sets: mode, rate, residual rate for weight 1.0, no cross-fade.
constexpr uint8_t kInterpolateEpR = 3;
constexpr int32_t kInterpolationRate = 44100;
constexpr float kResidualRate = 1.0f;
// The flattest excitation slope a held stationary frame may have.
constexpr float kSteepestHeldSlope = -3.338e-5f;
// How much of the unit's own change a held frame follows, and the limits per frame.
constexpr float kFollowFactor = 1.2f;
constexpr float kSlopeStepLimit = 0.002f;
constexpr float kValueStepLimit = 3.0f;

int32_t ResonancesOf(const CSMSFrame& frame) {
  return (frame.mask & FrameBits::kResonanceList) != 0 ? std::clamp(frame.resonanceCount, 0, CSMSFrame::kResonanceSlots)
                                                       : 0;
}

double AmplitudeOf(const CSMSFrame& frame, int32_t i) {
  const CResonance* r = frame.resonances[i];
  return r != nullptr ? r->amplitude : 0.0;
}

void SetAmplitude(CSMSFrame& frame, int32_t i, double amplitude) {
  CResonance* r = frame.resonances[i];
  if (r != nullptr) r->Set(r->frequency, amplitude, r->bandwidth);
}

float Limited(float value, float limit) { return std::clamp(value, -limit, limit); }

}  // namespace

bool HasUnitPart(const NoteEvent* event) { return event != nullptr && event->candidate.part != nullptr; }
bool IsStationaryUnit(const NoteEvent* event) { return HasUnitPart(event) && event->rightPhoneme == -1; }
bool IsArticulationUnit(const NoteEvent* event) { return HasUnitPart(event) && event->rightPhoneme != -1; }

void ReplaceComponents(const CSMSFrame& source, CSMSFrame& target, uint64_t mask) {
  if (&source == &target) return;
  target.Free(mask, 1, 0);
  source.CopyTo(target, mask, 0);
}

void UnitJoinState::Clear() {
  for (CSMSFrame* frame : {&held, &source, &previousSource, &ownVoice, &blendVoice, &blendOffset, &unit,
                           &previousUnit, &resonanceOffset, &lastOutput, &articulationOffset}) {
    frame->Free(kAllComponents, 1, 0);
    frame->mask = 0;
  }
  stationaryCounter = 0;
  articulationCounter = 0;
  articulationFade = 0;
}

int UnitJoinState::Reserve(const FrameLayout& layout) {
  int result = 0;
  for (CSMSFrame* frame : {&held, &source, &previousSource, &ownVoice, &blendVoice, &blendOffset, &unit,
                           &previousUnit, &resonanceOffset, &lastOutput, &articulationOffset}) {
    result |= frame->ReserveStorage(layout);
  }
  return result;
}

const NoteEvent* SynthInstance::EventAtFrame(int32_t frame) const {
  // Frames before the first have no event (the ring would wrap them to its far end).
  if (timeline_ == nullptr || frame < 0) return nullptr;
  const FrameSlot* slot = timeline_->FrameSlotAt(frame);
  return slot != nullptr ? slot->event : nullptr;
}

void SynthInstance::JoinStationaryUnit(int32_t n, CSMSFrame& output, const FrameSlot& slot) {
  UnitJoinState& j = joins_;
  const NoteEvent* event = slot.event;
  const bool blend = blendVoiceProgram_ >= 0;
  if (IsStationaryUnit(event)) {
    // A stationary join: the model of the frame before becomes the one the unit is held at.
    if (n == event->startFrame && IsArticulationUnit(EventAtFrame(n - 1))) {
      ReplaceComponents(j.previousSource, j.held, kEpRModelWithPitch);
      if (blend) {
        j.blendOffset.Free(kAllComponents, 1, 0);
        j.ownVoice.Interpolate(j.blendVoice, j.blendOffset, kEpRModel,
                               ControlCurveAt(UnitFrameReader::kBlendAmountCurve, n - 1), kInterpolateEpR,
                               kInterpolationRate, kResidualRate, 0);
        const int32_t k = std::min({ResonancesOf(j.previousSource), ResonancesOf(j.ownVoice),
                                    ResonancesOf(j.blendVoice), ResonancesOf(j.blendOffset)});
        j.blendOffset.epRGain -= j.previousSource.epRGain;
        j.blendOffset.epRSlopeDepth -= j.previousSource.epRSlopeDepth;
        j.blendOffset.epRSlope -= j.previousSource.epRSlope;
        for (int32_t i = 0; i < k; ++i) {
          if (CResonance* r = j.blendOffset.resonances[i]) r->amplitude -= AmplitudeOf(j.previousSource, i);
        }
      }
    }
    // Following the blend voice: the held model is the voices' blend less the offset of the join.
    if (blend) {
      j.ownVoice.Interpolate(j.blendVoice, j.held, kEpRModel, ControlCurveAt(UnitFrameReader::kBlendAmountCurve, n),
                             kInterpolateEpR, kInterpolationRate, kResidualRate, 0);
      j.held.epRGain -= j.blendOffset.epRGain;
      j.held.epRSlopeDepth -= j.blendOffset.epRSlopeDepth;
      j.held.epRSlope = std::min(j.held.epRSlope - j.blendOffset.epRSlope,
                                 std::max(j.ownVoice.epRSlope, j.blendVoice.epRSlope));
      const int32_t k = std::min(ResonancesOf(j.held), ResonancesOf(j.blendOffset));
      for (int32_t i = 0; i < k; ++i) SetAmplitude(j.held, i, AmplitudeOf(j.held, i) - AmplitudeOf(j.blendOffset, i));
    }
    ReplaceComponents(output, j.source, kEpRModelWithPitch);
    if (IsRealtime()) {
      ReplaceComponents(output, j.unit, kEpRModel);
    } else {
      j.unit.Free(kAllComponents, 1, 0);
      j.unit.mask = 0;
      const int32_t index = (event->stationary != 0 ? event->overlap : -1) + n - event->startFrame;
      reader_.FetchUnitFrame(*event, index, j.unit, 1, 1, n, 1, 0);
    }
    // Only what the held frame holds replaces the frame's own model.
    const uint64_t heldModel = j.held.mask & kEpRModel;
    if (heldModel != 0) {
      ReplaceComponents(j.held, output, heldModel);
      ReplaceComponents(j.held, reader_.FirstPairFrame(), heldModel);
    }
    // The voice loses 6 dB per octave that the target lies more than an octave below the held pitch.
    const FrameParams* params = timeline_->FrameParamsAt(n);
    const float target = params != nullptr ? params->tunedTargetPitch : -FLT_MAX;
    const float t = target > -FLT_MAX ? setup_.tuning * std::exp2(target / 1200.0f) : 0.0f;
    const float h = FramePitchInHz(j.held);
    if (t > 0.0f && h > 0.0f) {
      const float g = 6.0f * std::log2(t / h);
      if (g < -6.0f) {
        output.epRGain = g + j.held.epRGain + 6.0f;
        reader_.FirstPairFrame().epRGain = output.epRGain;
      }
    }
  }
  if (HasUnitPart(event)) {
    ReplaceComponents(IsStationaryUnit(event) ? j.source : output, j.previousSource, kEpRModelWithPitch);
  }

  // Blend-voice preparation: the last frame of an articulation into a stationary unit, in both voices.
  const NoteEvent* next = EventAtFrame(n + 1);
  if (blend && IsArticulationUnit(event) && IsStationaryUnit(next) && next->startFrame == n + 1) {
    FetchJoinFramePair(n, slot, j.ownVoice, j.blendVoice);
  }

  // Joins ahead that start from this held model take it as their stationary side.
  if (IsStationaryUnit(event) && n == event->startFrame) {
    const NoteEventIterator end = timeline_->NoteEventsEnd();
    for (NoteEventIterator it = timeline_->NoteEventIteratorFor(event); it != end; ++it) {
      UnitTransition& transition = it->transition;
      if (transition.prepared != 0) {
        const bool own = &*it == event;
        if ((own || transition.previousStationary != 0) && transition.joinFrameA != nullptr) {
          ReplaceComponents(j.held, *transition.joinFrameA, j.held.mask & kEpRModel);
        }
        if ((own || transition.newStationary != 0) && transition.joinFrameB != nullptr) {
          ReplaceComponents(j.held, *transition.joinFrameB, j.held.mask & kEpRModel);
        }
      }
      if (transition.previousStationary != 0 && transition.newStationary == 0 &&
          transition.previousPhoneme == event->leftPhoneme) {
        break;
      }
    }
  }
}

void SynthInstance::FetchJoinFramePair(int32_t n, const FrameSlot& slot, CSMSFrame& own, CSMSFrame& blend) {
  const NoteEvent* event = slot.event;
  if (!HasUnitPart(event)) return;
  int32_t d;
  if (event->stationary != 0) {
    d = event->overlap + n - event->startFrame;
    reader_.pairFraction = 0.0f;
  } else {
    float u = slot.unitPosition;
    if (event->positionLimit != 0) u = std::ceil(std::min(u, static_cast<float>(event->candidate.part->frameCount - 1)));
    // Positions outside the unit read as no frame.
    d = u > -2.0f && u < static_cast<float>(INT32_MAX / 2) ? static_cast<int32_t>(u) : -1;
  }
  for (CSMSFrame* frame : {&own, &blend}) {
    frame->Free(kAllComponents, 1, 0);
    frame->mask = 0;
  }
  reader_.FetchUnitFrame(*event, d, own, 0, 0, n, 0, 11);
  reader_.FetchUnitFrame(*event, d, blend, 0, 0, n, 0, 6);
}

void SynthInstance::SmoothResonanceJoin(int32_t n, CSMSFrame& output, const FrameSlot& slot) {
  UnitJoinState& j = joins_;
  const NoteEvent* event = slot.event;
  if (event == nullptr) return;
  const double headroom = UnitJoinState::kResonanceHeadroom;
  if (IsStationaryUnit(event)) {
    if (n == event->startFrame) {
      j.stationaryCounter = 1;
      const CSMSFrame* x = &j.lastOutput;
      if (!IsStationaryUnit(EventAtFrame(n - 1))) {
        ReplaceComponents(output, j.resonanceOffset, kEpRModel);
        x = &j.held;
      }
      // Every resonance read here has a counterpart in the previous source (its amplitude bounds the
      // frame's), whichever frame the offset is measured from.
      const int32_t k = std::min({ResonancesOf(*x), ResonancesOf(output), ResonancesOf(j.resonanceOffset),
                                  ResonancesOf(j.previousSource)});
      for (int32_t i = 0; i < k; ++i) {
        const double bound = std::min(AmplitudeOf(output, i), AmplitudeOf(j.previousSource, i) + headroom);
        if (CResonance* r = j.resonanceOffset.resonances[i]) r->amplitude = std::min(AmplitudeOf(*x, i) - bound, headroom);
      }
      // Resonances without a counterpart to measure from get no offset (the copy above holds the
      // frame's own amplitudes there, which are levels, not offsets).
      for (int32_t i = k; i < ResonancesOf(j.resonanceOffset); ++i) {
        if (CResonance* r = j.resonanceOffset.resonances[i]) r->amplitude = 0.0;
      }
    }
    const double fade =
        std::max(0.0, 1.0 - static_cast<double>(j.stationaryCounter) / UnitJoinState::kResonanceFadeFrames);
    const int32_t k =
        std::min({ResonancesOf(j.previousSource), ResonancesOf(output), ResonancesOf(j.resonanceOffset)});
    for (int32_t i = 0; i < k; ++i) {
      const double bound = std::min(AmplitudeOf(output, i), AmplitudeOf(j.previousSource, i) + headroom);
      SetAmplitude(output, i, fade * AmplitudeOf(j.resonanceOffset, i) + bound);
    }
    ReplaceComponents(output, j.lastOutput, kEpRModel);
    ++j.stationaryCounter;
    return;
  }
  if (IsArticulationUnit(event) && n > 0 && HasUnitPart(EventAtFrame(n - 1))) {
    if (n == event->startFrame) {
      if (IsStationaryUnit(EventAtFrame(n - 1))) {
        ReplaceComponents(output, j.articulationOffset, kEpRModel);
        const int32_t k =
            std::min({ResonancesOf(j.lastOutput), ResonancesOf(output), ResonancesOf(j.articulationOffset)});
        for (int32_t i = 0; i < k; ++i) {
          if (CResonance* r = j.articulationOffset.resonances[i]) {
            r->amplitude = std::min(AmplitudeOf(j.lastOutput, i) - AmplitudeOf(output, i), headroom);
          }
        }
        for (int32_t i = k; i < ResonancesOf(j.articulationOffset); ++i) {
          if (CResonance* r = j.articulationOffset.resonances[i]) r->amplitude = 0.0;
        }
        j.articulationCounter = 1;
        const int32_t length = event->endFrame - event->startFrame;
        j.articulationFade = std::clamp(length / 2, 1, UnitJoinState::kResonanceFadeFrames);
      } else {
        j.articulationCounter = 0;
      }
    }
    if (j.articulationCounter >= 1 && j.articulationCounter <= j.articulationFade) {
      const double fade = std::max(0.0, 1.0 - static_cast<double>(j.articulationCounter) / j.articulationFade);
      const int32_t k = std::min(ResonancesOf(j.articulationOffset), ResonancesOf(output));
      for (int32_t i = 0; i < k; ++i) {
        SetAmplitude(output, i, AmplitudeOf(output, i) + fade * AmplitudeOf(j.articulationOffset, i));
      }
      ++j.articulationCounter;
    }
    return;
  }
  j.articulationCounter = 0;
}

void SynthInstance::SmoothExcitationJoin(int32_t n, CSMSFrame& output, const FrameSlot& slot) {
  UnitJoinState& j = joins_;
  const NoteEvent* event = slot.event;
  if (!IsStationaryUnit(event) || (output.mask & kEpRModel) == 0) return;
  // The first frame with a model only remembers the unit's frame: there is no change to follow yet.
  if (ResonancesOf(j.previousUnit) < 1) {
    ReplaceComponents(j.unit, j.previousUnit, kEpRModel);
    return;
  }
  const CSMSFrame& now = j.unit;
  const CSMSFrame& before = j.previousUnit;
  const auto step = [](double change, float limit) { return Limited(kFollowFactor * static_cast<float>(change), limit); };
  if (n != event->startFrame) {
    output.epRSlope += step(now.epRSlope - before.epRSlope, kSlopeStepLimit);
    if (output.epRSlope > kSteepestHeldSlope) output.epRSlope = kSteepestHeldSlope;
    output.epRGain += step(now.epRGain - before.epRGain, kValueStepLimit);
    output.epRSlopeDepth += step(now.epRSlopeDepth - before.epRSlopeDepth, kValueStepLimit);
    const auto follow = [&](CResonance* r, const CResonance* a, const CResonance* b) {
      if (r == nullptr || a == nullptr || b == nullptr) return;
      r->Set(r->frequency + step(a->frequency - b->frequency, kValueStepLimit),
             r->amplitude + step(a->amplitude - b->amplitude, kValueStepLimit),
             r->bandwidth + step(a->bandwidth - b->bandwidth, kValueStepLimit));
    };
    if (output.epRResonanceCount > 0 && now.epRResonanceCount > 0 && before.epRResonanceCount > 0) {
      follow(output.epRResonances[0], now.epRResonances[0], before.epRResonances[0]);
    }
    const int32_t k = std::min({ResonancesOf(before), ResonancesOf(now), ResonancesOf(output)}) / 3;
    for (int32_t i = 0; i < k; ++i) follow(output.resonances[i], now.resonances[i], before.resonances[i]);
    CEnvelope* residual = (output.mask & FrameBits::kEpRResidualEnvelope) != 0 ? output.epRResidualEnvelope : nullptr;
    const CEnvelope* a = (now.mask & FrameBits::kEpRResidualEnvelope) != 0 ? now.epRResidualEnvelope : nullptr;
    const CEnvelope* b = (before.mask & FrameBits::kEpRResidualEnvelope) != 0 ? before.epRResidualEnvelope : nullptr;
    if (residual != nullptr && a != nullptr && b != nullptr && residual->IsPointCurve() && a->IsPointCurve() &&
        b->IsPointCurve()) {
      const int32_t points = std::min({k, residual->GetPointCount(), a->GetPointCount(), b->GetPointCount()});
      for (int32_t i = 0; i < points; ++i) {
        residual->PointAt(i).value += step(a->PointAt(i).value - b->PointAt(i).value, kValueStepLimit);
      }
    }
  } else if (IsStationaryUnit(EventAtFrame(n - 1)) && output.epRSlope > kSteepestHeldSlope) {
    output.epRSlope = kSteepestHeldSlope;
  }
  ReplaceComponents(j.unit, j.previousUnit, kEpRModel);
}

}  // namespace TKZ5
