#pragma once

// The planner of the sequenced mode: one committed note message becomes timeline content. It decides
// which phonemes the note sings and where its nucleus lies, finds the singer and its units, fits the
// consonants before the nucleus into the time before the note start (from silence, or joined legato
// to the previous note, whose tail is then planned again), and pushes one note event per phoneme
// transition, stationary fill for sustained vowels, silent fillers for gaps, a note record and a point
// on the style curve (8). The helpers below are shared with the real-time and whole-score planners.
//
//   PlanNote(sequencer, decodeFrame, sequencer.CurrentMessage(), sequencer.OtherMessage());
//   if (sequencer.CurrentSegments().notPlanned) { /* silence of the note's length was planned */ }
//
// Guarantees: runs under the engine mutex inside the decoder; a note that cannot be planned (no singer,
// unknown phonemes, no units, a failed join) becomes silence of its length and no record; multiphone
// references are only read through the registry's database service; every frame range written is
// bounded by the timeline's frame ring.

#include <cstdint>

#include "score/consonant_shaping.h"

namespace TKZ5 {

class CDBSinger;
class CPhoneticDictionary;
class NoteSequencer;
struct NoteMessage;
struct NoteSegments;

// Multiphone databases whose component identifier is this one map the second reference's "Vib"
// labels to vibrato styles on curve 8 instead of playing them.
inline constexpr char kVibratoStyleComponentId[] = "VIBSTYLE-MAP-V01";
static_assert(sizeof(kVibratoStyleComponentId) == 17, "a component identifier has 16 characters");

// The vibrato style number of a "Vib" label's style name; 0 for any other name.
int32_t VibratoStyleNumber(const char* styleName);

// True when the message has no phonemes or every name is, exactly, a phoneme of the dictionary; false
// for a null or empty dictionary.
bool AllPhonemesKnown(const NoteMessage& message, const CPhoneticDictionary* dictionary);
// Every phoneme name the dictionary resolves becomes the dictionary's stored name.
void CanonicalisePhonemes(NoteMessage& message, const CPhoneticDictionary* dictionary);
// A first "-" repeats the previous message's last phoneme (true: the note continues the previous
// one); later "-" are removed. A first "-" with no previous phoneme is removed too and continues
// nothing.
bool ResolveHoldMarks(NoteMessage& message, const NoteMessage& previous);

// The segment parameters of segment i of a record with its neighbours inside the record: spans and
// durations of a missing neighbour (or one left out) are -1.
SegmentShapeParams NeighbourShapeParams(const NoteSegments& record, int32_t segment, float leftWeight,
                                        float rightWeight, bool withLeft, bool withRight);

// Shapes segment i of a record (its unit, names, halves, voice and marks) and, when that pushed an
// event, runs the first-event check (when the timeline awaits the note's first event, the slot of the
// newest event's start becomes its first-event slot). True when an event was pushed.
bool ShapeRecordSegment(NoteSequencer& sequencer, NoteSegments& record, int32_t segment,
                        const SegmentShapeParams& params, bool firstEventCheck = true);

void PlanNote(NoteSequencer& sequencer, int32_t decodeFrame, NoteMessage& message, NoteMessage& previous);

}  // namespace TKZ5
