#pragma once

// The fixture KLIV database (tools/kliv_fixture.h) the KLIV benchmarks read: written on first use into
// a fresh folder under /tmp and removed when the program ends.

#include <filesystem>
#include <string>

#include <stdlib.h>

#include "tools/kliv_fixture.h"

namespace tkz_bench {

inline const std::string& KlivDatabaseFolder() {
  struct FixtureFolder {
    FixtureFolder() {
      char pattern[] = "/tmp/tkz_bench_kliv_XXXXXX";
      path = mkdtemp(pattern);
      kliv_fixture::WriteDatabase(path);
    }
    ~FixtureFolder() { std::filesystem::remove_all(path); }
    std::string path;
  };
  static FixtureFolder folder;
  return folder.path;
}

}  // namespace tkz_bench
