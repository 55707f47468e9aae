/*
 * Answers the multiphone database service from in-memory maps. The folders map gives per-side
 * label lists and failure switches, and labelRecords gives fixed-size records found by folder,
 * list and sample. The fields opened, freed, requests and segmentationLabels record what the code
 * under test asked for. Handles from OpenDatabase are addresses of Folder entries in the map,
 * which std::map keeps stable while the entry exists.
 */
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
    // vibrato is 1 exactly when the text contains "vibrato", so a test sets it through the label's
    // text.
    label.vibrato = std::strstr(text, "vibrato") != nullptr ? 1 : 0;
    return label;
  }

  int GetLabelCount(const char* folder, int32_t side, uint16_t* count) override {
    auto found = folders.find(folder);
    // An unknown folder, a side outside 0..1 or a set countFails answers -1 and leaves *count
    // untouched; the size is cut to 16 bits.
    if (found == folders.end() || side < 0 || side > 1 || found->second.countFails[side]) return -1;
    *count = static_cast<uint16_t>(found->second.sides[side].size());
    return 0;
  }
  int ListLabels(const char* folder, int32_t side, Label* labels, uint16_t count) override {
    auto found = folders.find(folder);
    // Failures answer 1, not the -1 of GetLabelCount. At most count labels are copied, and no more
    // than the side holds, so a short side leaves the rest of the caller's array as it was.
    if (found == folders.end() || found->second.listFails[side]) return 1;
    for (uint16_t i = 0; i < count && i < found->second.sides[side].size(); ++i) labels[i] = found->second.sides[side][i];
    return 0;
  }
  void* OpenDatabase(const char* folder) override {
    auto found = folders.find(folder);
    // A folder with hasFile false opens as null and is not added to opened.
    if (found == folders.end() || !found->second.hasFile) return nullptr;
    opened.push_back(folder);
    return &found->second;
  }
  void FreeDatabase(void* database) override {
    // Only non-null handles are counted, and which handle is freed is not checked, so freed can be
    // set against the size of opened.
    if (database != nullptr) ++freed;
  }
  // Label records by (folder, list selector, sample index); the request bytes are kept for checks.
  int GetLabels(const uint8_t* request, uint8_t* record) override {
    requests.emplace_back(request, request + kLabelRequestBytes);
    const char* folder = reinterpret_cast<const char*>(request + kRequestFolderOffset);
    int32_t list = 0;
    uint16_t sample = 0;
    std::memcpy(&list, request + kRequestListOffset, sizeof list);
    std::memcpy(&sample, request + kRequestSampleOffset, sizeof sample);
    // The folder is read up to kRequestFolderChars bytes, so it need not end inside the request.
    // The key matches the one AddLabelRecord builds: folder "/v/a/", list 1 and sample 7 give
    // "/v/a/|1|7".
    auto found = labelRecords.find(std::string(folder, strnlen(folder, kRequestFolderChars)) + "|" +
                                   std::to_string(list) + "|" + std::to_string(sample));
    if (found == labelRecords.end()) return -1;
    std::memcpy(record, found->second.data(), kLabelRecordBytes);
    return 0;
  }
  int ReadSegmentation(void* database, const uint8_t*, const char* label, float durations[3]) override {
    // Labels are recorded and durations written only on success, and all three durations come from
    // segmentation.
    if (database == nullptr || segmentationFails) return 1;
    segmentationLabels.push_back(label);
    for (int i = 0; i < 3; ++i) durations[i] = segmentation[i];
    return 0;
  }
  // A label record: the label name at offset 4, the style name at offset 69.
  void AddLabelRecord(const std::string& folder, int32_t list, uint16_t sample, const char* label, const char* style) {
    std::vector<uint8_t> record(kLabelRecordBytes, 0);
    std::strncpy(reinterpret_cast<char*>(record.data() + 4), label, 64);
    std::strncpy(reinterpret_cast<char*>(record.data() + 69), style, 64);
    // Adding a record again for the same folder, list and sample replaces the earlier one.
    labelRecords[folder + "|" + std::to_string(list) + "|" + std::to_string(sample)] = record;
  }

  std::map<std::string, Folder> folders;  // keyed by the folder with its trailing separator
  std::vector<std::string> opened;
  int freed = 0;
  std::map<std::string, std::vector<uint8_t>> labelRecords;
  std::vector<std::vector<uint8_t>> requests;
  float segmentation[3] = {0.0f, 0.0f, 0.0f};
  bool segmentationFails = false;
  std::vector<std::string> segmentationLabels;
};

}  // namespace tkz::test
