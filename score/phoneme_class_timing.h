#pragma once

// The rules that depend on the phonetic class of a phoneme (the named groups of the singer's
// dictionary) and the edits of a note's plan that use them: class predicates and weights, the consonant
// timing limits of every half-segment (`ScaleConsonantTiming`), the split of a consonant shared by two
// units (`ResolveSharedConsonant`, `SplitByWarp`), segment insertion and merging, and the order in which
// the real-time planner ranks units (`CompareCandidates`).
//
//   ScaleConsonantTiming(sequencer, plan, 1.0f, -1, 0.5f);   // min/max/reserve of every half
//   ResolveSharedConsonant(sequencer, plan);                 // shared consonants split by class
//   if (!InsertSegment(plan, 0, "a", "Sil", range, 0, 0, 0)) { /* full: nothing changed */ }
//
// Guarantees: region records, pair indexes and half indexes from the database are checked against the
// real counts (a missing region counts as one of no frames); refused edits change nothing.

#include <cstdint>
#include <iterator>

#include "voicedb/articulation_index.h"

namespace TKZ5 {

class CChunkArray;
class CDBDataPhU;
class CDBDataPhUPart;
class CPhoneticDictionary;
class NoteSequencer;
class TrackTimeline;
struct NoteMessage;
struct NoteSegments;
struct UnitRegionRecord;

// Membership of the phoneme in the dictionary group of that exact name.
bool IsInPhonemeClass(const CPhoneticDictionary* dictionary, const char* name, const char* group);
// "Vowels", "Nasals", "Semivowels" or "Liquids".
bool IsSonorantPhoneme(const CPhoneticDictionary* dictionary, const char* name);
// In the dictionary with its unvoiced flag clear; false for a null name or one not in the dictionary.
bool IsVoicedPhoneme(const char* name, const CPhoneticDictionary* dictionary);
// Whether the phoneme has a "normal" stationary unit of at least minimumFrames, whatever its class.
bool HasNormalStationaryUnit(const char* phoneme, const CChunkArray* stationary,
                             const CPhoneticDictionary* dictionary, int32_t minimumFrames);

struct ClassWeight {
  uint8_t flag = 0;
  float weight = 0.0f;
};
// Plosives 1, voiced fricatives and affricates 2, semivowels 4, unvoiced affricates 2, liquids 4; any
// other phoneme sets the flag with FLT_MAX; a null name gives {0, 0}.
ClassWeight ConsonantClassWeight(const char* name, const CPhoneticDictionary* dictionary);
// A weighted (non-listed) class, not voiced, and a part of more than 3 frames.
bool IsLongUnvoicedUnit(const char* name, const CPhoneticDictionary* dictionary, const CDBDataPhUPart* part);

struct VoiceIds {
  int32_t bank = 0;
  int32_t program = 0;
};
// Curves 23 and 24 at the frame, truncated; -1 (no voice point yet) becomes 0.
VoiceIds VoiceIdsAtFrame(const TrackTimeline& timeline, int32_t frame);

// Removes a final "_0" from every phoneme name and marks that phoneme 1 (others 0); 1 when any was
// removed. A name in which "_0" first appears before its end is left as it is.
uint8_t StripSilentMarks(NoteMessage& message);

// Inserts a segment at position (later ones move up); false, with nothing changed, above position 31
// or with 32 segments held.
bool InsertSegment(NoteSegments& segments, int32_t position, const char* left, const char* right,
                   const UnitRange& range, int32_t leftMark, int32_t rightMark, uint8_t reversed);
// The same insertion holding a unit found beforehand instead of a range of candidates (its range is
// left empty).
bool InsertSegment(NoteSegments& segments, int32_t position, const char* left, const char* right, CDBDataPhU* unit,
                   int32_t leftMark, int32_t rightMark, uint8_t reversed);
// True when one of the count names equals name exactly.
bool HasPhonemeName(const char* name, const char* const* names, int32_t count);
// Removes, from end - 1 down to first, every segment from a phoneme to itself that has a long enough
// stationary unit; the number removed.
int32_t MergeRepeatedSegments(NoteSequencer& sequencer, NoteSegments& segments, int32_t first, int32_t end);

// The region record a half of segment i reads: the first of its pair for the first half, the second
// for the second (exchanged when the segment is reversed); null when the unit has no such record.
const UnitRegionRecord* HalfRegionRecord(const NoteSegments& segments, int32_t half);
// Region record 2 * pairIndex + side of a candidate; null when missing.
const UnitRegionRecord* CandidateRegion(const UnitCandidate& candidate, int side);
// Lengths of a record's frame span (end - first) and mark span (mark end - mark start); 0 for null.
int32_t SpanALength(const UnitRegionRecord* record);
int32_t SpanBLength(const UnitRegionRecord* record);

// The attack factor 1 - (1 - base^2) k, k by the class of the plan's first phoneme: fricatives 77/127,
// semivowels, nasals and liquids 102/127, silence 64/127, others 77/127.
float ConsonantShortening(float base, const NoteSegments& segments);
// Sets the minimum, maximum and stationary reserve of every half from its unit's regions, shortening
// the attack halves by the class factor of the note's first phoneme, then scales the consonants from
// `boundary` on by velocity (nothing more for a negative boundary). Returns the last reserve written.
int32_t ScaleConsonantTiming(NoteSequencer& sequencer, NoteSegments& segments, float base, int32_t boundary,
                             float velocity);
// Splits each consonant shared by two adjacent units between them by its class.
void ResolveSharedConsonant(NoteSequencer& sequencer, NoteSegments& segments);

struct FramePair {
  int32_t first = 0;
  int32_t second = 0;
};
// Where a natural split at `anchor` of a consonant of `natural` frames falls when it is warped to
// `target` frames (centre slowed, ends kept): {x, target - x}, or {0, 0}.
FramePair SplitByWarp(float anchor, float target, float natural);

// The ranking of units in a window: similar durations (ratio at least 0.8) shorter first, else the
// lower priority, else the shorter. True when a comes first.
bool CompareCandidates(const CDBDataPhUPart* a, const CDBDataPhUPart* b);

// A candidate with its scores for the whole-score planner; every score -1 when built.
struct ScoredCandidate {
  UnitCandidate candidate;
  float pitchTargetCost = -1.0f;
  float dynamicsTargetCost = -1.0f;
  float joinPenalty = -1.0f;
  float concatenationCost = -1.0f;
  int32_t backPointer = -1;
  float accumulatedCost = -1.0f;
};

// Appends a copy of the text to the candidate's phoneme list.
void AppendCandidateString(UnitCandidate& candidate, const char* text);
// The candidate n places from the iterator (backwards for negative n) copied to out.
template <class Iterator>
void CandidateAtOffset(Iterator it, UnitCandidate& out, int n) {
  std::advance(it, n);
  out = it->second;
}

}  // namespace TKZ5
