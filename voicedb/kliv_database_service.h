#pragma once

// What the voice registry asks of the multiphone engine's database side: opening and freeing a
// folder's compact database, and the label lists of its two sides. The registry holds a pointer to
// one such service; without one, every multiphone database of a catalogue is passed over (it counts
// no labels). The multiphone engine provides the process-wide service; tests hand in doubles.
//
//   KlivDatabaseService* service = ...;
//   uint16_t count = 0;
//   if (service->GetLabelCount(folder, KlivDatabaseService::kAttackSide, &count) == 0 && count > 0) {
//     std::vector<KlivDatabaseService::Label> labels(count);
//     service->ListLabels(folder, KlivDatabaseService::kAttackSide, labels.data(), count);
//   }
//
// Folders are passed with their trailing separator. A service never throws.

#include <cstdint>

namespace TKZ5 {

class KlivDatabaseService {
 public:
  static constexpr int32_t kAttackSide = 0;
  static constexpr int32_t kReleaseSide = 1;
  static constexpr int kMaxPathNames = 4;
  static constexpr int kPathNameChars = 65;
  static constexpr int kLabelTextChars = 256;

  // One label of a side as the catalogue is told about it.
  struct Label {
    int32_t depth = 0;                                 // path names in use, 0..4
    char pathNames[kMaxPathNames][kPathNameChars] = {};  // each NUL-terminated
    uint16_t index = 0;
    char text[kLabelTextChars] = {};                   // NUL-terminated
    uint8_t vibrato = 0;                               // the label's keywords mention "vibrato"
    uint8_t secondFlag = 0;                            // from the label's configuration
    float value = 0.0f;
  };

  // The number of labels of a side: 0 and *count set, or -1 (empty folder, no database, failure).
  virtual int GetLabelCount(const char* folder, int32_t side, uint16_t* count) = 0;
  // Fills `count` labels of a side: 0, or non-zero on failure.
  virtual int ListLabels(const char* folder, int32_t side, Label* labels, uint16_t count) = 0;
  // The folder's "kliv.dat" opened for lazy reading: a handle, or null (no file, empty folder).
  virtual void* OpenDatabase(const char* folder) = 0;
  // Destroys a handle from OpenDatabase; null is ignored.
  virtual void FreeDatabase(void* database) = 0;

  // The note planner's questions about one multiphone sample. A label request is kLabelRequestBytes:
  // zeros, the database folder at kRequestFolderOffset (at most 256 characters), the list selector
  // (int32, 0 first reference, 1 second) at kRequestListOffset and the sample index (16 bits) at
  // kRequestSampleOffset. GetLabels copies the kLabelRecordBytes label record whose key is the sample
  // index into record: 0, or -1 (empty folder, no such record). ReadSegmentation gives the three
  // segment durations in seconds of the sample that a label record and label text select in an open
  // database: 0, or 1 (null database, no sample, boundaries out of order). Services without a
  // multiphone side refuse both.
  static constexpr int kLabelRequestBytes = 292;
  static constexpr int kRequestFolderOffset = 25;
  static constexpr int kRequestFolderChars = 256;
  static constexpr int kRequestListOffset = 284;
  static constexpr int kRequestSampleOffset = 288;
  static constexpr int kLabelRecordBytes = 264;
  virtual int GetLabels(const uint8_t* request, uint8_t* record) { return -1; }
  virtual int ReadSegmentation(void* database, const uint8_t* record, const char* label, float durations[3]) {
    return 1;
  }

 protected:
  ~KlivDatabaseService() = default;
};

}  // namespace TKZ5
