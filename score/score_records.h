#pragma once

// The records a host hands an engine for its score: the control-change events passed with every render
// call (`MidiEvent`, gathered in a `MidiEventList`) and the syllables of the real-time lyric
// (`PhonemeEntry`). They cross the exported interface by value or by pointer, so they are plain,
// trivially copyable and exactly the sizes hosts are built against (checked below). Standard headers
// only: the public header declares the same records from this one.
//
//   TKZ5::MidiEvent events[3] = {{0, 0xB0, 99, 'P', 0}, {0, 0xB0, 98, 2, 0}, {0, 0xB0, 6, 60, 0}};
//   TKZ5::MidiEventList list{3, events};   // a negative count carries no events
//   engine->Render(..., list);
//
// Readers of these records never trust them: counts are checked, arrays may be null, names may lack
// their NUL (see the timeline's phoneme list and the sequencer's decoder).

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace TKZ5 {

// One MIDI message of a render call's input. Only control changes are decoded; status bytes below 0x80
// reuse the running status.
struct MidiEvent {
  int32_t time;        // offset 0: not read by the engine
  uint8_t status;      // offset 4: status byte (0xB0..0xBF: control change on a channel)
  uint8_t controller;  // offset 5: controller number (99/98 NRPN select, 6/38 data entry)
  uint8_t value;       // offset 6: controller value, 0..127
  uint8_t reserved;    // offset 7: not read
};

// The events of one render call: `count` events at `events`. A negative count asks the output stage to
// flush and carries no events; a null array with a positive count is read as empty.
struct MidiEventList {
  int32_t count;             // offset 0
  const MidiEvent* events;   // offset 8
};

// One syllable of the real-time lyric: up to 32 phonemes of at most 16 characters, each NUL-terminated
// within its 17 bytes, and one flag byte per phoneme.
struct PhonemeEntry {
  static constexpr int kMaxPhonemes = 32;
  static constexpr int kNameBytes = 17;

  uint8_t count;                              // offset 0: phonemes held, 1..32
  char phonemes[kMaxPhonemes][kNameBytes];    // offset 1
  uint8_t flags[kMaxPhonemes];                // offset 545
};

static_assert(sizeof(MidiEvent) == 8 && std::is_trivially_copyable_v<MidiEvent>);
static_assert(offsetof(MidiEvent, status) == 4 && offsetof(MidiEvent, value) == 6);
static_assert(sizeof(MidiEventList) == 16 && std::is_trivially_copyable_v<MidiEventList>);
static_assert(offsetof(MidiEventList, events) == 8);
static_assert(sizeof(PhonemeEntry) == 577 && std::is_trivially_copyable_v<PhonemeEntry>);
static_assert(offsetof(PhonemeEntry, phonemes) == 1 && offsetof(PhonemeEntry, flags) == 545);

}  // namespace TKZ5
