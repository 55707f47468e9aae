// Writes seeds for fuzz_kliv_audio into <folder>/fuzz_kliv_audio/: byte strings from the library's own
// 15-bit generator with fixed seeds, of the lengths at which the target's reader gets through loading,
// configuration and a run of audio calls (its values are drawn from the end of the input).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/random.h"
#include "tools/seed_files.h"

int main(int argc, char** argv) {
  std::string folder;
  if (const int status = tkz_seeds::SeedFolderFromArguments(argc, argv, "fuzz_kliv_audio", &folder)) return status;
  bool ok = true;
  const int lengths[] = {64, 300, 900, 2000, 4000};
  uint32_t seed = 1;
  for (int length : lengths) {
    tkz::platform::RandomSequence random(seed++);
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random.Next() & 0xFF);
    ok = tkz_seeds::WriteSeedFile(folder, "random_" + std::to_string(length), {}, bytes) && ok;
  }
  return ok ? 0 : 1;
}
