/*
 * Wraps folder and side arguments into zeroed fixed query structs for the process-wide
 * KLIVDatabaseCache, and passes database opening, freeing and segmentation reads through to the
 * kvrna functions. GetLabelCount and GetLabels return -1 for bad arguments, while ListLabels and
 * ReadSegmentation return 1. Otherwise each function returns its callee's status. GetLabels and
 * ReadSegmentation exchange label records as the raw bytes of a KlivLabelPath.
 */
#include "api/kliv_cache_service.h"

#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "kliv/db/kliv_database_cache.h"
#include "tkz/kvrna.h"

namespace TKZ5 {

namespace {

// Copies a folder into a fixed query field; false when it does not fit.
bool CopyFolder(char (&field)[256], const char* folder) {
  if (folder == nullptr) return false;
  const size_t length = std::strlen(folder);
  // The terminator must fit as well, so 255 characters are accepted and 256 are refused.
  if (length >= sizeof field) return false;
  std::memcpy(field, folder, length + 1);
  return true;
}

}  // namespace

KlivCacheService& KlivCacheService::Process() {
  // A function-local static: one service per process, made on its first call.
  static KlivCacheService service;
  return service;
}

int KlivCacheService::GetLabelCount(const char* folder, int32_t side, uint16_t* count) {
  KlivLabelQuery query;
  // Zeroing first leaves every field that is not set, and every folder byte after the terminator,
  // at 0.
  std::memset(&query, 0, sizeof query);
  if (count == nullptr || !CopyFolder(query.folder, folder)) return -1;
  query.side = side;
  return KLIVDatabaseCache::GetLabelCount(KLIVDatabaseCache::Process(), &query, count);
}

int KlivCacheService::ListLabels(const char* folder, int32_t side, Label* labels, uint16_t count) {
  KlivSideQuery query;
  std::memset(&query, 0, sizeof query);
  // A null labels pointer is accepted only when count is 0; the lists are then empty.
  if (!CopyFolder(query.folder, folder) || (labels == nullptr && count > 0)) return 1;
  query.side = side;
  try {
    // Any of these allocations can throw std::bad_alloc, which the handler below turns into 1.
    std::vector<KlivLabelPath> paths(count);
    std::vector<uint16_t> ids(count);
    std::vector<std::array<char, kKlivKeywordCapacity>> texts(count);
    std::vector<uint8_t> durationControlled(count);
    std::vector<uint8_t> vibrato(count);
    std::vector<float> values(count);
    KlivLabelInfoList list{count,
                           paths.data(),
                           ids.data(),
                           reinterpret_cast<char(*)[kKlivKeywordCapacity]>(texts.data()),
                           durationControlled.data(),
                           vibrato.data(),
                           values.data()};
    if (KLIVDatabaseCache::BuildVibrato(KLIVDatabaseCache::Process(), &query, &list) != 0) return 1;
    for (uint16_t i = 0; i < count; ++i) {
      Label& label = labels[i];
      // Resetting each label first gives every field that is not copied its default value.
      label = Label();
      label.depth = paths[i].depth;
      for (int k = 0; k < kMaxPathNames; ++k) {
        // Each name is copied at full field width, and its last byte is forced to a terminator, so
        // a name that fills the field loses its final character.
        std::memcpy(label.pathNames[k], paths[i].names[k], kPathNameChars);
        label.pathNames[k][kPathNameChars - 1] = '\0';
      }
      label.index = ids[i];
      std::memcpy(label.text, texts[i].data(), kLabelTextChars);
      label.text[kLabelTextChars - 1] = '\0';
      label.vibrato = vibrato[i];
      // secondFlag takes the duration-controlled value.
      label.secondFlag = durationControlled[i];
      label.value = values[i];
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return 1;
  }
}

void* KlivCacheService::OpenDatabase(const char* folder) { return kvrna_read_compact_kliv_db(folder); }

void KlivCacheService::FreeDatabase(void* database) {
  if (database != nullptr) kvrna_free_compact_kliv_db(static_cast<KlivDatabase*>(database));
}

int KlivCacheService::GetLabels(const uint8_t* request, uint8_t* record) {
  static_assert(sizeof(KlivLabelQuery) == kLabelRequestBytes && sizeof(KlivLabelPath) == kLabelRecordBytes);
  if (request == nullptr || record == nullptr) return -1;
  KlivLabelQuery query;
  std::memcpy(&query, request, sizeof query);
  // Forcing the last folder byte to a terminator keeps a request without one from being read past
  // the field.
  query.folder[sizeof query.folder - 1] = '\0';
  KlivLabelPath path{};
  KlivLabelPath* out = &path;
  const int status = KLIVDatabaseCache::GetLabels(KLIVDatabaseCache::Process(), &query, &out);
  // The caller's record is written only on status 0, so a failed lookup leaves it untouched.
  if (status == 0) std::memcpy(record, &path, sizeof path);
  return status;
}

int KlivCacheService::ReadSegmentation(void* database, const uint8_t* record, const char* label, float durations[3]) {
  if (database == nullptr || record == nullptr || label == nullptr) return 1;
  KlivLabelPath path;
  // The record bytes are copied into a local path, which is then passed by value.
  std::memcpy(&path, record, sizeof path);
  return kvrna_CKLIVreadSegmentation(static_cast<KlivDatabase*>(database), 0, path, label, durations);
}

}  // namespace TKZ5
