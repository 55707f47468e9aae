#pragma once

// The multiphone database side of the voice registry, served by the process-wide KLIV database cache
// and the exports that open and free a folder's "kliv.dat". The engine's initialisation hands it to
// the registry:
//
//   GlobalVoiceRegistry().SetKlivService(&KlivCacheService::Process());

#include "voicedb/kliv_database_service.h"

namespace TKZ5 {

class KlivCacheService final : public KlivDatabaseService {
 public:
  static KlivCacheService& Process();

  int GetLabelCount(const char* folder, int32_t side, uint16_t* count) override;
  int ListLabels(const char* folder, int32_t side, Label* labels, uint16_t count) override;
  void* OpenDatabase(const char* folder) override;
  void FreeDatabase(void* database) override;
  int GetLabels(const uint8_t* request, uint8_t* record) override;
  int ReadSegmentation(void* database, const uint8_t* record, const char* label, float durations[3]) override;
};

}  // namespace TKZ5
