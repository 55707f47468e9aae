// Writes fuzz seeds for the score input: NRPN streams of whole notes, curve letters and decoder
// settings (from the tests' NRPN encoder) into <folder>/fuzz_note_sequencer/, and phoneme entry lists
// with position steps into <folder>/fuzz_phoneme_list/.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "score/score_records.h"
#include "tests/support/nrpn_encoder.h"
#include "tools/seed_files.h"

namespace {

using tkz::test::NoteSpec;
using tkz::test::NrpnEncoder;

// Copies the encoder's events as raw MidiEvent memory, in native byte order and padding. The
// memcpy is skipped for an empty encoder, whose data() may be null.
std::vector<uint8_t> EventBytes(const NrpnEncoder& nrpn) {
  const auto& events = nrpn.Events();
  std::vector<uint8_t> bytes(events.size() * sizeof(TKZ5::MidiEvent));
  if (!bytes.empty()) std::memcpy(bytes.data(), events.data(), bytes.size());
  return bytes;
}

// Emits one zero-initialized PhonemeEntry per syllable, then each step as 4 native-order bytes.
// The count is the syllable's size; names are cut to kPhonemeChars - 1 characters; flags alternate
// 0, 1 by position; and no more than 32 names are copied. For example, three syllables with steps
// {1, -4, 7, 0} give three entries followed by 16 bytes.
std::vector<uint8_t> EntryBytes(const std::vector<std::vector<std::string>>& syllables, const std::vector<int32_t>& steps) {
  std::vector<uint8_t> bytes;
  for (const auto& syllable : syllables) {
    TKZ5::PhonemeEntry entry{};
    entry.count = static_cast<uint8_t>(syllable.size());
    for (size_t i = 0; i < syllable.size() && i < 32; ++i) {
      std::strncpy(entry.phonemes[i], syllable[i].c_str(), TKZ5::PhonemeEntry::kPhonemeChars - 1);
      entry.flags[i] = static_cast<uint8_t>(i & 1);
    }
    const auto* raw = reinterpret_cast<const uint8_t*>(&entry);
    bytes.insert(bytes.end(), raw, raw + sizeof entry);
  }
  for (int32_t step : steps) {
    uint8_t le[4];
    std::memcpy(le, &step, 4);
    bytes.insert(bytes.end(), le, le + 4);
  }
  return bytes;
}

}  // namespace

// Prepares three target folders; it exits with 2 when there is no root and 1 when a folder or any
// write fails.
int main(int argc, char** argv) {
  const std::string root = tkz_seeds::SeedRoot(argc, argv);
  if (root.empty()) return 2;
  const std::string events = tkz_seeds::TargetFolder(root, "fuzz_note_sequencer");
  const std::string phonemes = tkz_seeds::TargetFolder(root, "fuzz_phoneme_list");
  const std::string planned = tkz_seeds::TargetFolder(root, "fuzz_sequenced_planner");
  if (events.empty() || phonemes.empty() || planned.empty()) return 1;
  bool ok = true;

  NrpnEncoder twoNotes;
  twoNotes.Note(NoteSpec().Key(60).Ms(400).Lyric({"k", "a"}, {0, 1}));
  twoNotes.Note(NoteSpec().Key(64).Velocity(80).Ms(300).Lyric({"s", "o"}));
  // The same two-note stream is written under each first option byte 0 to 3, all with 40 as the
  // second byte.
  for (uint8_t mode = 0; mode < 4; ++mode) {
    ok = tkz_seeds::WriteSeedFile(events, "two_notes_" + std::to_string(mode), {mode, 40}, EventBytes(twoNotes)) && ok;
  }

  NrpnEncoder curves;
  curves.Delay(18000).Field('a', 2, 64).Field('b', 2, 10).Field('c', 2, 127).BendRange(12).Bend(16383);
  curves.Quality('p', 127).Quality('4', 64).Field('S', 2, 3).Field(0x60, 2, 1).FieldWord('h', 2, 100);
  curves.Note(NoteSpec().Key(70).Ms(1000).Lyric({"t", "s", "a"}));
  curves.Field('d', 2, 100).Field('e', 2, 50);
  // One curve stream is reused under two option pairs here and again for the sequenced planner
  // below.
  ok = tkz_seeds::WriteSeedFile(events, "curves_and_note", {2, 3}, EventBytes(curves)) && ok;
  ok = tkz_seeds::WriteSeedFile(events, "curves_and_note_realtime", {3, 0}, EventBytes(curves)) && ok;

  NrpnEncoder presets;
  presets.Field('P', 80, 70).Field('P', 88, 3).Field('P', 90, 100).FieldWord('P', 96, 7).FieldWord('P', 97, 2);
  presets.Note(NoteSpec().Key(55).Lyric({"m", "a", "i"}, {1, 0, 1}));
  presets.Commit(64).Commit(0);
  ok = tkz_seeds::WriteSeedFile(events, "presets", {2, 8}, EventBytes(presets)) && ok;

  // Notes on the minimal voice (Sil, a, k): fresh, legato, held with "-", marked, unknown, silence.
  NrpnEncoder phrase;
  phrase.Note(NoteSpec().Key(60).Ms(600).Lyric({"k", "a"}));
  phrase.Note(NoteSpec().Key(62).Ms(400).Lyric({"-", "k"}));
  phrase.Note(NoteSpec().Key(64).Ms(300).Lyric({"a_0", "k"}));
  phrase.Note(NoteSpec().Key(65).Ms(200).Lyric({"x", "a"}));
  // The last note has zero length and sings only silence.
  phrase.Note(NoteSpec().Key(67).Ms(0).Lyric({"Sil"}));
  for (uint8_t mode = 0; mode < 4; ++mode) {
    ok = tkz_seeds::WriteSeedFile(planned, "phrase_" + std::to_string(mode), {mode, 30}, EventBytes(phrase)) && ok;
  }
  ok = tkz_seeds::WriteSeedFile(planned, "curves_and_note", {2, 3}, EventBytes(curves)) && ok;

  // The leading byte is 3, the number of entries written; in "claims_more" it is 0x40 (64) against
  // two entries, and in "negative_count" both bytes are 0xFF.
  ok = tkz_seeds::WriteSeedFile(phonemes, "three_syllables", {3, 0},
                                EntryBytes({{"k", "a"}, {"i"}, {"t", "o", "N"}}, {1, -4, 7, 0})) && ok;
  ok = tkz_seeds::WriteSeedFile(phonemes, "claims_more", {0x40, 0}, EntryBytes({{"a"}, {"s", "a"}}, {5, -1})) && ok;
  ok = tkz_seeds::WriteSeedFile(phonemes, "negative_count", {0xFF, 0xFF}, EntryBytes({{"u"}}, {3})) && ok;
  return ok ? 0 : 1;
}
