// The note message of letter "P": fields fill the current message, field 127 commits it to the planner
// of the engine's mode.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "score/kliv_alias_lookup.h"
#include "score/note_sequencer.h"
#include "score/synth_instance_services.h"
#include "score/track_timeline.h"

namespace TKZ5 {

namespace {

constexpr int kFirstCharacterField = 19;
constexpr int kLastCharacterField = 78;
constexpr int kMaxCharacterLimit = 107;
constexpr int kCommitField = 127;
// A real-time note starts with an open length of two seconds, extended while it is held.
constexpr float kRealtimeOpenLengthMs = 2000.0f;
// Characters of a phoneme name; the 16th byte always stays NUL.
constexpr int kMaxNameCharacters = NoteMessage::kNameBytes - 1;

int Number(uint8_t value) { return std::min<int>(value, 127); }

// A preset field: its limits and how the limited byte v becomes the stored value.
struct PresetField {
  int field;
  int low;
  int high;
  int position;
  float scale;
  float offset;
};
constexpr PresetField kPresetFields[] = {
    {80, 0, 60, 4, 5.0f, 0.0f},       {81, 8, 40, 8, 0.005f, 0.0f},  {82, 20, 20, 6, 0.005f, 0.0f},
    {83, 28, 120, 10, 0.005f, 0.0f},  {84, 10, 60, 13, 0.005f, 0.0f}, {85, 0, 50, 17, 5.0f, 0.0f},
    {86, 5, 30, 20, 5.0f, 0.0f},      {87, 5, 30, 23, 5.0f, 0.0f},    {89, 0, 100, 30, 0.005f, 0.0f},
    {90, 0, 100, 31, 0.02f, -1.0f},   {91, 0, 127, 32, 1.0f / 127.0f, 0.0f},
};

uint8_t DecodePreset(NoteSequencer& s, int field, int v) {
  if (field == 88) {
    if (v > 3) return 1;
    s.presets.glideUpward = static_cast<uint8_t>(v & 1);
    s.presets.glideDownward = static_cast<uint8_t>((v >> 1) & 1);
    return 0;
  }
  for (const PresetField& p : kPresetFields) {
    if (p.field != field) continue;
    const int limited = std::clamp(v, p.low, p.high);
    s.lastDataMsb = static_cast<uint8_t>(limited);
    // Formed in single precision, stored as a double.
    s.presets.value[p.position] = static_cast<double>(static_cast<float>(limited) * p.scale + p.offset);
    return 0;
  }
  return 1;
}

// A lyric character: appended to the current phoneme while it has room.
void AddCharacter(NoteSequencer& s, int v) {
  NoteMessage& m = s.CurrentMessage();
  if (s.characterPosition >= kMaxNameCharacters) return;
  m.phonemes[s.phonemeIndex][s.characterPosition] = static_cast<char>(v);
  ++s.characterPosition;
}

// A phoneme boundary with its flag: the character just received starts a new phoneme.
void AddBoundary(NoteSequencer& s, uint8_t flag) {
  NoteMessage& m = s.CurrentMessage();
  const int i = s.phonemeIndex;
  const int j = s.characterPosition;
  if (j == 0) {
    m.phonemeFlags[i] = flag;
    return;
  }
  if (i == 0 && j == 1) {
    m.phonemeCount = 1;
    m.phonemeFlags[0] = flag;
    return;
  }
  if (i + 1 >= NoteMessage::kMaxPhonemes) return;  // no 17th phoneme
  const char moved = m.phonemes[i][j - 1];
  m.phonemes[i][j - 1] = '\0';
  s.phonemeIndex = i + 1;
  m.phonemes[i + 1][0] = moved;
  m.phonemeCount = static_cast<uint8_t>(i + 2);
  s.characterPosition = 1;
  m.phonemeFlags[i + 1] = flag;
}

void Commit(NoteSequencer& s, int frame) {
  TrackTimeline& t = *s.timeline;
  NoteMessage& m = s.CurrentMessage();
  NoteMessage& o = s.OtherMessage();
  const bool realtime = s.Realtime();
  if (IsNoteMessageComplete(m)) {
    m.phonemes[m.phonemeCount - 1][s.characterPosition] = '\0';
    // A note ending a whole frame array or more past the decode frame would be planned over frames
    // not yet rendered (they share their slots): it is dropped like an incomplete message.
    const int64_t reach = int64_t{m.start} + m.duration - frame;
    if (reach < t.FrameCount()) {
      if (realtime) {
        s.Planner().PlanNoteRealtime(s, frame, m, o);
      } else {
        s.Planner().PlanNote(s, frame, m, o);
      }
      const int64_t previousEnd = int64_t{o.start} + o.duration;
      if (previousEnd < m.start) {
        const int at = static_cast<int>(std::clamp<int64_t>(previousEnd, INT32_MIN, INT32_MAX));
        t.CurveAddDefaultPoint(3, at);
        t.CurveAddDefaultPoint(4, at);
      }
      t.CurveAddDefaultPoint(3, m.start);
      t.CurveAddDefaultPoint(4, m.start);
    }
  }
  // A real-time note the planner could not place stays current and goes on filling.
  if (realtime && s.CurrentSegments().notPlanned != 0) return;
  s.currentMessage ^= 1;
  AdvanceNoteSegment(s);
  ClearNoteMessage(s.CurrentMessage());
  s.presets.ResetDefaults();
  s.characterLimit = 0;
  s.phonemeIndex = 0;
  s.characterPosition = 0;
}

}  // namespace

uint8_t DecodeNoteMessageMsb(NoteSequencer& s, int frame, const MidiEvent& event) {
  NoteMessage& m = s.CurrentMessage();
  const int field = s.field;
  const int v = Number(event.value);
  switch (field) {
    case 2:
      m.pitch = static_cast<float>((v - 69) * 100);
      return 0;
    case 3:
      m.velocity = Convert7BitValue(v);
      m.dynamics = s.Realtime() ? Convert7BitValue(v) : s.timeline->CurveDefaultValue(TrackTimeline::kCurveDynamics);
      return 0;
    case 12: case 13: case 14: case 96: case 97: case 112: case 113:
      return 0;  // their values come with the data entry LSB
    case 18:
      if (v < 1 || v > kMaxCharacterLimit) return 1;
      s.characterLimit = static_cast<uint8_t>(v);
      return 0;
    case 98: m.first.secondScale = static_cast<float>(v) / 100.0f; return 0;
    case 99: m.first.firstScale = static_cast<float>(v) / 100.0f; return 0;
    case 114: m.second.secondScale = static_cast<float>(v) / 100.0f; return 0;
    case 115: m.second.firstScale = static_cast<float>(v) / 100.0f; return 0;
    case kCommitField:
      if (v != 0 && v != 127) return 1;
      Commit(s, frame);
      return 0;
    default:
      break;
  }
  if (field >= kFirstCharacterField && field <= kLastCharacterField) {
    if (field - kFirstCharacterField < s.characterLimit) AddCharacter(s, v);
    return 0;
  }
  if (field >= 80 && field <= 91) return DecodePreset(s, field, v);
  return 1;
}

uint8_t DecodeNoteMessageLsb(NoteSequencer& s, int frame, const MidiEvent& event) {
  NoteMessage& m = s.CurrentMessage();
  const int field = s.field;
  const int lsb = Number(event.value);
  const int w = (int{s.lastDataMsb} << 7) | lsb;
  const KlivAliasLookup* aliases = s.instance != nullptr ? s.instance->KlivAliases() : nullptr;
  switch (field) {
    case 4: {
      m.start = static_cast<int32_t>(std::clamp<int64_t>(int64_t{frame} + s.DelayFrames(), INT32_MIN, INT32_MAX));
      const float ms = s.Realtime() ? kRealtimeOpenLengthMs : static_cast<float>(w);
      const float hop = s.instance != nullptr ? std::trunc(s.instance->Hop()) : 0.0f;
      const float rate = s.instance != nullptr ? s.instance->SampleRate() : 0.0f;
      const float frames = hop >= 1.0f ? std::floor(ms / 1000.0f * rate / hop) : 0.0f;
      m.duration = std::isfinite(frames) ? static_cast<int32_t>(std::clamp(frames, 0.0f, 2.0e9f)) : 0;
      return 0;
    }
    case 12: {
      const int at = static_cast<int>(std::clamp<int64_t>(int64_t{frame} + s.DelayFrames(), INT32_MIN, INT32_MAX));
      s.timeline->CurveAddPoint(6, at, static_cast<float>(s.lastDataMsb));
      s.timeline->CurveAddPoint(7, at, static_cast<float>(lsb));
      return 0;
    }
    case 13:
      return 0;
    case 96:
      m.first.databaseId = w;
      m.first.aliasFlag = aliases != nullptr && aliases->IsKlivAlias(w) ? 1 : 0;
      return 0;
    case 97: m.first.sampleIndex = w; return 0;
    case 112:
      m.second.databaseId = w;
      m.second.aliasFlag = aliases != nullptr && aliases->IsKlivAlias(w) ? 1 : 0;
      return 0;
    case 113: m.second.sampleIndex = w; return 0;
    default:
      break;
  }
  if (field >= kFirstCharacterField && field <= kLastCharacterField) {
    if (field - kFirstCharacterField < s.characterLimit) AddBoundary(s, static_cast<uint8_t>(lsb));
    return 0;
  }
  return 1;
}

}  // namespace TKZ5
