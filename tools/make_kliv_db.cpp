// Writes the KLIV fixture database (tools/kliv_fixture.h) as OUTDIR/kliv.dat.
#include <cstdio>
#include <filesystem>
#include <string>

#include "tools/kliv_fixture.h"

int main(int argc, char** argv) {
  // An empty OUTDIR is rejected like a wrong argument count: both exit with 2, while the failures
  // below exit with 1.
  if (argc != 2 || argv[1][0] == '\0') {
    std::fprintf(stderr, "usage: %s OUTDIR\n", argc > 0 ? argv[0] : "make_kliv_db");
    return 2;
  }
  const std::string folder = argv[1];
  std::error_code error;
  // The error_code overload reports failure instead of throwing, and a folder that already exists
  // leaves the error clear.
  std::filesystem::create_directories(folder, error);
  if (error) {
    std::fprintf(stderr, "cannot create %s: %s\n", folder.c_str(), error.message().c_str());
    return 1;
  }
  if (kliv_fixture::WriteDatabase(folder) != 0) {
    std::fprintf(stderr, "cannot write %s/kliv.dat\n", folder.c_str());
    return 1;
  }
  return 0;
}
