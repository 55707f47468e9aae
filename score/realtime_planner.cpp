/*
 * Plans each incoming note message into the track timeline in real time. PlanNoteRealtime finds
 * the singer for the bank and program, then sends a message with zero dynamics to PlanNoteOff and
 * any other message to PlanNoteOn. Both first cut back frames already planned beyond a short kept
 * window. Their phoneme pairs pass through one pipeline: LookupSegmentUnits, SelectUnitsForLength,
 * FitSegmentLengths, then PushSegments. A note-on then appends a stationary event through
 * PlanSustain. The sequencer's held, fresh, delay, lastNoteOn and lastNoteOnSegments fields carry
 * state from one message to the next, and ExtendHeldNote keeps appending sustain while a note
 * stays held near the planned end.
 */
#include "score/realtime_planner.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>

#include "score/note_contours.h"
#include "score/note_message.h"
#include "score/note_planner.h"
#include "score/note_sequencer.h"
#include "score/phoneme_class_timing.h"
#include "score/consonant_shaping.h"
#include "score/stationary_fill.h"
#include "score/stationary_unit_helpers.h"
#include "score/synth_instance_services.h"
#include "score/track_timeline.h"
#include "score/unit_selection.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_chunks.h"
#include "voicedb/voice_registry.h"

namespace TKZ5 {

namespace {

constexpr int32_t kNameBytes = NoteMessage::kNameBytes;

// Loops over segments use this bound, so a negative count gives no iterations and an oversized
// count never runs past the arrays.
int32_t SegmentCount(const NoteSegments& segments) {
  return std::clamp(segments.segmentCount, 0, NoteSegments::kMaxSegments);
}

// Zero-fills the whole buffer first and copies at most kNameBytes - 1 characters, so the name is
// always terminated; a null source leaves an empty name.
void CopyName(char* to, const char* from) {
  std::memset(to, 0, kNameBytes);
  if (from != nullptr) std::strncpy(to, from, kNameBytes - 1);
}

bool SameName(const char* a, const char* b) { return std::strncmp(a, b, kNameBytes) == 0; }

// A segment from `left` to `right` at index i, nothing chosen yet.
void SetSegment(NoteSegments& segments, int32_t i, const char* left, const char* right) {
  CopyName(segments.left[i], left);
  CopyName(segments.right[i], right);
  segments.unit[i] = nullptr;
  segments.range[i] = EmptyUnitRange;
  segments.candidate[i] = DefaultUnitCandidate;
  // Segment i owns halves 2i (its left half) and 2i+1 (its right half); every fitting routine
  // below indexes halfDuration this way.
  segments.halfDuration[2 * i] = 0;
  segments.halfDuration[2 * i + 1] = 0;
  segments.leftMark[i] = 0;
  segments.rightMark[i] = 0;
  segments.reversed[i] = 0;
}

// The whole frames of a unit as the real-time planner counts them: the part's frames, or the pair's
// two regions of a unit recorded over more phonemes.
int32_t UnitFrames(const UnitCandidate& c) {
  if (c.part == nullptr) return 0;
  // A negative stored frame count is read as zero.
  return c.pairCount > 1 ? PairLength(c) : std::max(c.part->frameCount, 0);
}

// The name of a dictionary index; null for an index the dictionary does not hold.
const char* PhonemeName(const CPhoneticDictionary* dictionary, int32_t index) {
  // Negative indices and anything above 254 are refused before the narrowing cast to uint8_t.
  if (dictionary == nullptr || index < 0 || index > 254) return nullptr;
  return dictionary->GetPhoneme(static_cast<uint8_t>(index));
}

const char* SilenceOf(const CPhoneticDictionary* dictionary) {
  // Without a dictionary the literal name "Sil" stands for silence.
  return dictionary != nullptr ? dictionary->GetSilencePhoneme() : "Sil";
}

// The first event pushed while the timeline waits for one records its frame slot.
void RecordFirstEvent(TrackTimeline& timeline, int32_t startBefore) {
  // PlanNoteRealtime sets awaitingFirstEvent for each message, so only the first push that
  // actually added frames after startBefore fills firstEventSlot.
  if (timeline.awaitingFirstEvent != 0 && timeline.PlannedFrameCount() > startBefore) {
    timeline.firstEventSlot = timeline.FrameSlotAt(startBefore);
    timeline.awaitingFirstEvent = 0;
  }
}

// Removes the frames planned past keepUntil from the end: whole events while they fit in the excess,
// then the last one shortened. A note-on keeps the articulation into a stationary unit it has passed.
// True when anything was to be removed.
bool CutBack(TrackTimeline& timeline, int32_t keepUntil, bool noteOn) {
  // Computed in 64 bits so the difference cannot overflow when keepUntil lies far from the planned
  // count.
  int64_t excess = int64_t{timeline.PlannedFrameCount()} - keepUntil;
  if (excess <= 0) return false;
  bool passedStationary = false;
  // Events are removed from the back. Example for a note-on with a large excess over [A→a
  // articulation][a stationary][a→k articulation]: a→k is popped, then the stationary a is popped
  // and sets passedStationary, then A→a stops the loop.
  while (excess > 0 && timeline.Events().Count() > 0) {
    const NoteEvent& last = timeline.Events().Back();
    const bool articulation = last.rightPhoneme != -1;
    if (noteOn && articulation && passedStationary) break;
    if (!articulation) passedStationary = true;
    const int64_t length = int64_t{last.endFrame} - last.startFrame;
    // An event that fits wholly in the excess is dropped; a negative length counts as nothing
    // removed.
    if (length <= excess) {
      timeline.PopLastNoteEvent();
      excess -= std::max<int64_t>(length, 0);
    } else {
      // Otherwise only the tail is cut: a 30-frame event with an excess of 12 is truncated to 18
      // frames.
      timeline.TruncateLastNoteEvent(static_cast<int>(length - excess));
      excess = 0;
    }
  }
  // The event now at the end gets its transition reset, except after a note-on whose kept last
  // event is an articulation.
  if (timeline.Events().Count() > 0) {
    NoteEvent& newest = timeline.Events().Back();
    if (!noteOn || newest.rightPhoneme == -1) {
      newest.transition.Reset(0);
      newest.transitionReset = 1;
    }
  }
  // True whenever there was an excess, even if no events were left to remove.
  return true;
}

// Pushes every segment that has a unit with its fitted halves; the number pushed.
int32_t PushSegments(NoteSequencer& sequencer, NoteSegments& segments) {
  // Callers reach this only after PlanNoteRealtime has checked that the timeline exists.
  TrackTimeline& timeline = *sequencer.timeline;
  int32_t pushed = 0;
  for (int32_t i = 0; i < SegmentCount(segments); ++i) {
    const UnitCandidate& c = segments.candidate[i];
    if (c.part == nullptr) continue;
    const int32_t first = segments.halfDuration[2 * i];
    const int32_t second = segments.halfDuration[2 * i + 1];
    SegmentShapeParams params;
    params.leftSpan = SpanALength(CandidateRegion(c, 0));
    params.rightSpan = SpanALength(CandidateRegion(c, 1));
    params.leftDuration = first;
    params.rightDuration = second;
    // The planned count before the push lets RecordFirstEvent see whether this push added frames.
    const int32_t before = timeline.PlannedFrameCount();
    if (ShapeConsonantTransitions(sequencer, c, segments.left[i], segments.right[i], first, second, segments.bank,
                                  segments.program, params, segments.leftMark[i], segments.rightMark[i],
                                  segments.reversed[i])) {
      // Only segments that ShapeConsonantTransitions accepted are counted as events.
      ++pushed;
      RecordFirstEvent(timeline, before);
    }
  }
  return pushed;
}

// Looks the segments' units up (repairing through silence), chooses them for `available` frames,
// fits their halves and pushes them; the fitted frames in total.
int32_t PlanSegments(NoteSequencer& sequencer, NoteSegments& segments, int32_t available, float pitch,
                     float dynamics, bool release) {
  // Looks up every segment, with fallback on and form 0.
  LookupSegmentUnits(sequencer, segments, 0, SegmentCount(segments), true, 0);
  // partial is false here, so each unit counts with its whole length.
  const int32_t natural = SelectUnitsForLength(sequencer, segments, available, pitch, dynamics, false);
  FitSegmentLengths(segments, available, natural, release);
  segments.eventCount += PushSegments(sequencer, segments);
  // The total counts only segments that received a unit; PlanNoteOff uses it as the note duration.
  int32_t total = 0;
  for (int32_t i = 0; i < SegmentCount(segments); ++i) {
    if (segments.candidate[i].part != nullptr) total += segments.halfDuration[2 * i] + segments.halfDuration[2 * i + 1];
  }
  return total;
}

// Lead-in segments: the sounding phoneme (or silence) to the note's first phoneme, then phoneme to
// phoneme up to the nucleus.
void SetLeadInSegments(NoteSegments& segments, const NoteMessage& m, int32_t nucleus, const char* from) {
  // Example: nucleus 2 and four phonemes give three segments, from→p0, p0→p1 and p1→p2.
  const int32_t count = std::min({nucleus + 1, static_cast<int32_t>(m.phonemeCount), NoteSegments::kMaxSegments});
  // A negative nucleus can make count zero or less, which leaves no segments.
  segments.segmentCount = std::max(count, 0);
  for (int32_t i = 0; i < count; ++i) SetSegment(segments, i, i == 0 ? from : m.phonemes[i - 1], m.phonemes[i]);
}

// Dynamics times 127, rounded half away from zero: 0.5 gives 63.5, then 64.
int32_t RoundedAccent(float dynamics) { return RoundHalfAwayToInt(static_cast<double>(dynamics) * 127.0); }

bool EntriesEqual(const PhonemeEntry& a, const PhonemeEntry& b) {
  // Different phoneme counts make the entries unequal before any name is compared.
  if (a.count != b.count) return false;
  const int count = std::min<int>(a.count, PhonemeEntry::kMaxPhonemes);
  for (int j = 0; j < count; ++j) {
    if (std::strncmp(a.phonemes[j], b.phonemes[j], PhonemeEntry::kPhonemeChars) != 0) return false;
  }
  return true;
}

// What follows the sounding phoneme in the last note-on's syllable.
struct RestList {
  // Number of valid entries in names and flags; it never exceeds NoteMessage::kMaxPhonemes,
  // because it is filled from a message bounded by that size.
  int32_t count = 0;
  char names[NoteMessage::kMaxPhonemes][kNameBytes] = {};
  uint8_t flags[NoteMessage::kMaxPhonemes] = {};
};

void PlanNoteOff(NoteSequencer& s, int frame, NoteMessage& m, NoteMessage& o, NoteSegments& record,
                 const CPhoneticDictionary* dictionary) {
  TrackTimeline& t = *s.timeline;
  // A note-off whose pitch differs from the held message o plans nothing and leaves the held state
  // alone.
  if (m.pitch != o.pitch) {
    record.notPlanned = 1;
    return;
  }
  // Clearing held stops ExtendHeldNote from appending further sustain.
  s.held = 0;
  // fresh is zero once something has been planned. When frames were cut, the release begins
  // kNoteOffKeptFrames later.
  if (s.fresh == 0 && CutBack(t, frame + kNoteOffKeptFrames, false)) m.start += kNoteOffKeptFrames;
  // Only play modes 0 and 1 plan release segments; other modes go straight to the closing contour.
  const int32_t mode = t.playParameters[0];
  if (mode == 0 || mode == 1) {
    const NoteSegments& previous = s.OtherSegments();
    int32_t nucleus = previous.nucleusIndex;
    // When the other record holds no nucleus, it is found again in the held message.
    if (nucleus < 0) {
      const CDBSinger* singer = FindPlanSinger(s, record.bank, record.program);
      nucleus = FindNucleusPhoneme(o, StationaryArrayOf(singer), dictionary,
                                   MinStationaryFrames(s.instance->FramePeriod())).index;
    }
    const int32_t count = std::min<int32_t>(o.phonemeCount, NoteMessage::kMaxPhonemes);
    record.segmentCount = 0;
    // One segment per phoneme from the nucleus on, the last going to silence. Example: k,a,n with
    // nucleus 1 gives a→n and n→silence.
    for (int32_t k = std::max(nucleus, 0); k < count && record.segmentCount < NoteSegments::kMaxSegments; ++k) {
      SetSegment(record, record.segmentCount++, o.phonemes[k], k + 1 < count ? o.phonemes[k + 1] : SilenceOf(dictionary));
    }
    // The release takes controllers[2] milliseconds converted to frames.
    m.duration = PlanSegments(s, record, s.MsToFrames(static_cast<float>(t.controllers[2])), m.pitch, m.dynamics, true);
  }
  s.lastPlannedEnd = t.PlannedFrameCount();
  // The closing contour spans only the last planned frame and takes that frame's pitch and
  // dynamics.
  const int32_t last = s.lastPlannedEnd - 1;
  const FrameParams* params = t.FrameParamsAt(last);
  if (params != nullptr && s.context != nullptr) {
    BuildNoteContour(*s.context, frame,
                     MakeNoteContour(last, last + 1, params->pitch, params->dynamics, RoundedAccent(params->dynamics)),
                     s.presets, false, true);
  }
  record.notPlanned = 0;
  s.fresh = 0;
}

void PlanNoteOn(NoteSequencer& s, int frame, NoteMessage& m, NoteMessage& o, NoteSegments& record,
                CDBSinger* singer, int32_t joinWindow) {
  TrackTimeline& t = *s.timeline;
  // The caller has already checked that singer and its dictionary are non-null.
  const CPhoneticDictionary* dictionary = singer->GetDictionary();
  const CChunkArray* stationary = StationaryArrayOf(singer);
  // Captured before held is set, so legato can only follow a note that was still held.
  const bool wasHeld = s.held != 0;
  s.held = 1;

  // The phoneme sounding now, and what is left of the last syllable after it.
  char sounding[kNameBytes] = {};
  bool hasSounding = false;
  RestList rest;
  // The sounding phoneme is read only while planned frames reach past this message's frame.
  if (s.fresh == 0 && t.PlannedFrameCount() > frame) {
    const FrameSlot* slot = t.FrameSlotAt(frame);
    const NoteEvent* event = slot != nullptr ? slot->event : nullptr;
    if (event != nullptr && event->candidate.part != nullptr) {
      const char* name = PhonemeName(dictionary, event->leftPhoneme);
      // For an articulation that starts from silence, the phoneme after the silence is taken as
      // the one sounding.
      if (name != nullptr && dictionary->IsSilenceName(name)) name = PhonemeName(dictionary, event->rightPhoneme);
      if (name != nullptr) {
        CopyName(sounding, name);
        hasSounding = true;
      }
    }
    if (hasSounding) {
      const NoteMessage& last = s.lastNoteOn;
      const int32_t count = std::min<int32_t>(last.phonemeCount, NoteMessage::kMaxPhonemes);
      const int32_t nucleus = std::max(s.lastNoteOnSegments.nucleusIndex, 0);
      int32_t match = -1;
      // The loop keeps overwriting match, so the last occurrence at or after the nucleus wins.
      for (int32_t k = nucleus; k < count; ++k) {
        if (SameName(last.phonemes[k], sounding)) match = k;
      }
      // Example: last syllable s,a,n with nucleus 1 and "a" sounding gives rest [n]; an unmatched
      // sounding name is replaced by "a" and gives rest [a,n].
      int32_t from = match + 1;
      if (match < 0 && nucleus < count) {
        CopyName(sounding, last.phonemes[nucleus]);
        from = nucleus;
      }
      for (int32_t k = std::max(from, 0); k < count; ++k) {
        std::memcpy(rest.names[rest.count], last.phonemes[k], kNameBytes);
        rest.flags[rest.count++] = last.phonemeFlags[k];
      }
    }
  }

  // The cut comes after the sounding phoneme was read from the frame slot, because it may remove
  // the events that slot refers to.
  if (s.fresh == 0 && CutBack(t, frame + kNoteOnKeptFrames, true)) m.start += kNoteOnKeptFrames;

  // The next syllable of the lyric replaces the message's own phonemes.
  const PhonemeEntry* before = t.CurrentPhonemeEntry();
  // Copied by value before TakePhonemeEntry so the legato test can compare it with the entry that
  // is current after the take.
  PhonemeEntry previousEntry{};
  if (before != nullptr) previousEntry = *before;
  if (const PhonemeEntry* entry = t.TakePhonemeEntry()) {
    // A syllable longer than a note message holds keeps its first phonemes.
    const int count = std::min<int>(entry->count, NoteMessage::kMaxPhonemes);
    m.phonemeCount = static_cast<uint8_t>(count);
    // Every slot is rewritten: unused names are cleared, flags are zeroed beyond the count, and
    // all marks are zeroed.
    for (int j = 0; j < NoteMessage::kMaxPhonemes; ++j) {
      CopyName(m.phonemes[j], j < count ? entry->phonemes[j] : "");
      m.phonemeFlags[j] = j < count ? entry->flags[j] : 0;
      m.phonemeMarks[j] = 0;
    }
  }
  const int32_t minimumFrames = MinStationaryFrames(s.instance->FramePeriod());
  // The nucleus is found in the new syllable before any rest is prepended; prepending shifts it by
  // kept below.
  int32_t nucleus = FindNucleusPhoneme(m, stationary, dictionary, minimumFrames).index;

  bool legato = false;
  // Legato needs byteController set, the previous note still held and a known sounding phoneme.
  if (t.byteController != 0 && wasHeld && hasSounding) {
    const int32_t previousNucleus = FindNucleusPhoneme(o, stationary, dictionary, minimumFrames).index;
    const bool sameNucleus = previousNucleus < o.phonemeCount && SameName(o.phonemes[previousNucleus], sounding);
    // The syllable continues if its nucleus is its first phoneme and matches the sounding one, or
    // if the lyric entry did not change across the take.
    const bool continues = (nucleus == 0 && m.phonemeCount > 0 && SameName(m.phonemes[0], sounding)) ||
                           (before != nullptr && t.CurrentPhonemeEntry() != nullptr &&
                            EntriesEqual(previousEntry, *t.CurrentPhonemeEntry()));
    legato = sameNucleus && continues;
  }

  const int32_t mode = t.playParameters[0];
  if (legato) {
    // The sounding vowel goes on into the new syllable's nucleus: its onset is dropped.
    const int32_t count = m.phonemeCount;
    if (nucleus > 0) {
      // Shifts the phonemes so the nucleus comes first. Example: k,a with nucleus 1 becomes a,
      // count 1.
      for (int32_t j = 0; j < NoteMessage::kMaxPhonemes; ++j) {
        const int32_t k = j + nucleus;
        CopyName(m.phonemes[j], k < count ? m.phonemes[k] : "");
        m.phonemeFlags[j] = k < count ? m.phonemeFlags[k] : 0;
      }
      m.phonemeCount = static_cast<uint8_t>(std::max(count - nucleus, 0));
    }
    nucleus = 0;
  } else {
    // A new attack leads in from what is left of the last syllable; as much of it as the message holds.
    const int32_t count = m.phonemeCount;
    // Only as many rest phonemes as the message has free slots are kept.
    const int32_t kept = std::min(rest.count, NoteMessage::kMaxPhonemes - count);
    if (kept > 0) {
      // Moves back to front so no phoneme is overwritten before it has moved.
      for (int32_t j = count - 1; j >= 0; --j) {
        std::memcpy(m.phonemes[j + kept], m.phonemes[j], kNameBytes);
        m.phonemeFlags[j + kept] = m.phonemeFlags[j];
      }
      for (int32_t j = 0; j < kept; ++j) {
        std::memcpy(m.phonemes[j], rest.names[j], kNameBytes);
        m.phonemeFlags[j] = rest.flags[j];
      }
      m.phonemeCount = static_cast<uint8_t>(count + kept);
      // The nucleus moves right by the prepended count.
      nucleus += kept;
    }
    if (mode == 0 || mode == 1) {
      // Mode 0 takes controllers[0] ms as the lead-in. Mode 1 measures the natural lead-in of the
      // segments and caps it at controllers[1].
      int32_t leadInMs = t.controllers[0];
      if (mode == 1) {
        record.nucleusIndex = nucleus;
        SetLeadInSegments(record, m, nucleus, hasSounding ? sounding : SilenceOf(dictionary));
        LookupSegmentUnits(s, record, 0, SegmentCount(record), true, 0);
        // INT32_MAX as the available length means no unit is stepped back; partial counts the
        // first segment after its head and the last up to its head.
        const int32_t natural = SelectUnitsForLength(s, record, INT32_MAX, m.pitch, m.dynamics, true);
        // Frames to milliseconds: 20 frames at a hop of 256 and 44100 Hz give about 116.1 ms.
        const double ms = static_cast<double>(natural) * std::trunc(s.instance->Hop()) / s.instance->SampleRate() * 1000.0;
        // Clamped in double before the cast so a huge value cannot overflow int32.
        leadInMs = std::min(static_cast<int32_t>(std::clamp(ms, 0.0, 2.0e9)), t.controllers[1]);
      }
      // Kept in 0..65535 so it fits the 16-bit delay field.
      leadInMs = std::clamp(leadInMs, 0, 65535);
      // Removes the previous delay's frames and adds the new lead-in, so the delay is not counted
      // twice.
      m.start = m.start - s.DelayFrames() + s.MsToFrames(static_cast<float>(leadInMs));
      s.delay = static_cast<uint16_t>(leadInMs);
      // Frames before the new start are set to the note's pitch and dynamics.
      for (int32_t f = frame; f < m.start; ++f) {
        if (FrameParams* p = t.FrameParamsAt(f)) {
          p->pitch = m.pitch;
          p->dynamics = m.dynamics;
        }
      }
    }
  }

  for (int32_t j = 0; j < m.phonemeCount; ++j) {
    // Any phoneme the dictionary lacks makes the whole note silent: the timeline advances by its
    // duration and nothing is planned.
    if (PhonemeIndexByName(dictionary, m.phonemes[j]) < 0) {
      AdvanceTimeline(s, m.duration);
      record.notPlanned = 1;
      // A silent note is not kept sounding by the held-note extension either.
      s.held = 0;
      return;
    }
  }

  record.nucleusIndex = nucleus;
  record.hasNucleus = 1;
  record.segmentCount = 0;
  // Legato skips the lead-in, so the sustain follows straight on from the sounding vowel.
  if (!legato) {
    SetLeadInSegments(record, m, nucleus, hasSounding ? sounding : SilenceOf(dictionary));
    PlanSegments(s, record, std::max(m.start - frame, 0), m.pitch, m.dynamics, false);
  }
  // A nucleus past the phoneme count gives PlanSustain an empty name.
  const char* nucleusName = nucleus < m.phonemeCount ? m.phonemes[nucleus] : "";
  // The note's own frames are written after its unit is chosen, so its pitch and dynamics are handed over.
  record.eventCount += PlanSustain(s, m.duration, nucleusName, record.bank, record.program, m.pitch, m.dynamics);

  s.lastPlannedEnd = t.PlannedFrameCount();
  if (s.context != nullptr) {
    BuildNoteContour(*s.context, frame,
                     MakeNoteContour(frame, s.lastPlannedEnd, m.pitch, m.dynamics, RoundedAccent(m.dynamics)),
                     s.presets, true, true);
    ApplyVoicedConsonantDip(*s.context, m, nucleus, joinWindow, singer, true);
  }
  record.notPlanned = 0;
  s.fresh = 0;
  // Saved for the next note-on, which finds its sounding phoneme's rest in them.
  s.lastNoteOn = m;
  CopyNoteSegments(record, s.lastNoteOnSegments);
  s.lastNoteOnFrame = frame;
}

// Nearest element of an ascending array read through at(i); ties go to the lower.
template <class At>
int32_t NearestIn(int32_t count, float value, At at) {
  // The values must ascend; an empty array gives -1 and values outside the range give the end
  // indices.
  if (count <= 0) return -1;
  if (value <= at(0)) return 0;
  if (value >= at(count - 1)) return count - 1;
  int32_t i = 1;
  while (i < count - 1 && at(i) < value) ++i;
  // Example: values 1,3,5 and value 4: i stops at 2, the distances to 3 and 5 are both 1, and the
  // tie returns 1.
  return std::fabs(at(i) - value) >= std::fabs(at(i - 1) - value) ? i - 1 : i;
}

template <class At>
IndexWindow WindowIn(int32_t count, int32_t nearest, float tolerance, At at) {
  if (count <= 0 || nearest < 0 || nearest >= count) return {0, 0};
  const float centre = at(nearest);
  // The window starts as the nearest element alone. Its end moves to the first later element at or
  // beyond tolerance, and its start to just after the first earlier element strictly beyond it.
  IndexWindow window{nearest, nearest + 1};
  for (int32_t j = nearest + 1; j < count; ++j) {
    if (std::fabs(at(j) - centre) >= tolerance) {
      window.end = j;
      break;
    }
  }
  for (int32_t j = nearest - 1; j >= 0; --j) {
    if (std::fabs(at(j) - centre) > tolerance) {
      window.first = j + 1;
      break;
    }
  }
  return window;
}

// Stable insertion sort of candidate pointers (at most 128, no allocation).
template <class Before>
void SortCandidates(const UnitCandidate** items, int32_t count, Before before) {
  for (int32_t i = 1; i < count; ++i) {
    const UnitCandidate* item = items[i];
    int32_t j = i;
    // The strict comparison never moves an item past an equal one, which keeps the sort stable.
    while (j > 0 && before(item, items[j - 1])) {
      items[j] = items[j - 1];
      --j;
    }
    items[j] = item;
  }
}

bool HalfVoiced(const NoteSegments& segments, int32_t half) {
  const int32_t i = half / 2;
  // Even halves belong to the segment's left phoneme, odd halves to its right.
  return IsVoicedPhoneme((half & 1) == 0 ? segments.left[i] : segments.right[i], segments.dictionary);
}

int32_t NaturalHalf(const NoteSegments& segments, int32_t half) {
  return (half & 1) == 0 ? FirstHalfLength(segments, half / 2) : SecondHalfLength(segments, half / 2);
}

// The difference between available and the planned halves goes to the largest half.
void GiveRestToLargestHalf(NoteSegments& segments, int32_t available) {
  // Sums the halves of segments that have a unit; the first of equal largest halves is taken.
  int64_t sum = 0;
  int32_t largest = -1;
  for (int32_t i = 0; i < SegmentCount(segments); ++i) {
    if (segments.candidate[i].part == nullptr) continue;
    for (int32_t h = 2 * i; h <= 2 * i + 1; ++h) {
      sum += segments.halfDuration[h];
      if (largest < 0 || segments.halfDuration[h] > segments.halfDuration[largest]) largest = h;
    }
  }
  if (largest < 0) return;
  // Example: halves 5, 12 and 7 with 30 available: the sum is 24, so the 12 becomes 18. The result
  // never goes below zero.
  const int64_t value = segments.halfDuration[largest] + (int64_t{available} - sum);
  segments.halfDuration[largest] = static_cast<int32_t>(std::clamp<int64_t>(value, 0, INT32_MAX));
}

}  // namespace

// ---- entry points ----------------------------------------------------------------------------------

void PlanNoteRealtime(NoteSequencer& s, int frame, NoteMessage& m, NoteMessage& o) {
  // The current record gets every outcome, including notPlanned on each early return.
  NoteSegments& record = s.CurrentSegments();
  if (s.timeline == nullptr || s.instance == nullptr) {
    record.notPlanned = 1;
    return;
  }
  TrackTimeline& t = *s.timeline;
  // Bank and program come from the default values of the track's bank and program curves.
  record.bank = static_cast<int32_t>(t.CurveDefaultValue(TrackTimeline::kCurveBank));
  record.program = static_cast<int32_t>(t.CurveDefaultValue(TrackTimeline::kCurveProgram));
  VoiceRegistry* registry = s.instance->Registry();
  CDBSinger* singer = registry != nullptr ? registry->FindSingerById(record.bank, record.program) : nullptr;
  // The unit lookup is rebuilt only when a singer had to be loaded.
  if (singer == nullptr && registry != nullptr) {
    singer = registry->GetOrLoadSinger(record.bank, record.program);
    if (singer != nullptr) RebuildUnitLookup(s);
  }
  if (singer == nullptr || singer->GetDictionary() == nullptr) {
    record.notPlanned = 1;
    return;
  }
  record.dictionary = singer->GetDictionary();
  // Reset for each message, so firstEventSlot marks the first event this message pushes.
  t.awaitingFirstEvent = 1;
  t.firstEventSlot = nullptr;
  record.eventCount = 0;
  const int32_t joinWindow = MinStationaryFrames(s.instance->FramePeriod());
  // Zero dynamics marks a note-off.
  if (m.dynamics == 0.0f) {
    PlanNoteOff(s, frame, m, o, record, record.dictionary);
  } else {
    PlanNoteOn(s, frame, m, o, record, singer, joinWindow);
  }
}

bool HeldNoteNeedsExtension(const NoteSequencer& s, int frame) {
  if (s.held == 0 || s.timeline == nullptr) return false;
  // True while fewer than kHeldNoteReserveFrames frames lie planned ahead of frame.
  return int64_t{s.timeline->PlannedFrameCount()} - frame < kHeldNoteReserveFrames;
}

void ExtendHeldNote(NoteSequencer& s, int frame) {
  if (!HeldNoteNeedsExtension(s, frame)) return;
  TrackTimeline& t = *s.timeline;
  const int32_t planned = t.PlannedFrameCount();
  NoteMessage& n = s.OtherMessage();
  NoteSegments& segments = s.OtherSegments();
  // The extension starts from the dynamics of the last planned frame.
  const FrameParams* before = t.FrameParamsAt(planned - 1);
  const float dynamics = before != nullptr ? before->dynamics : 0.0f;
  // The pitch glides back to the note's own and the loudness holds, then fades over the rest.
  const int32_t glideEnd = planned + kHeldNoteGlideFrames;
  // The pitch ramps linearly from the last planned frame to the note's pitch over
  // kHeldNoteGlideFrames.
  RampFrameParameters(s, planned - 1, FrameRamp{glideEnd, glideEnd, n.pitch, dynamics});
  // From the glide end to the end of the extension the pitch is held, and the dynamics fall to
  // kHeldNoteFadeFactor times their value at the glide end.
  FillFrameParameters(s, planned - 1, FrameRamp{glideEnd, planned + kHeldNoteExtensionFrames, n.pitch, dynamics}, true,
                      kHeldNoteFadeFactor);
  const int32_t count = std::min<int32_t>(n.phonemeCount, NoteMessage::kMaxPhonemes);
  // The saved nucleus is clamped into the message's phoneme range.
  const int32_t nucleus = std::clamp(segments.nucleusIndex, 0, std::max(count - 1, 0));
  const char* name = count > 0 ? n.phonemes[nucleus] : "";
  // A negative event count is taken as zero before the new events are added.
  segments.eventCount = std::max(segments.eventCount, 0) +
                        PlanSustain(s, kHeldNoteExtensionFrames, name, segments.bank, segments.program);
  s.lastPlannedEnd = t.PlannedFrameCount();
  n.duration = kHeldNoteExtensionFrames;
}

int PlanSustain(NoteSequencer& s, int frames, const char* phoneme, int bank, int program) {
  // Pitch and dynamics come from the first frame not yet planned.
  const FrameParams* at = s.timeline != nullptr ? s.timeline->FrameParamsAt(s.timeline->PlannedFrameCount()) : nullptr;
  return PlanSustain(s, frames, phoneme, bank, program, at != nullptr ? at->pitch : 0.0f,
                     at != nullptr ? at->dynamics : 0.0f);
}

int PlanSustain(NoteSequencer& s, int frames, const char* phoneme, int bank, int program, float pitch,
                float dynamics) {
  // Every path returns 1; without a timeline, or for a non-positive length, nothing is planned.
  if (s.timeline == nullptr || frames <= 0) return 1;
  TrackTimeline& t = *s.timeline;
  const StationaryGroupMap* groups = FindStationaryGroups(s, bank, program, phoneme);
  if (groups == nullptr) {
    // With no stationary groups for the phoneme, the frames pass without any event.
    AdvanceTimeline(s, frames);
    return 1;
  }
  const int32_t planned = t.PlannedFrameCount();
  // The loudness level nearest the dynamics (the lower on a tie), then the nearest pitch.
  const std::vector<CDBDataPhUPart*>* level = nullptr;
  float levelDistance = FLT_MAX;
  for (const auto& [key, parts] : *groups) {
    const float d = std::fabs(key - dynamics);
    // The strict comparison keeps the first of equally distant levels.
    if (level == nullptr || d < levelDistance) {
      level = &parts;
      levelDistance = d;
    }
  }
  CDBDataPhUPart* unit = nullptr;
  float pitchDistance = FLT_MAX;
  for (CDBDataPhUPart* part : *level) {
    // Null parts are skipped; a level with no usable part falls through to the advance below.
    if (part == nullptr) continue;
    const float d = std::fabs(part->keyPitch - pitch);
    if (unit == nullptr || d < pitchDistance) {
      unit = part;
      pitchDistance = d;
    }
  }
  if (unit == nullptr || unit->frameCount < 1) {
    AdvanceTimeline(s, frames);
    return 1;
  }
  CDBSinger* singer = FindPlanSinger(s, bank, program);
  const CPhoneticDictionary* dictionary = singer != nullptr ? singer->GetDictionary() : nullptr;
  NoteEventIterator event = t.PushNoteEvent(frames);
  // When the timeline could not store an event, nothing more is written.
  if (event.storage == nullptr) return 1;
  event->leftPhoneme = PhonemeIndexByName(dictionary, phoneme);
  // A right phoneme of -1 marks a stationary event; CutBack uses this mark to tell stationaries
  // from articulations.
  event->rightPhoneme = -1;
  SetStationaryCandidate(event->candidate, unit, phoneme);
  event->preferredPart = FindBestStationaryPart(phoneme, StationaryArrayOf(singer), dictionary,
                                                s.instance != nullptr ? MinStationaryFrames(s.instance->FramePeriod()) : 0);
  event->overlap = 0;
  event->bank = bank;
  event->program = program;
  event->leftMark = 0;
  event->rightMark = 0;
  RecordFirstEvent(t, planned);
  // A recording at least as long as the note is read straight through.
  if (frames <= unit->frameCount) {
    event->stationary = 1;
    return 1;
  }
  // Longer than the recording: read back and forth between two drawn turning points.
  event->stationary = 0;
  const float count = static_cast<float>(unit->frameCount);
  // Two drawn fractions scaled by the frame count: a 100-frame unit with draws of 0.8 and 0.2
  // turns at 80 and 20.
  int32_t upper = RoundHalfAwayToInt(count * s.fluctuation[0].Draw(0.8f, 0.05f, 0.0));
  int32_t lower = RoundHalfAwayToInt(count * s.fluctuation[0].Draw(0.2f, 0.05f, 0.0));
  upper = std::clamp(upper, 0, unit->frameCount - 1);
  // The lower turning point is never above the upper.
  lower = std::clamp(lower, 0, upper);
  const int32_t start = event->startFrame;
  const int32_t end = event->endFrame;
  // Only the last ring's worth of frames has slots of its own.
  const int32_t firstWritten = static_cast<int32_t>(std::max<int64_t>(start, int64_t{end} - t.FrameCount()));
  int32_t position = 0;
  int32_t step = 1;
  for (int32_t f = start; f < end; ++f) {
    // Frames without a slot are still walked through, so the written frames continue the same
    // back-and-forth path.
    if (f >= firstWritten) {
      if (FrameSlot* slot = t.FrameSlotAt(f)) {
        slot->unitPosition = static_cast<float>(position);
        slot->holdFlag = 0;
      }
    }
    // With turns at 80 and 20 the position runs 0..80, back to 20, up to 80 again, and so on.
    if (step > 0 && position >= upper) {
      step = -1;
    } else if (step < 0 && position <= lower) {
      step = 1;
    }
    // The clamp keeps the position inside the recording even when the turning points sit at its
    // ends.
    position = std::clamp(position + step, 0, unit->frameCount - 1);
  }
  return 1;
}

ResolvedEnds LookupSegmentUnits(NoteSequencer& sequencer, NoteSegments& segments, int32_t first, int32_t end,
                                bool fallback, int32_t form) {
  return ResolveSegmentUnits(sequencer, segments, first, end, fallback, form);
}

int SelectUnitsForLength(NoteSequencer&, NoteSegments& segments, int available, float pitch, float dynamics,
                         bool partial) {
  struct Choice {
    const UnitCandidate* window[kLengthCandidateLimit];
    int32_t size = 0;
    int32_t chosen = -1;
    int32_t length = 0;
  };
  Choice choices[NoteSegments::kMaxSegments];
  const int32_t count = SegmentCount(segments);
  const auto lengthOf = [&](int32_t i) -> int32_t {
    const UnitCandidate& c = *choices[i].window[choices[i].chosen];
    const int32_t frames = UnitFrames(c);
    const int32_t head = SpanALength(CandidateRegion(c, 0));
    // For a partial plan the first segment counts only after its head span and the last only up to
    // it; with one segment the first rule applies.
    if (partial && i == 0) return std::max(frames - head, 0);
    if (partial && i == count - 1) return head;
    return frames;
  };
  int64_t sum = 0;
  for (int32_t i = 0; i < count; ++i) {
    Choice& choice = choices[i];
    const UnitCandidate* items[kLengthCandidateLimit];
    int32_t n = 0;
    // Up to kLengthCandidateLimit candidates that have a part are gathered from the segment's
    // range.
    if (segments.range[i].empty == 0) {
      for (auto it = segments.range[i].first; it != segments.range[i].last && n < kLengthCandidateLimit; ++it) {
        if (it->second.part != nullptr) items[n++] = &it->second;
      }
    }
    // A segment without candidates keeps chosen at -1 and later gets DefaultUnitCandidate.
    if (n == 0) continue;
    // Sorted by key pitch because NearestIn and WindowIn need ascending values.
    SortCandidates(items, n, [](const UnitCandidate* a, const UnitCandidate* b) { return a->part->keyPitch < b->part->keyPitch; });
    const auto key = [&](int32_t j) { return items[j]->part->keyPitch; };
    const IndexWindow byPitch = WindowIn(n, NearestIn(n, pitch, key), kLengthPitchWindow, key);
    const UnitCandidate** near = items + byPitch.first;
    const int32_t m = byPitch.end - byPitch.first;
    // Only the candidates inside the pitch window are sorted again, by dynamics, for the second
    // window.
    SortCandidates(near, m, [](const UnitCandidate* a, const UnitCandidate* b) { return a->part->dynamics < b->part->dynamics; });
    const auto level = [&](int32_t j) { return near[j]->part->dynamics; };
    const IndexWindow byLevel = WindowIn(m, NearestIn(m, dynamics, level), kLengthDynamicsWindow, level);
    choice.size = byLevel.end - byLevel.first;
    std::copy(near + byLevel.first, near + byLevel.end, choice.window);
    SortCandidates(choice.window, choice.size,
                   [](const UnitCandidate* a, const UnitCandidate* b) { return CompareCandidates(a->part, b->part); });
    // The last candidate in CompareCandidates order is taken first; the stepping loop below moves
    // towards index 0.
    choice.chosen = choice.size - 1;
    choice.length = lengthOf(i);
    sum += choice.length;
  }
  // Too long: the segment with the longest unit steps back to a shorter one, while any can.
  while (sum > available) {
    int32_t step = -1;
    for (int32_t i = 0; i < count; ++i) {
      // A segment already at index 0 cannot step back any further.
      if (choices[i].chosen <= 0) continue;
      // The segment is chosen by its unit's whole frame count, not by its partial length. The loop
      // stops once the sum fits or every segment is at index 0.
      if (step < 0 || UnitFrames(*choices[i].window[choices[i].chosen]) >
                          UnitFrames(*choices[step].window[choices[step].chosen])) {
        step = i;
      }
    }
    if (step < 0) break;
    sum -= choices[step].length;
    --choices[step].chosen;
    choices[step].length = lengthOf(step);
    sum += choices[step].length;
  }
  for (int32_t i = 0; i < count; ++i) {
    segments.candidate[i] = choices[i].chosen >= 0 ? *choices[i].window[choices[i].chosen] : DefaultUnitCandidate;
  }
  // The sum may still exceed available when no segment could step back further.
  return static_cast<int>(std::clamp<int64_t>(sum, 0, INT32_MAX));
}

// ---- fitting -----------------------------------------------------------------------------------------

int32_t FirstHalfLength(const NoteSegments& segments, int32_t segment) {
  if (segment < 0 || segment >= NoteSegments::kMaxSegments) return 0;
  const UnitCandidate& c = segments.candidate[segment];
  // The head span of the first region, capped at the unit's frames.
  return c.part != nullptr ? std::min(SpanALength(CandidateRegion(c, 0)), UnitFrames(c)) : 0;
}

int32_t SecondHalfLength(const NoteSegments& segments, int32_t segment) {
  if (segment < 0 || segment >= NoteSegments::kMaxSegments) return 0;
  const UnitCandidate& c = segments.candidate[segment];
  // The rest of the unit after the first half, never negative.
  return c.part != nullptr ? std::max(UnitFrames(c) - FirstHalfLength(segments, segment), 0) : 0;
}

int32_t VoicedSegmentLength(const NoteSegments& segments) {
  int32_t voiced = 0;
  for (int32_t h = 0; h < 2 * SegmentCount(segments); ++h) {
    // Adds the natural length of every half whose phoneme is voiced.
    if (HalfVoiced(segments, h)) voiced += NaturalHalf(segments, h);
  }
  return voiced;
}

void StretchSegments(NoteSegments& segments, int32_t available, float voicedFactor, float unvoicedFactor) {
  for (int32_t h = 0; h < 2 * SegmentCount(segments); ++h) {
    const double factor = HalfVoiced(segments, h) ? voicedFactor : unvoicedFactor;
    const double value = NaturalHalf(segments, h) * factor;
    // Each half is scaled and rounded; the rounding remainder goes to the largest half, so the
    // halves sum to available.
    segments.halfDuration[h] = RoundHalfAwayToInt(std::clamp(value, 0.0, 2.0e9));
  }
  GiveRestToLargestHalf(segments, available);
}

void CompressSegments(NoteSegments& segments, int32_t available, int32_t natural) {
  const double v = VoicedSegmentLength(segments);
  const double n = natural - v;
  const double x = static_cast<double>(natural) - available;
  // The voiced halves give up 80% of the excess and the unvoiced 20%. Example: natural 100,
  // available 60, voiced 70: the targets are 38 and 22, above the floors of 14 and 6.
  double targetVoiced = v - 0.8 * x;
  double targetUnvoiced = n - 0.2 * x;
  const double floorVoiced = std::min(0.2 * v, 0.8 * available);
  const double floorUnvoiced = 0.2 * std::min<double>(available, n);
  // When only one part falls below its floor, the other part gives up the difference.
  if (targetVoiced < floorVoiced && targetUnvoiced >= floorUnvoiced) {
    targetUnvoiced -= floorVoiced - targetVoiced;
    targetVoiced = floorVoiced;
  } else if (targetVoiced >= floorVoiced && targetUnvoiced < floorUnvoiced) {
    targetVoiced -= floorUnvoiced - targetUnvoiced;
    targetUnvoiced = floorUnvoiced;
  }
  // If a part is still below its floor, half the total shortfall is added to each part.
  if (targetVoiced < floorVoiced || targetUnvoiced < floorUnvoiced) {
    const double shortfall = (targetVoiced < floorVoiced ? floorVoiced - targetVoiced : 0.0) +
                             (targetUnvoiced < floorUnvoiced ? floorUnvoiced - targetUnvoiced : 0.0);
    targetVoiced += shortfall / 2;
    targetUnvoiced += shortfall / 2;
  }
  // A part shorter than one frame keeps a factor of 1; otherwise the example gives 38/70 ≈ 0.54
  // and 22/30 ≈ 0.73.
  const double voicedFactor = v < 1.0 ? 1.0 : std::max(targetVoiced / v, 0.0);
  const double unvoicedFactor = n < 1.0 ? 1.0 : std::max(targetUnvoiced / n, 0.0);
  StretchSegments(segments, available, static_cast<float>(voicedFactor), static_cast<float>(unvoicedFactor));
}

void FitSegmentLengths(NoteSegments& segments, int32_t available, int32_t natural, bool release) {
  const int32_t count = SegmentCount(segments);
  available = std::max(available, 0);
  if (count == 0) return;
  if (count == 1) {
    const int32_t frames = UnitFrames(segments.candidate[0]);
    // A single segment is split in the ratio of its natural halves. Example: a 40-frame unit with
    // a 10-frame first half and 60 available gives 15 and 45.
    int32_t first = frames > 0 ? static_cast<int32_t>(static_cast<double>(FirstHalfLength(segments, 0)) / frames *
                                                      available)
                               : 0;
    // A release keeps at least one frame in the first half.
    if (release) first = std::max(first, 1);
    segments.halfDuration[0] = first;
    segments.halfDuration[1] = std::max(available - first, 0);
    return;
  }
  if (natural < available) {
    const int32_t voiced = VoicedSegmentLength(segments);
    if (voiced != 0) {
      // Only the voiced halves absorb the extra frames. Example: natural 50, voiced 30, available
      // 80 gives a factor of 2, so voiced 60 plus unvoiced 20 makes 80.
      StretchSegments(segments, available, static_cast<float>(available + voiced - natural) / voiced, 1.0f);
    } else {
      // With no voiced halves, every half is scaled evenly.
      const float factor = natural > 0 ? static_cast<float>(available) / natural : 0.0f;
      StretchSegments(segments, available, factor, factor);
    }
    return;
  }
  // An exact fit also goes here; the excess of zero gives factors of 1.
  CompressSegments(segments, available, natural);
}

// ---- search primitives -----------------------------------------------------------------------------------

int32_t NearestByPitch(const float* values, int32_t count, float value) {
  // These four wrappers apply the ascending-array searches to plain float arrays, which must be
  // sorted ascending.
  return NearestIn(count, value, [values](int32_t i) { return values[i]; });
}

int32_t NearestByDynamics(const float* values, int32_t count, float value) {
  return NearestIn(count, value, [values](int32_t i) { return values[i]; });
}

IndexWindow WindowByPitch(const float* values, int32_t count, int32_t nearest, float tolerance) {
  return WindowIn(count, nearest, tolerance, [values](int32_t i) { return values[i]; });
}

IndexWindow WindowByDynamics(const float* values, int32_t count, int32_t nearest, float tolerance) {
  return WindowIn(count, nearest, tolerance, [values](int32_t i) { return values[i]; });
}

// ---- small helpers ------------------------------------------------------------------------------------

void AdjustToTarget(int32_t target, NoteSegments& segments, int32_t start, int32_t end, bool partial) {
  start = std::max(start, 0);
  end = std::min(end, SegmentCount(segments));
  int64_t sum = 0;
  int32_t largest = -1;
  for (int32_t i = start; i < end; ++i) {
    if (segments.candidate[i].part == nullptr) continue;
    for (int32_t h = 2 * i; h <= 2 * i + 1; ++h) {
      // For a partial range, the first half of the first segment and the second half of the last
      // are left out of the sum.
      if (partial && ((i == start && h == 2 * i) || (i == end - 1 && h == 2 * i + 1))) continue;
      sum += segments.halfDuration[h];
      if (largest < 0 || segments.halfDuration[h] > segments.halfDuration[largest]) largest = h;
    }
  }
  if (largest < 0 || sum == target) return;
  // The largest counted half takes up the difference to target.
  const int64_t value = segments.halfDuration[largest] + (int64_t{target} - sum);
  segments.halfDuration[largest] = static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

int32_t SecondsToFrames(const NoteSequencer& sequencer, float seconds) {
  // Seconds are converted through milliseconds by the sequencer's own conversion.
  return sequencer.MsToFrames(seconds * 1000.0f);
}

void AdvanceTimelineTo(NoteSequencer& sequencer, int frame, bool& done) {
  if (sequencer.timeline != nullptr) {
    // Computed in 64 bits and clamped at zero, so the timeline never moves back; done is set even
    // without a timeline.
    const int64_t frames = int64_t{frame} - sequencer.timeline->PlannedFrameCount();
    AdvanceTimeline(sequencer, static_cast<int>(std::clamp<int64_t>(frames, 0, INT32_MAX)));
  }
  done = true;
}

void RampFrameParameters(NoteSequencer& sequencer, int32_t start, const FrameRamp& ramp) {
  // Only ramp.end and the target values are read; frames start..ramp.end inclusive move linearly
  // from the values at start.
  if (sequencer.timeline == nullptr || start < 0 || start >= ramp.end) return;
  TrackTimeline& t = *sequencer.timeline;
  const FrameParams* first = t.FrameParamsAt(start);
  if (first == nullptr) return;
  const float pitch = first->pitch;
  const float dynamics = first->dynamics;
  const double span = static_cast<double>(ramp.end) - start;
  for (int32_t i = start; i <= ramp.end; ++i) {
    FrameParams* p = t.FrameParamsAt(i);
    // Example: start 10 and end 14 give fractions 0, 0.25, 0.5, 0.75 and 1.
    const double f = (static_cast<double>(i) - start) / span;
    p->pitch = static_cast<float>(pitch + f * (static_cast<double>(ramp.pitch) - pitch));
    p->dynamics = static_cast<float>(dynamics + f * (static_cast<double>(ramp.dynamics) - dynamics));
  }
}

void FillFrameParameters(NoteSequencer& sequencer, int32_t start, const FrameRamp& ramp, bool fromFirst,
                         float factor) {
  if (sequencer.timeline == nullptr || ramp.end <= ramp.start) return;
  TrackTimeline& t = *sequencer.timeline;
  NotePlanContext* context = sequencer.context.get();
  if (context != nullptr && context->hasPrevious != 0) {
    // The held note's contour, as the next note sees the one before it.
    const double period = context->framePeriod;
    // The contour not currently selected is rewritten so the next note sees the held note as the
    // one before it; it starts 40 frames before start, with a five-frame glide.
    NoteContour& held = context->contours[context->contourSelector ^ 1];
    held = MakeNoteContour(ramp.start, ramp.end, ramp.pitch, ramp.dynamics, held.accent);
    held.startTime = (static_cast<double>(start) - 40.0) * period;
    held.glideStart = held.startTime;
    held.endTime = static_cast<double>(ramp.end) * period;
    held.duration = held.endTime - held.startTime;
    held.glideLength = 5.0 * period;
    held.sustainLength = std::max(held.duration - held.glideLength, 0.0);
  }
  const FrameParams* first = t.FrameParamsAt(ramp.start);
  if (first == nullptr) return;
  // fromFirst takes the starting dynamics from the first frame of the ramp rather than from the
  // ramp itself.
  const double d = fromFirst ? first->dynamics : ramp.dynamics;
  const int32_t last = ramp.end - 1;
  for (int32_t i = ramp.start; i <= last; ++i) {
    FrameParams* p = t.FrameParamsAt(i);
    const double f = last > ramp.start ? (static_cast<double>(i) - ramp.start) / (last - ramp.start) : 0.0;
    p->pitch = ramp.pitch;
    // The dynamics fall linearly to d times factor at ramp.end - 1: with d 0.8 and factor 0.5 they
    // end at 0.4, while the pitch stays constant.
    p->dynamics = static_cast<float>(d + f * (d * factor - d));
  }
}

}  // namespace TKZ5
