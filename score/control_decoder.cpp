// The control-change decoder: NRPN letters and fields become control-curve points, note-message fields
// or decoder settings. Letter "P" (the note message) is handled in note_messages.cpp.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "score/note_sequencer.h"
#include "score/synth_instance_services.h"
#include "score/track_timeline.h"

namespace TKZ5 {

namespace {

// Only control-change messages count, on any channel because the low nibble is masked. Controllers
// 99 and 98 choose the letter and the field, and 6 and 38 carry the data. The LSB of field 1 sets
// the delay instead of being decoded.
constexpr uint8_t kControlChange = 0xB0;
constexpr uint8_t kNrpnMsb = 99;
constexpr uint8_t kNrpnLsb = 98;
constexpr uint8_t kDataEntryMsb = 6;
constexpr uint8_t kDataEntryLsb = 38;
constexpr int kDelayField = 1;
// The delay message carries W; the delay is W + 17920 ms, kept to 16 bits.
constexpr int kDelayBase = 17920;

// Letters.
constexpr uint8_t kNote = 'P';
constexpr uint8_t kVoiceProgram = 'S';
constexpr uint8_t kPitchBend = 'T';
constexpr uint8_t kQuality = 'U';
constexpr uint8_t kVoiceBank = 0x60;

// One point of a fade-out shape: fraction of the span to the note's end, level in 1/64.
struct FadePoint {
  // Multiplied by the span from the point's frame to the newest note's sound end; the products are
  // truncated to frame offsets.
  double fraction;
  // Divided by 64 and multiplied by the level of the point just written, so 64 reproduces that
  // level and 0 silences it.
  int32_t level;
};

// The fractions rise monotonically. Each table ends on level 0 at 0.9 and holds 0 to 1.0, so the
// curve stays silent through the last tenth of the span.
constexpr FadePoint kShapeA[] = {
    {0.6, 50},     {0.6125, 49}, {0.6167, 48}, {0.6208, 47}, {0.6292, 46}, {0.6333, 45}, {0.6375, 44},
    {0.6417, 43},  {0.6542, 42}, {0.6583, 41}, {0.6625, 40}, {0.6667, 39}, {0.675, 38},  {0.6833, 37},
    {0.6875, 36},  {0.6917, 35}, {0.7, 34},    {0.7042, 33}, {0.7083, 32}, {0.7125, 31}, {0.725, 30},
    {0.7292, 29},  {0.7333, 28}, {0.7375, 27}, {0.7458, 26}, {0.75, 25},   {0.7583, 24}, {0.7625, 23},
    {0.7708, 22},  {0.775, 21},  {0.7792, 20}, {0.7833, 19}, {0.7958, 18}, {0.8, 17},    {0.8042, 16},
    {0.8083, 15},  {0.8167, 14}, {0.8208, 13}, {0.8292, 12}, {0.8333, 11}, {0.8417, 10}, {0.8458, 9},
    {0.85, 8},     {0.8542, 7},  {0.8667, 6},  {0.8708, 5},  {0.875, 4},   {0.8792, 3},  {0.8875, 2},
    {0.8917, 1},   {0.9, 0},     {1.0, 0}};
constexpr FadePoint kShapeB[] = {
    {0.6042, 64}, {0.6125, 63}, {0.6167, 62}, {0.6208, 61}, {0.625, 59},  {0.6333, 58}, {0.6375, 57},
    {0.6417, 56}, {0.6458, 55}, {0.6542, 54}, {0.6583, 52}, {0.6667, 51}, {0.6708, 50}, {0.675, 49},
    {0.6792, 48}, {0.6833, 47}, {0.6917, 45}, {0.6958, 44}, {0.7042, 43}, {0.7083, 42}, {0.7125, 41},
    {0.7167, 40}, {0.7208, 39}, {0.725, 38},  {0.7292, 37}, {0.7375, 35}, {0.7458, 34}, {0.75, 32},
    {0.7583, 31}, {0.7625, 30}, {0.7667, 29}, {0.7708, 28}, {0.775, 27},  {0.7833, 25}, {0.7917, 24},
    {0.7958, 23}, {0.8, 22},    {0.8042, 21}, {0.8083, 20}, {0.8125, 19}, {0.8208, 17}, {0.8292, 15},
    {0.8375, 14}, {0.8417, 13}, {0.8458, 12}, {0.85, 11},   {0.8542, 10}, {0.8625, 8},  {0.8667, 7},
    {0.875, 6},   {0.8792, 5},  {0.8833, 4},  {0.8875, 3},  {0.8917, 2},  {0.8958, 1},  {0.9, 0},
    {1.0, 0}};
// The counts in kShapesD and kShapesE are written by hand, so this assertion ties them to the
// tables. Changing either table means updating both.
static_assert(std::size(kShapeA) == 52 && std::size(kShapeB) == 57);

// Pairs a table with its length, so shapes of different sizes can share one array indexed by style
// code.
struct ShapeRef {
  const FadePoint* points;
  int32_t count;
};
// Four shapes per letter, selected by the note's style code (4, 8, 12, 16 -> 0..3).
constexpr ShapeRef kShapesD[4] = {{kShapeA, 52}, {kShapeB, 57}, {kShapeB, 57}, {kShapeB, 57}};
// Only style code 4 on letter "d" uses kShapeA; every other selection uses kShapeB.
constexpr ShapeRef kShapesE[4] = {{kShapeB, 57}, {kShapeB, 57}, {kShapeB, 57}, {kShapeB, 57}};

// Sub-letters of "U": the curve each writes, or -1.
int QualityCurve(uint8_t subLetter, bool realtime) {
  // Sub-letters '4' and '5' return -1 in realtime mode, so their points are dropped there. The
  // mapping is not in order: '8' writes curve 21 and '9' writes curve 20.
  switch (subLetter) {
    case '1': return 13;
    case '2': return 14;
    case '3': return 15;
    case '4': return realtime ? -1 : 16;
    case '5': return realtime ? -1 : 17;
    case '6': return 18;
    case '7': return 19;
    case '8': return 21;
    case '9': return 20;
    case 'p': return 22;
    default: return -1;
  }
}

// The sum is formed in 64 bits and then clamped, so an out-of-range offset saturates instead of
// wrapping; INT32_MAX - 5 plus 10 gives INT32_MAX.
int32_t AddFrames(int32_t frame, int64_t offset) {
  return static_cast<int32_t>(std::clamp<int64_t>(int64_t{frame} + offset, INT32_MIN, INT32_MAX));
}

// std::round sends halves away from zero: 2.5 gives 3 and -2.5 gives -3.
double RoundHalfAway(double x) { return std::round(x); }

// A Decoder is built for one call. It holds references, while the letter, field, last MSB, running
// status and delay live in the sequencer, so a message split across calls still decodes.
class Decoder {
 public:
  Decoder(NoteSequencer& sequencer, int frame)
      : s_(sequencer), t_(*sequencer.timeline), frame_(frame), realtime_(sequencer.Realtime()) {}

  // Running status applies: a status byte is remembered, and a data-led event reuses it. Such
  // events are dropped until some status has been seen.
  void Event(const MidiEvent& event) {
    uint8_t status = event.status;
    if (status >= 0x80) {
      s_.runningStatus = status;
    } else {
      if (s_.runningStatus < 0x80) return;
      status = s_.runningStatus;
    }
    if ((status & 0xF0) != kControlChange) return;
    const uint8_t value = event.value;
    switch (event.controller) {
      case kNrpnMsb:
        s_.letter = value;
        // Clearing the field makes data entries wait for a fresh NRPN LSB, so a field chosen under
        // the previous letter is never reused.
        s_.field = NoteSequencer::kNone;
        break;
      case kNrpnLsb:
        if (s_.letter < 0x80) s_.field = value;
        break;
      case kDataEntryMsb:
        if (s_.field < 0x80) {
          // Stored before decoding, so Word() inside DataEntryMsb and any later LSB combine with
          // this MSB.
          s_.lastDataMsb = value;
          DataEntryMsb(event);
        }
        break;
      case kDataEntryLsb:
        if (s_.field < 0x80 && s_.lastDataMsb < 0x80) {
          if (s_.field == kDelayField) {
            // W is MSB << 7 | LSB. With MSB 0 and LSB 10, the delay becomes 17930, and the cast
            // keeps only the low 16 bits of larger sums.
            s_.delay = static_cast<uint16_t>(Word(value) + kDelayBase);
          } else {
            DataEntryLsb(event);
          }
        }
        break;
      default:
        break;
    }
  }

 private:
  // A data byte used as a number is at most 127; as a selector, 0x80 and above still mean none.
  static int Number(uint8_t value) { return std::min<int>(value, 127); }
  // MSB 3 and LSB 5 give 3 * 128 + 5 = 389.
  int Word(uint8_t lsb) const { return (int{s_.lastDataMsb} << 7) | Number(lsb); }

  // Point time of an entry delayed in the sequenced mode only, and of one delayed in both modes.
  int32_t SequencedDelayed() const { return realtime_ ? frame_ : AddFrames(frame_, s_.DelayFrames()); }
  int32_t Delayed() const { return AddFrames(frame_, s_.DelayFrames()); }

  // Letter-specific fields are handled first. The generic letters below react only to field 2.
  void DataEntryMsb(const MidiEvent& event) {
    const int v = Number(event.value);
    const float x = Convert7BitValue(v);
    switch (s_.letter) {
      case kNote:
        DecodeNoteMessageMsb(s_, frame_, event);
        return;
      case kVoiceProgram:
        if (s_.field == 2) t_.CurveAddPoint(TrackTimeline::kCurveProgram, frame_, static_cast<float>(v));
        if (s_.field == 3 && s_.instance != nullptr) s_.instance->SetBlendVoiceProgram(v);
        return;
      case kQuality:
        if (s_.field == 2) {
          s_.subLetter = static_cast<uint8_t>(v);
        } else if (s_.field >= 3) {
          const int curve = QualityCurve(s_.subLetter, realtime_);
          if (curve < 0) return;
          float amount = s_.field == 3 ? x : 0.0f;
          if (s_.subLetter == 'p') amount = 1.0f - amount;
          t_.CurveAddPoint(curve, SequencedDelayed(), amount);
        }
        return;
      case kVoiceBank:
        if (s_.field == 2) t_.CurveAddPoint(TrackTimeline::kCurveBank, frame_, static_cast<float>(v));
        return;
      default:
        break;
    }
    if (s_.field != 2) return;
    switch (s_.letter) {
      case 'a': t_.CurveAddPoint(0, SequencedDelayed(), 2.0f * x); break;
      case 'b': t_.CurveAddPoint(1, SequencedDelayed(), 2.0f * x - 1.0f); break;
      case 'c': t_.CurveAddPoint(2, SequencedDelayed(), x); break;
      case 'd': {
        // 0 stays 0, values below 0.5 are raised by 0.5 and the rest are doubled: x = 0.25 gives
        // 0.75 and x = 0.5 gives 1.0.
        const float level = x == 0.0f ? 0.0f : (x < 0.5f ? x + 0.5f : 2.0f * x);
        const int32_t at = Delayed();
        t_.CurveAddPoint(4, at, level);
        FadeOut(4, at, level, kShapesD);
        break;
      }
      case 'e': {
        const int32_t at = Delayed();
        t_.CurveAddPoint(3, at, 2.0f * x);
        FadeOut(3, at, 2.0f * x, kShapesE);
        break;
      }
      default: break;
    }
  }

  void DataEntryLsb(const MidiEvent& event) {
    const int w = Word(event.value);
    switch (s_.letter) {
      case kNote:
        DecodeNoteMessageLsb(s_, frame_, event);
        return;
      case kVoiceProgram:
        if (s_.field == 2) t_.CurveAddPoint(TrackTimeline::kCurveProgram, frame_, static_cast<float>(w));
        if (s_.field == 3 && s_.instance != nullptr) s_.instance->SetBlendVoiceProgram(w);
        return;
      default:
        break;
    }
    if (s_.field != 2) return;
    switch (s_.letter) {
      case kPitchBend:
        // A centred word maps to 0. For w = 8192, 8192 / 16383 * 16383.5 is about 8192.25, which
        // rounds to 8192 and becomes 0.5 after dividing by 16384, giving zero bend. The extremes
        // reach about plus or minus bendRange.
        t_.CurveAddPoint(9, SequencedDelayed(), (Convert14BitValue(w) - 0.5f) * s_.bendRange * 2.0f);
        break;
      case 'g':
        // The data-entry MSB in semitones.
        s_.bendRange = static_cast<float>(w / 128) * 100.0f;
        break;
      // Stored as a signed offset from 8192, in the range -8192 to 8191.
      case 'h': t_.CurveAddPoint(10, SequencedDelayed(), static_cast<float>(w - 8192)); break;
      case 'i': t_.CurveAddPoint(11, SequencedDelayed(), Convert14BitValue(w)); break;
      default: break;
    }
  }

  // After a "d" or "e" point: the note's style may add a stepped fall to 0 over the last 40 % of the
  // newest note.
  void FadeOut(int curve, int32_t at, float level, const ShapeRef (&shapes)[4]) {
    NoteRecordIterator newest;
    if (!t_.LastNote(newest)) return;
    // The style is read at the newest note's sound start. The negated test also rejects NaN.
    const float style = t_.CurveValueAt(TrackTimeline::kCurveStyle, newest->soundStart);
    if (!(style >= 0.0f && style < 17.0f)) return;
    const int code = static_cast<int>(style);
    if (code != 4 && code != 8 && code != 12 && code != 16) return;
    const ShapeRef& shape = shapes[code / 4 - 1];
    // Can be negative when the point lies after the note's end; the offsets then run backwards
    // from the point.
    const int64_t span = int64_t{newest->soundEnd} - at;
    for (int32_t i = 0; i < shape.count; ++i) {
      const FadePoint& p = shape.points[i];
      // With a span of 240 and a fraction of 0.6125, the offset is 147 after truncation toward
      // zero.
      const int64_t offset = static_cast<int64_t>(static_cast<double>(span) * p.fraction);
      t_.CurveAddPoint(curve, AddFrames(at, offset), static_cast<float>(p.level) * level / 64.0f);
    }
  }

  NoteSequencer& s_;
  TrackTimeline& t_;
  int frame_;
  bool realtime_;
};

}  // namespace

float Convert7BitValue(int value) {
  // Stretching by 127.5 / 127 before rounding makes 127 reach exactly 1.0 (128 / 128), while 64
  // still gives 0.5 and 0 gives 0. The wider converters below follow the same scheme.
  return static_cast<float>(RoundHalfAway(value / 127.0 * 127.5)) / 128.0f;
}

float Convert14BitValue(int value) {
  return static_cast<float>(RoundHalfAway(value / 16383.0 * 16383.5)) / 16384.0f;
}

float Convert15BitValue(int value) {
  return static_cast<float>(RoundHalfAway(value / 32767.0 * 32767.5)) / 32768.0f;
}

// Does nothing without a timeline. After decoding, realtime mode extends the held note. When the
// frame equals the planned frame count, the timeline advances one frame, so the order of these two
// steps is fixed.
void NoteSequencer::DecodeControlEvents(int frame, const MidiEventList& events) {
  if (timeline == nullptr) return;
  // A negative count (a flush request) and a null array carry no events.
  if (events.count > 0 && events.events != nullptr) {
    Decoder decoder(*this, frame);
    for (int32_t i = 0; i < events.count; ++i) decoder.Event(events.events[i]);
  }
  if (Realtime()) planner_->ExtendHeldNote(*this, frame);
  if (frame == timeline->PlannedFrameCount()) AdvanceTimeline(*this, 1);
}

}  // namespace TKZ5
