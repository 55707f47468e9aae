// Writes "key : value" texts as fuzz seeds into <folder>/fuzz_keyed_values/.
#include <string>
#include <vector>

#include "tools/seed_files.h"

int main(int argc, char** argv) {
  const std::string root = tkz_seeds::SeedRoot(argc, argv);
  if (root.empty()) return 2;
  const std::string folder = tkz_seeds::TargetFolder(root, "fuzz_keyed_values");
  if (folder.empty()) return 1;
  const struct {
    const char* name;
    const char* text;
  } seeds[] = {
      {"pairs.txt", "gain : 2.5\ncount : 7\ngain : -1e-3\ncount : -2147483648\n"},
      {"mismatch.txt", "gain = 3 count : x gain : nan count : 99999999999 other : 1"},
      {"truncated.txt", "gain :"},
  };
  for (const auto& seed : seeds) {
    const std::string text = seed.text;
    if (!tkz_seeds::WriteSeedFile(folder, seed.name, {}, std::vector<uint8_t>(text.begin(), text.end()))) return 1;
  }
  return 0;
}
