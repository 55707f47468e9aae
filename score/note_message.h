#pragma once

// A note as the NRPN decoder assembles it (`NoteMessage`) and the plan of one note (`NoteSegments`: up
// to 32 segments, each a pair of adjacent phonemes with the unit chosen for it and the durations of its
// two halves). The sequencer holds two of each and alternates between them, so every planner call sees
// the new note and the previous one.
//
//   NoteMessage m;                 // the constructed state: zeros, references reset
//   ClearNoteMessage(m);           // the cleared state: start/duration -1, pitch/dynamics/velocity NaN
//   if (IsNoteMessageComplete(m)) Plan(m);
//
// Guarantees: phoneme names always keep their terminating NUL; segment arrays are fixed (32 segments,
// 64 half-segments), so a plan never allocates beyond the candidates' own strings.

#include <cstdint>

#include "score/timeline_records.h"
#include "voicedb/articulation_index.h"

namespace TKZ5 {

class CDBDataPhU;
class CPhoneticDictionary;

struct NoteMessage {
  static constexpr int kMaxPhonemes = 16;
  static constexpr int kNameBytes = 16;

  int32_t start = 0;     // frame; -1 when cleared
  int32_t duration = 0;  // frames; -1 when cleared
  float pitch = 0.0f;    // cents relative to 440 Hz; NaN when cleared
  float dynamics = 0.0f; // 0..1; NaN when cleared
  int32_t spare = 0;     // written by nobody
  MultiphoneRef first;   // fields 96..99
  MultiphoneRef second;  // fields 112..115
  int32_t onsetShift = 0;
  float velocity = 0.0f;  // 0..1; NaN when cleared
  uint8_t phonemeCount = 0;
  char phonemes[kMaxPhonemes][kNameBytes] = {};
  uint8_t phonemeFlags[kMaxPhonemes] = {};
  int32_t phonemeMarks[kMaxPhonemes] = {};  // 1: the planner stripped a silent mark from the name
};

// The cleared state; the spare word and the onset shift are left alone.
void ClearNoteMessage(NoteMessage& message);
// Pitch, dynamics and velocity set, a positive duration and at least one phoneme.
bool IsNoteMessageComplete(const NoteMessage& message);

struct NoteSegments {
  static constexpr int kMaxSegments = 32;
  static constexpr int kMaxHalves = 2 * kMaxSegments;  // half-segment 2i is segment i's left side
  static constexpr int kNameBytes = 16;

  uint8_t notPlanned = 0;
  int32_t nucleusIndex = -1;  // phonemes before the nucleus
  uint8_t hasNucleus = 0;
  int32_t segmentCount = -1;
  char left[kMaxSegments][kNameBytes] = {};
  char right[kMaxSegments][kNameBytes] = {};
  CDBDataPhU* unit[kMaxSegments] = {};  // articulation unit found for each segment
  UnitRange range[kMaxSegments];        // candidate range of each segment
  UnitCandidate candidate[kMaxSegments];
  int32_t halfDuration[kMaxHalves];
  float weight[kMaxHalves];
  int32_t minDuration[kMaxHalves];
  int32_t maxDuration[kMaxHalves];
  int32_t reserve[kMaxHalves];  // stationary reserves
  int32_t eventCount = -1;
  uint8_t releaseKept = 0;
  uint8_t ownFirstSegment = 0;
  int32_t leftMark[kMaxSegments] = {};
  int32_t rightMark[kMaxSegments] = {};
  uint8_t reversed[kMaxSegments] = {};
  CPhoneticDictionary* dictionary = nullptr;
  int32_t bank = -1;
  int32_t program = -1;
  uint8_t hasPhonemeMarks = 0;

  NoteSegments();
};

// The built and the cleared states are the same: every field as initialised above.
void NoteSegmentInit(NoteSegments& segments);
void ClearNoteSegments(NoteSegments& segments);
// Every field, the candidates by value.
void CopyNoteSegments(const NoteSegments& from, NoteSegments& to);

}  // namespace TKZ5
