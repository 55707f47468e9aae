// The kvrna_ exports that work on a database without a handle: opening and freeing a compact KLIV
// database and reading a sample's segment durations.

#include <new>
#include <string>

#include "kliv/db/kliv_database.h"
#include "kliv/db/kliv_key_names.h"
#include "kliv/samples/kvrna_handle.h"
#include "kliv/samples/sample_lookup.h"
#include "platform/cancellation_hold.h"
#include "platform/forced_unwind.h"
#include "platform/path.h"
#include "tkz/kvrna.h"

using tkz::kliv::KlivKey;

extern "C" {

TKZ_EXPORT KlivDatabase* kvrna_read_compact_kliv_db(const char* directory) {
  const tkz::platform::CancellationHold hold;
  if (directory == nullptr || directory[0] == '\0') return nullptr;
  try {
    std::string path(directory);
    tkz::platform::AppendSeparator(path);
    path += "kliv.dat";
    auto* database = new NPW::CDBKLIV;
    if (database->Open(path.c_str()) != 0) {
      delete database;
      return nullptr;
    }
    return tkz::kliv::ToHandle(database);
  } catch (...) {
    tkz::platform::PassForcedUnwind();
    return nullptr;
  }
}

TKZ_EXPORT int kvrna_free_compact_kliv_db(KlivDatabase* database) {
  const tkz::platform::CancellationHold hold;
  delete tkz::kliv::ToDatabase(database);
  return 0;
}

TKZ_EXPORT int kvrna_CKLIVreadSegmentation(KlivDatabase* database, int side, KlivLabelPath path, const char* name,
                                           float* durations) {
  const tkz::platform::CancellationHold hold;
  if (durations == nullptr) return 1;
  try {
    tkz::kliv::SampleLookup found;
    if (!tkz::kliv::FindSample(tkz::kliv::ToDatabase(database), side, path, name, found)) return 1;
    const float* values = tkz::kliv::CompleteConfig(found.sample);
    if (values == nullptr) return 1;
    const float btime = values[KlivKey::kBTime];
    const float onset = values[KlivKey::kOnset];
    const float sustain = values[KlivKey::kSustain];
    const float etime = values[KlivKey::kETime];
    // Written so that a value that is not a number fails as well. Boundaries outside the sample's
    // segment would give negative durations, which no planner can use.
    if (!(btime < etime) || !(etime > 0.0f)) return 1;
    if (!(onset >= btime && onset <= etime && sustain >= btime && sustain <= etime)) return 1;
    durations[0] = onset - btime;
    durations[1] = sustain - onset;
    durations[2] = etime - sustain;
    return 0;
  } catch (...) {
    tkz::platform::PassForcedUnwind();
    return 1;
  }
}

}  // extern "C"
