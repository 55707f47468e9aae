#pragma once

// Doubles for what the score side asks of its synthesis instance: a FakeSynthInstance with settable
// timing and recorded voice calls, a FakeKlivAliases map, and a RecordingPlanner that notes every
// commit and, unless told otherwise, places each note as one event of its length with a note record.
//
//   tkz::test::FakeSynthInstance instance;            // 44,100 Hz, hop 256
//   TKZ5::TrackTimeline timeline;
//   tkz::test::SetUpScore(instance, timeline, sequencer, TKZ5::TrackTimeline::kSequenced);

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "score/kliv_alias_lookup.h"
#include "score/note_sequencer.h"
#include "score/synth_instance_services.h"
#include "score/track_timeline.h"

namespace tkz::test {

class FakeKlivAliases final : public TKZ5::KlivAliasLookup {
 public:
  bool IsKlivAlias(int32_t databaseId) const override { return ids.count(databaseId) != 0; }
  std::set<int32_t> ids;
};

class FakeSynthInstance final : public TKZ5::SynthInstanceServices {
 public:
  struct VoiceCall {
    int32_t bank;
    int32_t program;
  };

  float Hop() const override { return hop; }
  float SampleRate() const override { return rate; }
  double FramePeriod() const override { return static_cast<double>(hop) / rate; }
  tkz::platform::HANDLE EngineMutex() const override { return mutex; }
  TKZ5::VoiceRegistry* Registry() const override { return registry; }
  const TKZ5::KlivAliasLookup* KlivAliases() const override { return aliases; }
  void SetBlendVoiceProgram(int32_t program) override { blendVoicePrograms.push_back(program); }
  int32_t WindowLength() const override { return windowLength; }
  int32_t PowerWindowLength() const override { return powerWindowLength; }
  float MeasureUnitPower(TKZ5::CDBDataPhUPart* part, TKZ5::CDBSinger* singer, float position) override {
    if (part == nullptr || singer == nullptr) return 1.0f;
    return powerAt ? powerAt(part, position) : unitPower;
  }
  bool IsBeforeAudibleStart(int32_t frame) const override { return audibleStartSet && frame < audibleStart - 1; }
  void SelectVoice(int32_t bank, int32_t program) override { selectedVoices.push_back({bank, program}); }
  void CacheVowelGroup(int32_t bank, int32_t program) override { cachedVowelGroups.push_back({bank, program}); }

  float hop = 256.0f;
  float rate = 44100.0f;
  tkz::platform::HANDLE mutex = nullptr;
  const TKZ5::KlivAliasLookup* aliases = nullptr;
  int32_t windowLength = 1024;
  int32_t powerWindowLength = 512;
  float unitPower = 0.25f;
  // When set, the power of a unit frame (part, position) instead of unitPower.
  std::function<float(const TKZ5::CDBDataPhUPart*, float)> powerAt;
  TKZ5::VoiceRegistry* registry = nullptr;  // what Registry() answers
  bool audibleStartSet = false;
  int32_t audibleStart = 0;
  std::vector<int32_t> blendVoicePrograms;
  std::vector<VoiceCall> selectedVoices;
  std::vector<VoiceCall> cachedVowelGroups;
};

// Notes every planner call. By default a note is placed as silence up to its start, then one event of
// its duration (left phoneme 0, right -1) and a note record over it; with markNotPlanned set it takes
// the no-plan exit instead.
class RecordingPlanner final : public TKZ5::NotePlanner {
 public:
  struct Call {
    bool realtime;
    int frame;
    TKZ5::NoteMessage current;
    TKZ5::NoteMessage other;
  };

  void PlanNote(TKZ5::NoteSequencer& s, int frame, TKZ5::NoteMessage& current, TKZ5::NoteMessage& other) override {
    Record(false, s, frame, current, other);
  }
  void PlanNoteRealtime(TKZ5::NoteSequencer& s, int frame, TKZ5::NoteMessage& current, TKZ5::NoteMessage& other) override {
    Record(true, s, frame, current, other);
  }
  void ExtendHeldNote(TKZ5::NoteSequencer&, int frame) override { extensionFrames.push_back(frame); }

  std::vector<Call> calls;
  std::vector<int> extensionFrames;
  bool markNotPlanned = false;

 private:
  void Record(bool realtime, TKZ5::NoteSequencer& s, int frame, TKZ5::NoteMessage& current, TKZ5::NoteMessage& other) {
    calls.push_back({realtime, frame, current, other});
    if (markNotPlanned) {
      TKZ5::TakeNoPlanExit(s, current);
      return;
    }
    TKZ5::TrackTimeline& t = *s.timeline;
    TKZ5::AdvanceTimeline(s, current.start - t.PlannedFrameCount());
    TKZ5::NoteEventIterator event = t.PushNoteEvent(current.duration);
    if (event.storage != nullptr) {
      event->leftPhoneme = 0;
      event->rightPhoneme = -1;
    }
    TKZ5::NoteRecordIterator record = t.PushNoteRecord(current.start, current.start + current.duration,
                                                       current.start, current.duration, 0);
    for (int f = current.start; f < current.start + current.duration; ++f) t.FrameSlotAt(f)->note = &*record;
    s.lastPlannedEnd = current.start + current.duration;
  }
};

// An instance's voice load as far as the score goes: Setup at its rate and hop, the mode switch, then
// the sequencer bound and restarted.
inline void SetUpScore(FakeSynthInstance& instance, TKZ5::TrackTimeline& timeline, TKZ5::NoteSequencer& sequencer,
                       TKZ5::TrackTimeline::Mode mode) {
  const int rate = static_cast<int>(instance.rate);
  timeline.Setup(5 * rate, static_cast<int>(30.2f * instance.rate), static_cast<int>(instance.hop));
  timeline.SwitchMode(mode);
  sequencer.Bind(&instance, &timeline);
  sequencer.ResetBendRange();
  sequencer.RestartPlanning();
}

}  // namespace tkz::test
