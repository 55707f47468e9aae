#pragma once

// Small operations the note planners share: finding a sustained ("stationary") unit of a phoneme that
// is long enough to hold, choosing the nucleus phoneme of a note, picking the preferred recording of a
// unit, locating voiced half-segments of a plan, handing spare frames to halves that still have room,
// and finding the quietest frame of a unit region.
//
//   const int32_t shortest = MinStationaryFrames(instance.FramePeriod());   // 20 at 44.1 kHz, hop 256
//   CDBDataPhU* unit = FindStationaryPhU("normal", "a", voice->stationary, dictionary, true, shortest);
//   DistributeExtraFrames(segments, 5, 0, 6);   // planned halves grow towards their natural length
//
// Guarantees: every index taken from database data (region records, parts, dictionary entries) is
// checked against the real count; a part or region that is missing counts as no unit. Nothing here
// allocates or writes the database; a part's preference is only read.

#include <cstdint>

namespace TKZ5 {

class CChunkArray;
class CDBDataPhU;
class CDBDataPhUPart;
class CDBSinger;
class CPhoneticDictionary;
class NoteSequencer;
struct NoteMessage;
struct NoteSegments;
struct UnitCandidate;

// Round-half-away(0.1161 s / frame period): the shortest stationary run and the legato tolerance.
int32_t MinStationaryFrames(double framePeriod);
// Frame counts as time, with the integer part of the hop.
double FramesToMilliseconds(int32_t frames, float hop, float rate);
double FramesToSeconds(int32_t frames, float hop, float rate);
inline float AtLeastOne(float x, float n) { return n * x > 1.0f ? n * x : 1.0f; }
inline float ValueInRange(int32_t low, int32_t high, float x, int32_t i) { return low <= i && i < high ? x : 1.0f; }
// x inside the plan's nucleus half range ([-1, 1) owned first segment, [1, 3) shared, [-2, 0) none).
float NucleusHalfValue(float x, const NoteSegments& segments, int32_t half);
// -1 without a nucleus, 0 when the note owns its first segment, else 2.
int32_t FirstNucleusHalf(const NoteSegments& segments);
bool HasChildren(const CChunkArray* array);
int32_t PartFrameCount(const CDBDataPhUPart* part);
// A node of a singly linked list whose head node carries no payload.
template <class T>
struct ListNode {
  ListNode* next = nullptr;
  T payload{};
};
// Walks n + 1 links from the head and returns the node reached (null when the list ends first);
// current receives the payload of the last node passed and previous that of the one before it (each
// left as it was when fewer nodes were passed).
template <class T>
ListNode<T>* AdvanceListNode(ListNode<T>* head, int32_t n, T& previous, T& current) {
  ListNode<T>* node = head;
  for (int32_t i = 0; i <= n && node != nullptr; ++i) {
    node = node->next;
    if (node == nullptr) break;
    previous = current;
    current = node->payload;
  }
  return node;
}

// The phoneme's position in the dictionary by exact name; -1 for a null name, no dictionary or none.
int32_t PhonemeIndexByName(const CPhoneticDictionary* dictionary, const char* name);
// The phoneme name of half h: segment h / 2, its left name for an even half, its right one for an odd.
const char* HalfPhonemeName(const NoteSegments& segments, int32_t half);

// The PhU of the phoneme in the named category of the stationary array (a phoneme missing from the
// dictionary looks for id -1); null when the category or unit is missing.
CDBDataPhU* FindPhUInCategory(const char* category, const char* phoneme, const CChunkArray* stationary,
                              const CPhoneticDictionary* dictionary);
// The same; with requireLength the unit must hold a part of at least minimumFrames frames.
CDBDataPhU* FindStationaryPhU(const char* category, const char* phoneme, const CChunkArray* stationary,
                              const CPhoneticDictionary* dictionary, bool requireLength, int32_t minimumFrames);

struct NucleusResult {
  uint8_t found = 0;
  int32_t index = 0;
};
// The note's first vowel with a long enough "normal" unit; else its first nasal, semivowel or liquid
// with one; else its first phoneme with one. {0, 0} when none qualifies.
NucleusResult FindNucleusPhoneme(const NoteMessage& message, const CChunkArray* stationary,
                                 const CPhoneticDictionary* dictionary, int32_t minimumFrames);

// Of the phoneme's "normal" parts of at least minimumFrames frames, the one of lowest preference (the
// earlier on equal values); null when none.
CDBDataPhUPart* FindBestStationaryPart(const char* phoneme, const CChunkArray* stationary,
                                       const CPhoneticDictionary* dictionary, int32_t minimumFrames);
// The part of the same unit with the lowest preference, starting from the given one (ties keep it).
CDBDataPhUPart* FindPreferredSiblingPart(CDBDataPhUPart* part);

struct HalfSearch {
  uint8_t found = 0;
  int32_t half = 0;
};
// The first half in [first, end) whose phoneme is voiced (any phoneme with acceptUnvoiced) and whose
// planned duration plus frameOffset is not negative; {0, end} when none.
HalfSearch FindVoicedHalf(const NoteSegments& segments, int32_t first, int32_t end, int32_t frameOffset,
                          const CPhoneticDictionary* dictionary, bool acceptUnvoiced);
// A half near `half` to take frames from: voiced after it, voiced before it, any after it, then the
// first of the range; `half` itself when nothing qualifies.
int32_t FindVoicedHalfNear(int32_t half, const NoteSegments& segments, int32_t first, int32_t end,
                           int32_t frameOffset, const CPhoneticDictionary* dictionary);
// Hands `extra` frames to the halves of [first, end) whose planned duration is below their maximum
// (natural) duration, in passes of equal steps, never past the maximum. Nothing for extra <= 0.
void DistributeExtraFrames(NoteSegments& segments, int32_t extra, int32_t first, int32_t end);

struct QuietestFrame {
  int32_t offset = 0;   // frames after the region's first frame
  float power = 1.0f;
};
// The frame of region 2 * pairIndex + side of the candidate's part with the lowest unit power (the
// first of equal ones). When no frame measures below 1.0 (or the region is empty) the offset is the
// region's last frame, so callers that use it as a position stay inside the region; a part without that
// region gives {0, 1.0}.
QuietestFrame FindQuietestFrame(NoteSequencer& sequencer, UnitCandidate candidate, CDBSinger* singer, int side);

// Velocity shaping of consonant lengths: (t / max(n, 1))^(2 (0.5 - v)) below 0.5, else 2^(1 - 2v).
float ShapeFactor(float velocity, float target, float natural);

// The singer of (bank, program) through the sequencer's instance and its registry; null when any is
// missing.
CDBSinger* FindPlanSinger(NoteSequencer& sequencer, int32_t bank, int32_t program);
// The singer's "voice" / "stationary" array; null when missing.
const CChunkArray* StationaryArrayOf(const CDBSinger* singer);

// Round half away from zero, to int32.
int32_t RoundHalfAwayToInt(double x);

}  // namespace TKZ5
