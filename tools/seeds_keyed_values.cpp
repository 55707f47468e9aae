// Writes "key : value" texts as fuzz seeds into <folder>/fuzz_keyed_values/.
#include <string>
#include <vector>

#include "tools/seed_files.h"

int main(int argc, char** argv) {
  std::string folder;
  if (const int status = tkz_seeds::SeedFolderFromArguments(argc, argv, "fuzz_keyed_values", &folder)) return status;
  // Three texts: well-formed pairs, mixed separators with odd values, and a key with no value.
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
    // Each text is stored without its terminating null and with no selector bytes; the first
    // failed write ends the program with status 1 and skips the remaining seeds.
    if (!tkz_seeds::WriteSeedFile(folder, seed.name, {}, std::vector<uint8_t>(text.begin(), text.end()))) return 1;
  }
  return 0;
}
