// Opens arbitrary bytes as a voice folder's kliv.dat through the exports, then, for every label of
// both sides, reads the segmentation of and loads every sample (and a name no sample has), and asks
// the sample information of each loaded handle; the same bytes go through the database cache.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/kliv_scratch_folder.h"
#include "kliv/db/kliv_database.h"
#include "kliv/db/kliv_database_cache.h"
#include "kliv/samples/kvrna_handle.h"
#include "tkz/kvrna.h"

namespace {

void VisitLabel(KlivDatabase* db, int side, NPW::CDBKLIVLabel* label, KlivLabelPath path, int depth) {
  if (label == nullptr || depth >= 4) return;
  path.depth = depth + 1;
  std::memset(path.names[depth], 0, sizeof path.names[depth]);
  std::strncpy(path.names[depth], label->GetName(), sizeof path.names[depth] - 1);
  std::vector<std::string> names = {"no such sample"};
  for (int i = 0; i < label->GetSampleCount(); ++i) names.emplace_back(label->GetSamples()[i]->GetName());
  for (const std::string& name : names) {
    float durations[3];
    kvrna_CKLIVreadSegmentation(db, side, path, name.c_str(), durations);
    kvrnaHandle* handle = kvrna_Create();
    if (handle == nullptr) continue;
    if (kvrna_CKLIVloadSample(db, side, path, name.c_str(), handle) == 0) {
      KlivSampleInfo info;
      kvrna_getSampleInf(&info, handle);
    }
    kvrna_Destroy(handle);
  }
  for (int i = 0; i < label->GetSubLabelCount(); ++i) VisitLabel(db, side, label->GetSubLabels()[i], path, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!fuzz_kliv::WriteScratchFile("kliv.dat", data, size)) return 0;
  const std::string& folder = fuzz_kliv::ScratchFolder();
  KlivDatabase* db = kvrna_read_compact_kliv_db(folder.c_str());
  if (db != nullptr) {
    auto* root = tkz::kliv::ToDatabase(db);
    for (int side = 0; side < 2; ++side) {
      NPW::CDBKLIVPlacement* placement = root->GetPlacement(side);
      for (int i = 0; placement != nullptr && i < placement->GetLabelCount(); ++i) {
        VisitLabel(db, side, placement->GetLabels()[i], KlivLabelPath{}, 0);
      }
    }
    kvrna_free_compact_kliv_db(db);
  }
  // A fresh cache each time: the process-wide one would keep the first input's entry.
  KLIVDatabaseCache* cache = KLIVDatabaseCache::Create();
  KlivLabelQuery query{};
  std::strncpy(query.folder, folder.c_str(), sizeof query.folder - 1);
  uint16_t count = 0;
  for (int side = 0; side < 2; ++side) {
    query.side = side;
    if (KLIVDatabaseCache::GetLabelCount(cache, &query, &count) != 0 || count == 0) continue;
    std::vector<KlivLabelPath> paths(count);
    std::vector<uint16_t> ids(count);
    std::vector<char> texts(static_cast<size_t>(count) * kKlivKeywordCapacity);
    std::vector<uint8_t> flags(2 * static_cast<size_t>(count));
    std::vector<float> values(count);
    KlivLabelInfoList list{count, paths.data(), ids.data(),
                           reinterpret_cast<char (*)[kKlivKeywordCapacity]>(texts.data()), flags.data(),
                           flags.data() + count, values.data()};
    KlivSideQuery sideQuery{};
    std::strncpy(sideQuery.folder, folder.c_str(), sizeof sideQuery.folder - 1);
    sideQuery.side = side;
    KLIVDatabaseCache::BuildVibrato(cache, &sideQuery, &list);
    KlivLabelPath path{};
    KlivLabelPath* out = &path;
    query.labelId = static_cast<uint16_t>(count - 1);
    KLIVDatabaseCache::GetLabels(cache, &query, &out);
  }
  KLIVDatabaseCache::Destroy(cache);
  return 0;
}
