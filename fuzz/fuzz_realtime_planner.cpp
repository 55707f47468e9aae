// Plays a real-time engine on the small synthetic voice (written once at start-up): a lyric of
// syllables from the input is read ahead, then arbitrary control-change events, with note-ons and
// note-offs among them, are decoded frame after frame. After every frame the timeline must stay
// consistent (events contiguous and not empty, every frame slot of an event's frames pointing at it,
// the decode frame planned), and the phoneme position inside the lyric.
// Input: lead-in mode, cache mode (bit 2: after engine start, with samples), legato byte, events per
// frame (mod 32, plus 1), syllable count (mod 6, plus 1); per syllable a phoneme count (mod 40) and one
// byte per phoneme choosing from a small alphabet (known, unknown, "-", marked, over-long names); then
// the events.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/synthetic_voice.h"
#include "tests/support/timeline_consistency.h"

namespace {

constexpr const char* kAlphabet[] = {"Sil", "a", "k", "a", "k", "zz", "-", "a_0", "abcdefghijklmnop", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  static tkz_fuzz::SyntheticVoice voice("rt");
  static tkz_fuzz::PlanningEngine engine(TKZ5::TrackTimeline::kRealtime, &voice.registry);
  engine.timeline.Reset();
  engine.sequencer.RestartPlanning();
  engine.sequencer.delay = 0;
  const int playParameters[3] = {data[0] % 4, data[1] % 4, 1};
  engine.timeline.SetPlayParameters(playParameters, 3);
  engine.instance.windowLength = (data[1] & 4) != 0 ? 1024 : 0;
  engine.timeline.SetByteController(4, data[2]);
  const size_t perFrame = static_cast<size_t>(data[3] % 32) + 1;

  size_t at = 5;
  std::vector<TKZ5::PhonemeEntry> lyric(static_cast<size_t>(data[4] % 6) + 1);
  for (TKZ5::PhonemeEntry& entry : lyric) {
    entry = TKZ5::PhonemeEntry{};
    const int count = at < size ? data[at++] % 40 : 1;
    entry.count = static_cast<uint8_t>(count);
    for (int j = 0; j < std::min(count, TKZ5::PhonemeEntry::kMaxPhonemes); ++j) {
      const uint8_t pick = at < size ? data[at++] : 1;
      const char* name = kAlphabet[pick % (sizeof kAlphabet / sizeof kAlphabet[0])];
      std::strncpy(entry.phonemes[j], name, TKZ5::PhonemeEntry::kPhonemeChars - 1);
    }
  }
  engine.timeline.SetPhonemeList(lyric.data(), static_cast<int>(lyric.size()), 0, 0);
  engine.sequencer.PrepareVoiceFrames(0, 0);

  at = std::min(at, size);
  std::vector<TKZ5::MidiEvent> events((size - at) / sizeof(TKZ5::MidiEvent));
  if (!events.empty()) std::memcpy(events.data(), data + at, events.size() * sizeof(TKZ5::MidiEvent));
  int frame = 0;
  for (size_t first = 0; first < events.size() || frame < 8; first += perFrame, ++frame) {
    const size_t count = std::min(perFrame, events.size() - std::min(first, events.size()));
    const TKZ5::MidiEventList list{static_cast<int32_t>(count), count > 0 ? events.data() + first : nullptr};
    engine.sequencer.DecodeControlEvents(frame, list);
    if (engine.timeline.PlannedFrameCount() <= frame) __builtin_trap();
    if (!tkz::test::TimelineConsistent(engine.timeline)) __builtin_trap();
    const TKZ5::NoteEventRing& ring = engine.timeline.Events();
    for (int32_t i = 0; i < ring.Count(); ++i) {
      if (ring.At(i).endFrame <= ring.At(i).startFrame) __builtin_trap();
    }
    const int32_t position = engine.timeline.phonemePosition;
    if (position < 0 || position >= engine.timeline.phonemeEntryCount) __builtin_trap();
  }
  engine.sequencer.ReleaseUnitCache();
  return 0;
}
