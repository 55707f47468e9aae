#pragma once

// The fixture multiphone database (tools/kliv_fixture.h) in a temporary folder of its own for the life
// of the object: the engine tests that sing multiphone notes hand its path to their catalogue.

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tools/kliv_fixture.h"

namespace tkz::test {

struct KlivDatabaseFolder {
  KlivDatabaseFolder() {
    char pattern[] = "/tmp/tkz_kliv_database_XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made != nullptr) path = made;
    ok = made != nullptr && kliv_fixture::WriteDatabase(path) == 0;
  }
  ~KlivDatabaseFolder() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  KlivDatabaseFolder(const KlivDatabaseFolder&) = delete;
  KlivDatabaseFolder& operator=(const KlivDatabaseFolder&) = delete;
  std::string path;
  bool ok = false;
};

}  // namespace tkz::test
