#pragma once

// The planner of the real-time mode, where an engine is played like an instrument: the lyric comes
// ahead as a list of syllables (`PhonemeEntry`s), each note-on takes the next one, and a note sounds
// until its note-off. A note-on keeps what the plan holds up to the next frame, leads into the
// syllable's nucleus through its consonants (and through what is left of the previous syllable) and
// plans the nucleus as a sustained unit of a provisional length; while the key is held the decoder
// extends it by 517 frames at a time (`ExtendHeldNote`), the last 417 fading to 80 % loudness. A
// note-off cuts the plan back to 9 frames past the decode frame and plans the release out of the
// nucleus into silence.
//
//   PlanNoteRealtime(sequencer, frame, sequencer.CurrentMessage(), sequencer.OtherMessage());
//   ExtendHeldNote(sequencer, frame);            // after every decoding step
//   int frames = SelectUnitsForLength(sequencer, plan, 12, pitchCents, dynamics, false);
//
// Guarantees: at most 32 segments per note and 128 candidates per segment are considered; a note that
// cannot be planned (no voice, a phoneme the voice lacks, a note-off that does not match the sounding
// note) only marks the current plan record not planned (a missing phoneme also advances the timeline
// by the note's length); every event pushed covers at least one frame. Runs under the engine mutex,
// inside the decoder.

#include <cstdint>

#include "score/unit_selection.h"

namespace TKZ5 {

class NoteSequencer;
struct NoteMessage;
struct NoteSegments;

// Held-note extension: planned when fewer frames than this remain past the decode frame.
inline constexpr int32_t kHeldNoteReserveFrames = 80;
// Frames of one extension, of which those after the glide fade to kHeldNoteFadeFactor.
inline constexpr int32_t kHeldNoteExtensionFrames = 517;
inline constexpr int32_t kHeldNoteGlideFrames = 100;
inline constexpr float kHeldNoteFadeFactor = 0.8f;
// A note-off keeps this many frames past its decode frame, a note-on one.
inline constexpr int32_t kNoteOffKeptFrames = 9;
inline constexpr int32_t kNoteOnKeptFrames = 1;
// Candidate windows of the length selection: cents around the nearest pitch, then loudness.
inline constexpr float kLengthPitchWindow = 150.0f;
inline constexpr float kLengthDynamicsWindow = 0.15f;
inline constexpr int32_t kLengthCandidateLimit = 128;

// Plans the committed message m (a note-on, or a note-off when its dynamics is 0); o is the other
// message of the pair (the previous note).
void PlanNoteRealtime(NoteSequencer& sequencer, int frame, NoteMessage& m, NoteMessage& o);
// After every decoding step: keeps a held note sounding.
void ExtendHeldNote(NoteSequencer& sequencer, int frame);
// Whether ExtendHeldNote has work at the frame: a note is held and its plan ends within the reserve.
bool HeldNoteNeedsExtension(const NoteSequencer& sequencer, int frame);

// A sustained stationary unit of `phoneme`, `frames` long, after the planned end (a rest of that length
// when the voice has no such unit); read straight on when the unit is long enough, else back and forth
// between two drawn turning points. The unit is the one nearest `pitch` and `dynamics`; without them,
// nearest the values of the first unplanned frame (a held note's extension, whose ramp wrote them).
// Returns 1.
int PlanSustain(NoteSequencer& sequencer, int frames, const char* phoneme, int bank, int program);
int PlanSustain(NoteSequencer& sequencer, int frames, const char* phoneme, int bank, int program, float pitch,
                float dynamics);

// The units of segments [first, end), looked up in the singer's articulation index (the form every
// planner shares); with fallback, segments without one are repaired through silence (form 1: only by
// the silence substitute) and those still without a unit removed. {firstKept, lastKept}.
ResolvedEnds LookupSegmentUnits(NoteSequencer& sequencer, NoteSegments& segments, int32_t first, int32_t end,
                                bool fallback, int32_t form);

// Chooses one unit per segment near pitch and dynamics whose summed length fits `available` frames as
// far as stepping back to shorter units allows; sets each segment's candidate and returns the sum.
// With partial, the first segment counts only its second part and the last one only its first.
int SelectUnitsForLength(NoteSequencer& sequencer, NoteSegments& segments, int available, float pitch,
                         float dynamics, bool partial);

// Natural lengths of a segment's halves: span A of its first region record, and the rest of the unit.
int32_t FirstHalfLength(const NoteSegments& segments, int32_t segment);
int32_t SecondHalfLength(const NoteSegments& segments, int32_t segment);
// Frames of the halves that sound voiced phonemes (voicing from the record's dictionary).
int32_t VoicedSegmentLength(const NoteSegments& segments);
// Each half's natural length times the factor of its voicing, rounded half away from zero; the
// difference to `available` goes to the largest half (the earliest on a tie).
void StretchSegments(NoteSegments& segments, int32_t available, float voicedFactor, float unvoicedFactor);
// Shortens voiced halves by 80 % and unvoiced ones by 20 % of the excess, within their floors.
void CompressSegments(NoteSegments& segments, int32_t available, int32_t natural);
// The fitting of the chosen lengths into `available` frames; release segments keep a first half.
void FitSegmentLengths(NoteSegments& segments, int32_t available, int32_t natural, bool release);

// Search primitives on ascending arrays: the nearest element (ties to the lower), and the window of
// elements within tolerance of element `nearest` as [first, end).
int32_t NearestByPitch(const float* values, int32_t count, float value);
int32_t NearestByDynamics(const float* values, int32_t count, float value);
struct IndexWindow {
  int32_t first = 0;
  int32_t end = 0;
};
IndexWindow WindowByPitch(const float* values, int32_t count, int32_t nearest, float tolerance);
IndexWindow WindowByDynamics(const float* values, int32_t count, int32_t nearest, float tolerance);

// The rounding fix on its own: when the planned halves of [start, end) (with partial, only the second
// half of the first and the first half of the last) do not sum to target, the largest takes the rest.
void AdjustToTarget(int32_t target, NoteSegments& segments, int32_t start, int32_t end, bool partial);
// seconds x rate / trunc(hop), rounded half away from zero.
int32_t SecondsToFrames(const NoteSequencer& sequencer, float seconds);
// Silence up to `frame` after the planned end; done is set.
void AdvanceTimelineTo(NoteSequencer& sequencer, int frame, bool& done);

// A stretch of frame parameters: frames [start, end] and the values they move to.
struct FrameRamp {
  int32_t start = 0;
  int32_t end = 0;
  float pitch = 0.0f;
  float dynamics = 0.0f;
};
// Pitch and dynamics of frames start..ramp.end move linearly from their values at start to the ramp's.
void RampFrameParameters(NoteSequencer& sequencer, int32_t start, const FrameRamp& ramp);
// Frames [ramp.start, ramp.end) get the ramp's pitch; their dynamics fall linearly from the first
// frame's (with fromFirst; else the ramp's) to factor times it.
void FillFrameParameters(NoteSequencer& sequencer, int32_t start, const FrameRamp& ramp, bool fromFirst,
                         float factor);

}  // namespace TKZ5
