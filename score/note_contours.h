#pragma once

// The per-frame value tracks the note planners write besides their units: a natural pitch contour
// (glide into the note, overshoot, a slowly wandering sustain, the final fall) and loudness contour
// (attack dip, decay, accent) per note, a pitch dip over a voiced consonant onset, and the level that
// marks phonemes sung with the silent mark. They go into the timeline's frame parameters: pitch,
// dynamics, marked level and the note's target pitch.
//
//   NoteContour note = MakeNoteContour(start, start + length, pitchCents, dynamics, accent);
//   BuildNoteContour(*sequencer.context, decodeFrame, note, sequencer.presets, false, true);
//   ApplyVoicedConsonantDip(*sequencer.context, message, nucleusIndex, joinWindow, singer, true);
//   UpdateMarkedPhonemeLevels(sequencer, decodeFrame);
//
// Guarantees: the context's fluctuation source decides the variation (as built it is disabled, so the
// same note after the same previous note always gets the same contour) and every draw is made in a
// fixed order whether or not its value is used; a range of frames longer than the timeline's frame
// ring only writes its last ring's worth of frames; missing groups, envelopes or events skip the dip.

#include <cstdint>

namespace TKZ5 {

class CDBSinger;
class CEnvelope;
class NoteSequencer;
struct NoteMessage;
struct NotePlanContext;
struct PresetParameters;

// One note's contour: its frames, targets and the lengths (seconds) and depths (cents) drawn for it.
struct NoteContour {
  int32_t startFrame = 0;
  int32_t endFrame = 0;
  int32_t startFrameAgain = 0;
  int32_t endFrameAgain = 0;
  float pitch = 0.0f;     // cents
  float loudness = 0.0f;  // 0..1
  int32_t accent = 0;     // 0..127
  double startTime = 0.0;
  double glideStart = 0.0;
  double endTime = 0.0;
  double duration = 0.0;
  double glideLength = 0.0;
  double overshootLength = 0.0;
  double sustainLength = 0.0;
  double preparationLength = 0.0;  // before the end: where the glide into the next note begins
  double overshootDepth = 0.0;
  double settleDepth = 0.0;
  double sustainDepth = 0.0;
  double wobbleDepth = 0.0;
};

// The note info a planner passes: frames [start, end), pitch, loudness and accent level.
NoteContour MakeNoteContour(int32_t start, int32_t end, float pitch, float loudness, int32_t accent);

// Draws the contour of a note and writes its pitch, loudness and target pitch frames; re-shapes the
// previous note's tail when the two are joined. skipReleaseFall leaves out the release fall and keeps
// the rewrite of the previous sustain from reaching before decodeFrame; switchSlots flips the contour
// and preset slots afterwards.
void BuildNoteContour(NotePlanContext& context, int32_t decodeFrame, const NoteContour& noteInfo,
                      const PresetParameters& presetRecord, bool skipReleaseFall, bool switchSlots);

// Voiced consonant classes, in the order they are tested.
enum VoicedConsonantClass : int32_t { kVoicedAffricate = 0, kVoicedFricative = 1, kVoicedPlosive = 2 };
inline constexpr const char* kVoicedConsonantGroups[3] = {"VoicedAffricates", "VoicedFricatives", "VoicedPlosives"};

// The envelope stored with the class's group in the singer's dictionary, copied into the context's
// cache on first use; null when the group or its envelope is absent.
const CEnvelope* VoicedConsonantEnvelope(NotePlanContext& context, int32_t consonantClass, const CDBSinger* singer);
// True, with the class, when the phoneme belongs to one of the three voiced consonant groups.
bool ClassifyVoicedConsonant(const char* phoneme, const CDBSinger* singer, int32_t& consonantClass);

// Adds the pitch dip over the voiced consonants before the nucleus; flips the message slots when
// switchSlots is set (the message is always copied into the current slot).
void ApplyVoicedConsonantDip(NotePlanContext& context, const NoteMessage& message, int32_t nucleusIndex,
                             int32_t joinWindow, const CDBSinger* singer, bool switchSlots);

// Recomputes the marked-phoneme level of the frames of every event that ends after decodeFrame.
void UpdateMarkedPhonemeLevels(NoteSequencer& sequencer, int32_t decodeFrame);

}  // namespace TKZ5
