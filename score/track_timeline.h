#pragma once

// The score state of one engine: per-frame slots and parameters (a frame index keeps growing while the
// storage is reused modulo its size N), a ring of planned note events, a ring of committed note
// records, 25 control curves with a default each, the real-time lyric and a few controller values.
// The NRPN decoder and the planners write it; the renderer reads frame k through FrameSlotAt(k) and
// FrameParamsAt(k).
//
//   TrackTimeline timeline;
//   timeline.Setup(5 * 44100, int(30.2f * 44100), 256);   // N = 12,129 frames
//   timeline.SwitchMode(TrackTimeline::kRealtime);          // or kSequenced
//   timeline.CurveAddPoint(2, frame, 0.8f);
//   float dynamics = timeline.CurveValueAt(2, frame);        // held, never interpolated
//
// Guarantees: storage is allocated only by Setup and SwitchMode; every other operation reuses it. Out
// of range curve numbers, frames before Setup and malformed phoneme entries are handled without reading
// or writing outside the storage. The timeline takes no lock; its users hold the engine mutex.

#include <cstdint>
#include <memory>

#include "platform/aligned.h"
#include "score/ring.h"
#include "score/score_records.h"
#include "score/timeline_records.h"

namespace TKZ5 {

// A curve holds a point per frame of the timeline at most (16,384 places for 25 curves), and the note
// records 1,024 notes, but a score writes a few: points and records are written whole as they are added,
// the rest of their storage is never touched.
using ControlCurve = Ring<ControlPoint, true>;
using NoteEventRing = Ring<NoteEvent>;
using NoteRecordRing = Ring<NoteRecord, true>;
using NoteEventIterator = RingIterator<NoteEvent>;
using NoteRecordIterator = RingIterator<NoteRecord>;

class TrackTimeline {
 public:
  static constexpr int kCurveCount = 25;
  static constexpr int kSequencedEventLimit = 640;
  static constexpr int kRealtimeEventLimit = 32;
  static constexpr int kRealtimeCurveLimit = 32;
  static constexpr int kNoteRecordLimit = 640;
  static constexpr int kPhonemeListLength = 640;
  static constexpr int kConstructedCurvePointLimit = 4096;
  // Curves whose numbers carry a meaning outside the decoder.
  static constexpr int kCurveDynamics = 2;
  static constexpr int kCurveStyle = 8;
  static constexpr int kCurveFixedZero = 12;
  static constexpr int kCurveModeDependent = 16;
  static constexpr int kCurveBank = 23;
  static constexpr int kCurveProgram = 24;

  enum Mode : uint8_t { kSequenced = 0, kRealtime = 1 };

  TrackTimeline();
  ~TrackTimeline();
  TrackTimeline(const TrackTimeline&) = delete;
  TrackTimeline& operator=(const TrackTimeline&) = delete;

  // Sizes and clears everything for a score of (preroll + span) samples at this hop. False when an
  // allocation failed (the storage concerned is left empty).
  bool Setup(int preroll, int span, int hop);
  // Empties the score and keeps the storage. In the sequenced mode the curve defaults return to their
  // table values; in the real-time mode they survive (voice ids and controller-set defaults).
  void Reset();
  // Frees the frame arrays, both rings and the curves.
  void Release();
  // The instance's mode switch: the flag, a reset, then the event ring and every curve sized for the
  // mode (640 events and N points sequenced, 32 and 32 real-time). False when an allocation failed.
  bool SwitchMode(Mode mode);
  void ResetCurveDefaults();
  void ResetPhonemeList();

  // ---- frames ----
  int32_t FrameCount() const { return frameCount_; }
  // The records of a frame, modulo N (frame -1 is slot N - 1). Null before Setup.
  FrameSlot* FrameSlotAt(int frame);
  FrameParams* FrameParamsAt(int frame);
  int32_t FrameIndex(int frame) const;

  // ---- note events ----
  // A new event from the planned end, `length` frames long; it covers its frames' slots.
  NoteEventIterator PushNoteEvent(int length);
  void TruncateLastNoteEvent(int length);
  NoteEventIterator PopLastNoteEvent();
  int32_t PlannedFrameCount() const;
  NoteEventIterator NoteEventsBegin() const { return events_.Begin(); }
  NoteEventIterator NoteEventsEnd() const { return events_.End(); }
  NoteEventIterator LastNoteEvent() const { return events_.Last(); }
  NoteEventIterator NoteEventsREnd() const { return events_.REnd(); }
  NoteEventIterator NoteEventIteratorFor(const NoteEvent* event) const { return events_.IteratorFor(event); }
  const NoteEventRing& Events() const { return events_; }
  NoteEventRing& Events() { return events_; }

  // ---- note records ----
  NoteRecordIterator PushNoteRecord(int soundStart, int soundEnd, int start, int length, int flag);
  NoteRecordIterator NotesBegin() const { return records_.Begin(); }
  NoteRecordIterator NotesEnd() const { return records_.End(); }
  bool LastNote(NoteRecordIterator& out) const;
  int32_t NoteRecordCount() const { return records_.Count(); }

  // ---- curves ----
  void CurveAddPoint(int curve, int frame, float value);
  void CurveAddDefaultPoint(int curve, int frame);
  float CurveValueAt(int curve, int frame) const;
  float CurveDefaultValue(int curve) const;
  void SetCurveDefault(int curve, float value);
  const ControlCurve* Curve(int curve) const;
  int32_t CurvePointLimit() const { return curvePointLimit_; }

  // ---- phonemes and controls ----
  int SetPhonemeList(const PhonemeEntry* entries, int count, int bank, int program);
  int MovePhonemePosition(int step);
  // Takes the entry at the position as the current entry and advances the position, back to 0 after
  // the last entry; null (nothing changed) for an empty list.
  const PhonemeEntry* TakePhonemeEntry();
  // The entry taken last; null before any was taken since the list was set.
  const PhonemeEntry* CurrentPhonemeEntry() const;
  int SetController(int type, int value);
  int SetByteController(int type, uint8_t value);
  int SetPlayParameters(const int values[3], int flags);

  // ---- state the planners read ----
  uint8_t realtime = kSequenced;
  uint8_t awaitingFirstEvent = 0;
  FrameSlot* firstEventSlot = nullptr;
  int32_t playParameters[3] = {0, 0, 1};
  int32_t controllers[4] = {60, 500, 20, 64};
  uint8_t byteController = 0;
  int32_t phonemeEntryCount = 1;
  int32_t phonemePosition = 0;
  int32_t currentPhonemeEntry = -1;  // index of the entry taken last; -1 none
  const PhonemeEntry& PhonemeEntryAt(int index) const { return phonemes_[index]; }

 private:
  // Reset's work on the rings, curves and defaults, without the frames (Setup's frames are built reset).
  void ResetAllButFrames();
  static bool ValidCurve(int curve) { return curve >= 0 && curve < kCurveCount; }
  void ClearSlotsOf(int from, int to);

  // Zeroed pages (a slot's reset state is all zero bytes): the frames a score never reaches are neither
  // written nor made resident.
  tkz::platform::AlignedArray<FrameSlot> slots_;
  std::unique_ptr<FrameParams[]> params_;
  int32_t frameCount_ = 0;
  NoteEventRing events_;
  // kPhonemeListLength entries, zero until a phoneme list is set: pages only the real-time mode writes.
  tkz::platform::AlignedArray<PhonemeEntry> phonemes_;
  // A zeroed list in fresh pages (false when memory is short: the list is then cleared in place).
  bool ClearPhonemes();
  int32_t curvePointLimit_ = kConstructedCurvePointLimit;
  NoteRecordRing records_;
  ControlCurve curves_[kCurveCount];
  float curveDefaults_[kCurveCount] = {};
  float realtimeDefault16_ = 0.5f;  // curve 16 has one default per mode
};

}  // namespace TKZ5
