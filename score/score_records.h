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

#include "tkz/tkz.h"

// The records themselves are declared once, in the host header; the score side checks here the
// layout it relies on.
namespace TKZ5 {

static_assert(sizeof(MidiEvent) == 8 && std::is_trivially_copyable_v<MidiEvent>);
static_assert(offsetof(MidiEvent, status) == 4 && offsetof(MidiEvent, value) == 6);
static_assert(sizeof(MidiEventList) == 16 && std::is_trivially_copyable_v<MidiEventList>);
static_assert(offsetof(MidiEventList, events) == 8);
static_assert(sizeof(PhonemeEntry) == 577 && std::is_trivially_copyable_v<PhonemeEntry>);
static_assert(offsetof(PhonemeEntry, phonemes) == 1 && offsetof(PhonemeEntry, flags) == 545);

}  // namespace TKZ5
