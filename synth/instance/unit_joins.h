#pragma once

// The state the synthesis instance keeps to smooth the joins between voice-database units in the EpR
// model itself: the model a stationary (sustained-vowel) unit is held at, the model each frame had as
// fetched, the blend-voice offsets, the stationary unit's own frames and the per-resonance offsets that
// fade out after a join, with their frame counters.
//
//   UnitJoinState joins;          // one per instance; Clear() at start
//   // per frame, from the render loop (SynthInstance):
//   //   JoinStationaryUnit -> unit transition -> SmoothResonanceJoin -> SmoothExcitationJoin
//
// Guarantees: every frame here is a work frame whose storage is kept between frames (components are
// freed with their storage kept), so after the first frames of a run the joins allocate nothing.

#include <cstdint>

#include "sms/frame.h"
#include "sms/frame_layout.h"

namespace TKZ5 {

struct NoteEvent;

// The components of a frame's EpR model (resonance list, excitation with its EpR resonance, residual
// envelope), and that model with its pitch.
inline constexpr uint64_t kEpRModel =
    FrameBits::kResonanceList | FrameBits::kEpR | FrameBits::kEpRResidualEnvelope;
inline constexpr uint64_t kEpRModelWithPitch = kEpRModel | FrameBits::kPitch;

// A single-phoneme unit with a part, and a two-phoneme unit with a part; false for a null event.
bool IsStationaryUnit(const NoteEvent* event);
bool IsArticulationUnit(const NoteEvent* event);
bool HasUnitPart(const NoteEvent* event);

// Replaces the components `mask` of `target` by those `source` holds (storage kept); the time stays.
void ReplaceComponents(const CSMSFrame& source, CSMSFrame& target, uint64_t mask);

struct UnitJoinState {
  // Frames over which a stationary join's resonance offsets fade, and the most a stationary unit's
  // resonance may lie above the frame before (dB).
  static constexpr int32_t kResonanceFadeFrames = 15;
  static constexpr double kResonanceHeadroom = 6.0;

  CSMSFrame held;                // the EpR model a stationary unit is held at
  CSMSFrame source;              // the output frame's model as computed, before the held one replaces it
  CSMSFrame previousSource;      // the source model of the frame before
  CSMSFrame ownVoice;            // the current unit's frame for the note's voice ...
  CSMSFrame blendVoice;          // ... and for the blend voice
  CSMSFrame blendOffset;         // at a stationary join: the voices' blend less the previous source
  CSMSFrame unit;                // the stationary unit's own frame now ...
  CSMSFrame previousUnit;        // ... and at the frame before
  CSMSFrame resonanceOffset;     // per-resonance offsets of a stationary join
  CSMSFrame lastOutput;          // the EpR model of the last stationary output frame
  CSMSFrame articulationOffset;  // per-resonance offsets of an articulation after a stationary unit
  int32_t stationaryCounter = 0;
  int32_t articulationCounter = 0;
  int32_t articulationFade = 0;

  // Every frame emptied (storage kept) and the counters cleared.
  void Clear();
  // Room in every frame for the layout (see CSMSFrame::ReserveStorage); 0 done, 1 memory exhausted.
  int Reserve(const FrameLayout& layout);
};

}  // namespace TKZ5
