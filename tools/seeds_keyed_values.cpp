// Writes "key : value" texts as fuzz seeds into <folder>/fuzz_keyed_values/.
#include <cstdio>
#include <filesystem>
#include <fstream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = std::filesystem::path(argv[1]) / "fuzz_keyed_values";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    std::fprintf(stderr, "cannot create %s\n", folder.c_str());
    return 1;
  }
  const struct {
    const char* name;
    const char* text;
  } seeds[] = {
      {"pairs.txt", "gain : 2.5\ncount : 7\ngain : -1e-3\ncount : -2147483648\n"},
      {"mismatch.txt", "gain = 3 count : x gain : nan count : 99999999999 other : 1"},
      {"truncated.txt", "gain :"},
  };
  for (const auto& seed : seeds) {
    std::ofstream out(folder / seed.name, std::ios::binary);
    out << seed.text;
    if (!out) return 1;
  }
  return 0;
}
