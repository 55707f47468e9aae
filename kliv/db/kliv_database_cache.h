#pragma once

// The process-wide cache of compact KLIV databases: it opens each voice folder's "kliv.dat" once,
// indexes the labels that hold samples (per side, sub-labels before their parent) and answers the main
// engine's questions about them: how many labels a side has, what they are (keywords, vibrato and
// duration-control flags, one configuration value), and the path of a label given its number.
//
//   KLIVDatabaseCache* cache = KLIVDatabaseCache::Process();          // built once, thread-safely
//   KlivLabelQuery query{};                                           // leading bytes zeroed
//   std::strcpy(query.folder, "/voices/alto/");
//   uint16_t count = 0;
//   if (KLIVDatabaseCache::GetLabelCount(cache, &query, &count) == 0) { ... }
//
// Results are 0 or -1. A folder is looked up by its text with a separator appended when it ends in
// none, so "dir" and "dir/" share one entry; entries are never refreshed or removed until the cache is
// destroyed (at unload); a folder that failed is tried again on every request. No lock is taken: the
// callers hold the engine mutex around every use. An exception inside an operation shows the
// "Fatal error." message and gives the failure value.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kliv/db/kliv_database.h"
#include "kliv/db/kliv_key_names.h"
#include "tkz/kvrna.h"

// One label of a side's list: its position in the list and its path.
struct KlivLabelRecord {
  int32_t id = 0;
  KlivLabelPath path{};
};

// The request of GetLabelCount and GetLabels (292 bytes).
struct KlivLabelQuery {
  uint8_t leading[25];  // not read (the callers zero them)
  char folder[256];     // zero-terminated voice folder, with or without a trailing separator
  int32_t side;         // 0 attack, 1 release
  uint16_t labelId;     // GetLabels only
};
static_assert(sizeof(KlivLabelQuery) == 292 && offsetof(KlivLabelQuery, folder) == 25 &&
                  offsetof(KlivLabelQuery, side) == 284 && offsetof(KlivLabelQuery, labelId) == 288,
              "KlivLabelQuery layout");

// The request of BuildVibrato.
struct KlivSideQuery {
  char folder[256];
  int32_t side;
};

// Keyword texts are handed over in slots of this size, always terminated.
inline constexpr size_t kKlivKeywordCapacity = 256;

// Every count and label number handed out is 16 bits: a database with more labels on a side is refused.
inline constexpr size_t kKlivMaxLabelsPerSide = UINT16_MAX;

// The result of BuildVibrato: a count and six arrays the caller allocates for the side's label count.
struct KlivLabelInfoList {
  uint16_t count;  // in: the rows the arrays hold; out: the rows filled
  KlivLabelPath* paths;
  uint16_t* ids;
  char (*keywordTexts)[kKlivKeywordCapacity];
  uint8_t* durationControlled;
  uint8_t* vibrato;
  float* values;  // configuration value "useOrigF0InAttackPre"
};

// One row of BuildVibrato.
struct KlivLabelInfo {
  uint8_t vibrato = 0;
  uint8_t durationControlled = 0;
  float value = 0.0f;
  std::string keywords;
};

class KLIVDatabaseCache {
 public:
  struct Entry {
    Entry() = default;
    ~Entry() = default;
    // The number of records of a side (0 for a side other than 0 and 1).
    int GetLabelCount(int side) const;
    const std::vector<KlivLabelRecord>* Side(int side) const;

    std::unique_ptr<NPW::CDBKLIV> database;
    std::string folder;
    std::vector<KlivLabelRecord> labels[2];
  };

  // The process-wide cache, created on first use (thread-safely) and destroyed at unload.
  static KLIVDatabaseCache* Process();

  // A new empty cache, or null (after the message) when memory is short.
  static KLIVDatabaseCache* Create();
  // Deletes every database (closing its file) and the cache; null is ignored.
  static void Destroy(KLIVDatabaseCache* cache);
  // Deletes every entry's database; the cache stays.
  static void Clear(KLIVDatabaseCache* cache);

  // The index of the entry for a folder (the key exactly as given), made on first use; -1 when the
  // folder has no database with labels, or one with more than kKlivMaxLabelsPerSide on a side (one
  // line on stderr).
  static int Open(KLIVDatabaseCache* cache, const char* folder);
  // 0 and the number of label records of the query's side in *out; -1 (out unchanged) otherwise.
  static int GetLabelCount(KLIVDatabaseCache* cache, const KlivLabelQuery* query, uint16_t* out);
  // 0 and the path of the record whose id is the query's label id copied to **out; -1 otherwise.
  static int GetLabels(KLIVDatabaseCache* cache, const KlivLabelQuery* query, KlivLabelPath** out);
  // 0 and one row per label record of the side; -1 on failure (rows before the failing one filled), or
  // with nothing written when the side has more records than out->count rows.
  static int BuildVibrato(KLIVDatabaseCache* cache, const KlivSideQuery* query, KlivLabelInfoList* out);

  // The same without the message (exceptions pass to the caller).
  static int CountLabels(KLIVDatabaseCache* cache, const KlivLabelQuery* query, uint16_t* out);
  static int FindLabelPath(KLIVDatabaseCache* cache, const KlivLabelQuery* query, KlivLabelPath** out);
  static int DescribeLabels(KLIVDatabaseCache* cache, const KlivSideQuery* query, KlivLabelInfoList* out);
  // One row of BuildVibrato: true with out filled, false on any failure of that row.
  static bool GetLabelInfo(KLIVDatabaseCache* cache, const char* folder, int side, const KlivLabelPath& path,
                           KlivLabelInfo* out);

  // Appends the records of a label and its sub-labels (sub-labels first) to the entry's side list.
  static void CollectLabelRecords(KLIVDatabaseCache* cache, NPW::CDBKLIVLabel* label, int side, Entry& entry);
  static int FindEntry(const std::vector<std::unique_ptr<Entry>>& entries, std::string_view folder);
  static int FindLabelRecord(const std::vector<std::unique_ptr<Entry>>& entries, int entry, int side,
                             const KlivLabelPath& path);

  const std::vector<std::unique_ptr<Entry>>& Entries() const { return entries_; }
  const KlivLevelValues& DefaultLevels() const { return defaultLevels_; }

 private:
  std::vector<std::unique_ptr<Entry>> entries_;
  KlivLevelValues defaultLevels_;
};

// Depths equal and names 0 .. depth-1 equal.
bool KlivLabelPathEquals(const KlivLabelPath& a, const KlivLabelPath& b);
// Room for a query's folder with a separator appended and its terminator.
inline constexpr size_t kQueryFolderRoom = sizeof(KlivLabelQuery::folder) + 2;
// The query's folder with a separator appended unless it ends in one, into `out` (no allocation: the
// label lookups of a note's planning run in render calls): true, or false (out empty) for an empty
// folder.
bool GetQueryFolder(const KlivLabelQuery& query, char (&out)[kQueryFolderRoom]);
// The pieces of a text between occurrences of a delimiter, empty pieces included (an empty text gives
// one empty piece; an empty delimiter the whole text).
std::vector<std::string> SplitString(std::string_view text, std::string_view delimiter);
// Whether splitting the text at "\" gives 1 to 4 pieces.
bool CheckKlivLabelPathText(std::string_view text);
// Whether a record's path has as many names as the text has "\"-separated pieces, each equal.
bool ContainsKlivLabelPath(const std::vector<KlivLabelRecord>& records, std::string_view text);

// The "Fatal error." message box; ShowFatalErrorIf shows it only for a nonzero argument.
void ShowFatalError();
void ShowFatalErrorIf(int show);
