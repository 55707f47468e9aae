// Writes fuzz seeds for the multiphone voices into <folder>/fuzz_multiphone_voices/: a note with each
// request kind (none, second reference only, first only, both) placed after the lead-in, with labels
// empty or set, followed by answers for the multiphone engine: a run of one repeated byte, which gives
// handles, successful calls, ordered pitch curves of a few or 64 points, and chunks of quiet audio.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "score/timeline_records.h"
#include "tools/seed_files.h"

namespace {

void AppendFloat(std::vector<uint8_t>& bytes, float value) {
  uint8_t raw[sizeof value];
  std::memcpy(raw, &value, sizeof value);
  bytes.insert(bytes.end(), raw, raw + sizeof raw);
}

// One reference: its first scale, second scale (in hundredths), alias flag and label ("x" repeated
// `xs` times; a byte divisible by 3 gives an "x", any other a terminator).
void AppendReference(std::vector<uint8_t>& bytes, float firstScale, uint8_t secondScale, int xs) {
  AppendFloat(bytes, firstScale);
  bytes.push_back(secondScale);
  bytes.push_back(0);  // no alias
  for (int i = 0; i < TKZ5::MultiphoneRef::kLabelBytes; ++i) bytes.push_back(i < xs ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  if (const int status = tkz_seeds::SeedFolderFromArguments(argc, argv, "fuzz_multiphone_voices", &folder);
      status != 0) {
    return status;
  }
  struct Seed {
    const char* name;
    int32_t kind;        // -1..4 as the target reads it
    uint8_t length;      // frames past the minimum of 10
    int16_t pitch;       // cents
    int xs;              // label length
    uint8_t answer;      // the repeated byte the engine's answers are drawn from
  } seeds[] = {
      {"no_request", 0, 60, 2400, 0, 66},
      {"second_only", 1, 90, 2400, 1, 66},
      {"first_only", 2, 120, 3000, 1, 30},
      {"both", 3, 150, 1800, 2, 66},
      {"both_few_points", 3, 80, 2400, 1, 4},
      {"kind_four", 4, 100, 2400, 1, 66},
  };
  bool ok = true;
  for (const Seed& seed : seeds) {
    std::vector<uint8_t> body;
    body.push_back(static_cast<uint8_t>(seed.pitch & 0xFF));
    body.push_back(static_cast<uint8_t>((seed.pitch >> 8) & 0xFF));
    body.push_back(1);  // a third event after the note
    body.push_back(4);  // the note record's sound starts and ends a few frames around the note
    body.push_back(4);
    body.push_back(0);
    body.push_back(static_cast<uint8_t>(seed.kind + 1));
    AppendReference(body, 0.5f, 100, seed.xs);
    AppendReference(body, 0.25f, 50, seed.xs);
    body.insert(body.end(), 6000, seed.answer);
    // The selector: lead-in past 34 frames, the note's length past 10 frames, its split point.
    ok = tkz_seeds::WriteSeedFile(folder, seed.name, {6, seed.length, 20}, body) && ok;
  }
  return ok ? 0 : 1;
}
