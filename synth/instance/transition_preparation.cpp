// The instance's side of the joins between units: which joins are prepared when (a join is prepared
// once, as soon as the frames on both sides hold units and it starts within the sequencer's event
// delay), the two unit frames and levels each join starts from, and the passes that let every prepared
// join around the current note shape the output frame.

#include <algorithm>
#include <cmath>
#include <new>

#include "base/curves/envelope.h"
#include "sms/frame_layout.h"
#include "synth/instance/synth_instance.h"
#include "synth/units/unit_transition.h"

namespace TKZ5 {

namespace {

// The pair frame nearer to the fetched position: the first while the pair fraction is at most 0.5.
struct NearerPair {
  CSMSFrame* nearer;
  CSMSFrame* farther;
};

NearerPair ChoosePair(UnitFrameReader& reader) {
  if (reader.pairFraction <= 0.5f) return {&reader.FirstPairFrame(), &reader.SecondPairFrame()};
  return {&reader.SecondPairFrame(), &reader.FirstPairFrame()};
}

bool HoldsUnit(const FrameSlot* slot) {
  return slot != nullptr && slot->event != nullptr && slot->event->candidate.part != nullptr;
}

}  // namespace

int SynthInstance::ComputeTransitionFrame(int32_t frame, CSMSFrame& destination, const FrameSlot& slot,
                                          FrameParams& params) {
  FetchSlotFrames(frame, destination, slot, 1, 0);
  TransposeUnitFrame(frame, destination, slot, params, 0.0f, 0, false);
  return 0;
}

float SynthInstance::EnvelopeMeanPower(CSMSFrame& frame, const FrameSlot& slot) {
  AttenuateFricativeLows(frame, slot);
  const int32_t n = frame.envelopeCount;
  const float* re = frame.envelopeMagnitudes.data();
  const float* im = frame.envelopePhases.data();
  if (n <= 0 || re == nullptr || im == nullptr) return 0.0f;
  double sum = 0.0;
  for (int32_t i = 0; i < n; ++i) sum += double{re[i]} * re[i] + double{im[i]} * im[i];
  return static_cast<float>(sum / n);
}

namespace {

// What a join frame holds: the pitch and EpR set of a unit frame (with its peak envelope), at most
// every resonance slot, and envelopes of up to this many points.
constexpr int32_t kJoinEnvelopePoints = 128;
// A join this many frames behind the current frame is no longer shaped or phase-aligned (unless a
// long lead stretches its after-join window).
constexpr int32_t kJoinReach = 16;
// Points of a unit frame's phase curve that a join's copy holds without growing.
constexpr int32_t kJoinPhasePoints = 512;

bool ReserveJoinFrame(CSMSFrame& frame) {
  FrameLayout layout;
  layout.mask = FrameBits::kPitch | FrameBits::kSineEnvelope | FrameBits::kResonanceList | FrameBits::kEpR |
                FrameBits::kEpRResidualEnvelope;
  layout.resonances = CSMSFrame::kResonanceSlots;
  layout.epRResonances = 1;
  if (frame.Allocate(layout, 1) != 0) return false;
  // A join frame is also filled with a unit frame's peaks, transposed.
  FrameLayout peaks;
  peaks.mask = FrameBits::kPeaks;
  peaks.peaks = SynthInstance::kReservedPeaks;
  if (frame.ReserveStorage(peaks) != 0) return false;
  for (CEnvelope* curve : {frame.sineEnvelope, frame.epRResidualEnvelope}) {
    if (curve != nullptr) {
      curve->Setup(curve->GetStorage(), curve->GetValueKind(), curve->GetInterpolation(), curve->GetMinimum(),
                   curve->GetMaximum(), curve->GetDefault(), kJoinEnvelopePoints, 0, 0);
    }
  }
  frame.Free(FrameBits::kAll, 1, 0);
  frame.mask = 0;
  return true;
}

}  // namespace

void SynthInstance::ReserveJoinFrames() {
  // Frames and curves already held by the note events stay theirs; the reserve is filled up to its size.
  joinFramePool_.reserve(kJoinFramePool);
  while (static_cast<int>(joinFramePool_.size()) < kJoinFramePool) {
    auto frame = std::make_unique<CSMSFrame>();
    if (!ReserveJoinFrame(*frame)) break;
    joinFramePool_.push_back(std::move(frame));
  }
  joinCurvePool_.reserve(2 * kJoinFramePool);
  while (static_cast<int>(joinCurvePool_.size()) < 2 * kJoinFramePool) {
    auto curve = std::make_unique<CEnvelope>();
    curve->Setup(tkz::kEnvelopePoints, 1, 1, -20000.0f, 20000.0f, 0.0f, kJoinPhasePoints, 0, 0);
    joinCurvePool_.push_back(std::move(curve));
  }
  // A prepared join holds two of the frames: as many phase memories as joins the frames serve.
  joinPhasePool_.reserve(kJoinFramePool / 2);
  while (static_cast<int>(joinPhasePool_.size()) < kJoinFramePool / 2) {
    std::unique_ptr<float[]> memory(new (std::nothrow) float[UnitTransition::kPhaseMemoryLength]);
    if (memory == nullptr) break;
    joinPhasePool_.push_back(std::move(memory));
  }
}

void SynthInstance::ReclaimJoinStorage() {
  if (timeline_ == nullptr || joinStorageReclaimed_) return;
  joinStorageReclaimed_ = true;
  // The joins whose frames are all behind give their storage back (they shape nothing any more). A
  // join reaches past its start by the phase window or by twice the new unit's lead, whichever is longer.
  const NoteEventIterator end = timeline_->NoteEventsEnd();
  for (NoteEventIterator it = timeline_->NoteEventsBegin(); it != end; ++it) {
    if (it->startFrame >= frameCounter_) break;
    UnitTransition& old = it->transition;
    const int64_t reach = std::max<int64_t>(kJoinReach, 2 * int64_t{std::max(old.newLeadLength, 0)});
    if (int64_t{it->startFrame} + reach >= frameCounter_) continue;
    for (std::unique_ptr<CSMSFrame>* frame : {&old.joinFrameA, &old.joinFrameB}) {
      if (*frame == nullptr || joinFramePool_.size() >= joinFramePool_.capacity()) continue;
      (*frame)->Free(FrameBits::kAll, 1, 0);
      (*frame)->mask = 0;
      joinFramePool_.push_back(std::move(*frame));
    }
    for (std::unique_ptr<CEnvelope>* curve : {&old.phaseCurveA1, &old.phaseCurveB1, &old.phaseCurveA2, &old.phaseCurveB2}) {
      if (*curve == nullptr || joinCurvePool_.size() >= joinCurvePool_.capacity()) continue;
      joinCurvePool_.push_back(std::move(*curve));
    }
    if (old.phaseMemory != nullptr && joinPhasePool_.size() < joinPhasePool_.capacity()) {
      joinPhasePool_.push_back(std::move(old.phaseMemory));
    }
    old.prepared = 0;
  }
}

std::unique_ptr<CSMSFrame> SynthInstance::TakeJoinFrame() {
  if (joinFramePool_.empty()) ReclaimJoinStorage();
  // With more joins in reach than reserved, the join waits for storage coming back: no allocation here.
  if (joinFramePool_.empty()) return nullptr;
  std::unique_ptr<CSMSFrame> frame = std::move(joinFramePool_.back());
  joinFramePool_.pop_back();
  joinStorageReclaimed_ = false;
  return frame;
}

std::unique_ptr<float[]> SynthInstance::TakeJoinPhaseMemory() {
  if (joinPhasePool_.empty()) ReclaimJoinStorage();
  if (joinPhasePool_.empty()) return nullptr;
  std::unique_ptr<float[]> memory = std::move(joinPhasePool_.back());
  joinPhasePool_.pop_back();
  joinStorageReclaimed_ = false;
  return memory;
}

std::unique_ptr<CEnvelope> SynthInstance::TakeJoinCurve() {
  if (joinCurvePool_.empty()) ReclaimJoinStorage();
  if (joinCurvePool_.empty()) return nullptr;
  std::unique_ptr<CEnvelope> curve = std::move(joinCurvePool_.back());
  joinCurvePool_.pop_back();
  joinStorageReclaimed_ = false;
  return curve;
}

void SynthInstance::PrepareTransitions(const FrameSlot& slot) {
  if (timeline_ == nullptr || slot.event == nullptr) return;
  // Joins that find the reserve empty are retried every frame; the played joins are searched for
  // returned storage once a pass (again only after something was taken).
  joinStorageReclaimed_ = false;
  const NoteEventIterator end = timeline_->NoteEventsEnd();
  NoteEventIterator it = timeline_->NoteEventIteratorFor(slot.event);
  if (it == end) return;
  const int64_t horizon = int64_t{frameCounter_} + sequencer_.DelayFrames();
  for (++it; it != end; ++it) {
    NoteEvent& event = *it;
    // The score's correction flag marks an event whose join is to be shaped.
    if (event.transitionReset == 0 || event.transition.prepared != 0) continue;
    if (horizon < event.startFrame) continue;
    FrameSlot* before = timeline_->FrameSlotAt(event.startFrame - 1);
    FrameSlot* at = timeline_->FrameSlotAt(event.startFrame);
    if (!HoldsUnit(before) || !HoldsUnit(at)) continue;
    const NoteEvent& previous = *before->event;
    const NoteEvent& next = *at->event;

    UnitTransition& transition = event.transition;
    transition.sampleRate = sampleRate_;
    transition.nyquist = halfRate_;
    transition.joinPhoneme = next.leftPhoneme;
    transition.previousStationary = previous.rightPhoneme == -1 ? 1 : 0;
    transition.newStationary = next.rightPhoneme == -1 ? 1 : 0;
    transition.prepared = 1;
    transition.previousPhoneme = previous.leftPhoneme;
    transition.previousNoteLength = previous.endFrame - previous.startFrame;
    transition.newNoteLength = next.endFrame - next.startFrame;
    transition.clearedAtPreparation = 0.0f;
    transition.previousLevel = 0.0f;
    transition.newLevel = 0.0f;

    // The join frames live with the note event, whose ring slot is reused, so they are made once.
    if (transition.joinFrameA == nullptr) transition.joinFrameA = TakeJoinFrame();
    if (transition.joinFrameB == nullptr) transition.joinFrameB = TakeJoinFrame();
    // The four phase curves the preparation copies into.
    for (std::unique_ptr<CEnvelope>* curve : {&transition.phaseCurveA1, &transition.phaseCurveB1,
                                              &transition.phaseCurveA2, &transition.phaseCurveB2}) {
      if (*curve == nullptr) *curve = TakeJoinCurve();
    }
    if (transition.joinFrameA == nullptr || transition.joinFrameB == nullptr || transition.phaseCurveA1 == nullptr ||
        transition.phaseCurveB1 == nullptr || transition.phaseCurveA2 == nullptr || transition.phaseCurveB2 == nullptr) {
      transition.prepared = 0;
      continue;
    }
    if (transition.phaseMemory == nullptr) transition.phaseMemory = TakeJoinPhaseMemory();
    if (float* memory = transition.phaseMemory.get()) {
      std::fill(memory, memory + UnitTransition::kPhaseMemoryLength, UnitTransition::kNoPhase);
    }
    transition.previousTailLength = previous.endFrame - previous.splitPoint - previous.startFrame;
    transition.newLeadLength = next.splitPoint;

    const struct {
      int32_t frame;
      FrameSlot* slot;
      CSMSFrame* join;
      float* level;
    } sides[2] = {{event.startFrame - 1, before, transition.joinFrameA.get(), &transition.previousLevel},
                  {event.startFrame, at, transition.joinFrameB.get(), &transition.newLevel}};
    for (int side = 0; side < 2; ++side) {
      FrameParams* params = timeline_->FrameParamsAt(sides[side].frame);
      if (params == nullptr) continue;
      ComputeTransitionFrame(sides[side].frame, *sides[side].join, *sides[side].slot, *params);
      const NearerPair pair = ChoosePair(reader_);
      SetTransitionEnvelopePair(transition, side, *pair.nearer, *pair.farther);
      if ((pair.nearer->mask & FrameBits::kFeatureBlock) != 0) {
        *sides[side].level = EnvelopeMeanPower(*pair.nearer, *sides[side].slot);
      }
    }
  }
}

template <class Step>
void SynthInstance::WalkUnitTransitions(const FrameSlot& slot, Step step) {
  if (vowelGroup_ == nullptr || timeline_ == nullptr || slot.event == nullptr) return;
  const NoteEventIterator first = timeline_->NoteEventIteratorFor(slot.event);
  const NoteEventIterator end = timeline_->NoteEventsEnd();
  if (first == end) return;
  const bool realtime = IsRealtime();

  // Joins still ahead.
  NoteEventIterator it = first;
  for (++it; it != end; ++it) {
    if (it->transition.prepared == 0) continue;
    const int shaped = step(it->transition, *it);
    if (realtime && shaped == 0 && frameCounter_ < it->startFrame) break;
  }
  // The slot's own join and those behind it; in real-time mode at most four events back.
  const NoteEventIterator oldest = timeline_->NoteEventsBegin();
  int visited = 0;
  for (it = first;; --it) {
    int shaped = 1;
    if (it->transition.prepared != 0) shaped = step(it->transition, *it);
    if (realtime && ((shaped == 0 && it->startFrame < frameCounter_) || ++visited >= 4)) break;
    if (it == oldest) break;
  }
}

void SynthInstance::ShapeUnitTransition(const FrameSlot& slot) {
  if (vowelGroup_ == nullptr || timeline_ == nullptr || slot.event == nullptr) return;
  const NoteEvent* own = slot.event;
  CDBSinger* singer = own->bank == -1 || own->program == -1 ? nullptr : FindSinger(own->bank, own->program);
  WalkUnitTransitions(slot, [this, singer](UnitTransition& transition, const NoteEvent& event) {
    return ShapeTransitionFrame(transition, event, singer);
  });
}

void SynthInstance::AlignTransitionPhases(const FrameSlot& slot) {
  const uint8_t realtime = IsRealtime() ? 1 : 0;
  WalkUnitTransitions(slot, [this, realtime](UnitTransition& transition, const NoteEvent& event) {
    return static_cast<int>(transition.AlignPhases(outputFrame_, frameCounter_, event.startFrame, frequencyMap_,
                                                   halfRate_, vowelGroup_, realtime));
  });
}

void SynthInstance::SetTransitionEnvelopePair(UnitTransition& transition, int side, const CSMSFrame& nearer,
                                              const CSMSFrame& farther) {
  if (side == 0) {
    transition.SetFirstEnvelopePair(nearer, farther, 0.0f);
  } else {
    transition.SetSecondEnvelopePair(nearer, farther, 0.0f);
  }
}

int SynthInstance::ShapeTransitionFrame(UnitTransition& transition, const NoteEvent& event, CDBSinger* singer) {
  return transition.ShapeFrame(outputFrame_, frameCounter_, event.startFrame, halfRate_, vowelGroup_, joinGain_,
                               IsRealtime() ? 1 : 0, singer, transitionWarp_);
}

bool SynthInstance::RenderFrame(int32_t frame, const FrameSlot& slot, FrameParams& params, bool voiced) {
  if (!voiced) return RenderUnvoicedFrame(frame, slot, params);
  return IsRealtime() ? RenderRealtimeFrame(frame, slot, params) : RenderVoicedFrame(frame, slot, params);
}

}  // namespace TKZ5
