// Feeds arbitrary control-change events, with whole notes and lyrics among them, to a sequencer whose
// notes are planned into units on the small synthetic voice (written once at start-up), frame after
// frame, in the sequenced or the real-time mode. After every frame the timeline must stay consistent:
// events contiguous, every frame slot of an event's frames pointing at it, the decode frame planned.
// Input: a mode byte (bit 0: real-time mode; bit 1: a delay message first, so notes start ahead), a
// byte giving the events per frame (its value mod 32, plus 1), then the events.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "score/note_sequencer.h"
#include "score/track_timeline.h"
#include "score/unit_note_planner.h"
#include "tests/support/fake_catalogue.h"
#include "tests/support/fake_synth_instance.h"
#include "tests/support/nrpn_encoder.h"
#include "tests/support/timeline_consistency.h"
#include "tools/test_voices/test_voice_library.h"
#include "voicedb/voice_registry.h"

namespace {

struct Voice {
  Voice() {
    folder = (std::filesystem::temp_directory_path() / ("tkz-fuzz-seq-" + std::to_string(::getpid()))).string();
    tkz::testvoices::VoiceOptions options;
    options.minimal = true;
    options.withTimbre = false;
    options.withGrowl = false;
    std::string error;
    if (tkz::testvoices::WriteTestVoice(folder, options, &error) != 0) __builtin_trap();
    catalogue.AddVoice(u"testvoice", folder + "/testvoice.ddi", 0, 0);
    registry.SetVoiceCatalogue(&catalogue);
    registry.Initialize();
    if (registry.GetOrLoadSinger(0, 0) == nullptr) __builtin_trap();
  }
  std::string folder;
  tkz::test::FakeCatalogue catalogue;
  TKZ5::VoiceRegistry registry;
};

struct Engine {
  Engine(TKZ5::TrackTimeline::Mode mode, TKZ5::VoiceRegistry* registry) {
    instance.registry = registry;
    tkz::test::SetUpScore(instance, timeline, sequencer, mode);
    sequencer.SetPlanner(&TKZ5::UnitNotePlanner::Instance());
  }
  tkz::test::FakeSynthInstance instance;
  TKZ5::TrackTimeline timeline;
  TKZ5::NoteSequencer sequencer;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static Voice voice;
  static Engine sequenced(TKZ5::TrackTimeline::kSequenced, &voice.registry);
  static Engine realtime(TKZ5::TrackTimeline::kRealtime, &voice.registry);
  Engine& engine = (data[0] & 1) ? realtime : sequenced;
  engine.timeline.Reset();
  engine.sequencer.RestartPlanning();
  engine.sequencer.delay = 0;
  if (data[0] & 2) {
    tkz::test::NrpnEncoder delay;
    delay.Delay(18000);
    engine.sequencer.DecodeControlEvents(0, delay.List());
  }

  const size_t perFrame = static_cast<size_t>(data[1] % 32) + 1;
  std::vector<TKZ5::MidiEvent> events((size - 2) / sizeof(TKZ5::MidiEvent));
  if (!events.empty()) std::memcpy(events.data(), data + 2, events.size() * sizeof(TKZ5::MidiEvent));

  int frame = 0;
  for (size_t first = 0; first < events.size() || frame == 0; first += perFrame, ++frame) {
    const size_t count = std::min(perFrame, events.size() - std::min(first, events.size()));
    const TKZ5::MidiEventList list{static_cast<int32_t>(count), count > 0 ? events.data() + first : nullptr};
    engine.sequencer.DecodeControlEvents(frame, list);
    if (engine.timeline.PlannedFrameCount() <= frame) __builtin_trap();
    if (!tkz::test::TimelineConsistent(engine.timeline)) __builtin_trap();
  }
  return 0;
}
