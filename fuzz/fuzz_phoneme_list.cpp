// Feeds arbitrary phoneme entry lists to the timeline of a real-time engine, then moves the position.
// Input: a 16-bit claimed entry count (signed, little-endian), then 577-byte entries; bytes after the
// whole entries are read as signed 32-bit position steps. The claimed count is what a host passes; the
// array holds the entries the input carries (null when none).
#include <cstdint>
#include <cstring>
#include <vector>

#include "score/track_timeline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  struct RealtimeTimeline {
    RealtimeTimeline() {
      timeline.Setup(1000, 1000, 256);
      timeline.SwitchMode(TKZ5::TrackTimeline::kRealtime);
    }
    TKZ5::TrackTimeline timeline;
  };
  static RealtimeTimeline engine;
  TKZ5::TrackTimeline& timeline = engine.timeline;

  int16_t claimed;
  std::memcpy(&claimed, data, 2);
  const size_t available = (size - 2) / sizeof(TKZ5::PhonemeEntry);
  std::vector<TKZ5::PhonemeEntry> entries(available);
  if (available > 0) std::memcpy(entries.data(), data + 2, available * sizeof(TKZ5::PhonemeEntry));
  // A host never claims more entries than it passes; fewer, none or a negative count are all fair.
  const int count = claimed > static_cast<int>(available) ? static_cast<int>(available) : claimed;
  timeline.SetPhonemeList(available > 0 ? entries.data() : nullptr, count, claimed, -claimed);

  const int kept = timeline.phonemeEntryCount;
  if (kept < 0 || kept > TKZ5::TrackTimeline::kPhonemeListLength) __builtin_trap();
  for (int i = 0; i < kept; ++i) {
    const TKZ5::PhonemeEntry& entry = timeline.PhonemeEntryAt(i);
    if (entry.count > TKZ5::PhonemeEntry::kMaxPhonemes) __builtin_trap();
    for (const auto& name : entry.phonemes) {
      if (name[TKZ5::PhonemeEntry::kPhonemeChars - 1] != '\0') __builtin_trap();
    }
  }
  const uint8_t* steps = data + 2 + available * sizeof(TKZ5::PhonemeEntry);
  const size_t stepCount = (data + size - steps) / 4;
  for (size_t i = 0; i < stepCount; ++i) {
    int32_t step;
    std::memcpy(&step, steps + 4 * i, 4);
    timeline.MovePhonemePosition(step);
    const int position = timeline.phonemePosition;
    if (position < 0 || (kept > 0 && position >= kept) || (kept <= 0 && position != 0)) __builtin_trap();
  }
  return 0;
}
