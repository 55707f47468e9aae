// Feeds arbitrary 8-byte control-change events to a bound note sequencer, frame after frame.
// Input: a mode byte (bit 0: real-time mode; bit 1: notes placed by the recording planner instead of
// the no-plan one), a byte giving the events per frame (its value mod 32, plus 1), then the events.
// Every frame decodes the next events; every seventh frame also passes a flush list (count -1).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "score/note_sequencer.h"
#include "score/track_timeline.h"
#include "tests/support/fake_synth_instance.h"

namespace {

struct Engine {
  explicit Engine(TKZ5::TrackTimeline::Mode mode) {
    instance.hop = 1024.0f;  // a frame array of 3033 frames: every input resets it
    tkz::test::SetUpScore(instance, timeline, sequencer, mode);
  }
  tkz::test::FakeSynthInstance instance;
  TKZ5::TrackTimeline timeline;
  TKZ5::NoteSequencer sequencer;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // One engine per mode, set up once (as a voice load) and restarted for every input (as a start).
  static Engine sequenced(TKZ5::TrackTimeline::kSequenced);
  static Engine realtime(TKZ5::TrackTimeline::kRealtime);
  Engine& engine = (data[0] & 1) ? realtime : sequenced;
  tkz::test::RecordingPlanner recorder;
  engine.timeline.Reset();
  engine.sequencer.RestartPlanning();
  engine.sequencer.delay = 0;
  engine.sequencer.SetPlanner((data[0] & 2) ? &recorder : nullptr);

  const size_t perFrame = static_cast<size_t>(data[1] % 32) + 1;
  std::vector<TKZ5::MidiEvent> events((size - 2) / sizeof(TKZ5::MidiEvent));
  if (!events.empty()) std::memcpy(events.data(), data + 2, events.size() * sizeof(TKZ5::MidiEvent));

  int frame = 0;
  for (size_t first = 0; first < events.size() || frame == 0; first += perFrame, ++frame) {
    const size_t count = std::min(perFrame, events.size() - std::min(first, events.size()));
    const TKZ5::MidiEventList list{static_cast<int32_t>(count), count > 0 ? events.data() + first : nullptr};
    engine.sequencer.DecodeControlEvents(frame, list);
    if (frame % 7 == 6) engine.sequencer.DecodeControlEvents(frame, TKZ5::MidiEventList{-1, events.data()});
    // The renderer always finds a planned frame.
    if (engine.timeline.PlannedFrameCount() <= frame) __builtin_trap();
    const TKZ5::NoteMessage& m = engine.sequencer.CurrentMessage();
    for (const auto& name : m.phonemes) {
      if (name[TKZ5::NoteMessage::kNameBytes - 1] != '\0') __builtin_trap();
    }
  }
  engine.sequencer.SetPlanner(nullptr);
  return 0;
}
