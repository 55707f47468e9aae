/*
 * Holds one track's timeline: per-frame slots and parameters addressed modulo the frame count, a
 * ring of planned note events, a ring of committed note records, the control curves with their
 * defaults, and the host phoneme list. Setup sizes everything from a preroll and span in samples.
 * Reset and SwitchMode empty it between scores or modes. PushNoteEvent, TruncateLastNoteEvent and
 * PopLastNoteEvent keep each frame's slot pointing at the event that covers it. Curve points are
 * appended in frame order and read back by binary search, and phoneme entries are handed out
 * round-robin by TakePhonemeEntry.
 */
#include "score/track_timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace TKZ5 {

namespace {

// Curve defaults after a sequenced reset, by curve number. Curve 16's real-time default is kept apart.
constexpr float kCurveTableDefaults[TrackTimeline::kCurveCount] = {
    1.0f, 0.0f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.6f, 0.0f,
    0.0f, 0.5f, 0.0f, 0.5f, 1.0f, 0.0f, 0.0f, 0.0f, 0.5f, 0.5f, -1.0f, -1.0f};
// Default of the mode-dependent curve in real-time mode; SetCurveDefault clamps it to 0.5..1, and
// ResetCurveDefaults and a sequenced reset restore it.
constexpr float kDefault16 = 0.5f;

// A frame count beyond any score the engine plans (about 100 minutes at 44,100 Hz): larger set-ups are
// refused instead of allocating without bound.
constexpr int64_t kMaxFrameCount = int64_t{1} << 21;

// Zeroes the entry and leaves exactly one phoneme, "a", with flag 0: the single entry of a fresh
// or rewound list.
void SetToA(PhonemeEntry& entry) {
  std::memset(&entry, 0, sizeof entry);
  entry.count = 1;
  entry.phonemes[0][0] = 'a';
}

}  // namespace

void NoteEvent::Rebuild() {
  startFrame = 0;
  endFrame = 0;
  splitPoint = 0;
  firstHalfFlag = 0;
  secondHalfFlag = 0;
  // -1 here, while PushNoteEvent sets -2 to mark an event that has just been pushed.
  leftPhoneme = -1;
  rightPhoneme = -1;
  candidate = DefaultUnitCandidate;
  preferredPart = nullptr;
  stationary = 0;
  overlap = 0;
  transitionReset = 1;
  transition.Reset(0);
  stretchLength = 0;
  positionLimit = 0;
  bank = 0;
  program = 0;
  leftMark = 0;
  rightMark = 0;
  reversed = 0;
  firstRegion = -1;
  secondRegion = -1;
  joinedAtStart = 0;
  joinedAtEnd = 0;
}

// The phoneme list is allocated here, while frames, rings and curves only get storage in Setup;
// curve defaults start from the sequenced table.
TrackTimeline::TrackTimeline() : phonemes_(tkz::platform::MakeAlignedArray<PhonemeEntry>(kPhonemeListLength)) {
  std::copy(std::begin(kCurveTableDefaults), std::end(kCurveTableDefaults), curveDefaults_);
}

TrackTimeline::~TrackTimeline() = default;

bool TrackTimeline::Setup(int preroll, int span, int hop) {
  // Everything of the previous set-up is released first, so a refused or failed set-up leaves no
  // stale frames.
  Release();
  if (hop <= 0) return false;
  // Summed in 64 bits so two large ints cannot overflow. Example: preroll 1000 and span 9000 at
  // hop 256 give ceil(10000 / 256) = 40, and 40 * 2 + 1 = 81 frames.
  const float samples = static_cast<float>(int64_t{preroll} + int64_t{span});
  const int64_t n = static_cast<int64_t>(std::ceil(samples / static_cast<float>(hop))) * 2 + 1;
  // A negative preroll plus span can make n below 1: -1000 samples at hop 256 give ceil(-3.9) * 2
  // + 1 = -5.
  if (n < 1 || n > kMaxFrameCount) return false;
  const int32_t frames = static_cast<int32_t>(n);

  bool ok = true;
  // Slots come from zeroed pages, which is why FrameSlot's built state must be all zero bytes.
  // Params are built by new, so each gets its member defaults.
  slots_.reset(static_cast<FrameSlot*>(tkz::platform::AlignedZeroPages(static_cast<size_t>(frames), sizeof(FrameSlot))));
  params_.reset(new (std::nothrow) FrameParams[static_cast<size_t>(frames)]);
  // Both frame arrays are dropped together; frameCount_ stays 0 from Release, so FrameIndex yields
  // -1 and the frame accessors return null.
  if (!slots_ || !params_) {
    slots_.reset();
    params_.reset();
    ok = false;
  } else {
    frameCount_ = frames;
  }
  // Each resize is written before "&& ok", so it is still attempted after an earlier failure; the
  // result reports whether all of them succeeded.
  ok = events_.Resize(kSequencedEventLimit) && ok;
  // Sequenced curves may hold one point per frame; SwitchMode uses this limit when it returns to
  // sequenced mode.
  curvePointLimit_ = frames;
  for (ControlCurve& curve : curves_) ok = curve.Resize(frames) && ok;
  ok = records_.Resize(kNoteRecordLimit) && ok;
  // The frames were just built in their reset state: only the rest is reset.
  ResetAllButFrames();
  playParameters[0] = 0;
  playParameters[1] = 0;
  playParameters[2] = 1;
  controllers[0] = 60;
  controllers[1] = 500;
  controllers[2] = 20;
  controllers[3] = 64;
  byteController = 0;
  // When no fresh zeroed block can be had, the current block is zeroed in place; either way entry
  // 0 then becomes "a".
  if (!ClearPhonemes()) std::memset(phonemes_.get(), 0, sizeof(PhonemeEntry) * kPhonemeListLength);
  phonemeEntryCount = 1;
  phonemePosition = 0;
  currentPhonemeEntry = -1;
  SetToA(phonemes_[0]);
  return ok;
}

// Replaces the whole list with a new zeroed 16-aligned block; on failure the old block stays and
// false is returned.
bool TrackTimeline::ClearPhonemes() {
  void* block = tkz::platform::AlignedCalloc16(kPhonemeListLength, sizeof(PhonemeEntry));
  if (block == nullptr) return false;
  phonemes_.reset(static_cast<PhonemeEntry*>(block));
  return true;
}

void TrackTimeline::Reset() {
  FrameSlot* slots = slots_.get();
  FrameParams* params = params_.get();
  // Only the event and note pointers and the flag are cleared; unitPosition and holdFlag keep
  // their values. With no frames the loop does not run.
  for (int32_t i = 0; i < frameCount_; ++i) {
    slots[i].event = nullptr;
    slots[i].flag = 0;
    slots[i].note = nullptr;
    params[i].ResetForScore();
  }
  ResetAllButFrames();
}

void TrackTimeline::ResetAllButFrames() {
  events_.Clear();
  records_.Clear();
  for (ControlCurve& curve : curves_) curve.Clear();
  // Defaults are restored only in sequenced mode, so host-set defaults survive a real-time reset.
  if (realtime == kSequenced) {
    std::copy(std::begin(kCurveTableDefaults), std::end(kCurveTableDefaults), curveDefaults_);
    realtimeDefault16_ = kDefault16;
  }
}

// The phoneme list, controllers and curve defaults are not touched here.
void TrackTimeline::Release() {
  slots_.reset();
  params_.reset();
  frameCount_ = 0;
  events_.Resize(0);
  records_.Resize(0);
  for (ControlCurve& curve : curves_) curve.Resize(0);
  firstEventSlot = nullptr;
}

bool TrackTimeline::SwitchMode(Mode mode) {
  realtime = mode;
  // realtime is set before Reset, so the defaults are restored according to the new mode.
  Reset();
  const bool live = mode == kRealtime;
  const int32_t eventLimit = live ? kRealtimeEventLimit : kSequencedEventLimit;
  const int32_t curveLimit = live ? kRealtimeCurveLimit : curvePointLimit_;
  // A ring already at the mode's limit keeps its storage (Reset emptied it, as between two scores); the
  // others are all freed before any is made again, so the two modes' rings are never held at once.
  if (events_.Limit() != eventLimit) events_.Resize(0);
  for (ControlCurve& curve : curves_) {
    if (curve.Limit() != curveLimit) curve.Resize(0);
  }
  // False when any ring could not reach its limit; every curve is still attempted.
  bool ok = events_.Limit() == eventLimit || events_.Resize(eventLimit);
  for (ControlCurve& curve : curves_) ok = (curve.Limit() == curveLimit || curve.Resize(curveLimit)) && ok;
  return ok;
}

// Unlike ResetAllButFrames, this restores the table whatever the mode.
void TrackTimeline::ResetCurveDefaults() {
  for (int curve = 0; curve < kCurveCount; ++curve) {
    // Curves 1, 3, 15, 18 and 20 keep what they hold.
    if (curve == 1 || curve == 3 || curve == 15 || curve == 18 || curve == 20) continue;
    curveDefaults_[curve] = kCurveTableDefaults[curve];
  }
  realtimeDefault16_ = kDefault16;
}

void TrackTimeline::ResetPhonemeList() {
  // Entries after the first stay in memory, but the count of 1 hides them.
  phonemeEntryCount = 1;
  phonemePosition = 0;
  currentPhonemeEntry = -1;
  SetToA(phonemes_[0]);
}

// ---- frames ----

int32_t TrackTimeline::FrameIndex(int frame) const {
  // Example with 81 frames: frame -5 gives -5 % 81 = -5, then 76; frame 85 gives 4.
  if (frameCount_ <= 0) return -1;
  const int32_t r = frame % frameCount_;
  return r < 0 ? r + frameCount_ : r;
}

FrameSlot* TrackTimeline::FrameSlotAt(int frame) {
  const int32_t i = FrameIndex(frame);
  return i < 0 ? nullptr : &slots_[i];
}

FrameParams* TrackTimeline::FrameParamsAt(int frame) {
  const int32_t i = FrameIndex(frame);
  return i < 0 ? nullptr : &params_[i];
}

// Slots of frames [from, to) that point at nothing afterwards. At most N slots are visited: further
// frames share their storage.
void TrackTimeline::ClearSlotsOf(int from, int to) {
  if (frameCount_ <= 0 || to <= from) return;
  // Example with 81 frames, from 0 to 200: first = max(0, 119) = 119, so frames 119..199 are
  // visited, one per slot.
  const int64_t first = std::max<int64_t>(from, int64_t{to} - frameCount_);
  for (int64_t f = first; f < to; ++f) {
    FrameSlot& slot = slots_[FrameIndex(static_cast<int>(f))];
    slot.event = nullptr;
    slot.flag = 0;
  }
}

// ---- note events ----

int32_t TrackTimeline::PlannedFrameCount() const { return events_.Count() == 0 ? 0 : events_.Back().endFrame; }

NoteEventIterator TrackTimeline::PushNoteEvent(int length) {
  // Each event starts where the last one ended, so planned events lie end to end.
  const int32_t start = PlannedFrameCount();
  NoteEvent* event = events_.Push();
  // A full ring returns End() and leaves the slots untouched.
  if (event == nullptr) return events_.End();
  event->Rebuild();
  event->startFrame = start;
  // A negative length gives an end before the start; then no slot is claimed.
  event->endFrame = static_cast<int32_t>(std::clamp<int64_t>(int64_t{start} + length, INT32_MIN, INT32_MAX));
  event->leftPhoneme = -2;
  event->rightPhoneme = -2;
  if (frameCount_ > 0 && event->endFrame > start) {
    // As in ClearSlotsOf, only the last frameCount_ frames are written, and a later frame wins a
    // shared slot.
    const int64_t first = std::max<int64_t>(start, int64_t{event->endFrame} - frameCount_);
    for (int64_t f = first; f < event->endFrame; ++f) {
      FrameSlot& slot = slots_[FrameIndex(static_cast<int>(f))];
      slot.event = event;
      slot.flag = 0;
    }
  }
  return events_.IteratorFor(event);
}

void TrackTimeline::TruncateLastNoteEvent(int length) {
  if (events_.Count() == 0) return;
  NoteEvent& event = events_.Back();
  const int32_t oldEnd = event.endFrame;
  event.endFrame = static_cast<int32_t>(std::clamp<int64_t>(int64_t{event.startFrame} + length, INT32_MIN, INT32_MAX));
  // Only shrinking changes slots; growing the event does not claim the new frames. The max makes a
  // negative length clear from the start frame.
  if (event.endFrame < oldEnd) ClearSlotsOf(std::max(event.endFrame, event.startFrame), oldEnd);
}

NoteEventIterator TrackTimeline::PopLastNoteEvent() {
  if (events_.Count() == 0) return events_.End();
  const NoteEvent& event = events_.Back();
  ClearSlotsOf(event.startFrame, event.endFrame);
  events_.PopBack();
  // The new last event, or End() when the ring is now empty.
  return events_.Count() == 0 ? events_.End() : events_.Last();
}

// ---- note records ----

NoteRecordIterator TrackTimeline::PushNoteRecord(int soundStart, int soundEnd, int start, int length, int flag) {
  // The previous record is cut to end one frame before the new start, even when the push below
  // then fails.
  if (records_.Count() > 0 && records_.Back().end > start) records_.Back().end = start - 1;
  NoteRecord* record = records_.Push();
  if (record == nullptr) return records_.End();
  *record = NoteRecord{};
  record->soundStart = soundStart;
  record->soundEnd = soundEnd;
  record->start = start;
  // 64-bit sum clamped to the int range, as for events.
  record->end = static_cast<int32_t>(std::clamp<int64_t>(int64_t{start} + length, INT32_MIN, INT32_MAX));
  record->flag = flag;
  record->multiphoneKind = 0;
  return records_.IteratorFor(record);
}

// out is left untouched when there are no records.
bool TrackTimeline::LastNote(NoteRecordIterator& out) const {
  if (records_.Count() == 0) return false;
  out = records_.Last();
  return true;
}

// ---- curves ----

void TrackTimeline::CurveAddPoint(int curve, int frame, float value) {
  if (!ValidCurve(curve)) return;
  ControlCurve& points = curves_[curve];
  // Sequenced curves keep frames non-decreasing: an earlier point is dropped and a point at the
  // last frame overwrites its value. Real-time curves instead drop every point at or after the new
  // frame.
  if (realtime == kSequenced) {
    if (points.Count() > 0) {
      ControlPoint& last = points.Back();
      if (frame < last.frame) return;
      if (frame == last.frame) {
        last.value = value;
        return;
      }
    }
  } else {
    while (points.Count() > 0 && points.Back().frame >= frame) points.PopBack();
  }
  // When the ring is full the point is dropped silently.
  if (ControlPoint* point = points.Push()) *point = ControlPoint{frame, value};
}

void TrackTimeline::CurveAddDefaultPoint(int curve, int frame) { CurveAddPoint(curve, frame, CurveDefaultValue(curve)); }

float TrackTimeline::CurveValueAt(int curve, int frame) const {
  if (!ValidCurve(curve)) return 0.0f;
  const ControlCurve& points = curves_[curve];
  // First point after the frame asked for; the value is the one of the point before it.
  int32_t low = 0;
  int32_t high = points.Count();
  // Upper-bound search. Example with points at frames 10 and 20: frame 15 ends with low 1 and
  // reads the first point, frame 20 reads the second, frame 5 gets the default.
  while (low < high) {
    const int32_t mid = low + (high - low) / 2;
    if (points.At(mid).frame > frame) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return low == 0 ? CurveDefaultValue(curve) : points.At(low - 1).value;
}

float TrackTimeline::CurveDefaultValue(int curve) const {
  // The fixed-zero curve and invalid numbers always read 0.
  if (!ValidCurve(curve) || curve == kCurveFixedZero) return 0.0f;
  if (curve == kCurveModeDependent && realtime == kRealtime) return realtimeDefault16_;
  return curveDefaults_[curve];
}

void TrackTimeline::SetCurveDefault(int curve, float value) {
  if (!ValidCurve(curve) || curve == kCurveFixedZero) return;
  if (curve == kCurveModeDependent && realtime == kRealtime) {
    // Example: 0.3 is stored as 0.5 and 1.4 as 1.0.
    realtimeDefault16_ = std::clamp(value, 0.5f, 1.0f);
    return;
  }
  curveDefaults_[curve] = value;
}

const ControlCurve* TrackTimeline::Curve(int curve) const { return ValidCurve(curve) ? &curves_[curve] : nullptr; }

// ---- phonemes and controls ----

int TrackTimeline::SetPhonemeList(const PhonemeEntry* entries, int count, int bank, int program) {
  // A null list or a negative count gives an empty list; larger counts are capped at the list
  // length.
  if (entries == nullptr || count < 0) count = 0;
  count = std::min(count, kPhonemeListLength);
  phonemeEntryCount = count;
  phonemePosition = 0;
  currentPhonemeEntry = -1;
  for (int i = 0; i < count; ++i) {
    const PhonemeEntry& from = entries[i];
    PhonemeEntry& to = phonemes_[i];
    std::memset(&to, 0, sizeof to);
    // A host entry claiming more phonemes than the record holds keeps the ones it has; a name without
    // its NUL keeps its first 16 characters.
    to.count = std::min<uint8_t>(from.count, PhonemeEntry::kMaxPhonemes);
    for (int j = 0; j < to.count; ++j) {
      to.flags[j] = from.flags[j];
      const char* name = from.phonemes[j];
      // The memset above leaves the terminating zero after the copied characters.
      const size_t length = strnlen(name, PhonemeEntry::kPhonemeChars - 1);
      std::memcpy(to.phonemes[j], name, length);
    }
  }
  // Bank and program are kept as the defaults of their curves.
  curveDefaults_[kCurveBank] = static_cast<float>(bank);
  curveDefaults_[kCurveProgram] = static_cast<float>(program);
  return 0;
}

int TrackTimeline::MovePhonemePosition(int step) {
  const int64_t count = phonemeEntryCount;
  if (count <= 0) {
    phonemePosition = 0;
    return 0;
  }
  // Step 0 rewinds to entry 0; any other step moves relative to the current position with
  // wrap-around.
  const int64_t base = step != 0 ? phonemePosition : 0;
  int64_t delta = step;
  // Example with 5 entries at position 3: step 7 gives delta 2 and position 5, wrapped to 0. Step
  // -7 gives delta -2 (the sign is kept) and position 1. Step -4 gives -1, wrapped to 4.
  if (std::llabs(delta) >= count) delta %= count;
  int64_t position = base + delta;
  if (position < 0) {
    position += count;
  } else if (position >= count) {
    position -= count;
  }
  phonemePosition = static_cast<int32_t>(position);
  return 0;
}

const PhonemeEntry* TrackTimeline::TakePhonemeEntry() {
  if (phonemeEntryCount <= 0 || phonemes_ == nullptr) return nullptr;
  // A position left out of range by a shorter list restarts at 0.
  if (phonemePosition < 0 || phonemePosition >= phonemeEntryCount) phonemePosition = 0;
  currentPhonemeEntry = phonemePosition;
  // The taken entry becomes current, and the position moves on, wrapping after the last entry.
  if (++phonemePosition >= phonemeEntryCount) phonemePosition = 0;
  return &phonemes_[currentPhonemeEntry];
}

const PhonemeEntry* TrackTimeline::CurrentPhonemeEntry() const {
  if (currentPhonemeEntry < 0 || currentPhonemeEntry >= phonemeEntryCount || phonemes_ == nullptr) return nullptr;
  return &phonemes_[currentPhonemeEntry];
}

int TrackTimeline::SetController(int type, int value) {
  // Only types 0..3 are accepted; others return -1.
  if (type < 0 || type > 3) return -1;
  controllers[type] = value;
  return 0;
}

int TrackTimeline::SetByteController(int type, uint8_t value) {
  // Type 4 is the only byte controller.
  if (type != 4) return -1;
  byteController = value;
  return 0;
}

int TrackTimeline::SetPlayParameters(const int values[3], int flags) {
  // Bits 1, 2 and 4 of flags pick which of the three values are written; a null array changes
  // nothing.
  if (values == nullptr) return 0;
  if (flags & 1) playParameters[0] = values[0];
  if (flags & 2) playParameters[1] = values[1];
  if (flags & 4) playParameters[2] = values[2];
  return 0;
}

}  // namespace TKZ5
