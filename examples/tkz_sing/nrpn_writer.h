#pragma once

// The control changes a host sends to sing: NRPN selections (controllers 99 and 98) and data entries
// (6 and 38), gathered into a list of `TKZ5::MidiEvent`s. Letter "P" carries a note message: pitch on
// field 2, velocity on 3, length in milliseconds on 4, the lyric on 18.. and the commit on 127.
//
//   tkz_sing::NrpnWriter nrpn(&events);
//   nrpn.Word('P', 4, 1000);                // a 14-bit value: data entry MSB, then LSB
//   nrpn.Lyric({"k", "a"});
//
// Only include/ is used: this is what a host writes.

#include <cstdint>
#include <string>
#include <vector>

#include "tkz/tkz.h"

namespace tkz_sing {

class NrpnWriter {
 public:
  static constexpr uint8_t kNote = 'P';

  explicit NrpnWriter(std::vector<TKZ5::MidiEvent>* events) : events_(events) {}

  NrpnWriter& Control(uint8_t controller, uint8_t value) {
    events_->push_back(TKZ5::MidiEvent{0, kControlChange, controller, value, 0});
    return *this;
  }
  NrpnWriter& Select(uint8_t letter, uint8_t field) { return Control(99, letter).Control(98, field); }
  // A 7-bit value on data entry MSB.
  NrpnWriter& Value(uint8_t letter, uint8_t field, uint8_t value) { return Select(letter, field).Control(6, value & 0x7F); }
  // A 14-bit value: data entry MSB with the high seven bits, LSB with the low seven.
  NrpnWriter& Word(uint8_t letter, uint8_t field, int word) {
    return Select(letter, field).Control(6, static_cast<uint8_t>((word >> 7) & 0x7F)).Control(38, static_cast<uint8_t>(word & 0x7F));
  }
  // A note's lyric: its character count on field 18, then every character on its own field from 19 on,
  // the first character of each phoneme followed by the phoneme's flag (0) on data entry LSB, which is
  // how the engine finds where one phoneme ends and the next begins. At most 60 characters.
  NrpnWriter& Lyric(const std::vector<std::string>& phonemes) {
    int characters = 0;
    for (const std::string& phoneme : phonemes) characters += static_cast<int>(phoneme.size());
    Value(kNote, 18, static_cast<uint8_t>(characters));
    int field = 19;
    for (const std::string& phoneme : phonemes) {
      for (size_t c = 0; c < phoneme.size() && field <= 78; ++c, ++field) {
        Value(kNote, static_cast<uint8_t>(field), static_cast<uint8_t>(phoneme[c]));
        if (c == 0) Control(38, 0);
      }
    }
    return *this;
  }
  NrpnWriter& Commit() { return Value(kNote, 127, 127); }

 private:
  static constexpr uint8_t kControlChange = 0xB0;  // channel 1
  std::vector<TKZ5::MidiEvent>* events_;
};

}  // namespace tkz_sing
