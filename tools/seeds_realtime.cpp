// Writes fuzz seeds for the real-time planner into <folder>/fuzz_realtime_planner/: a lyric of
// syllables on the minimal voice's alphabet and note-on / note-off streams from the tests' NRPN encoder
// (held notes, legato, a mismatched note-off, an unknown phoneme, an over-long syllable).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "score/score_records.h"
#include "tests/support/nrpn_encoder.h"
#include "tools/seed_files.h"

namespace {

using tkz::test::NrpnEncoder;

// Alphabet picks of the target: 1 "a", 2 "k", 5 "zz" (unknown), 6 "-", 7 "a_0", 8 an over-long name.
std::vector<uint8_t> Lyric(const std::vector<std::vector<uint8_t>>& syllables) {
  std::vector<uint8_t> bytes;
  for (const auto& syllable : syllables) {
    bytes.push_back(static_cast<uint8_t>(syllable.size()));
    bytes.insert(bytes.end(), syllable.begin(), syllable.end());
  }
  return bytes;
}

// The encoder's events as the target reads them.
void Append(std::vector<uint8_t>& bytes, const NrpnEncoder& nrpn) {
  const auto& events = nrpn.Events();
  const size_t size = events.size() * sizeof(TKZ5::MidiEvent);
  const auto* raw = reinterpret_cast<const uint8_t*>(events.data());
  bytes.insert(bytes.end(), raw, raw + size);
}

// Frames without notes: events the decoder reads and ignores.
void Pause(std::vector<uint8_t>& bytes, int events) {
  const TKZ5::MidiEvent idle{0, 0xB0, 1, 0, 0};  // modulation wheel: decoded and ignored
  for (int i = 0; i < events; ++i) {
    const auto* raw = reinterpret_cast<const uint8_t*>(&idle);
    bytes.insert(bytes.end(), raw, raw + sizeof idle);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  if (const int status = tkz_seeds::SeedFolderFromArguments(argc, argv, "fuzz_realtime_planner", &folder); status != 0) {
    return status;
  }
  bool ok = true;
  const uint8_t perFrame = 3;  // 4 events a frame
  const int frame = perFrame + 1;
  struct Seed {
    const char* name;
    uint8_t leadIn;
    uint8_t cache;
    uint8_t legato;
    std::vector<std::vector<uint8_t>> syllables;
  } seeds[] = {
      {"held_and_released", 0, 0, 0, {{2, 1}}},
      {"natural_lead_in", 1, 5, 0, {{2, 1}, {1}, {2, 1, 2}}},
      {"legato", 0, 6, 1, {{2, 1}, {1}}},
      {"unknown_phoneme", 0, 1, 0, {{2, 5}, {2, 1}}},
      {"marks_and_holds", 2, 2, 0, {{6, 7}, {8, 1}}},
      {"long_syllable", 0, 0, 0, {std::vector<uint8_t>(40, 1)}},
  };
  for (const Seed& seed : seeds) {
    std::vector<uint8_t> body = Lyric(seed.syllables);
    NrpnEncoder on;
    on.NoteOn(60);
    NrpnEncoder second;
    second.NoteOn(64);
    NrpnEncoder wrongOff;
    wrongOff.NoteOff(61);
    NrpnEncoder off;
    off.NoteOff(64).NoteOff(60);
    Append(body, on);
    Pause(body, frame * 30);
    Append(body, second);
    Pause(body, frame * 10);
    Append(body, wrongOff);
    Pause(body, frame * 300);
    Append(body, off);
    Pause(body, frame * 5);
    const uint8_t syllables = static_cast<uint8_t>(seed.syllables.size() - 1);
    ok = tkz_seeds::WriteSeedFile(folder, seed.name, {seed.leadIn, seed.cache, seed.legato, perFrame, syllables}, body) && ok;
  }
  return ok ? 0 : 1;
}
