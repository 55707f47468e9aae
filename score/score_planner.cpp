/*
 * Turns a whole score into a timeline plan in one pass. PlanScore resets the timeline, writes
 * frame pitch and dynamics from the score's events and the bank and program curves from its voice
 * changes, and only then builds the step list, because the steps read the voice and the mean
 * values at their frames. Each step is a phoneme pair anchored at a note boundary; rests, mark
 * suffixes, unit lookup (with reversed and silence-split fallbacks), scoring and join timing then
 * rewrite or prune the list in that order. Consecutive steps whose units follow one another form
 * runs, pushed as note events whose frame slots get unit positions, with silence before each run
 * and a 0.1 s tail after the last.
 */
#include "score/score_planner.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <iterator>
#include <vector>

#include "score/note_contours.h"
#include "score/note_planner.h"
#include "score/note_sequencer.h"
#include "score/phoneme_class_timing.h"
#include "score/planning_trace.h"
#include "score/stationary_fill.h"
#include "score/stationary_unit_helpers.h"
#include "score/step_joining.h"
#include "score/synth_instance_services.h"
#include "score/track_timeline.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_chunks.h"
#include "voicedb/unit_families.h"
#include "voicedb/voice_registry.h"

namespace TKZ5 {

namespace {

// A count the caller gave with its array: nothing for a negative count or a null array.
template <class T>
int32_t UsableCount(int32_t count, const T* array) {
  return array != nullptr && count > 0 ? count : 0;
}

// Frames per second as sample rate over the truncated hop, e.g. 44,100 / trunc(256.7) = 172.27. It
// is 0 without an instance or when the hop truncates below 1, which turns every seconds-to-frames
// conversion into 0; PlanScore refuses to run then.
double FramesPerSecond(const NoteSequencer& sequencer) {
  if (sequencer.instance == nullptr) return 0.0;
  const double hop = std::trunc(static_cast<double>(sequencer.instance->Hop()));
  return hop >= 1.0 ? static_cast<double>(sequencer.instance->SampleRate()) / hop : 0.0;
}

// Rounds half away from zero, so 0.1 s at 172.27 frames per second gives 17 frames, and a negative
// time gives a negative frame.
int32_t SecondsToFrames(const NoteSequencer& sequencer, double seconds) {
  return RoundHalfAwayToInt(seconds * FramesPerSecond(sequencer));
}



bool Same(const char* a, const char* b) { return std::strcmp(a, b) == 0; }


// Frame pitch (field 0) or dynamics (field 1) from the events of one kind.
void FillScoreValues(NoteSequencer& sequencer, const Score& score, int32_t kind) {
  // Each event's value holds from its frame up to the next event of the same kind. Frames before
  // the first event get 0 pitch or 0.6 dynamics, and the last value runs to 0.1 s past the score's
  // end, never past the plan limit. Events are taken in array order, so one whose frame lies
  // before the current position writes no frames and only replaces the value.
  TrackTimeline* timeline = sequencer.timeline;
  const int32_t events = UsableCount(score.eventCount, score.events);
  if (timeline == nullptr || events == 0) return;
  const int32_t limit = ScoreFrameLimit(sequencer);
  const int32_t end = std::min(limit, SecondsToFrames(sequencer, static_cast<double>(ScoreEndTime(score)) + 0.1));
  auto fill = [&](int32_t from, int32_t to, float value) {
    for (int32_t f = std::max(from, 0); f < to; ++f) {
      FrameParams* p = timeline->FrameParamsAt(f);
      // Filling stops at the first frame the timeline gives no parameters for.
      if (p == nullptr) return;
      (kind == ScoreEvent::kPitch ? p->pitch : p->dynamics) = value;
    }
  };
  float current = kind == ScoreEvent::kPitch ? 0.0f : 0.6f;
  int32_t position = 0;
  for (int32_t i = 0; i < events; ++i) {
    const ScoreEvent& event = score.events[i];
    if (event.kind != kind) continue;
    const int32_t t = ScoreFrame(sequencer, event.time, score.timeOffset);
    fill(position, std::min(t, limit), current);
    if (kind == ScoreEvent::kPitch) {
      // Pitch is stored as an offset from 6900, so an event of 7200 writes 300.
      current = event.value - 6900.0f;
    } else {
      // A 15-bit value, truncated to 16 bits as stored, scaled so that 32767 gives 1.0.
      const double clamped = std::isfinite(event.value) ? std::clamp<double>(event.value, -1.0e9, 1.0e9) : 0.0;
      const uint16_t v = static_cast<uint16_t>(static_cast<int64_t>(clamped));
      // For example, 16,384 gives 16,384.25, which rounds to 16,384 and over 32,768 is 0.5; 32,767
      // gives 32,767.5, which rounds up to 32,768, so exactly 1.0.
      current = static_cast<float>(RoundHalfAwayToInt(v / 32767.0 * 32767.5)) / 32768.0f;
    }
    position = t;
    // An event past the limit ends the walk once the frames up to the limit have the old value.
    // Its own value is never written, since the final fill then starts beyond end.
    if (t > limit) break;
  }
  fill(position, end, current);
}

// A step of the list at construction: the voice, its singer and dictionary, the pair and its frames.
SequenceStep MakeStep(const char* left, const char* right, int32_t anchor, int32_t length, int32_t bank,
                      int32_t program, CDBSinger* singer) {
  SequenceStep step;
  SetStepName(step.left, left);
  SetStepName(step.right, right);
  step.anchor = anchor;
  step.length = length;
  step.bank = bank;
  step.program = program;
  step.singer = singer;
  // The singer must not be null, because its dictionary is read here; the only caller checks this
  // first.
  step.dictionary = singer->GetDictionary();
  return step;
}

// The region of a step's unit a half plays, in the direction the unit is read: a reversed step reads
// its regions backwards, so its first frame is the stored end - 1, its mark start the stored mark end - 1.
struct OrientedRegion {
  // Frame positions in reading order, so first and markStart exceed end and markEnd when reversed.
  // length is span A and core is span B of the record; direction is +1 or -1.
  double first, end, markStart, markEnd;
  int32_t length, core;
  double direction;
  // A position `offset` frames further along the reading direction.
  double At(double base, double offset) const { return base + direction * offset; }
  // Takes its bounds in either order, as a reversed region's lower bound comes second.
  static double Clamp(double x, double a, double b) { return std::clamp(x, std::min(a, b), std::max(a, b)); }
};

OrientedRegion Orient(const UnitRegionRecord* r, bool reversed) {
  // A null record leaves everything 0, direction included, so At then returns its base for every
  // offset. Reversed, a record with frames 10..20 and mark 12..18 reads from 19 to end 9, with
  // mark 17 to 11.
  OrientedRegion o{};
  if (r == nullptr) return o;
  o.length = SpanALength(r);
  o.core = SpanBLength(r);
  if (!reversed) {
    o = {double(r->firstFrame), double(r->endFrame), double(r->markStart), double(r->markEnd), o.length, o.core, 1.0};
  } else {
    o = {double(r->endFrame) - 1, double(r->firstFrame) - 1, double(r->markEnd) - 1, double(r->markStart) - 1,
         o.length, o.core, -1.0};
  }
  return o;
}

// True for a phoneme in any of the four unvoiced or whisper classes; PushStepEvent then trims a
// too-long core at its end instead of its start.
bool ShortensAtCoreEnd(const CPhoneticDictionary* dictionary, const char* phoneme) {
  for (const char* group : {"UnvoicedFricatives", "UnvoicedPlosives", "UnvoicedAffricates", "Whisper"}) {
    if (IsInPhonemeClass(dictionary, phoneme, group)) return true;
  }
  return false;
}

void SetSlot(TrackTimeline& timeline, int32_t frame, double position, uint8_t looped) {
  // Frames the timeline has no slot for are skipped without notice.
  if (FrameSlot* slot = timeline.FrameSlotAt(frame)) {
    slot->unitPosition = static_cast<float>(position);
    slot->flag = looped;
  }
}

// A long note on a loopable unvoiced phoneme: from the region's first frame at a quarter frame per
// output frame, back and forth inside the unit's loop [L0, L1] with drawn turning points, then out.
void PlayLoopedHalf(NoteSequencer& sequencer, NoteEvent& event, const UnitRegionRecord& region, int32_t n, int32_t L0,
                    int32_t L1) {
  TrackTimeline& timeline = *sequencer.timeline;
  FluctuationSource& fluctuation = sequencer.fluctuation[0];
  const double first = region.firstFrame;
  const double last = double(region.endFrame) - 1.0;
  const double length = SpanALength(&region);
  // Positions are counted in quarter frames: output frames before 4 x L0 walk in to the loop
  // start, frames from there to leave bounce inside the loop, and the last frames walk out from
  // L1. E.g. a region from frame 0 with span A 40, loop 10..29 and n 200 gives leave = 200 - 80 +
  // 40 = 160; the position reaches 10 at i 40, jumps to 29 at i 160 and reaches 38.75 at i 199.
  const double leave = n - std::trunc(4.0 * (length - (double(L1) - L0 + 1.0))) + 4.0 * L0;
  double position = first;
  double direction = 1.0;
  // The first turn is at L1; each later one is drawn.
  double turn = 4.0 * L1;
  bool left = false;
  for (int32_t i = 0; i < n; ++i) {
    uint8_t looped = 0;
    // leave is a whole number, so this holds only for the single frame i == leave.
    if (!left && std::fabs(i - leave) < 1.0) {
      position = L1;
      left = true;
    } else if (!left && i >= 4.0 * L0 && i < leave) {
      looped = 1;
    }
    SetSlot(timeline, event.startFrame + i, std::clamp(position, first, std::max(first, last)), looped);
    if (looped != 0) {
      // On reaching the turning point to within a quarter frame, the direction flips. The next
      // turn then lies a uniform fraction of the way toward the loop end ahead, at least one
      // quarter frame off, and inside the region.
      if (std::fabs(4.0 * position - turn) < 1.0) {
        direction = -direction;
        const double u = fluctuation.DrawUniform(0.0);
        double r = direction > 0 ? u * (4.0 * L1 - 4.0 * position) : u * (4.0 * position - 4.0 * L0);
        if (r < 1.0) r += 1.0;
        turn = std::clamp(4.0 * position + direction * r, 4.0 * first, 4.0 * std::max(first, last));
      }
      position += direction * 0.25;
    } else {
      position += 0.25;
    }
  }
}

}  // namespace

// Seconds and offset are summed in float before the conversion.
int32_t ScoreFrame(const NoteSequencer& sequencer, float seconds, float offset) {
  return SecondsToFrames(sequencer, static_cast<double>(seconds + offset));
}

int32_t ScoreFrameLimit(const NoteSequencer& sequencer) {
  return SecondsToFrames(sequencer, static_cast<double>(kScoreSpanSeconds));
}

float ScoreEndTime(const Score& score) {
  // Only the last entry of each array is read, so the end is right only when each array is in time
  // order. A note's end is offset + start + duration; the result is 0 when all three arrays are
  // empty.
  float end = 0.0f;
  if (const int32_t n = UsableCount(score.noteCount, score.notes)) {
    end = std::max(end, score.timeOffset + score.notes[n - 1].start + score.notes[n - 1].duration);
  }
  if (const int32_t n = UsableCount(score.eventCount, score.events)) {
    end = std::max(end, score.timeOffset + score.events[n - 1].time);
  }
  if (const int32_t n = UsableCount(score.voiceChangeCount, score.voiceChanges)) {
    end = std::max(end, score.timeOffset + score.voiceChanges[n - 1].time);
  }
  return end;
}

void FillScorePitch(NoteSequencer& sequencer, const Score& score) { FillScoreValues(sequencer, score, ScoreEvent::kPitch); }

void FillScoreDynamics(NoteSequencer& sequencer, const Score& score) {
  FillScoreValues(sequencer, score, ScoreEvent::kDynamics);
}

void ApplyVoiceChanges(NoteSequencer& sequencer, const Score& score) {
  if (sequencer.timeline == nullptr) return;
  const int32_t limit = ScoreFrameLimit(sequencer);
  const int32_t n = UsableCount(score.voiceChangeCount, score.voiceChanges);
  // Each change adds a point to both the bank and the program curve at its frame. The walk stops
  // at the first change beyond the limit, so later entries in the array are dropped even if they
  // are earlier in time.
  for (int32_t i = 0; i < n; ++i) {
    const VoiceChange& change = score.voiceChanges[i];
    const int32_t frame = ScoreFrame(sequencer, change.time, score.timeOffset);
    if (frame > limit) break;
    sequencer.timeline->CurveAddPoint(TrackTimeline::kCurveBank, frame, change.bank);
    sequencer.timeline->CurveAddPoint(TrackTimeline::kCurveProgram, frame, change.program);
  }
}

void BuildSequenceSteps(NoteSequencer& sequencer, const Score& score, StepList& steps) {
  TrackTimeline* timeline = sequencer.timeline;
  VoiceRegistry* registry = sequencer.instance != nullptr ? sequencer.instance->Registry() : nullptr;
  const int32_t notes = UsableCount(score.noteCount, score.notes);
  if (timeline == nullptr || notes == 0) return;
  // A note without a start time could never be placed, and would break the ordering the sort needs.
  std::vector<ScoreNote> sorted;
  sorted.reserve(static_cast<size_t>(notes));
  std::copy_if(score.notes, score.notes + notes, std::back_inserter(sorted),
               [](const ScoreNote& note) { return !std::isnan(note.start); });
  // A stable sort keeps notes of equal start in array order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const ScoreNote& a, const ScoreNote& b) { return a.start < b.start; });

  // Notes kept: at least 2 frames, ending by 30.0 s, an overlap with the note before cut from the start.
  const int32_t noteLimit = SecondsToFrames(sequencer, static_cast<double>(kScoreNoteSpanSeconds));
  const double secondsPerFrame = FramesPerSecond(sequencer) > 0.0 ? 1.0 / FramesPerSecond(sequencer) : 0.0;
  struct Kept {
    ScoreNote note;
    int32_t start, length;
  };
  std::vector<Kept> kept;
  for (ScoreNote note : sorted) {
    // The phoneme is forced to end within its buffer before it is read as a string.
    note.phoneme[ScoreNote::kPhonemeBytes - 1] = '\0';
    const int32_t f = ScoreFrame(sequencer, note.start, score.timeOffset);
    const int32_t h = SecondsToFrames(sequencer, note.duration);
    // Notes shorter than 2 frames or starting before frame 0 are dropped one by one.
    if (h < 2) continue;
    // The plan starts at frame 0: a note that starts before it could never be pushed, and its span to
    // the next note would be shared out frame by frame.
    if (f < 0) continue;
    // The first note past the span ends the walk, so every later note goes with it.
    if (int64_t{f} + h > noteLimit) break;
    if (!kept.empty()) {
      const int64_t previousEnd = int64_t{kept.back().start} + kept.back().length;
      // An overlap with the previous kept note moves this note's start to that note's end and
      // shortens it by as much; a note wholly covered is dropped. E.g. a previous note at 100 of
      // 50 frames ends at 150, so a note at 140 of 30 frames becomes 150 with 20 frames.
      if (f < previousEnd) {
        const int64_t overlap = previousEnd - f;
        if (overlap >= h) continue;
        note.start += static_cast<float>(overlap * secondsPerFrame);
        note.duration -= static_cast<float>(overlap * secondsPerFrame);
      }
    }
    // Start and length are converted again from the corrected seconds.
    kept.push_back({note, ScoreFrame(sequencer, note.start, score.timeOffset), SecondsToFrames(sequencer, note.duration)});
  }

  for (size_t k = 0; k < kept.size(); ++k) {
    const Kept& note = kept[k];
    // The voice comes from the bank and program curves at the note's start, which is why
    // ApplyVoiceChanges runs first.
    const VoiceIds voice = VoiceIdsAtFrame(*timeline, note.start);
    CDBSinger* singer = registry != nullptr ? registry->FindSingerById(voice.bank, voice.program) : nullptr;
    if (singer == nullptr && registry != nullptr) {
      // A singer not yet loaded is loaded and the unit lookup is rebuilt. A note whose voice still
      // has no singer or dictionary makes no step.
      singer = registry->GetOrLoadSinger(voice.bank, voice.program);
      RebuildUnitLookup(sequencer);
    }
    if (singer == nullptr || singer->GetDictionary() == nullptr) continue;
    const char* silence = singer->GetDictionary()->GetSilencePhoneme();
    const char* phoneme = note.note.phoneme;
    // The left phoneme is the previous kept note's, even when that note made no step for lack of a
    // singer; only the first step starts from silence.
    const char* before = steps.empty() ? silence : kept[k - 1].note.phoneme;
    steps.push_back(MakeStep(before, phoneme, note.start, note.length, voice.bank, voice.program, singer));
    if (k + 1 == kept.size()) {
      // Only after the last kept note, and only if it made a step, comes a one-frame step into
      // silence at its end.
      steps.push_back(MakeStep(phoneme, silence, note.start + note.length, 1, voice.bank, voice.program, singer));
    }
  }
  for (SequenceStep& step : steps) {
    // Each step stores the mean frame pitch and dynamics over its own frames, read from the values
    // filled earlier.
    const StepMeans means = MeanFrameValues(sequencer, step.anchor, step.anchor + step.length);
    step.meanPitch = means.pitch;
    step.meanDynamics = means.dynamics;
  }
}

void InsertRests(NoteSequencer& sequencer, StepList& steps) {
  // A gap between a step's end and the next anchor wider than the shortest stationary length gets
  // a rest: a copy of the earlier step turned into (its right phoneme, silence), one frame long at
  // its end, and the later step then starts from silence. E.g. with shortest 5, a step at 100 of
  // 20 frames and the next at 130 leave a gap of 10 > 5, so a rest goes in at 120.
  const int32_t shortest = StepMinStationary(sequencer);
  if (steps.empty()) return;
  for (auto q = steps.begin(), p = std::next(q); p != steps.end(); q = p, ++p) {
    const int64_t restEnd = int64_t{q->anchor} + q->length;
    // A gap equal to the shortest length keeps the steps joined.
    if (p->anchor - restEnd <= shortest) continue;
    SequenceStep rest = *q;
    SetStepName(rest.left, q->right);
    SetStepName(rest.right, StepSilence(*q));
    rest.anchor = static_cast<int32_t>(restEnd);
    rest.length = 1;
    steps.insert(p, rest);
    SetStepName(p->left, StepSilence(*p));
  }
}

void StripPhonemeMarks(NoteSequencer&, StepList& steps) {
  // A name longer than one character whose first "_0" is its last two characters loses that suffix
  // and sets its mark to 1. "a_0" becomes "a", while "x_0y_0" is left as it is.
  auto strip = [](char (&name)[SequenceStep::kNameBytes], int32_t& mark) {
    const size_t length = strnlen(name, sizeof name);
    if (length <= 1) return;
    const char* found = std::strstr(name, "_0");
    if (found != nullptr && found == name + length - 2) {
      name[length - 2] = '\0';
      mark = 1;
    }
  };
  for (SequenceStep& step : steps) {
    strip(step.left, step.leftMark);
    strip(step.right, step.rightMark);
  }
}

void ResolveSequenceUnits(NoteSequencer&, StepList& steps) {
  // q is the previous step in list order, not a pause inserted in front of the current one.
  SequenceStep* q = nullptr;
  for (auto it = steps.begin(); it != steps.end(); ++it) {
    SequenceStep& step = *it;
    // A pair without units is tried again. A pair into silence is tried as (silence, left) read
    // backwards. A pair between two phonemes is split into a pause into silence and a step out of
    // it, when both halves exist, a previous step exists and the anchors lie more than 3 frames
    // apart.
    step.range = LookupStepPair(step.singer, step.left, step.right);
    if (step.range.empty) {
      const char* s = StepSilence(step);
      if (Same(step.right, s)) {
        const UnitRange reversed = LookupStepPair(step.singer, s, step.left);
        if (!reversed.empty) {
          step.range = reversed;
          step.reversed = 1;
        }
      } else if (!Same(step.left, s)) {
        const UnitRange fromLeft = LookupStepPair(step.singer, s, step.left);
        const UnitRange toRight = LookupStepPair(step.singer, s, step.right);
        if (!fromLeft.empty && !toRight.empty && q != nullptr && int64_t{step.anchor} - q->anchor > 3) {
          // (a, b) becomes (a, silence) read from (silence, a), then (silence, b).
          const int32_t shortened = static_cast<int32_t>(std::floor(0.75 * (double(step.anchor) - q->anchor)));
          SequenceStep pause = step;
          SetStepName(pause.right, s);
          pause.anchor = q->anchor + shortened;
          pause.length = 1;
          pause.range = fromLeft;
          pause.reversed = 1;
          pause.leftMark = q->rightMark;
          pause.rightMark = step.leftMark;
          pause.leadingHalf = 0;
          pause.trailingHalf = 0;
          pause.gapFillerLength = 0;
          steps.insert(it, pause);
          q->length = shortened;
          SetStepName(step.left, s);
          step.range = toRight;
        }
      }
    }
    q = &step;
  }
  // Any step still without units is removed afterwards.
  for (auto it = steps.begin(); it != steps.end();) it = it->range.empty ? steps.erase(it) : std::next(it);
}

void TimeSequenceJoins(NoteSequencer& sequencer, StepList& steps) {
  if (steps.empty()) return;
  SequenceStep& first = steps.front();
  // The first step's leading half is span B of the region it enters with; the last step's trailing
  // half is set the same way from its outgoing region below.
  first.leadingHalf = SpanBLength(IncomingRegion(first.chosen, first.reversed != 0));
  for (auto q = steps.begin(); std::next(q) != steps.end();) {
    auto next = std::next(q);
    // JoinSteps times each neighbouring pair; a result of 1.0 inserts its step between them.
    JoinResult join = JoinSteps(sequencer, *q, *next);
    if (join.value == 1.0f) {
      // q now ends in silence: the join before it is timed again.
      if (q != steps.begin()) TimeStepJoin(sequencer, *std::prev(q), *q);
      steps.insert(next, join.step);
    }
    // q moves on to the old next step, so an inserted step is not joined again here.
    q = next;
  }
  SequenceStep& last = steps.back();
  last.trailingHalf = SpanBLength(OutgoingRegion(last.chosen, last.reversed != 0));
  // The last step counts as joined only when both halves are non-zero; if it ends in silence, it
  // is then as long as its trailing half.
  if (last.leadingHalf > 0 && last.trailingHalf > 0) {
    last.joined = 1;
    if (Same(last.right, StepSilence(last))) last.length = last.trailingHalf;
  }
  const int32_t limit = ScoreFrameLimit(sequencer);
  // Every step that has no chosen part, was not joined, or whose halves would reach before frame 0
  // or past the plan limit is removed.
  for (auto it = steps.begin(); it != steps.end();) {
    const bool usable = it->chosen.part != nullptr && it->joined != 0 && int64_t{it->anchor} - it->leadingHalf >= 0 &&
                        int64_t{it->anchor} + it->trailingHalf <= limit;
    it = usable ? std::next(it) : steps.erase(it);
  }
}

bool PushStepEvent(NoteSequencer& sequencer, const SequenceStep& p, bool notFirstOfRun) {
  // Nothing is pushed without a timeline or part, with a negative half, or with both halves 0. The
  // result is false then, and also when the push yields no event.
  if (sequencer.timeline == nullptr || p.chosen.part == nullptr || p.leadingHalf < 0 || p.trailingHalf < 0 ||
      (p.leadingHalf == 0 && p.trailingHalf == 0)) {
    return false;
  }
  TrackTimeline& timeline = *sequencer.timeline;
  const int32_t n = p.leadingHalf;
  const int32_t m = p.trailingHalf;
  NoteEventIterator it = timeline.PushNoteEvent(n + m);
  if (it.storage == nullptr) return false;
  NoteEvent& event = *it;
  event.leftPhoneme = PhonemeIndexByName(p.dictionary, p.left);
  event.rightPhoneme = PhonemeIndexByName(p.dictionary, p.right);
  event.candidate = p.chosen;
  // Only the first step of a run resets the transition.
  event.transitionReset = notFirstOfRun ? 0 : 1;
  event.preferredPart = FindPreferredSiblingPart(p.chosen.part);
  event.stationary = 0;
  event.overlap = -1;
  event.splitPoint = n;
  event.bank = p.bank;
  event.program = p.program;
  event.leftMark = p.leftMark;
  event.rightMark = p.rightMark;
  event.reversed = p.reversed;
  event.firstRegion = 0;
  event.secondRegion = 1;
  event.joinedAtStart = 0;
  event.joinedAtEnd = 0;

  const bool reversed = p.reversed != 0;
  // A reversed step plays its second stored region in the first half and its first region in the
  // second.
  const UnitRegionRecord* recordA = CandidateRegion(p.chosen, reversed ? 1 : 0);
  const UnitRegionRecord* recordB = CandidateRegion(p.chosen, reversed ? 0 : 1);
  const OrientedRegion A = Orient(recordA, reversed);
  const OrientedRegion B = Orient(recordB, reversed);
  const double lastA = A.At(A.end, -1.0);
  const double lastB = B.At(B.end, -1.0);

  // First half: the left phoneme, frames 0 .. n - 1.
  if (n == 0) {
    event.firstHalfFlag = 1;
  } else if (n < A.core) {
    event.firstHalfFlag = 1;
    // When the core is longer than the half, the shortfall F (a tenth of it for a voiced phoneme)
    // is cut from the core's end for the unvoiced and whisper classes and from its start
    // otherwise, and the rest is spread over n frames. E.g. core 20, n 10 and an unvoiced plosive
    // give F 10, read from the mark start at one frame per frame; a voiced phoneme outside those
    // classes gives F 1, starting one frame in and stepping 1.9.
    const double F = (A.core - n) * (IsVoicedPhoneme(p.left, p.dictionary) ? 0.1 : 1.0);
    double coreStart = A.markStart;
    double coreEnd = A.markEnd;
    if (ShortensAtCoreEnd(p.dictionary, p.left)) {
      coreEnd = A.At(coreEnd, -F);
    } else {
      coreStart = A.At(coreStart, F);
    }
    for (int32_t i = 0; i < n; ++i) {
      const double x = A.At(coreStart, i * (A.core - F) / n);
      SetSlot(timeline, event.startFrame + i, OrientedRegion::Clamp(x, coreStart, A.At(coreEnd, -1.0)), 0);
    }
  } else if (n <= A.length) {
    // A half that is no longer than the region but at least the core plays the n frames that end
    // at markEnd, one frame per frame.
    event.firstHalfFlag = 0;
    for (int32_t i = 0; i < n; ++i) {
      SetSlot(timeline, event.startFrame + i, OrientedRegion::Clamp(A.At(A.markEnd, double(i) - n), A.first, lastA), 0);
    }
  } else {
    const auto* looping = dynamic_cast<const CDBVArticulationTargetPhUPart*>(p.chosen.part);
    // A half longer than the region has the region stretched evenly over n frames. The exception
    // is a forward step on a long unvoiced unit with a looping part and a record that needs more
    // than four times the region; it loops instead.
    const bool stretch = reversed || !IsLongUnvoicedUnit(p.left, p.dictionary, p.chosen.part) ||
                         n <= 4 * int64_t{A.length} || looping == nullptr || recordA == nullptr;
    if (stretch) {
      for (int32_t i = 0; i < n; ++i) {
        const double x = n > 1 ? A.At(A.first, double(i) * (A.length - 1) / (n - 1)) : A.first;
        SetSlot(timeline, event.startFrame + i, OrientedRegion::Clamp(x, A.first, lastA), 0);
      }
    } else {
      PlayLoopedHalf(sequencer, event, *recordA, n, looping->pairValues[0], looping->pairValues[1]);
    }
  }

  // Second half: the right phoneme, frames n .. n + m - 1.
  const int32_t start = event.startFrame + n;
  if (m == 0) {
    event.secondHalfFlag = 1;
  } else if (m < B.core) {
    event.secondHalfFlag = 1;
    // The second half uses the same shortfall rule, trimmed only at the core's end, with positions
    // running from markStart over core - 1 - D frames. Core 20, m 10 and an unvoiced phoneme give
    // D 10 and one frame per frame.
    const double D = (B.core - m) * (IsVoicedPhoneme(p.right, p.dictionary) ? 0.1 : 1.0);
    const double stop = B.At(B.markEnd, -D - 1.0);
    for (int32_t i = 0; i < m; ++i) {
      const double x = m > 1 ? B.At(B.markStart, double(i) * (B.core - 1 - D) / (m - 1)) : B.markStart;
      SetSlot(timeline, start + i, OrientedRegion::Clamp(x, B.markStart, stop), 0);
    }
  } else if (m <= B.length) {
    event.secondHalfFlag = 0;
    // Reads m frames from markStart at natural speed.
    const double stop = B.At(B.markStart, m - 1.0);
    for (int32_t i = 0; i < m; ++i) {
      SetSlot(timeline, start + i, OrientedRegion::Clamp(B.At(B.markStart, i), B.markStart, stop), 0);
    }
  } else {
    event.secondHalfFlag = 0;
    for (int32_t i = 0; i < m; ++i) {
      // The region is stretched evenly from its first to its last frame; a single frame plays the
      // first.
      const double x = m > 1 ? B.At(B.first, double(i) * (B.length - 1) / (m - 1)) : B.first;
      SetSlot(timeline, start + i, OrientedRegion::Clamp(x, B.first, lastB), 0);
    }
  }
  return true;
}

bool PushSequenceRun(NoteSequencer& sequencer, StepList::iterator first, StepList::iterator end) {
  if (sequencer.timeline == nullptr) return false;
  TrackTimeline& timeline = *sequencer.timeline;
  const int64_t count = std::distance(first, end);
  bool pushedAll = true;
  // k counts every step of the run, pushed or not, so region numbers keep their places.
  int32_t k = 0;
  // Within a run the unit is read straight through: from the earlier pair's second region to the
  // later pair's first, along the earlier step's planned length.
  auto spanPositions = [&](const SequenceStep& from, const SequenceStep& to, int32_t a, int32_t b) {
    const UnitRegionRecord* out = CandidateRegion(from.chosen, 1);
    const UnitRegionRecord* in = CandidateRegion(to.chosen, 0);
    if (out == nullptr || in == nullptr || from.plannedLength == 0) return;
    const double s = out->firstFrame;
    const double t = in->endFrame;
    for (int32_t j = a; j < b; ++j) {
      if (FrameSlot* slot = timeline.FrameSlotAt(j)) {
        // Positions run linearly from the outgoing region's first frame at the earlier anchor to
        // the incoming region's end after plannedLength frames. For example, s 50, t 90, length 40
        // and anchor 1000 give 70 at frame 1020. Nothing is written when a region is missing or
        // the length is 0.
        slot->unitPosition = static_cast<float>((t - s) * (double(j) - from.anchor) / from.plannedLength + s);
      }
    }
  };
  for (auto it = first; it != end; ++it, ++k) {
    if (!PushStepEvent(sequencer, *it, k > 0)) {
      pushedAll = false;
      continue;
    }
    NoteEvent& event = *timeline.LastNoteEvent();
    const bool reversed = it->reversed != 0;
    // Regions are numbered across the run, two per step, swapped for a reversed step.
    event.firstRegion = 2 * k + (reversed ? 1 : 0);
    event.secondRegion = 2 * k + (reversed ? 0 : 1);
    if (count <= 1) continue;
    // In a run of two or more, the half toward each neighbour is rewritten as a straight read
    // through the shared unit and marked joined. This replaces what PushStepEvent wrote there.
    if (k < count - 1) {
      spanPositions(*it, *std::next(it), event.startFrame + event.splitPoint, event.endFrame);
      event.joinedAtEnd = 1;
    }
    if (k > 0) {
      spanPositions(*std::prev(it), *it, event.startFrame, event.startFrame + event.splitPoint);
      event.joinedAtStart = 1;
    }
  }
  // True only when every step of the run was pushed.
  return pushedAll;
}

void PushStepStationary(NoteSequencer& sequencer, const SequenceStep& step) {
  // Fills the step's right phoneme for its gap-filler length, starting where its trailing half
  // ends.
  FillStationaryFrames(sequencer, step.gapFillerLength, step.right, StepMinStationary(sequencer), false,
                       step.anchor + step.trailingHalf, step.bank, step.program, step.rightMark);
}

void PlanScore(NoteSequencer& sequencer, const Score* score) {
  // Nothing is planned without a score, a timeline, an instance or a positive frame rate.
  if (score == nullptr || sequencer.timeline == nullptr || sequencer.instance == nullptr) return;
  if (FramesPerSecond(sequencer) <= 0.0) return;
  TrackTimeline& timeline = *sequencer.timeline;
  // The timeline is reset before filling, and the pitch, dynamics and voice curves must exist
  // before the steps are built, since the steps read them.
  timeline.Reset();
  FillScorePitch(sequencer, *score);
  FillScoreDynamics(sequencer, *score);
  ApplyVoiceChanges(sequencer, *score);

  StepList steps;
  BuildSequenceSteps(sequencer, *score, steps);
  // Each stage can empty the list, so it is checked again before the next stage relies on a step.
  if (steps.empty()) return;
  InsertRests(sequencer, steps);
  StripPhonemeMarks(sequencer, steps);
  NormaliseStepNames(sequencer, steps);
  if (steps.empty()) return;
  ResolveSequenceUnits(sequencer, steps);
  if (steps.empty()) return;
  ScoreSequence(sequencer, steps);
  TimeSequenceJoins(sequencer, steps);
  if (steps.empty()) return;

  // Runs: consecutive pairs of one unit, neither the run's first step nor the next one reversed.
  const int32_t shortest = StepMinStationary(sequencer);
  const SequenceStep* previousLast = nullptr;
  for (auto runStart = steps.begin(); runStart != steps.end();) {
    auto runEnd = std::next(runStart);
    // A run grows while both its first step and the candidate read forward and the candidate's
    // unit follows the previous one's.
    while (runEnd != steps.end() && runStart->reversed == 0 && runEnd->reversed == 0 &&
           DBUnitRef::Precedes(std::prev(runEnd)->chosen, runEnd->chosen) && runEnd->chosen.part != nullptr) {
      ++runEnd;
    }
    // The previous run's last step fills its gap before the silence up to this run is planned.
    if (previousLast != nullptr && previousLast->gapFillerSet != 0) {
      FillStationaryFrames(sequencer, previousLast->gapFillerLength, previousLast->right, shortest, false,
                           previousLast->anchor + previousLast->trailingHalf, previousLast->bank,
                           previousLast->program, previousLast->rightMark);
    }
    // Silence up to the run (measured from what is planned, so a step that pushed nothing shifts none).
    AdvanceTimeline(sequencer, runStart->anchor - runStart->leadingHalf - timeline.PlannedFrameCount());
    PushSequenceRun(sequencer, runStart, runEnd);
    previousLast = &*std::prev(runEnd);
    runStart = runEnd;
  }

  const SequenceStep& last = steps.back();
  // The tail is silence to 0.1 s past the last step's trailing half, capped at the plan limit;
  // there is none when the cap leaves nothing past it.
  const int64_t w = int64_t{last.anchor} + last.trailingHalf;
  const int64_t end = std::min<int64_t>(ScoreFrameLimit(sequencer), w + SecondsToFrames(sequencer, 0.1));
  if (end > w) AdvanceTimeline(sequencer, static_cast<int>(end - timeline.PlannedFrameCount()));
  // Marked-phoneme levels are updated once the plan is complete; the trace is flushed only when it
  // is open.
  UpdateMarkedPhonemeLevels(sequencer, 0);

  if (sequencer.trace.IsOpen()) FlushTraceNotes(sequencer);
}

}  // namespace TKZ5
