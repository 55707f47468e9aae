// Plans arbitrary score records on a small synthetic voice (written once to a scratch folder), with the
// planning trace open. Input: f32 time offset, u8 note count, u8 event count, u8 voice-change count,
// then that many 24-byte notes (f32 start, f32 duration, 16 phoneme bytes, not necessarily terminated),
// 12-byte events (f32 time, i32 kind, f32 value) and 12-byte voice changes (f32 time, bank, program);
// what the input lacks is zero. Checks: the events are back to back from frame 0, every planned frame's
// slot names its event, and the trace header's counts match the file's size.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "score/note_sequencer.h"
#include "score/planning_trace.h"
#include "score/score_planner.h"
#include "score/stationary_fill.h"
#include "score/track_timeline.h"
#include "tests/support/fake_catalogue.h"
#include "tests/support/fake_synth_instance.h"
#include "test_voices/test_voice_library.h"
#include "voicedb/voice_registry.h"

namespace {

struct Engine {
  Engine() {
    folder = (std::filesystem::temp_directory_path() / ("tkz-fuzz-score-" + std::to_string(::getpid()))).string();
    tkz::testvoices::VoiceOptions options;
    options.minimal = true;
    tkz::testvoices::WriteTestVoice(folder, options);
    catalogue.AddVoice(u"testvoice", folder + "/testvoice.ddi", 0, 0);
    registry.SetVoiceCatalogue(&catalogue);
    registry.Initialize();
    instance.registry = &registry;
    tkz::test::SetUpScore(instance, timeline, sequencer, TKZ5::TrackTimeline::kSequenced);
    trace = folder + "/trace.msdx";
  }
  ~Engine() {
    registry.Unload();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  std::string folder;
  std::string trace;
  tkz::test::FakeCatalogue catalogue;
  TKZ5::VoiceRegistry registry;
  tkz::test::FakeSynthInstance instance;
  TKZ5::TrackTimeline timeline;
  TKZ5::NoteSequencer sequencer;
};

template <class T>
std::vector<T> Take(const uint8_t*& data, size_t& size, size_t count) {
  std::vector<T> records(count);
  const size_t bytes = std::min(size, count * sizeof(T));
  if (bytes > 0) std::memcpy(static_cast<void*>(records.data()), data, bytes);
  data += bytes;
  size -= bytes;
  return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 7) return 0;
  static Engine engine;
  TKZ5::Score score;
  std::memcpy(&score.timeOffset, data, 4);
  const size_t notes = data[4], events = data[5], changes = data[6];
  data += 7;
  size -= 7;
  const auto noteRecords = Take<TKZ5::ScoreNote>(data, size, notes);
  const auto eventRecords = Take<TKZ5::ScoreEvent>(data, size, events);
  const auto changeRecords = Take<TKZ5::VoiceChange>(data, size, changes);
  score.noteCount = static_cast<int32_t>(notes);
  score.notes = noteRecords.data();
  score.eventCount = static_cast<int32_t>(events);
  score.events = eventRecords.data();
  score.voiceChangeCount = static_cast<int32_t>(changes);
  score.voiceChanges = changeRecords.data();

  TKZ5::SynthesisTraceFile& trace = engine.sequencer.trace;
  if (TKZ5::OpenTraceFile(trace, engine.trace.c_str(), "wb", 0.0f, 0.0f, 31.0f) != 0) __builtin_trap();
  TKZ5::PlanScore(engine.sequencer, &score);
  const TKZ5::TraceHeader header = trace.header;
  TKZ5::CloseTraceFile(trace);

  TKZ5::TrackTimeline& timeline = engine.timeline;
  int32_t expected = 0;
  for (TKZ5::NoteEventIterator it = timeline.NoteEventsBegin(); it != timeline.NoteEventsEnd(); ++it) {
    if (it->startFrame != expected || it->endFrame < it->startFrame) __builtin_trap();
    for (int32_t f = it->startFrame; f < it->endFrame; ++f) {
      if (timeline.FrameSlotAt(f)->event != &*it) __builtin_trap();
    }
    expected = it->endFrame;
  }
  // Records only ever follow one another here (no re-planned note), so the file holds exactly them.
  const auto bytes = std::filesystem::file_size(engine.trace);
  if (bytes != 56 + uint64_t(header.noteRecords) * 2321 + uint64_t(header.frameRecords) * 24) __builtin_trap();
  return 0;
}
