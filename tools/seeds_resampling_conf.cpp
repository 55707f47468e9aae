// Writes "resampling_conf.ini" files as fuzz seeds for the profile-string target (which also runs the
// converter's configuration reader) into <folder>/fuzz_profile_string/.
#include <fstream>
#include <string>

#include "tools/seed_files.h"

int main(int argc, char** argv) {
  std::string folder;
  // A nonzero status from the folder helper is returned unchanged.
  if (const int status = tkz_seeds::SeedFolderFromArguments(argc, argv, "fuzz_profile_string", &folder)) return status;
  struct Seed {
    const char* name;
    std::string text;
  };
  const Seed seeds[] = {
      {"default.ini", "[Resampling]\nrevision=2\nquality=0\n"},
      {"quality2.ini", "[Resampling]\r\nrevision = 2\r\nquality = 2\r\n"},
      {"revision1.ini", "; older filters\n[Resampling]\nrevision=1\nquality=2\n"},
      {"clamped.ini", "[resampling]\nREVISION=5\nquality=-7\n"},
      {"not_numbers.ini", "[Resampling]\nrevision=two\nquality=\"1\"\n"},
      {"huge.ini", "[Other]\nrevision=0\n[Resampling]\nrevision=" + std::string(400, '9') + "\nquality=1x\n"},
      {"no_section.ini", "revision=0\nquality=1\n[Resampling\nrevision=1\n"},
  };
  // Each seed is written in binary mode so CRLF lines stay intact; any stream that is not good
  // after writing counts as a failure and makes the exit code 1.
  int failures = 0;
  for (const Seed& seed : seeds) {
    std::ofstream file(folder + "/" + seed.name, std::ios::binary);
    file << seed.text;
    failures += file.good() ? 0 : 1;
  }
  return failures == 0 ? 0 : 1;
}
