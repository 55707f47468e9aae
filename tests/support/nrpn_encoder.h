#pragma once

// Writes the control-change streams a host sends an engine: NRPN selections, data entries, curve
// letters and whole notes with their lyrics, as `MidiEvent` arrays ready for
// NoteSequencer::DecodeControlEvents (or IEngine::Render).
//
//   tkz::test::NrpnEncoder nrpn;
//   nrpn.Note(NoteSpec().Key(60).Velocity(100).Ms(500).Lyric({"k", "a"}));
//   sequencer.DecodeControlEvents(frame, nrpn.List());   // the list points into the encoder
//   nrpn.Clear();
//
// Every call appends; List() and Events() show what has been written so far.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "score/score_records.h"

namespace tkz::test {

// A note to encode; the setters chain: NoteSpec().Key(60).Ms(1000).Lyric({"k", "a"}, {0, 1}).
struct NoteSpec {
  NoteSpec& Key(int k) { key = k; return *this; }
  NoteSpec& Velocity(int v) { velocity = v; return *this; }
  NoteSpec& Ms(int ms) { durationMs = ms; return *this; }
  NoteSpec& Lyric(std::vector<std::string> names, std::vector<uint8_t> phonemeFlags = {}) {
    phonemes = std::move(names);
    flags = std::move(phonemeFlags);
    return *this;
  }
  NoteSpec& Commit(bool c) { commit = c; return *this; }

  int key = 69;                // MIDI note number: pitch (key - 69) x 100 cents
  int velocity = 100;          // 0..127
  int durationMs = 500;        // sequenced mode: the note's length
  std::vector<std::string> phonemes = {"a"};
  std::vector<uint8_t> flags;  // one per phoneme (0 when missing)
  bool commit = true;          // end with field 127
};

class NrpnEncoder {
 public:
  static constexpr uint8_t kNote = 'P';
  static constexpr int kDelayBase = 17920;  // the delay message carries ms - 17920

  explicit NrpnEncoder(uint8_t channel = 0) : status_(static_cast<uint8_t>(0xB0 | (channel & 0x0F))) {}

  // Raw events.
  NrpnEncoder& Event(uint8_t status, uint8_t controller, uint8_t value) {
    events_.push_back(TKZ5::MidiEvent{0, status, controller, value, 0});
    return *this;
  }
  NrpnEncoder& Control(uint8_t controller, uint8_t value) { return Event(status_, controller, value); }

  // NRPN selection and data entry.
  NrpnEncoder& Select(uint8_t letter, uint8_t field) { return Control(99, letter).Control(98, field); }
  NrpnEncoder& Msb(uint8_t value) { return Control(6, value); }
  NrpnEncoder& Lsb(uint8_t value) { return Control(38, value); }
  // A 14-bit word: data entry MSB then LSB.
  NrpnEncoder& Word(int word) {
    Check(word >= 0 && word <= 16383, "14-bit word out of range");
    return Msb(static_cast<uint8_t>(word >> 7)).Lsb(static_cast<uint8_t>(word & 0x7F));
  }
  NrpnEncoder& Field(uint8_t letter, uint8_t field, uint8_t msb) { return Select(letter, field).Msb(msb); }
  NrpnEncoder& FieldWord(uint8_t letter, uint8_t field, int word) { return Select(letter, field).Word(word); }

  // The decoder's delay in ms (17,920 .. 34,303: the message carries the excess over 17,920).
  NrpnEncoder& Delay(int ms) { return FieldWord(kNote, 1, ms - kDelayBase); }
  // A "U" curve: the sub-letter, then its value on field 3.
  NrpnEncoder& Quality(char subLetter, uint8_t value) { return Field('U', 2, static_cast<uint8_t>(subLetter)).Field('U', 3, value); }
  // Pitch-bend range in semitones ("g") and a bend word ("T", 8192 = none).
  NrpnEncoder& BendRange(int semitones) { return FieldWord('g', 2, semitones << 7); }
  NrpnEncoder& Bend(int word) { return FieldWord('T', 2, word); }

  // The lyric of a note: the character count on field 18, then every character on its own field
  // (19, 20, ...), the first character of each phoneme followed by the phoneme's flag.
  NrpnEncoder& Lyric(const std::vector<std::string>& phonemes, const std::vector<uint8_t>& flags = {}) {
    int characters = 0;
    for (const std::string& p : phonemes) characters += static_cast<int>(p.size());
    Check(characters >= 1 && characters <= 60, "lyric of 1..60 characters");
    Field(kNote, 18, static_cast<uint8_t>(characters));
    int field = 19;
    for (size_t i = 0; i < phonemes.size(); ++i) {
      const std::string& p = phonemes[i];
      Check(!p.empty(), "empty phoneme");
      for (size_t c = 0; c < p.size(); ++c, ++field) {
        Field(kNote, static_cast<uint8_t>(field), static_cast<uint8_t>(p[c]));
        if (c == 0) Lsb(i < flags.size() ? flags[i] : 0);
      }
    }
    return *this;
  }

  // A whole note: pitch (field 2), velocity (3), duration in ms (4), lyric, commit (127).
  NrpnEncoder& Note(const NoteSpec& note) {
    Field(kNote, 2, static_cast<uint8_t>(note.key));
    Field(kNote, 3, static_cast<uint8_t>(note.velocity));
    FieldWord(kNote, 4, note.durationMs);
    Lyric(note.phonemes, note.flags);
    if (note.commit) Commit();
    return *this;
  }
  NrpnEncoder& Commit(uint8_t value = 127) { return Field(kNote, 127, value); }

  const std::vector<TKZ5::MidiEvent>& Events() const { return events_; }
  TKZ5::MidiEventList List() const {
    return TKZ5::MidiEventList{static_cast<int32_t>(events_.size()), events_.empty() ? nullptr : events_.data()};
  }
  void Clear() { events_.clear(); }

 private:
  static void Check(bool ok, const char* what) {
    if (!ok) throw std::invalid_argument(what);
  }

  uint8_t status_;
  std::vector<TKZ5::MidiEvent> events_;
};

}  // namespace tkz::test
