#pragma once

// A multiphone database service for tests: per folder the labels of its two sides, or a failure, and
// a record of every handle opened and freed.

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "voicedb/kliv_database_service.h"

namespace tkz::test {

class FakeKlivService final : public TKZ5::KlivDatabaseService {
 public:
  struct Folder {
    std::vector<Label> sides[2];
    bool countFails[2] = {false, false};
    bool listFails[2] = {false, false};
    bool hasFile = true;
  };

  static Label MakeLabel(uint16_t index, const char* text, std::vector<const char*> paths = {}) {
    Label label;
    label.index = index;
    std::strncpy(label.text, text, sizeof label.text - 1);
    label.depth = static_cast<int32_t>(paths.size());
    for (size_t k = 0; k < paths.size() && k < 4; ++k) std::strncpy(label.pathNames[k], paths[k], kPathNameChars - 1);
    label.vibrato = std::strstr(text, "vibrato") != nullptr ? 1 : 0;
    return label;
  }

  int GetLabelCount(const char* folder, int32_t side, uint16_t* count) override {
    auto found = folders.find(folder);
    if (found == folders.end() || side < 0 || side > 1 || found->second.countFails[side]) return -1;
    *count = static_cast<uint16_t>(found->second.sides[side].size());
    return 0;
  }
  int ListLabels(const char* folder, int32_t side, Label* labels, uint16_t count) override {
    auto found = folders.find(folder);
    if (found == folders.end() || found->second.listFails[side]) return 1;
    for (uint16_t i = 0; i < count && i < found->second.sides[side].size(); ++i) labels[i] = found->second.sides[side][i];
    return 0;
  }
  void* OpenDatabase(const char* folder) override {
    auto found = folders.find(folder);
    if (found == folders.end() || !found->second.hasFile) return nullptr;
    opened.push_back(folder);
    return &found->second;
  }
  void FreeDatabase(void* database) override {
    if (database != nullptr) ++freed;
  }

  std::map<std::string, Folder> folders;  // keyed by the folder with its trailing separator
  std::vector<std::string> opened;
  int freed = 0;
};

}  // namespace tkz::test
