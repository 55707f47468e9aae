// Writes fuzz seeds for whole-score planning into <folder>/fuzz_score_planner/: scores of a few notes
// on the minimal synthetic voice (Sil, the vowel a, k), with pitch and dynamics events and voice changes,
// in the byte layout that fuzz/fuzz_score_planner.cpp reads.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "score/score_planner.h"
#include "tools/seed_files.h"

namespace {

// Appends the record's bytes exactly as they lie in memory, including any padding.
void Append(std::vector<uint8_t>& bytes, const void* record, size_t size) {
  const auto* raw = static_cast<const uint8_t*>(record);
  bytes.insert(bytes.end(), raw, raw + size);
}

// At most sizeof phoneme - 1 characters are copied, so longer names are cut.
TKZ5::ScoreNote Note(float start, float duration, const char* phoneme) {
  TKZ5::ScoreNote note;
  note.start = start;
  note.duration = duration;
  std::strncpy(note.phoneme, phoneme, sizeof note.phoneme - 1);
  return note;
}

// The layout is a 4-byte float offset, one count byte each for notes, events and changes, and then
// the raw records in that order. Each list must hold at most 255 records, since the counts are
// cast to uint8_t. "one_note", for example, comes to 7 bytes plus one ScoreNote plus three
// ScoreEvents.
std::vector<uint8_t> ScoreBytes(float offset, const std::vector<TKZ5::ScoreNote>& notes,
                                const std::vector<TKZ5::ScoreEvent>& events, const std::vector<TKZ5::VoiceChange>& changes) {
  std::vector<uint8_t> bytes;
  Append(bytes, &offset, 4);
  bytes.push_back(static_cast<uint8_t>(notes.size()));
  bytes.push_back(static_cast<uint8_t>(events.size()));
  bytes.push_back(static_cast<uint8_t>(changes.size()));
  for (const auto& n : notes) Append(bytes, &n, sizeof n);
  for (const auto& e : events) Append(bytes, &e, sizeof e);
  for (const auto& c : changes) Append(bytes, &c, sizeof c);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  if (const int status = tkz_seeds::SeedFolderFromArguments(argc, argv, "fuzz_score_planner", &folder)) return status;
  using TKZ5::ScoreEvent;
  // Two pitch events at 0 and 0.4 s and one dynamics event at 0; the first three seeds share them.
  const std::vector<ScoreEvent> contour = {{0.0f, ScoreEvent::kPitch, 6900.0f}, {0.4f, ScoreEvent::kPitch, 7100.0f},
                                           {0.0f, ScoreEvent::kDynamics, 20000.0f}};
  bool ok = true;
  ok = tkz_seeds::WriteSeedFile(folder, "one_note", {}, ScoreBytes(0.0f, {Note(0.1f, 0.5f, "a")}, contour, {})) && ok;
  // The notes touch end to start (0.1–0.4, 0.4–0.5, 0.5–0.9), and a single all-zero voice change
  // is added.
  ok = tkz_seeds::WriteSeedFile(folder, "legato",
                                {}, ScoreBytes(0.0f, {Note(0.1f, 0.3f, "a"), Note(0.4f, 0.1f, "k"), Note(0.5f, 0.4f, "a")},
                                               contour, {{0.0f, 0.0f, 0.0f}})) && ok;
  // The notes are out of time order (1.0 s before 0.0 s), and the score has an offset of 0.2.
  ok = tkz_seeds::WriteSeedFile(folder, "rest_and_mark", {},
                                ScoreBytes(0.2f, {Note(1.0f, 0.3f, "a_0"), Note(0.0f, 0.3f, "k")}, contour, {})) && ok;
  // Two seconds of "k" with no events and no voice changes.
  ok = tkz_seeds::WriteSeedFile(folder, "long_unvoiced", {}, ScoreBytes(0.0f, {Note(0.1f, 2.0f, "k")}, {}, {})) && ok;
  return ok ? 0 : 1;
}
