#include "score/note_sequencer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <mutex>
#include <shared_mutex>

#include "score/stationary_fill.h"
#include "score/synth_instance_services.h"
#include "score/track_timeline.h"
#include "voicedb/unit_chunks.h"

namespace TKZ5 {

NotePlanContext::NotePlanContext(double period, TrackTimeline* track)
    : framePeriod(period), fluctuation(std::make_unique<FluctuationSource>()), timeline(track) {
  // Contours are shaped without random variation: every draw returns its base.
  fluctuation->enabled = 0;
  std::memset(static_cast<void*>(messages), 0, sizeof messages);
}

NoteSequencer::NoteSequencer() : planner_(&NoPlanNotePlanner()) {
  ResetDecoderState();
  unitCache.clear();
}

NoteSequencer::~NoteSequencer() { ReleaseUnitCache(); }

void NoteSequencer::Bind(SynthInstanceServices* owner, TrackTimeline* track) {
  ResetDecoderState();
  instance = owner;
  timeline = track;
  NewContext();
  // A fill forms up to one run per frame before it absorbs the short ones: with room for a run per
  // frame of the timeline neither list grows inside a render call, as no fill is longer than the
  // timeline. A fill covers part of one note, or of the previous note up to the start of the note
  // joined to it (which a join keeps within the join window or the attack lead of its end), and a note
  // lasts at most the 16,383 ms its length field holds (2,000 ms in the real-time mode), while the
  // engine's timeline holds over 35 s of frames at any rate and block size. Commit bounds where a note
  // ends (less than the timeline's frame count past the decode frame), not its length: that bound alone
  // would let a note that started before the decode frame be longer than the timeline by as much as it
  // is late.
  const size_t longestFill = timeline != nullptr ? static_cast<size_t>(std::max(timeline->FrameCount(), 0)) : 0;
  runList.reserve(std::max(static_cast<size_t>(kStationaryRunCapacity), longestFill));
  partRunList.reserve(std::max(static_cast<size_t>(kStationaryPartRunCapacity), longestFill));
  RebuildUnitLookup(*this);
  const float weights[4] = {1.0f, 0.5f, 1.0f, 0.5f};
  std::copy(std::begin(weights), std::end(weights), std::begin(candidateCostWeights));
}

void NoteSequencer::RestartPlanning() {
  ResetDecoderState();
  NewContext();
}

void NoteSequencer::NewContext() {
  context.reset();
  const double period = instance != nullptr ? instance->FramePeriod() : 0.0;
  context = std::make_unique<NotePlanContext>(period, timeline);
}

void NoteSequencer::ResetDecoderState() {
  currentMessage = 0;
  ClearNoteMessage(messages[0]);
  ClearNoteMessage(messages[1]);
  currentSegments = 0;
  ClearNoteSegments(segments[0]);
  ClearNoteSegments(segments[1]);
  runningStatus = 0;
  letter = kNone;
  field = kNone;
  lastDataMsb = kNone;
  characterLimit = 0;
  phonemeIndex = 0;
  characterPosition = 0;
  bendRange = kDefaultBendRange;
  lastPlannedEnd = 0;
  presets.ResetDefaults();
  fluctuation[0].enabled = 1;
  fluctuation[1].enabled = 1;
  fluctuation[1].useTables = 1;
  // A new run draws the same values as the first run did.
  for (FluctuationSource& source : fluctuation) source.ForgetDraws();
  held = 0;
  fresh = 1;
}

void NoteSequencer::ReleaseUnitCache() {
  // Engines rendering with these parts read their caches meanwhile.
  std::unique_lock cacheLock(UnitFrameCacheMutex());
  for (CDBDataPhUPart* part : unitCache) {
    if (part != nullptr) part->ClearCache();
  }
  unitCache.clear();
}

bool NoteSequencer::Realtime() const { return timeline != nullptr && timeline->realtime != 0; }

int32_t NoteSequencer::MsToFrames(float ms) const {
  if (instance == nullptr) return 0;
  const float hop = std::trunc(instance->Hop());
  if (!(hop >= 1.0f)) return 0;
  const float frames = ms * 0.001f * instance->SampleRate() / hop;
  if (!std::isfinite(frames) || std::fabs(frames) > 2.0e9f) return 0;
  return static_cast<int32_t>(std::round(frames));
}

int32_t NoteSequencer::DelayedFrame(int frame) const {
  return static_cast<int32_t>(std::clamp<int64_t>(int64_t{frame} + DelayFrames(), INT32_MIN, INT32_MAX));
}

void AdvanceNoteSegment(NoteSequencer& sequencer) {
  sequencer.currentSegments = (sequencer.currentSegments + 1) & 1;
  ClearNoteSegments(sequencer.CurrentSegments());
}

}  // namespace TKZ5
