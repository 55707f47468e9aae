/*
 * Keeps one opened KLIV database per voice folder, each with two flat lists of label records
 * (attack, release), numbered in the order the label tree is walked. Queries open the folder's
 * entry, or reuse it, and answer from those records; they read the tree only for a label's
 * keywords and configuration values. An entry's index is its position in entries_, and Clear drops
 * every entry, so an index kept across Clear names nothing. The exported calls run each query
 * inside Guarded, so an exception shows the fatal message and returns -1.
 */
#include "kliv/db/kliv_database_cache.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "kliv/db/config_numbers.h"
#include "platform/forced_unwind.h"
#include "platform/process_owned.h"
#include "platform/message_box.h"
#include "platform/path.h"

namespace {

using NPW::SlotName;
using tkz::kliv::KlivKey;

// Copies a name into a path slot, cut to 64 characters so the slot always keeps its terminator.
void CopyName(char (&slot)[NPW::kKlivNameCapacity], const char* name) {
  std::memset(slot, 0, sizeof slot);
  // The slot is zeroed first, and the length stops at 64, so slot[64] stays zero. A 70-character
  // name keeps its first 64 characters.
  const size_t length = strnlen(name, sizeof slot - 1);
  std::memcpy(slot, name, length);
}

bool IsSide(int side) {
  return side == 0 || side == 1;
}

// Runs an operation; an exception shows the fatal-error message and gives `failure`.
template <class Result, class Operation>
Result Guarded(Result failure, Operation operation) {
  try {
    return operation();
  } catch (...) {
    tkz::platform::PassForcedUnwind();
    ShowFatalError();
    return failure;
  }
}

std::string FolderWithSeparator(const char* folder, size_t capacity) {
  std::string text(folder, strnlen(folder, capacity));
  tkz::platform::AppendSeparator(text);
  return text;
}

}  // namespace

// ---- entries ------------------------------------------------------------------------------------

const std::vector<KlivLabelRecord>* KLIVDatabaseCache::Entry::Side(int side) const {
  // Any side other than 0 or 1 gives null, so GetLabelCount returns 0 for it instead of indexing
  // past the two lists.
  return IsSide(side) ? &labels[side] : nullptr;
}

int KLIVDatabaseCache::Entry::GetLabelCount(int side) const {
  const auto* list = Side(side);
  return list != nullptr ? static_cast<int>(list->size()) : 0;
}

// ---- life -----------------------------------------------------------------------------------------

KLIVDatabaseCache* KLIVDatabaseCache::Process() {
  // A forked child leaves its copy to the system with the rest of its memory: a thread of the parent
  // may have been filling it at the fork.
  static const tkz::platform::ProcessOwned<KLIVDatabaseCache> cache([] { return Create(); });
  return cache.get();
}

KLIVDatabaseCache* KLIVDatabaseCache::Create() {
  // If constructing the cache throws, the fatal message is shown and null is returned, so Process
  // can hand out null.
  return Guarded<KLIVDatabaseCache*>(nullptr, [] { return new KLIVDatabaseCache; });
}

void KLIVDatabaseCache::Destroy(KLIVDatabaseCache* cache) {
  delete cache;
}

void KLIVDatabaseCache::Clear(KLIVDatabaseCache* cache) {
  // Destroying the entries frees each CDBKLIV, whose destructor closes its file. A null cache is
  // ignored.
  if (cache != nullptr) cache->entries_.clear();
}

// ---- opening --------------------------------------------------------------------------------------

int KLIVDatabaseCache::FindEntry(const std::vector<std::unique_ptr<Entry>>& entries, std::string_view folder) {
  // This is an exact text compare, so "alto" and "alto" with a trailing separator would be two
  // entries. Callers add the separator before calling Open.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i]->folder == folder) return static_cast<int>(i);
  }
  return -1;
}

void KLIVDatabaseCache::CollectLabelRecords(KLIVDatabaseCache* cache, NPW::CDBKLIVLabel* label, int side,
                                            Entry& entry) {
  if (label == nullptr || !IsSide(side)) return;
  // Sub-labels are collected before the label itself, so a nested label gets a lower id than its
  // parent. For parent A holding B, with samples in both, B is 0 and A is 1. A label with no
  // samples gets no record, but its sub-labels still do.
  for (int i = 0; i < label->GetSubLabelCount(); ++i) {
    CollectLabelRecords(cache, label->GetSubLabels()[i], side, entry);
  }
  if (label->GetSampleCount() < 1) return;
  // The names from the placement down to the label. A label nested deeper than a path can name has no
  // record; the path follows the real nesting, which is the stored level in every consistent file.
  std::vector<NPW::CChunk*> chain;
  // The walk climbs parents while they are labels and stops at the placement. A fifth label in the
  // chain drops the record.
  for (NPW::CChunk* node = label; node != nullptr && dynamic_cast<NPW::CDBKLIVLabel*>(node) != nullptr;
       node = node->GetParent()) {
    chain.push_back(node);
    if (chain.size() > static_cast<size_t>(NPW::kKlivMaxDepth)) return;
  }
  KlivLabelRecord record;
  record.id = static_cast<int32_t>(entry.labels[side].size());
  record.path.depth = static_cast<int32_t>(chain.size());
  for (size_t level = 0; level < chain.size(); ++level) {
    // The chain runs from the label upward, so it is reversed here to put the topmost label in
    // names[0].
    CopyName(record.path.names[level], chain[chain.size() - 1 - level]->GetName());
  }
  entry.labels[side].push_back(record);
}

int KLIVDatabaseCache::Open(KLIVDatabaseCache* cache, const char* folder) {
  if (cache == nullptr || folder == nullptr) return -1;
  const int found = FindEntry(cache->entries_, folder);
  if (found >= 0) return found;
  auto entry = std::make_unique<Entry>();
  entry->folder = folder;
  entry->database = std::make_unique<NPW::CDBKLIV>();
  // The folder is expected to end with a separator already, because the file name is appended
  // directly.
  const std::string file = entry->folder + "kliv.dat";
  // On any failure nothing is stored: the unique_ptr frees the half-built entry, and a later query
  // opens the file again.
  if (entry->database->Open(file.c_str()) != 0) return -1;
  for (int side = 0; side < 2; ++side) {
    NPW::CDBKLIVPlacement* placement = entry->database->GetPlacement(side);
    if (placement == nullptr) continue;
    for (int i = 0; i < placement->GetLabelCount(); ++i) {
      CollectLabelRecords(cache, placement->GetLabels()[i], side, *entry);
    }
  }
  // A database with no label that has samples, on either side, counts as not opened.
  if (entry->labels[0].empty() && entry->labels[1].empty()) return -1;
  // Labels are counted and numbered in 16 bits by every caller: a side with more could not be listed
  // without its numbers wrapping, so the whole database is refused (and tried again next time).
  for (int side = 0; side < 2; ++side) {
    if (entry->labels[side].size() > kKlivMaxLabelsPerSide) {
      std::fprintf(stderr, "kliv database \"%s\" refused: %zu labels on the %s side, at most %zu can be used\n",
                   file.c_str(), entry->labels[side].size(), side == 0 ? "attack" : "release",
                   kKlivMaxLabelsPerSide);
      return -1;
    }
  }
  cache->entries_.push_back(std::move(entry));
  return static_cast<int>(cache->entries_.size()) - 1;
}

// ---- queries --------------------------------------------------------------------------------------

int KLIVDatabaseCache::CountLabels(KLIVDatabaseCache* cache, const KlivLabelQuery* query, uint16_t* out) {
  if (cache == nullptr || query == nullptr || out == nullptr || !IsSide(query->side)) return -1;
  char folder[kQueryFolderRoom];
  if (!GetQueryFolder(*query, folder)) return -1;
  const int index = Open(cache, folder);
  if (index < 0) return -1;
  *out = static_cast<uint16_t>(cache->entries_[index]->GetLabelCount(query->side));
  return 0;
}

int KLIVDatabaseCache::FindLabelPath(KLIVDatabaseCache* cache, const KlivLabelQuery* query, KlivLabelPath** out) {
  // *out must point at caller storage, because the path is copied into it rather than returned as
  // a pointer.
  if (cache == nullptr || query == nullptr || out == nullptr || *out == nullptr || !IsSide(query->side)) return -1;
  char folder[kQueryFolderRoom];
  if (!GetQueryFolder(*query, folder)) return -1;
  const int index = Open(cache, folder);
  if (index < 0) return -1;
  for (const KlivLabelRecord& record : cache->entries_[index]->labels[query->side]) {
    // A record's id equals its position in the side list, so this finds the record that Open
    // numbered with that id.
    if (record.id == static_cast<int32_t>(query->labelId)) {
      **out = record.path;
      return 0;
    }
  }
  return -1;
}

int KLIVDatabaseCache::FindLabelRecord(const std::vector<std::unique_ptr<Entry>>& entries, int entry, int side,
                                       const KlivLabelPath& path) {
  // The -1 from a failed Open is rejected here, so GetLabelInfo needs no check of its own on the
  // index.
  if (entry < 0 || entry >= static_cast<int>(entries.size()) || !IsSide(side)) return -1;
  const auto& records = entries[entry]->labels[side];
  for (size_t i = 0; i < records.size(); ++i) {
    if (KlivLabelPathEquals(records[i].path, path)) return static_cast<int>(i);
  }
  return -1;
}

bool KLIVDatabaseCache::GetLabelInfo(KLIVDatabaseCache* cache, const char* folder, int side,
                                     const KlivLabelPath& path, KlivLabelInfo* out) {
  if (cache == nullptr || folder == nullptr || out == nullptr) return false;
  const int index = Open(cache, folder);
  if (FindLabelRecord(cache->entries_, index, side, path) < 0) return false;
  const NPW::CDBKLIV* database = cache->entries_[index]->database.get();
  const NPW::CDBKLIVLabel* label = database != nullptr ? database->FindLabel(side, path) : nullptr;
  if (label == nullptr) return false;
  const NPW::CDBKLIVKeywords* keywords = label->GetKeywords();
  const NPW::CDBKLIVConfig* config = label->GetConfig();
  // Both values read below must be there; a shorter configuration fails the row like a missing one.
  if (keywords == nullptr || config == nullptr || config->values.size() <= KlivKey::kUseOrigF0InAttackPre) {
    return false;
  }
  out->vibrato = keywords->MarksVibrato() ? 1 : 0;
  // The flag is 1 when the stored value rounds to 0. 0.4 gives int(0.9)=0, so 1; 0.5 gives
  // int(1.0)=1, so 0; -0.7 gives int(-0.2)=0, so 1.
  out->durationControlled = tkz::kliv::RoundHalfUp(config->values[KlivKey::kIgnoreDurationCtrl]) == 0 ? 1 : 0;
  out->value = config->values[KlivKey::kUseOrigF0InAttackPre];
  out->keywords = keywords->text;
  return true;
}

int KLIVDatabaseCache::DescribeLabels(KLIVDatabaseCache* cache, const KlivSideQuery* query, KlivLabelInfoList* out) {
  if (cache == nullptr || query == nullptr || out == nullptr || !IsSide(query->side)) return -1;
  // The same folder with or without its trailing separator names one entry.
  const std::string folder = FolderWithSeparator(query->folder, sizeof query->folder);
  if (folder.empty()) return -1;
  const int index = Open(cache, folder.c_str());
  if (index < 0) return -1;
  // The records are copied, so the loop does not keep a reference into entries_ while GetLabelInfo
  // calls Open again.
  const std::vector<KlivLabelRecord> records = cache->entries_[index]->labels[query->side];
  // The arrays hold out->count rows: a side with more is refused before any row is written.
  if (records.size() > out->count) return -1;
  if (!records.empty() && (out->paths == nullptr || out->ids == nullptr || out->keywordTexts == nullptr ||
                           out->durationControlled == nullptr || out->vibrato == nullptr || out->values == nullptr)) {
    return -1;
  }
  out->count = static_cast<uint16_t>(records.size());
  for (size_t e = 0; e < records.size(); ++e) {
    out->ids[e] = static_cast<uint16_t>(records[e].id);
    out->paths[e] = records[e].path;
    KlivLabelInfo info;
    // If a row fails, -1 is returned with the earlier rows filled and count already set to the
    // full record count.
    if (!GetLabelInfo(cache, folder.c_str(), query->side, records[e].path, &info)) return -1;
    out->vibrato[e] = info.vibrato;
    out->durationControlled[e] = info.durationControlled;
    out->values[e] = info.value;
    // Cut to 255 characters and zero-filled, so every slot keeps a terminator.
    char* slot = out->keywordTexts[e];
    std::memset(slot, 0, kKlivKeywordCapacity);
    std::memcpy(slot, info.keywords.data(), std::min(info.keywords.size(), kKlivKeywordCapacity - 1));
  }
  return 0;
}

int KLIVDatabaseCache::GetLabelCount(KLIVDatabaseCache* cache, const KlivLabelQuery* query, uint16_t* out) {
  // GetLabelCount, GetLabels and BuildVibrato work the same way: an exception in the query shows
  // the fatal message and gives -1.
  return Guarded(-1, [&] { return CountLabels(cache, query, out); });
}

int KLIVDatabaseCache::GetLabels(KLIVDatabaseCache* cache, const KlivLabelQuery* query, KlivLabelPath** out) {
  return Guarded(-1, [&] { return FindLabelPath(cache, query, out); });
}

int KLIVDatabaseCache::BuildVibrato(KLIVDatabaseCache* cache, const KlivSideQuery* query, KlivLabelInfoList* out) {
  return Guarded(-1, [&] { return DescribeLabels(cache, query, out); });
}

// ---- helpers --------------------------------------------------------------------------------------

bool KlivLabelPathEquals(const KlivLabelPath& a, const KlivLabelPath& b) {
  if (a.depth != b.depth) return false;
  // Depths are equal at this point. Clamping keeps the loop inside the four slots: a depth of 7
  // compares only four names, and a negative depth compares none and counts as equal.
  const int depth = std::clamp(a.depth, 0, NPW::kKlivMaxDepth);
  for (int i = 0; i < depth; ++i) {
    if (SlotName(a.names[i]) != SlotName(b.names[i])) return false;
  }
  return true;
}

bool GetQueryFolder(const KlivLabelQuery& query, char (&out)[kQueryFolderRoom]) {
  const size_t length = strnlen(query.folder, sizeof query.folder);
  std::memcpy(out, query.folder, length);
  size_t end = length;
  // For example, "voices/alto" becomes "voices/alto" plus the platform separator, while a folder
  // that already ends in one is copied unchanged. An empty folder returns false.
  if (length > 0 && !tkz::platform::EndsWithSeparator(std::string_view(query.folder, length))) {
    out[end++] = tkz::platform::kPathSeparator;
  }
  out[end] = '\0';
  return end > 0;
}

std::vector<std::string> SplitString(std::string_view text, std::string_view delimiter) {
  std::vector<std::string> pieces;
  if (delimiter.empty()) {
    pieces.emplace_back(text);
    return pieces;
  }
  size_t start = 0;
  // "a\b" gives "a" and "b"; "a\" gives "a" and an empty piece; empty text gives one empty piece.
  // An empty delimiter returns the whole text as one piece.
  for (size_t at; (at = text.find(delimiter, start)) != std::string_view::npos; start = at + delimiter.size()) {
    pieces.emplace_back(text.substr(start, at - start));
  }
  pieces.emplace_back(text.substr(start));
  return pieces;
}

bool CheckKlivLabelPathText(std::string_view text) {
  const size_t pieces = SplitString(text, "\\").size();
  // Empty text splits into one piece and passes. "a\b\c\d\e" has five pieces and fails.
  return pieces >= 1 && pieces <= static_cast<size_t>(NPW::kKlivMaxDepth);
}

bool ContainsKlivLabelPath(const std::vector<KlivLabelRecord>& records, std::string_view text) {
  const std::vector<std::string> pieces = SplitString(text, "\\");
  for (const KlivLabelRecord& record : records) {
    // Depth is compared first. A piece longer than 65 characters can never equal a slot name,
    // since SlotName reads at most 65.
    if (record.path.depth != static_cast<int32_t>(pieces.size()) || pieces.size() > NPW::kKlivMaxDepth) continue;
    bool same = true;
    for (size_t i = 0; i < pieces.size() && same; ++i) same = SlotName(record.path.names[i]) == pieces[i];
    if (same) return true;
  }
  return false;
}

void ShowFatalError() {
  tkz::platform::MessageBoxW(nullptr, u"Fatal error.", u"Error Message", tkz::platform::MB_OK);
}

void ShowFatalErrorIf(int show) {
  // Any nonzero value shows the message.
  if (show != 0) ShowFatalError();
}
