/*
 * Plans one note into timeline events and a note record. PlanNote first normalises the note (hold
 * marks, voice, multiphone references, onset shift, stored phoneme names, nucleus) and decides
 * whether to join it to the previous note. It then builds the note's segments and plans them
 * either from silence (PlanFresh, which adds a lead-in) or by growing and re-timing the previous
 * note's tail (PlanJoined). FinishPlan records the note over its frames. The Plan struct carries
 * the state these steps share, and any failure ends in TakeNoPlanExit. PlanFresh can ask for one
 * more pass that tries the joined path instead.
 */
#include "score/sequenced_planner.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "score/note_contours.h"
#include "score/note_message.h"
#include "score/note_planner.h"
#include "score/note_sequencer.h"
#include "score/phoneme_class_timing.h"
#include "score/segment_timing.h"
#include "score/stationary_fill.h"
#include "score/stationary_unit_helpers.h"
#include "score/synth_instance_services.h"
#include "score/track_timeline.h"
#include "score/unit_selection.h"
#include "voicedb/kliv_database_service.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_chunks.h"
#include "voicedb/voice_registry.h"

namespace TKZ5 {

namespace {

// Offsets inside a multiphone label record: the label name and the style name.
constexpr int kLabelNameOffset = 4;
// The style name follows the label name directly: 4 + 65 = 69.
constexpr int kStyleNameOffset = 69;
constexpr int kLabelNameChars = 65;
// Windows tried for the units of a lead-in, each half as long as the one before, the last empty.
constexpr int32_t kLeadInAttempts = 6;

// The compare is bounded by kNameBytes, so a name that fills its whole buffer without a terminator
// still compares within bounds.
bool SameName(const char* a, const char* b) { return std::strncmp(a, b, NoteSegments::kNameBytes) == 0; }

void CopyName(char (&to)[NoteSegments::kNameBytes], const char* from) {
  // The early return is needed because the memset below would wipe the source when `from` aliases
  // `to`. A null `from` gives an empty name. At most kNameBytes - 1 bytes are copied, so the
  // result always ends in a zero.
  if (from == to) return;
  const size_t length = from != nullptr ? strnlen(from, NoteSegments::kNameBytes - 1) : 0;
  std::memset(to, 0, sizeof to);
  if (length > 0) std::memcpy(to, from, length);
}

// Shifts the later phonemes, flags and marks down by one and clears the freed last slot. For
// example, ["a","-","b"] with index 1 becomes ["a","b"] with count 2. The caller must pass a count
// above zero and an index below it.
void RemovePhoneme(NoteMessage& m, int32_t index) {
  for (int32_t j = index; j + 1 < m.phonemeCount; ++j) {
    std::memcpy(m.phonemes[j], m.phonemes[j + 1], NoteMessage::kNameBytes);
    m.phonemeFlags[j] = m.phonemeFlags[j + 1];
    m.phonemeMarks[j] = m.phonemeMarks[j + 1];
  }
  const int32_t last = m.phonemeCount - 1;
  std::memset(m.phonemes[last], 0, NoteMessage::kNameBytes);
  m.phonemeFlags[last] = 0;
  m.phonemeMarks[last] = 0;
  --m.phonemeCount;
}

// These are the frames from the event's split point to its end. For example, start 10, end 30 and
// split 8 give 12.
int32_t SecondHalfLength(const NoteEvent& e) { return e.endFrame - e.startFrame - e.splitPoint; }

// Such an event has no phoneme on either side, is stationary and has no unit part. PlanFresh pops
// these from the tail before it measures the planned end.
bool IsSilentFiller(const NoteEvent& e) {
  return e.leftPhoneme == -1 && e.rightPhoneme == -1 && e.stationary != 0 && e.candidate.part == nullptr;
}

// Everything one call needs, gathered once.
struct Plan {
  // cur and prev are bound to the sequencer's current and other segment records, so every write
  // through them changes the sequencer's state, not a copy.
  Plan(NoteSequencer& sequencer, TrackTimeline& track, int32_t frame, NoteMessage& current, NoteMessage& other)
      : s(sequencer), timeline(track), decodeFrame(frame), message(current), previous(other),
        cur(sequencer.CurrentSegments()), prev(sequencer.OtherSegments()) {}

  NoteSequencer& s;
  TrackTimeline& timeline;
  int32_t decodeFrame;
  NoteMessage& message;
  NoteMessage& previous;
  NoteSegments& cur;
  NoteSegments& prev;
  CDBSinger* singer = nullptr;
  CPhoneticDictionary* dictionary = nullptr;
  const char* silence = "Sil";
  int32_t window = 0;
  double period = 0.0;
  bool continuation = false;
  bool joined = false;
  bool notJoinable = false;
  bool singerChanged = false;
  // ResolveReference adds 2 for the first reference and 1 for the second, so the value stays
  // within 0..3. Bit 2 tells ApplyOnsetShift that the first reference resolved, and FinishPlan
  // copies the references by these values.
  int32_t multiphoneCount = 0;
  SplitResult split;

  int32_t Start() const { return message.start; }
  int32_t End() const { return message.start + message.duration; }
  // Rounds down. For example, a 0.1 s lead at a 0.005 s period gives 20 frames. A zero period
  // gives 0 rather than dividing.
  int32_t LeadFrames(double leadTime) const { return period > 0.0 ? static_cast<int32_t>(std::floor(leadTime / period)) : 0; }
  bool PreviousUsable() const { return IsNoteMessageComplete(previous) && prev.notPlanned == 0; }
  // A previous record whose segment count is -1 has never been planned, so nothing before frame 0
  // is treated as taken.
  int32_t LastEnd() const { return prev.segmentCount == -1 ? 0 : s.lastPlannedEnd; }
};

// ---- multiphone references ----

void ResolveReference(Plan& p, MultiphoneRef& ref, int32_t list, int32_t& style) {
  VoiceRegistry* registry = p.s.instance != nullptr ? p.s.instance->Registry() : nullptr;
  // On any of these exits the reference stays as it was and the multiphone count does not change.
  if (registry == nullptr || ref.sampleIndex < 0 || p.s.instance->IsBeforeAudibleStart(p.message.start)) return;
  KlivDatabaseEntry* entry = registry->FindKlivDatabase(ref.databaseId);
  KlivDatabaseService* service = registry->GetKlivService();
  if (entry == nullptr || service == nullptr) return;
  // The request holds the database folder (bounded and zero-padded), the list index and the sample
  // index narrowed to 16 bits, each at the service's fixed offset.
  uint8_t request[KlivDatabaseService::kLabelRequestBytes] = {};
  const size_t folderLength = strnlen(entry->folder, KlivDatabaseService::kRequestFolderChars - 1);
  std::memcpy(request + KlivDatabaseService::kRequestFolderOffset, entry->folder, folderLength);
  std::memcpy(request + KlivDatabaseService::kRequestListOffset, &list, sizeof list);
  const uint16_t sample = static_cast<uint16_t>(ref.sampleIndex);
  std::memcpy(request + KlivDatabaseService::kRequestSampleOffset, &sample, sizeof sample);
  static_assert(MultiphoneRef::kLabelBytes == KlivDatabaseService::kLabelRecordBytes);
  // The label record is written straight into ref.label. A non-zero return leaves the count
  // unchanged.
  if (service->GetLabels(request, reinterpret_cast<uint8_t*>(ref.label)) != 0) return;
  p.multiphoneCount += list == 0 ? 2 : 1;
  // Only the second reference can become a vibrato style. It must come from the vibrato style
  // component, carry the label name "Vib" and use a known style name. It is then reset and its
  // count of 1 removed, so it is not recorded as a multiphone.
  if (list != 1) return;
  if (std::strncmp(entry->name, kVibratoStyleComponentId, KlivDatabaseEntry::kNameChars) != 0) return;
  // Each buffer is one byte longer than its field, so the copied name always ends in a zero even
  // when the field is full.
  char labelName[kLabelNameChars + 1] = {};
  char styleName[kLabelNameChars + 1] = {};
  std::memcpy(labelName, ref.label + kLabelNameOffset, kLabelNameChars);
  std::memcpy(styleName, ref.label + kStyleNameOffset, kLabelNameChars);
  if (std::strcmp(labelName, "Vib") != 0) return;
  const int32_t number = VibratoStyleNumber(styleName);
  if (number == 0) return;
  style = number;
  ref.Reset();
  p.multiphoneCount -= 1;
}

void ApplyOnsetShift(Plan& p) {
  // This runs only when the first reference resolved, which is bit 2 of the count.
  if ((p.multiphoneCount & 2) == 0 || p.dictionary == nullptr) return;
  NoteMessage& m = p.message;
  const char* label = nullptr;
  // The segmentation label is the note's first vowel, or "multiph" when the first reference
  // carries the alias flag. A note with no vowel is not shifted.
  for (int32_t i = 0; i < m.phonemeCount; ++i) {
    const int index = p.dictionary->FindPhoneme(m.phonemes[i]);
    if (index >= 0 && p.dictionary->IsInGroup(index, "Vowels")) {
      label = m.first.aliasFlag != 0 ? "multiph" : p.dictionary->GetPhoneme(static_cast<uint8_t>(index));
      break;
    }
  }
  if (label == nullptr) return;
  float durations[3] = {0.0f, 0.0f, 0.0f};
  VoiceRegistry* registry = p.s.instance->Registry();
  KlivDatabaseEntry* entry = registry != nullptr ? registry->FindKlivDatabase(m.first.databaseId) : nullptr;
  KlivDatabaseService* service = registry != nullptr ? registry->GetKlivService() : nullptr;
  // Without a database entry the durations stay 0 and the shift is 0. A failed read leaves the
  // note unshifted.
  if (entry != nullptr && entry->database != nullptr && service != nullptr) {
    uint8_t record[KlivDatabaseService::kLabelRecordBytes];
    std::memcpy(record, m.first.label, sizeof record);
    if (service->ReadSegmentation(entry->database, record, label, durations) != 0) return;
  }
  const double x = m.first.firstScale;
  // The two pieces meet at x = 0.5, where both give 1.0. For example, x = 0.2 gives 0.55 and x = 1
  // gives 2.
  const double factor = x < 0.5 ? 1.5 * x + 0.25 : 2.0 * x;
  const double hop = std::trunc(p.s.instance->Hop());
  if (!(hop >= 1.0) || !std::isfinite(durations[0])) return;
  // The first duration times the sample rate over the truncated hop gives frames. For example,
  // factor 1, duration 0.05, rate 44100 and hop 256 give 2205 / 256 = 8.61, which rounds to 9.
  int64_t shift = RoundHalfAwayToInt(factor * durations[0] * p.s.instance->SampleRate() / hop);
  // Behind a previous note the shift may not reach past that note's midpoint, and it never goes
  // negative.
  if (p.previous.duration > 0) {
    const double middle = p.previous.start + p.previous.duration * 0.5;
    shift = std::min<int64_t>(shift, static_cast<int64_t>(std::floor(m.start - middle)));
    shift = std::max<int64_t>(shift, 0);
  }
  // The shift is also capped at 0.2 s in frames, for example 40 frames at a 0.005 s period.
  shift = std::min<int64_t>(shift, static_cast<int64_t>(std::floor(0.2f / static_cast<float>(p.period))));
  shift = std::max<int64_t>(shift, 0);
  // The start moves earlier and the duration grows by the same amount, so the note's end frame
  // does not change.
  m.start -= static_cast<int32_t>(shift);
  m.duration += static_cast<int32_t>(shift);
  m.onsetShift = static_cast<int32_t>(shift);
  // When the earlier start cuts into frames already planned, the planned end is pulled back to it
  // and the previous note is trimmed to end there.
  if (m.start < p.s.lastPlannedEnd) {
    p.s.lastPlannedEnd = m.start;
    if (p.previous.start <= m.start) p.previous.duration = m.start - p.previous.start;
  }
}

// ---- segments ----

int32_t LeftSpanWith(const UnitCandidate* before, const UnitCandidate& self) {
  // Returns -1 when there is no preceding unit, the same "no neighbour" value NeighbourShapeParams
  // uses.
  return before != nullptr ? RightLength(*before) + LeftLength(self) : -1;
}

// The reversed flag is cleared because the names just written may no longer form the reversed
// pair.
void SetSegment(NoteSegments& r, int32_t i, const char* left, const char* right, int32_t leftMark, int32_t rightMark) {
  CopyName(r.left[i], left);
  CopyName(r.right[i], right);
  r.leftMark[i] = leftMark;
  r.rightMark[i] = rightMark;
  r.reversed[i] = 0;
}

// The note's segments, from the phoneme before the nucleus to silence.
void BuildNoteSegments(Plan& p) {
  // Segment 0 joins the phoneme before the nucleus to the nucleus, and the last segment ends in
  // silence. For example, k,a,n with nucleus 1 gives (k,a),(a,n),(n,Sil). With nucleus 0, segment
  // 0 starts from the previous note's last phoneme when joined and from silence otherwise.
  NoteMessage& m = p.message;
  NoteSegments& r = p.cur;
  const int32_t nucleus = r.nucleusIndex;
  const int32_t n = std::min(m.phonemeCount - nucleus + 1, NoteSegments::kMaxSegments);
  r.segmentCount = n;
  for (int32_t i = 0; i < n; ++i) {
    const char* left = p.silence;
    int32_t leftMark = 0;
    if (i == 0) {
      if (nucleus > 0) {
        left = m.phonemes[nucleus - 1];
        leftMark = m.phonemeMarks[nucleus - 1];
      } else if (p.joined && p.previous.phonemeCount > 0) {
        left = p.previous.phonemes[p.previous.phonemeCount - 1];
        leftMark = p.previous.phonemeMarks[p.previous.phonemeCount - 1];
      }
    } else {
      left = m.phonemes[nucleus + i - 1];
      leftMark = m.phonemeMarks[nucleus + i - 1];
    }
    const bool last = nucleus + i >= m.phonemeCount;
    SetSegment(r, i, left, last ? p.silence : m.phonemes[nucleus + i], leftMark, last ? 0 : m.phonemeMarks[nucleus + i]);
  }
  // Every rebuild clears ownership. PlanNote sets it again only after the join checks.
  r.ownFirstSegment = 0;
}

void FirstEventCheck(TrackTimeline& t) {
  // Only the first call after PlanNote arms the watch records a slot. Later calls return at once.
  if (t.awaitingFirstEvent == 0 || t.Events().Count() == 0) return;
  t.firstEventSlot = t.FrameSlotAt(t.LastNoteEvent()->startFrame);
  t.awaitingFirstEvent = 0;
}

bool Shape(Plan& p, NoteSegments& r, int32_t i, const SegmentShapeParams& params, bool check = true) {
  return ShapeRecordSegment(p.s, r, i, params, check);
}

void PopEvents(Plan& p, int32_t count, NoteSegments& owner) {
  // Stops early if the timeline empties, and each popped event lowers the owner's event count by
  // one.
  for (int32_t i = 0; i < count && p.timeline.Events().Count() > 0; ++i) {
    p.timeline.PopLastNoteEvent();
    --owner.eventCount;
  }
}

// The note's junction (its segment 0, which takes its first half from the last segment of
// `before`): weight w 1.0 and its left neighbour from the segment of `before` ahead of that one.
bool ShapeJunction(Plan& p, const NoteSegments& before, int32_t beforeCount) {
  // With fewer than two segments in `before` the left span stays -1. Otherwise the left duration
  // adds the right half of segment beforeCount - 2 to this note's first half. For example,
  // beforeCount 3 reads half 3.
  NoteSegments& cur = p.cur;
  SegmentShapeParams junction = NeighbourShapeParams(cur, 0, 1.0f, cur.weight[1], false, false);
  if (beforeCount >= 2) {
    junction.leftSpan = LeftSpanWith(&before.candidate[beforeCount - 2], cur.candidate[0]);
    junction.leftDuration = before.halfDuration[2 * beforeCount - 3] + cur.halfDuration[0];
  }
  return Shape(p, cur, 0, junction);
}

// The note's surplus as stationary frames of its nucleus, then its segments from `firstSegment` on.
void ShapeNucleusAndRest(Plan& p, int32_t surplus, int32_t firstSegment) {
  NoteSegments& cur = p.cur;
  const NoteMessage& m = p.message;
  const int32_t nucleus = cur.nucleusIndex;
  // FillStationaryFrames returns how many events it added. Each segment that pushed an event adds
  // one more.
  if (surplus > 0 && nucleus < m.phonemeCount) {
    cur.eventCount += FillStationaryFrames(p.s, surplus, m.phonemes[nucleus], p.window, false, p.decodeFrame,
                                           cur.bank, cur.program, m.phonemeMarks[nucleus]);
  }
  for (int32_t i = firstSegment; i < cur.segmentCount; ++i) {
    if (Shape(p, cur, i, NeighbourShapeParams(cur, i, cur.weight[2 * i], cur.weight[2 * i + 1], true, true))) {
      ++cur.eventCount;
    }
  }
}

// ---- the fresh path ----

enum class Outcome { kPlanned, kFailed, kRestartJoined };

// Returns kRestartJoined before any timeline event is popped when the lead-in cannot fit before
// the start. The caller then retries once on the joined path. surplusOut receives the note's
// stationary surplus.
Outcome PlanFresh(Plan& p, int32_t& surplusOut) {
  NoteSequencer& s = p.s;
  NoteMessage& m = p.message;
  NoteSegments& cur = p.cur;
  const PresetParameters& presets = s.presets;
  const double leadTime = presets.value[PresetParameters::kAttackLeadTime];
  const int32_t leadFrames = p.LeadFrames(leadTime);
  const int32_t nucleus = cur.nucleusIndex;

  // 1. Lead-in from silence to the nucleus.
  NoteSegments& lead = s.leadSegments;
  ClearNoteSegments(lead);
  lead.dictionary = cur.dictionary;
  lead.bank = cur.bank;
  lead.program = cur.program;
  // The lead-in runs from silence through the onset consonants to the nucleus, for example s,t,a
  // with nucleus 2 gives (Sil,s),(s,t),(t,a). Its last segment is the note's segment 0.
  lead.segmentCount = std::min(nucleus + 1, NoteSegments::kMaxSegments);
  for (int32_t i = 0; i < lead.segmentCount; ++i) {
    const char* left = i == 0 ? p.silence : m.phonemes[i - 1];
    SetSegment(lead, i, left, m.phonemes[i], i == 0 ? 0 : m.phonemeMarks[i - 1], m.phonemeMarks[i]);
  }
  if (p.continuation) MergeRepeatedSegments(s, lead, 0, lead.segmentCount);
  ResolveSegmentUnits(s, lead, 0, lead.segmentCount, true, 0);
  // Merging repeated phonemes can leave no segment, and then the note fails.
  if (lead.segmentCount <= 0) return Outcome::kFailed;
  const int32_t n = lead.segmentCount;

  // 2. Window.
  const int32_t lastEnd = p.LastEnd();
  // Frames before the last planned end or the decode frame can no longer be written, so the
  // lead-in cannot start earlier.
  int32_t lower = std::max({m.start - leadFrames, lastEnd, p.decodeFrame});
  // When the voice changed, the start is raised to the lower bound and the end is kept. For
  // example, start 50, end 90 and lower 60 give start 60 and duration 30.
  auto raiseOnSingerChange = [&] {
    if (!p.singerChanged) return;
    const int32_t end = p.End();
    m.start = std::max(m.start, lower);
    m.duration = std::max(end, m.start) - m.start;
  };
  raiseOnSingerChange();

  // 3. Units of the lead-in and the note.
  // The lead-in is scored in compress mode, where its halves must fill the frames before the start
  // exactly; a voice whose lead-in units are shorter than the attack lead cannot, so the window is
  // narrowed toward the start until they can (at the start itself the consonants are compressed).
  bool selected = false;
  int32_t selectLower = lower;
  for (int32_t attempt = 0; attempt < kLeadInAttempts && !selected; ++attempt) {
    selected = SelectSegmentUnits(s, selectLower, m.start, p.End(), lead, cur, 0, cur.releaseKept, false,
                                  cur.hasNucleus != 0, true, false, p.window);
    if (selectLower >= m.start) break;
    selectLower = attempt + 2 >= kLeadInAttempts ? m.start : m.start - (m.start - selectLower) / 2;
  }
  if (!selected) return Outcome::kFailed;
  // 4. Lead-in consonant limits.
  if (nucleus >= 1) {
    ScaleConsonantTiming(s, lead, 1.0f, 1, m.velocity);
  } else {
    ScaleConsonantTiming(s, lead, 1.0f, -1, 0.5f);
  }

  // 5. Room before the note, or a restart as a legato join.
  const double gap = (m.start - lastEnd) * p.period;
  // Gap is in seconds. There is room when the gap covers the attack lead, or is at least 0.3 s
  // with at most three lead segments, or when decoding is within 0.3 s of the last end or past it,
  // or when a join was already refused.
  const bool room = gap >= leadTime || (gap >= 0.3 && n <= 3) ||
                    p.decodeFrame * p.period >= lastEnd * p.period - 0.3 || p.notJoinable;
  // Halves 1..2n-2 are the lead-in frames before the start. Half 0 is the silence in front, and
  // half 2n-1 lies after the start.
  const int32_t leadMax = SumMaxDurations(lead, 1, 2 * n - 1);
  if (leadMax > m.start - std::max(p.decodeFrame, lastEnd) && !room && p.PreviousUsable()) {
    return Outcome::kRestartJoined;
  }

  // 6. The lower bound, trailing fillers and the window start.
  lower = std::max(lower, m.start - leadMax);
  while (p.timeline.Events().Count() > 0 && IsSilentFiller(*p.timeline.LastNoteEvent())) p.timeline.PopLastNoteEvent();
  const int32_t plannedEnd = p.timeline.PlannedFrameCount();
  int32_t b = 0;
  // Only when the lower bound is within the curve point limit of the planned end is the second
  // half of the last planned event, b, kept clear after the last end. The subtraction is done in
  // 64 bits.
  if (int64_t{lower} - plannedEnd < p.timeline.CurvePointLimit()) {
    if (lastEnd < plannedEnd) {
      const FrameSlot* slot = p.timeline.FrameSlotAt(plannedEnd - 1);
      if (slot != nullptr && slot->event != nullptr) b = std::max(0, SecondHalfLength(*slot->event));
    }
    lower = std::max(lower, lastEnd + b);
  }
  // The window start takes the latest of the decode frame, the attack lead, and the lower bound
  // capped at the note start.
  const int32_t windowStart = std::max({p.decodeFrame, std::min(lower, m.start), m.start - leadFrames});
  raiseOnSingerChange();

  // 7. Lead-in timing.
  FitSegmentDurations(s, std::max(0, m.start - windowStart), lead, 1, 2 * n - 1, p.window, false, true);
  ResolveSharedConsonant(s, lead);

  // 8. The silence before the lead-in, shared with a kept release of the previous note.
  const int32_t rest = m.start - lastEnd - SumPlannedDurations(lead, 1, 2 * n - 1) - (p.notJoinable ? 0 : b);
  int32_t kept = rest;
  const bool previousRelease = p.PreviousUsable() && p.prev.releaseKept != 0 && p.prev.segmentCount > 0;
  // A kept release of the previous note shares the silence: rest 11 gives 6 to the release, capped
  // by its unit's right length, and 5 to the lead-in.
  if (previousRelease && p.decodeFrame < lastEnd) {
    const int32_t last = p.prev.segmentCount - 1;
    p.prev.halfDuration[2 * last + 1] = std::max(0, std::min(rest - rest / 2, RightLength(p.prev.candidate[last])));
    kept = rest / 2;
  }
  // Half 0 is capped by the silence unit's left length and never goes negative.
  lead.halfDuration[0] = std::max(0, std::min(kept, LeftLength(lead.candidate[0])));

  // 9. Note timing.
  const int32_t noteN = cur.segmentCount;
  ScaleConsonantTiming(s, cur, static_cast<float>(presets.value[PresetParameters::kConsonantBase]), -1, 0.5f);
  // Half 0 is the junction's left half and comes from the lead-in. A kept release excludes the
  // last half, which is then set to the smaller of its unit's right length and the window.
  const TimingResult fit = FitSegmentDurations(s, m.duration, cur, 1, cur.releaseKept ? 2 * noteN - 1 : 2 * noteN,
                                               p.window, cur.hasNucleus != 0, false);
  ResolveSharedConsonant(s, cur);
  if (cur.releaseKept) {
    cur.halfDuration[2 * noteN - 1] = std::min(RightLength(cur.candidate[noteN - 1]), p.window);
  }

  // 10. The previous note's kept release, planned again with its new length.
  if (previousRelease) {
    // The previous note's last event is popped and shaped again with the right half it now holds.
    p.timeline.PopLastNoteEvent();
    --p.prev.eventCount;
    const int32_t last = p.prev.segmentCount - 1;
    SegmentShapeParams params{1.0f, 1.0f, -1, -1, -1, -1};
    if (Shape(p, p.prev, last, params)) ++p.prev.eventCount;
  }

  // 11. Silence, the lead-in, the junction, the nucleus and the rest of the note.
  AdvanceTimeline(s, m.start - SumPlannedDurations(lead, 0, 2 * n - 1) - p.timeline.PlannedFrameCount());
  // The last lead-in segment is left out here because it is shaped as the junction below.
  for (int32_t i = 0; i + 1 < n; ++i) {
    if (Shape(p, lead, i, NeighbourShapeParams(lead, i, 1.0f, 1.0f, true, true))) ++cur.eventCount;
  }
  cur.halfDuration[0] = lead.halfDuration[2 * n - 2];
  cur.eventCount = 0;
  if (ShapeJunction(p, lead, n)) ++cur.eventCount;
  surplusOut = fit.surplus;
  ShapeNucleusAndRest(p, fit.surplus, 1);
  return Outcome::kPlanned;
}

// ---- the joined path ----

Outcome PlanJoined(Plan& p) {
  // Grows the previous record by the junction and this note's onset consonants and selects units
  // across both notes. It then re-times the previous note from split.firstRetimedHalf, pops its
  // events from the split on, and shapes the tail and this note again.
  NoteSequencer& s = p.s;
  NoteMessage& m = p.message;
  NoteSegments& cur = p.cur;
  NoteSegments& prev = p.prev;
  const int32_t nucleus = cur.nucleusIndex;
  const SplitResult& split = p.split;
  // Counts the previous note's own segments before growth. Later merges lower it, and it stays the
  // boundary between those segments and the ones added.
  int32_t mCount = prev.segmentCount;
  const int32_t k = split.keptSegment;

  // 1. Whether the previous note can still change.
  if (k >= mCount && !(mCount == 1 && prev.releaseKept == 0)) return Outcome::kFailed;
  if (mCount <= 0 || m.phonemeCount <= 0) return Outcome::kFailed;

  // 2. The previous record grows by the junction and this note's onset consonants.
  const int32_t lastPhoneme = p.previous.phonemeCount - 1;
  // A kept release (x,Sil) is renamed to end in this note's first phoneme, so it becomes the
  // junction. Otherwise a new segment from the previous last phoneme to the first phoneme is
  // appended.
  if (prev.releaseKept != 0) {
    const int32_t last = mCount - 1;
    CopyName(prev.left[last], lastPhoneme >= 0 ? p.previous.phonemes[lastPhoneme] : prev.left[last]);
    CopyName(prev.right[last], m.phonemes[0]);
    prev.rightMark[last] = m.phonemeMarks[0];
  } else {
    if (!InsertSegment(prev, prev.segmentCount, prev.right[mCount - 1], m.phonemes[0], EmptyUnitRange,
                       prev.rightMark[mCount - 1], m.phonemeMarks[0], 0)) {
      return Outcome::kFailed;
    }
  }
  // The onset consonants up to the nucleus are appended, so the grown record ends with the same
  // pair as this note's segment 0.
  for (int32_t i = 1; i <= nucleus; ++i) {
    if (!InsertSegment(prev, prev.segmentCount, m.phonemes[i - 1], m.phonemes[i], EmptyUnitRange,
                       m.phonemeMarks[i - 1], m.phonemeMarks[i], 0)) {
      return Outcome::kFailed;
    }
  }

  // 3. Repeated phonemes of a continuation, then the units of the new segments.
  if (p.continuation && cur.ownFirstSegment != 0) {
    mCount -= MergeRepeatedSegments(s, prev, std::max(mCount - 1, 0), prev.segmentCount);
  }
  // Units are resolved only from the previous note's last own segment on. Earlier segments keep
  // theirs.
  if (mCount > 0) ResolveSegmentUnits(s, prev, mCount - 1, prev.segmentCount, true, 1);
  const int32_t count = prev.segmentCount;
  if (count <= 0) return Outcome::kFailed;

  // 4. Units of the re-planned tail and of this note.
  int32_t lower = p.previous.start + split.frameOffset;
  int32_t keptHalf = 0;
  // When the kept segment's right half ends before this note's start, the lower bound moves past
  // it and keptHalf records how far.
  if (2 * k - split.firstRetimedHalf >= 1 && k >= 1 && k - 1 < count) {
    const int32_t b = std::min(prev.halfDuration[2 * (k - 1) + 1], RightLength(prev.candidate[k - 1]));
    if (!(m.start < lower + b)) {
      lower += b;
      keptHalf = b;
    }
  }
  const bool previousReserve = split.replan != 0 && prev.hasNucleus != 0;
  if (!SelectSegmentUnits(s, lower, m.start, p.End(), prev, cur, k, cur.releaseKept, previousReserve,
                          cur.hasNucleus != 0, false, false, p.window)) {
    return Outcome::kFailed;
  }

  // 5. The previous note's timing, its consonants scaled from the change marker on.
  const char* nucleusPhoneme = m.phonemes[std::min<int32_t>(nucleus, m.phonemeCount - 1)];
  // Marker picks where consonant scaling starts. It is 2 x mCount by default. When the previous
  // part ends in a non-silence phoneme, the marker is -1 if that phoneme is this note's nucleus
  // and 2 x mCount - 1 otherwise. Traced: mCount 2 ending in "n" with nucleus "a" gives 3.
  int32_t marker = 2 * mCount;
  if (mCount >= 1 && !p.dictionary->IsSilenceName(prev.right[mCount - 1])) {
    marker = SameName(prev.right[mCount - 1], nucleusPhoneme) ? -1 : 2 * mCount - 1;
  } else if (mCount >= 1) {
    if (mCount >= count) {
      marker = -1;
    } else if (p.dictionary->IsSilenceName(prev.left[mCount])) {
      marker = SameName(prev.right[mCount], nucleusPhoneme) ? -1 : 2 * mCount + 1;
    }
  }
  // A marker on the very last half becomes -1.
  if (marker == 2 * count - 1) marker = -1;
  const PresetParameters& previousPresets = s.context->presets[s.context->presetSelector & 1];
  const int32_t fromHalf = split.firstRetimedHalf;
  // The last previous half is re-timed only when this note owns its first segment. Otherwise that
  // half belongs to this note's junction.
  const int32_t toHalf = 2 * count - (cur.ownFirstSegment != 0 ? 0 : 1);
  int32_t previousSurplus = 0;
  // A continuation with nothing to re-time gives every frame from the lower bound to the start as
  // surplus.
  if (p.continuation && fromHalf == 0 && toHalf <= 0) {
    previousSurplus = m.start - lower;
  } else {
    ScaleConsonantTiming(s, prev, static_cast<float>(previousPresets.value[PresetParameters::kConsonantBase]), marker,
                         m.velocity);
    // The kept half counts once: when the re-timed range starts at it (the whole note is planned
    // again), the range fills the frames from before it; otherwise from after it.
    const int32_t fitLower = fromHalf <= 2 * k - 1 ? lower - keptHalf : lower;
    previousSurplus =
        FitSegmentDurations(s, m.start - fitLower, prev, fromHalf, toHalf, p.window, previousReserve, false).surplus;
    ResolveSharedConsonant(s, prev);
  }

  // 6. This note's timing.
  const int32_t n = cur.segmentCount;
  ScaleConsonantTiming(s, cur, static_cast<float>(s.presets.value[PresetParameters::kConsonantBase]), -1, 0.5f);
  int32_t surplus = FitSegmentDurations(s, m.duration, cur, cur.ownFirstSegment != 0 ? 0 : 1,
                                        2 * n - (cur.releaseKept != 0 ? 1 : 0), p.window, cur.hasNucleus != 0, false)
                        .surplus;
  ResolveSharedConsonant(s, cur);
  // A long continuation sets the left half of segment 1 to the first frame of its unit's second
  // region and moves the difference into the surplus. For example, old 8 and first frame 5 add 3.
  if (p.continuation && n > 1 && m.duration > p.window && surplus != 0) {
    const CDBDataPhUPart* part = cur.candidate[1].part;
    if (part != nullptr && part->regionRecords.size() > 1) {
      const int32_t old = cur.halfDuration[2];
      cur.halfDuration[2] = part->regionRecords[1].firstFrame;
      surplus += old - cur.halfDuration[2];
    }
  }
  if (cur.releaseKept != 0) cur.halfDuration[2 * n - 1] = std::min(RightLength(cur.candidate[n - 1]), p.window);

  // 7. The previous note's events from the split on are taken back.
  PopEvents(p, split.popCount, prev);
  if (split.truncation >= 0) p.timeline.TruncateLastNoteEvent(split.truncation);

  // 8. Its first segment again, when the whole note is re-planned.
  const int32_t firstSegment = fromHalf / 2;
  // When re-planning reaches half 0 or 1, segment 0 is shaped again. Its left neighbour is taken
  // from the timeline event before it when that event has a unit and a right phoneme and the
  // segment's left phoneme is not silence.
  if (firstSegment == 0 && prev.ownFirstSegment == 0) {
    SegmentShapeParams params = NeighbourShapeParams(prev, 0, 1.0f, prev.weight[1], false, true);
    const int32_t planned = p.timeline.PlannedFrameCount();
    const FrameSlot* slot = p.timeline.FrameSlotAt(planned - 1);
    const NoteEvent* before = slot != nullptr ? slot->event : nullptr;
    if (before != nullptr && before->candidate.part != nullptr && before->rightPhoneme >= 0 &&
        !p.dictionary->IsSilenceName(prev.left[0])) {
      params.leftSpan = LeftSpanWith(&before->candidate, prev.candidate[0]);
      params.leftDuration = SecondHalfLength(*before) + prev.halfDuration[0];
    }
    if (Shape(p, prev, 0, params)) ++prev.eventCount;
  }

  // 9. The previous note's sustained nucleus.
  if (previousSurplus > 0) {
    // The nucleus index is clamped into the previous note's phoneme range, so it cannot read past
    // the last phoneme.
    const int32_t pn = std::clamp(prev.nucleusIndex, 0, std::max(0, p.previous.phonemeCount - 1));
    prev.eventCount += FillStationaryFrames(s, previousSurplus, p.previous.phonemes[pn], p.window,
                                            split.stationary != 0, p.decodeFrame, prev.bank, prev.program,
                                            p.previous.phonemeMarks[pn]);
  }

  // 10. The rest of the previous note and this note's onset consonants.
  const int32_t from = firstSegment > 0 || prev.ownFirstSegment != 0 ? firstSegment : 1;
  const int32_t to = cur.ownFirstSegment != 0 ? count - 1 : count - 2;
  for (int32_t i = std::max(from, 0); i <= to; ++i) {
    const SegmentShapeParams params = NeighbourShapeParams(prev, i, prev.weight[2 * i], prev.weight[2 * i + 1], true, true);
    if (Shape(p, prev, i, params, false)) ++prev.eventCount;
    // The first-event check runs only at the segment just before the junction. The other segments
    // are shaped without it.
    if (i == count - 2) FirstEventCheck(p.timeline);
  }

  // 11. The junction, the nucleus and the rest of this note.
  if (cur.ownFirstSegment == 0) {
    cur.halfDuration[0] = prev.halfDuration[2 * count - 2];
    cur.weight[0] = prev.weight[2 * count - 2];
    cur.eventCount = 0;
    // The junction event belongs to both notes, so both counts rise.
    if (ShapeJunction(p, prev, count)) {
      ++cur.eventCount;
      ++prev.eventCount;
    }
  } else {
    cur.eventCount = 0;
  }
  ShapeNucleusAndRest(p, surplus, cur.ownFirstSegment != 0 ? 0 : 1);
  return Outcome::kPlanned;
}

// ---- the common tail ----

void FinishPlan(Plan& p) {
  NoteSequencer& s = p.s;
  NoteMessage& m = p.message;
  NoteSegments& cur = p.cur;
  TrackTimeline& t = p.timeline;
  ApplyVoicedConsonantDip(*s.context, m, cur.nucleusIndex, p.window, p.singer, true);
  UpdateMarkedPhonemeLevels(s, p.decodeFrame);
  PairUnitEvents(s, p.decodeFrame);
  cur.notPlanned = 0;
  // Later notes treat this end as the last planned frame.
  s.lastPlannedEnd = p.End();

  int32_t recordStart = m.start;
  // The record may start earlier than the note. Scanning newest events back to the decode frame,
  // the first event whose right phoneme is the note's first phoneme and whose split point is at or
  // before the start moves the record start to that split point.
  if (!p.continuation && m.phonemeCount > 0) {
    const int firstIndex = p.dictionary->FindPhoneme(m.phonemes[0]);
    for (int32_t i = t.Events().Count() - 1; i >= 0; --i) {
      const NoteEvent& e = t.Events().At(i);
      if (e.endFrame <= p.decodeFrame) break;
      const int32_t splitPoint = e.startFrame + e.splitPoint;
      if (e.rightPhoneme == firstIndex && splitPoint <= m.start) {
        recordStart = splitPoint;
        break;
      }
    }
  }
  NoteRecordIterator last;
  // The previous note's sound end is trimmed so the two records do not overlap.
  if (t.LastNote(last) && last->soundEnd > recordStart) last->soundEnd = recordStart;
  NoteRecordIterator record = t.PushNoteRecord(recordStart, p.End(), m.start, m.duration, p.continuation ? 1 : 0);
  if (record == t.NotesEnd()) return;
  record->multiphoneKind = p.multiphoneCount;
  if (p.multiphoneCount == 2 || p.multiphoneCount == 3) record->first = m.first;
  if (p.multiphoneCount == 1 || p.multiphoneCount == 3) record->second = m.second;
  // Only the newest FrameCount frames are addressed. For example, a note from 100 to 700 with 512
  // frames starts at 188.
  const int64_t from = std::max<int64_t>(m.start, int64_t{p.End()} - t.FrameCount());
  for (int64_t f = from; f < p.End(); ++f) {
    if (FrameSlot* slot = t.FrameSlotAt(static_cast<int32_t>(f))) slot->note = &*record;
  }
}

// Every failed step routes through this exit.
void NoPlan(Plan& p) { TakeNoPlanExit(p.s, p.message); }

}  // namespace

// Needs an exact, case-sensitive match. A null or unknown name gives 0, which callers treat as no
// style.
int32_t VibratoStyleNumber(const char* styleName) {
  struct Style {
    const char* name;
    int32_t number;
  };
  static constexpr Style kStyles[] = {{"Normal", 1}, {"Normal_F.O", 4},  {"Extreme", 5}, {"Extreme_F.O", 8},
                                      {"Fast", 9},   {"Fast_F.O", 12},   {"Slight", 13}, {"Slight_F.O", 16}};
  if (styleName == nullptr) return 0;
  for (const Style& style : kStyles) {
    if (std::strcmp(style.name, styleName) == 0) return style.number;
  }
  return 0;
}

// An empty or absent dictionary gives false. A message with no phonemes gives true. Each phoneme
// is found by a linear strcmp over the records.
bool AllPhonemesKnown(const NoteMessage& message, const CPhoneticDictionary* dictionary) {
  if (dictionary == nullptr || dictionary->GetPhonemeCount() == 0) return false;
  for (int32_t i = 0; i < message.phonemeCount && i < NoteMessage::kMaxPhonemes; ++i) {
    bool found = false;
    for (int32_t j = 0; j < dictionary->GetPhonemeCount() && !found; ++j) {
      const PhonemeRecord* record = dictionary->GetRecord(j);
      found = record != nullptr && std::strcmp(record->name, message.phonemes[i]) == 0;
    }
    if (!found) return false;
  }
  return true;
}

// Each phoneme found in the dictionary takes its stored spelling. Unknown phonemes are left as
// they are. The memset and the bounded strncpy keep the result terminated.
void CanonicalisePhonemes(NoteMessage& message, const CPhoneticDictionary* dictionary) {
  if (dictionary == nullptr) return;
  for (int32_t i = 0; i < message.phonemeCount && i < NoteMessage::kMaxPhonemes; ++i) {
    const int index = dictionary->FindPhoneme(message.phonemes[i]);
    const char* stored = index >= 0 ? dictionary->GetPhoneme(static_cast<uint8_t>(index)) : nullptr;
    if (stored == nullptr) continue;
    std::memset(message.phonemes[i], 0, NoteMessage::kNameBytes);
    std::strncpy(message.phonemes[i], stored, NoteMessage::kNameBytes - 1);
  }
}

// A leading "-" takes the previous note's last phoneme and makes the note a continuation. Any
// other "-" is removed, scanning backwards so removals do not skip entries. For example,
// ["-","a","-"] after a note ending in "o" gives ["o","a"] and true.
bool ResolveHoldMarks(NoteMessage& message, const NoteMessage& previous) {
  bool continuation = false;
  message.phonemeCount = std::min<uint8_t>(message.phonemeCount, NoteMessage::kMaxPhonemes);
  if (message.phonemeCount > 0 && std::strcmp(message.phonemes[0], "-") == 0) {
    const int32_t last = std::min<int32_t>(previous.phonemeCount, NoteMessage::kMaxPhonemes) - 1;
    if (last >= 0) {
      std::memcpy(message.phonemes[0], previous.phonemes[last], NoteMessage::kNameBytes);
      // The terminator is forced because the copied name may fill its buffer.
      message.phonemes[0][NoteMessage::kNameBytes - 1] = '\0';
      continuation = true;
    } else {
      // No previous phoneme to hold: the mark is dropped and the note starts afresh.
      RemovePhoneme(message, 0);
    }
  }
  for (int32_t i = message.phonemeCount - 1; i >= (continuation ? 1 : 0); --i) {
    if (std::strcmp(message.phonemes[i], "-") == 0) RemovePhoneme(message, i);
  }
  return continuation;
}

SegmentShapeParams NeighbourShapeParams(const NoteSegments& r, int32_t i, float leftWeight, float rightWeight,
                                        bool withLeft, bool withRight) {
  // A missing neighbour leaves its span and duration at -1. A right neighbour also needs a segment
  // index inside kMaxSegments.
  SegmentShapeParams params{leftWeight, rightWeight, -1, -1, -1, -1};
  if (withLeft && i >= 1) {
    params.leftSpan = LeftLength(r.candidate[i]) + RightLength(r.candidate[i - 1]);
    params.leftDuration = r.halfDuration[2 * i - 1] + r.halfDuration[2 * i];
  }
  if (withRight && i + 1 < r.segmentCount && i + 1 < NoteSegments::kMaxSegments) {
    params.rightSpan = RightLength(r.candidate[i]) + LeftLength(r.candidate[i + 1]);
    params.rightDuration = r.halfDuration[2 * i + 1] + r.halfDuration[2 * i + 2];
  }
  return params;
}

bool ShapeRecordSegment(NoteSequencer& sequencer, NoteSegments& r, int32_t i, const SegmentShapeParams& params,
                        bool firstEventCheck) {
  // An index out of range or a missing timeline pushes nothing and returns false. Negative half
  // durations are passed as 0.
  if (i < 0 || i >= NoteSegments::kMaxSegments || i >= r.segmentCount || sequencer.timeline == nullptr) return false;
  const bool pushed = ShapeConsonantTransitions(sequencer, r.candidate[i], r.left[i], r.right[i],
                                                std::max(0, r.halfDuration[2 * i]), std::max(0, r.halfDuration[2 * i + 1]),
                                                r.bank, r.program, params, r.leftMark[i], r.rightMark[i], r.reversed[i]);
  if (pushed && firstEventCheck) FirstEventCheck(*sequencer.timeline);
  return pushed;
}

// Plans one note: it normalises the message, picks the voice and nucleus, and then plans the note
// fresh or joined.
void PlanNote(NoteSequencer& sequencer, int32_t decodeFrame, NoteMessage& message, NoteMessage& previous) {
  if (sequencer.timeline == nullptr || sequencer.instance == nullptr || sequencer.context == nullptr) {
    TakeNoPlanExit(sequencer, message);
    return;
  }
  Plan p(sequencer, *sequencer.timeline, decodeFrame, message, previous);
  p.period = sequencer.instance->FramePeriod();

  // 1. Continuation and hold marks.
  p.continuation = ResolveHoldMarks(message, previous);
  // A note left empty after the hold marks have nothing to plan.
  if (message.phonemeCount == 0) return NoPlan(p);
  // 2. Join window.
  p.window = MinStationaryFrames(p.period);

  // 3. Voice and singer.
  const VoiceIds ids = VoiceIdsAtFrame(p.timeline, decodeFrame);
  p.cur.bank = ids.bank;
  p.cur.program = ids.program;
  VoiceRegistry* registry = sequencer.instance->Registry();
  if (registry == nullptr) return NoPlan(p);
  p.singer = registry->FindSingerById(ids.bank, ids.program);
  // A singer not yet loaded is loaded now, and the unit lookup is rebuilt so it includes the new
  // singer.
  if (p.singer == nullptr) {
    p.singer = registry->GetOrLoadSinger(ids.bank, ids.program);
    if (p.singer != nullptr) RebuildUnitLookup(sequencer);
  }
  if (p.singer == nullptr || p.singer->GetDictionary() == nullptr) return NoPlan(p);
  p.dictionary = p.singer->GetDictionary();
  p.cur.dictionary = p.dictionary;
  p.silence = p.dictionary->GetSilencePhoneme();
  // The voice is compared with the previous record's bank and program. A change blocks the join
  // and raises a fresh note's start.
  p.singerChanged = p.prev.bank != ids.bank || p.prev.program != ids.program;

  // 4. Multiphone references and the vibrato style.
  int32_t style = 0;
  // The first reference is resolved before the second. Only the second can set the style and lower
  // the count.
  ResolveReference(p, message.first, 0, style);
  ResolveReference(p, message.second, 1, style);
  // 5. Onset shift of the first reference.
  ApplyOnsetShift(p);
  // 6. Style point and the first-event watch.
  p.timeline.CurveAddPoint(TrackTimeline::kCurveStyle, message.start, static_cast<float>(style));
  // Arms the first-event watch, so the first event this note pushes records its slot.
  p.timeline.awaitingFirstEvent = 1;
  p.timeline.firstEventSlot = nullptr;

  // 7. Marks and stored names.
  p.cur.hasPhonemeMarks = StripSilentMarks(message);
  CanonicalisePhonemes(message, p.dictionary);
  // 8. Plannability.
  if (!AllPhonemesKnown(message, p.dictionary) ||
      (message.phonemeCount == 1 && std::strcmp(message.phonemes[0], p.silence) == 0)) {
    return NoPlan(p);
  }
  // 9. Nucleus.
  const NucleusResult nucleus = FindNucleusPhoneme(message, StationaryArrayOf(p.singer), p.dictionary, p.window);
  // Without a found nucleus, phoneme 0 is used.
  p.cur.nucleusIndex = nucleus.found != 0 ? nucleus.index : 0;
  p.cur.hasNucleus = nucleus.found;
  // 10. Legato decision.
  p.joined = IsNoteMessageComplete(previous) && p.prev.notPlanned == 0 &&
             int64_t{message.start} <= int64_t{previous.start} + previous.duration + p.window && !p.singerChanged;

  // The second pass happens only after a fresh plan asks to restart as a join. It rebuilds the
  // contour, segments and split.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // 11. Contour.
    const float dynamics = std::isfinite(message.dynamics) ? message.dynamics : 0.0f;
    BuildNoteContour(*sequencer.context, decodeFrame,
                     MakeNoteContour(message.start, p.End(), message.pitch, dynamics,
                                     RoundHalfAwayToInt(static_cast<double>(dynamics) * 127.0)),
                     sequencer.presets, false, true);
    // 12. Segments.
    BuildNoteSegments(p);
    // 13. Join check.
    if (p.joined) {
      p.split = SplitPreviousNote(decodeFrame, previous, p.prev, p.timeline, p.window);
      // The join is given up when the split keeps no segment that can change, or when the previous
      // note owns its first segment but nothing would be popped.
      if (p.split.keptSegment >= p.prev.segmentCount || (p.prev.ownFirstSegment != 0 && p.split.popCount == 0)) {
        p.joined = false;
        p.continuation = false;
        p.notJoinable = true;
        BuildNoteSegments(p);  // segment 0 now starts from silence
      }
    }
    // 14. A continuation that holds the previous phoneme owns its first segment.
    if (p.continuation && p.joined && previous.phonemeCount > 0 &&
        SameName(message.phonemes[0], previous.phonemes[previous.phonemeCount - 1]) &&
        FindStationaryPhU("normal", message.phonemes[0], StationaryArrayOf(p.singer), p.dictionary, true, p.window) !=
            nullptr) {
      p.cur.ownFirstSegment = 1;
      MergeRepeatedSegments(sequencer, p.cur, 0, p.cur.segmentCount);
    }
    // 15. Units.
    const ResolvedEnds ends = ResolveSegmentUnits(sequencer, p.cur, 0, p.cur.segmentCount, true, 0);
    // Planning fails when the first unit is neither kept nor owned. A continuation further needs a
    // join in which both notes have a nucleus.
    if ((ends.firstKept == 0 && p.cur.ownFirstSegment == 0) || p.cur.segmentCount <= 0) return NoPlan(p);
    if (p.continuation && !(p.joined && p.cur.hasNucleus != 0 && p.prev.hasNucleus != 0)) return NoPlan(p);
    p.cur.releaseKept = ends.lastKept;
    p.cur.eventCount = 0;

    // 16. Planning proper.
    Outcome outcome = Outcome::kFailed;
    if (p.joined) {
      outcome = PlanJoined(p);
    } else {
      int32_t surplus = 0;
      outcome = PlanFresh(p, surplus);
      // A restart is allowed only on the first pass. A second request falls through to the no-plan
      // exit.
      if (outcome == Outcome::kRestartJoined && attempt == 0) {
        p.joined = true;
        continue;
      }
    }
    if (outcome != Outcome::kPlanned) return NoPlan(p);
    FinishPlan(p);
    return;
  }
  NoPlan(p);
}

}  // namespace TKZ5
