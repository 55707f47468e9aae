#pragma once

// The records of the score timeline: what the note planners decide and the renderer reads frame by
// frame. One `FrameSlot` and one `FrameParams` per frame (addressed modulo the frame count), one
// `NoteEvent` per planned unit, one `NoteRecord` per committed note, `ControlPoint`s on control curves.
//
// The renderer names some fields differently; its names are given beside ours:
//   NoteEvent::splitPoint = lead length        NoteEvent::firstHalfFlag/secondHalfFlag = side bytes
//   NoteEvent::preferredPart = second part     NoteEvent::stationary = position-mode flag
//   NoteEvent::overlap = unit frame offset     NoteEvent::transitionReset = correction flag
//   NoteEvent::stretchLength = stationary length
//   FrameSlot::flag = loudness flag            FrameSlot::holdFlag = unvoiced byte
//   NoteRecord {soundStart, soundEnd, start, end, flag, multiphoneKind} = {note start, note end,
//     multiphone start, multiphone end, continuation flag, multiphone kind}
//   MultiphoneRef = multiphone part {firstScale = set-up level, secondScale = amount,
//     label = sample descriptor, aliasFlag = multiphone flag}
//
//   FrameParams& p = timeline.FrameParamsAt(frame);   // see track_timeline.h
//   if (p.pitch != -FLT_MAX) ...
//
// Guarantees: `FrameSlot`, `FrameParams`, `MultiphoneRef` and `NoteRecord` are plain records of fixed
// size (checked below); `NoteEvent` owns its candidate strings and its transition and is reused in place.

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "synth/units/unit_transition.h"
#include "voicedb/articulation_index.h"

namespace TKZ5 {

class CDBDataPhUPart;
struct NoteEvent;
struct NoteRecord;

// One point of a control curve: values hold from their frame until the next point.
struct ControlPoint {
  int32_t frame = 0;
  float value = 0.0f;
};

// Per frame: the planned event that covers it and the unit frame it plays. Its built state is all zero
// bytes (the timeline takes its slots from zeroed pages): keep every member's initial value zero.
struct FrameSlot {
  NoteEvent* event = nullptr;  // null: no event plans this frame
  float unitPosition = 0.0f;   // frame of the event's unit part played here; -FLT_MAX for silence
  uint8_t flag = 0;            // looped frame of the whole-score planner (the renderer's loudness flag)
  uint8_t holdFlag = 0;        // frame of a run holding one unit position (the renderer's unvoiced byte)
  NoteRecord* note = nullptr;  // the committed note the frame belongs to
};

// Per frame: pitch and level values of the planners and the renderer.
struct FrameParams {
  float pitch = -FLT_MAX;            // cents relative to 440 Hz; -FLT_MAX: no pitch
  float dynamics = 0.0f;             // 0..1
  float markedLevel = 0.0f;          // marked-phoneme level, 0..1
  float tracePitch = 0.0f;           // copy of pitch for the planning trace
  float noteTargetPitch = -FLT_MAX;  // the note's target pitch
  float unclampedPitch = -FLT_MAX;   // pitch before the renderer limits it
  // The renderer's own fields.
  float tunedTargetPitch = -FLT_MAX;   // target pitch relative to the tuning A4
  float transposedPitch = -FLT_MAX;
  float pitchAfterTransposition = -FLT_MAX;
  float curveSegmentValue = -FLT_MAX;  // host curve-segment value
  float outputDynamics = 0.0f;

  // The values after a timeline reset; the trace pitch is left alone.
  void ResetForScore() {
    const float kept = tracePitch;
    *this = FrameParams{};
    tracePitch = kept;
  }
};

// A multiphone sample a note refers to.
struct MultiphoneRef {
  static constexpr int kLabelBytes = 264;

  int32_t databaseId = -1;
  int32_t sampleIndex = -1;
  float firstScale = 0.5f;
  float secondScale = 1.0f;
  char label[kLabelBytes] = {};
  uint8_t aliasFlag = 0;  // the id is a key of the registry's KLIV alias map

  void Reset() { *this = MultiphoneRef{}; }
};

// One planned unit.
struct NoteEvent {
  int32_t startFrame = 0;
  int32_t endFrame = 0;        // exclusive
  int32_t splitPoint = 0;      // frames of the first half (the part sounding the left phoneme)
  uint8_t firstHalfFlag = 0;
  uint8_t secondHalfFlag = 0;
  int32_t leftPhoneme = -1;    // dictionary index; -1 absent, -2 just pushed
  int32_t rightPhoneme = -1;   // -1 for a stationary unit
  UnitCandidate candidate = DefaultUnitCandidate;
  CDBDataPhUPart* preferredPart = nullptr;
  uint8_t stationary = 0;      // frames read in order from the unit (no per-frame positions)
  int32_t overlap = 0;         // -1 for a transition
  uint8_t transitionReset = 1;
  UnitTransition transition;   // the join into this unit
  int32_t stretchLength = 0;
  uint8_t positionLimit = 0;   // set by the renderer's planners; 0 otherwise
  int32_t bank = 0;
  int32_t program = 0;
  int32_t leftMark = 0;
  int32_t rightMark = 0;
  uint8_t reversed = 0;        // the unit is read mirrored
  int32_t firstRegion = -1;
  int32_t secondRegion = -1;
  uint8_t joinedAtStart = 0;
  uint8_t joinedAtEnd = 0;

  NoteEvent() { candidate.unitPhonemes.reserve(kUnitPhonemeRoom); }

  // Back to the built state without giving up owned storage (the transition keeps its frames and
  // phase memory, the candidate its string capacity), so pushes never allocate.
  void Rebuild();
};

// One committed note.
struct NoteRecord {
  int32_t soundStart = 0;  // where the note's first unit begins
  int32_t soundEnd = 0;
  int32_t start = 0;
  int32_t end = 0;
  int32_t flag = 0;            // continuation flag, given by the planner
  int32_t multiphoneKind = 0;  // 0 none, 1 second reference only, 2 first only, 3 both
  MultiphoneRef first;
  MultiphoneRef second;
};

static_assert(sizeof(ControlPoint) == 8);
static_assert(sizeof(FrameSlot) == 24 && std::is_trivially_copyable_v<FrameSlot>);
static_assert(sizeof(FrameParams) == 44 && std::is_trivially_copyable_v<FrameParams>);
static_assert(sizeof(MultiphoneRef) == 284 && std::is_trivially_copyable_v<MultiphoneRef>);
static_assert(offsetof(MultiphoneRef, label) == 16 && offsetof(MultiphoneRef, aliasFlag) == 280);
static_assert(sizeof(NoteRecord) == 592 && std::is_trivially_copyable_v<NoteRecord>);

}  // namespace TKZ5
