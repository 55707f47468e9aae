#pragma once

// The process-wide voice registry: it turns the host's voice catalogue into loaded singers and answers,
// by the ids that arrive with every note (bank 0..127, program 0..16383), which singer, voice settings,
// timbre shaper and multiphone database to use.
//
//   VoiceRegistry& registry = GlobalVoiceRegistry();
//   registry.SetVoiceCatalogue(catalogue);          // under the engine mutex
//   if (!registry.Initialize()) { ... }            // opens every catalogued singer and the common one
//   CDBSinger* singer = registry.FindSingerById(bank, program);
//   if (singer == nullptr) singer = registry.GetOrLoadSinger(bank, program);   // binds, opens nothing
//   registry.Unload();
//
// Guarantees: the registry opens singer databases only in Initialize, each at 44,100 Hz, at the paths
// the catalogue gives (the host's word on where its voices live); a database that cannot be read stays
// an empty singer and is named on the standard error stream. Catalogue objects that answer null,
// negative ids, long or missing texts, or counts that disagree with what they return, give a failure
// or a skipped voice, never a crash. One timbre shaper exists per singer, destroyed once. The registry
// takes no lock: Initialize, Unload and binds run under the engine mutex, which serialises every
// lookup against a bind that grows the tables.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "voicedb/singer_tables.h"

namespace TKZ5 {

class CDBParamsArray;
class CDBSinger;
class HostVoiceCatalogue;
class KlivDatabaseService;
class TimbreShaper;

// The catalogue's interface records, 64 bytes each: ids, five settings and a 16-unit wide name.
struct VoiceInterfaceRecord {
  int32_t bank;
  int32_t program;
  int32_t settings[5];  // bre, bri, cle, gen, ope
  char16_t name[16];
  int32_t reserved;
};
static_assert(sizeof(VoiceInterfaceRecord) == 64);

// A counted list of whole requests, as the engine interface hands it over: count records at requests,
// or, from the engine's own catalogue reader, a table of count indexes that stores only the records
// that hold something (requests is then not read).
struct VoiceRequestList {
  int32_t count = 0;
  const VoiceRequest* requests = nullptr;
  const VoiceRequestTable* table = nullptr;
};
struct VoiceInterfaceRecordList {
  int32_t count = 0;
  const VoiceInterfaceRecord* records = nullptr;
};

struct TimbreShaperEntry {
  uint8_t shared = 0;             // 1: the shaper belongs to another entry
  TimbreShaper* shaper = nullptr;
};

struct KlivDatabaseEntry {
  static constexpr int kNameChars = 16;
  static constexpr int kFolderChars = 256;

  int32_t id = -1;
  char name[kNameChars + 1] = {};
  char folder[kFolderChars] = {};  // ends in a separator
  void* database = nullptr;        // owned, freed through the registry's multiphone service

  // Copies at most 255 characters of the folder (the buffer keeps its terminator).
  void SetFolder(const char* text);
  // Opens the entry's folder through the service and keeps the handle (a previous one is freed).
  void Open(KlivDatabaseService* service);
};

// The folder and file parts of a database path (see SplitSingerPath).
struct SingerPathParts {
  std::string folder;
  std::string file;
};

// Splits a path of 1..260 characters into its folder (drive and directory, "\" turned into "/", one
// trailing "/" removed, at most 259 characters) and its file name without extension. A path outside
// that length gives false and clears both parts: the voice is then skipped.
bool SplitSingerPath(const std::string& path, SingerPathParts& parts);

class VoiceRegistry {
 public:
  static constexpr float kSamplingRate = 44100.0f;
  static constexpr int kKlivFolderLimit = 255;

  VoiceRegistry() = default;
  ~VoiceRegistry();
  VoiceRegistry(const VoiceRegistry&) = delete;
  VoiceRegistry& operator=(const VoiceRegistry&) = delete;

  bool Initialize();
  void Unload();

  void SetVoiceCatalogue(HostVoiceCatalogue* catalogue) { catalogue_ = catalogue; }
  HostVoiceCatalogue* GetCatalogue() const { return catalogue_; }
  // The multiphone database side (not owned; null: multiphone databases are passed over).
  void SetKlivService(KlivDatabaseService* service) { klivService_ = service; }
  KlivDatabaseService* GetKlivService() const { return klivService_; }

  // Replaces the stored requests by copies; a null list, a null array or a count of 0 or less leaves
  // the list empty (so does a table whose length is not the count). All-zero records are kept as the
  // table's absent indexes.
  void SetVoiceRequestListRaw(const VoiceRequestList* list);
  void SetVoiceRequestList(const VoiceInterfaceRecordList* list);
  const VoiceRequestTable& GetVoiceRequests() const { return requests_; }

  CDBSinger* FindSingerById(int bank, int program) const;
  CDBSinger* FindCommonSingerById(int bank, int program) const;
  CDBSinger* GetOrLoadSinger(int bank, int program);
  // The singer the voice (bank, program) sings with: the one bound to it, or the catalogue singer that
  // GetOrLoadSinger would bind it to (nothing is bound here); null when there is none.
  CDBSinger* FindVoiceSinger(int bank, int program) const;
  // True when the catalogue holds singers of that singer name (the database's file name) and none of
  // them opened: a voice of that name cannot be sung.
  bool IsSingerUnusable(const char* singerName) const;
  int FindSingerIndexByName(const char16_t* name) const;
  bool GetVoiceInfo(int bank, int program, VoiceRequest* out) const;
  bool CatalogueHasVoice(int bank, int program) const;
  // The shaper of (bank, program), else of the smallest key (see the .cpp). *own, when given, tells
  // whether the answer is the entry of (bank, program) itself, which later binds leave as it is.
  TimbreShaper* FindTimbreShaper(int bank, int program, bool* own = nullptr) const;
  KlivDatabaseEntry* FindKlivDatabase(int id) const;
  CDBSinger* GetSingerAt(int index) const;
  int IsSlotShared(int index) const;
  int IsSharedById(int bank, int program) const;
  int UpdateCounts();

  // Read access for the engine and for tests.
  bool IsInitialised() const { return initialised_ != 0; }
  CDBSinger* GetCommonSinger() const { return commonSinger_; }
  CDBParamsArray* GetParameterIndex() const { return parameterIndex_; }
  CDBSingerArray* GetCatalogueSingers() const { return catalogueSingers_; }
  TimbreShaper* GetCommonTimbreShaper() const { return commonShaper_; }
  const std::map<std::pair<int32_t, int32_t>, TimbreShaperEntry>& GetTimbreShapers() const { return shapers_; }
  const std::vector<KlivDatabaseEntry*>& GetKlivDatabases() const { return klivDatabases_; }
  const std::map<int32_t, int32_t>& GetKlivAliases() const { return klivAliases_; }
  int32_t GetVoiceCount() const { return voiceCount_; }
  int32_t GetCommonDatabaseCount() const { return commonDatabaseCount_; }

  // The steps of Initialize (public so that each can be tested on its own).
  bool LoadCatalogueSingers();
  bool BindVoiceRequests();
  // One request of BindVoiceRequests; false ends the step with failure.
  bool BindVoiceRequest(const VoiceRequest& request, std::map<CDBSinger*, TimbreShaper*>& known);
  bool LoadCommonSinger();
  bool AddExpressionStyleParams(int kind);
  bool LoadKlivDatabases();
  void ClearTimbreShapers();

 private:
  // A singer opened from its path at 44,100 Hz with its children built; null for a path that does not
  // split or a singer that cannot be made.
  CDBSinger* OpenSinger(const std::string& path, uint8_t language);
  // The first catalogue slot holding the singer whose database path the catalogue gives for the voice
  // (bank, program); -1 when there is none.
  int FindCatalogueSlotOfVoice(int bank, int program) const;
  // Adds the shaper entry of (bank, program) for the singer: the singer's existing shaper (shared) or a
  // new one.
  void AddShaperEntry(int bank, int program, CDBSinger* singer, std::map<CDBSinger*, TimbreShaper*>* known);
  void FreeKlivDatabases();

  HostVoiceCatalogue* catalogue_ = nullptr;
  int32_t voiceCount_ = 0;
  int32_t commonDatabaseCount_ = 0;
  CDBSingerArray* catalogueSingers_ = nullptr;
  CDBSinger* commonSinger_ = nullptr;
  CDBParamsArray* parameterIndex_ = nullptr;
  CDBSingerArray* commonSingers_ = nullptr;
  uint8_t initialised_ = 0;
  std::map<std::pair<int32_t, int32_t>, TimbreShaperEntry> shapers_;
  TimbreShaper* commonShaper_ = nullptr;
  VoiceRequestTable requests_;
  std::vector<KlivDatabaseEntry*> klivDatabases_;
  std::map<int32_t, int32_t> klivAliases_;
  KlivDatabaseService* klivService_ = nullptr;
};

// The one registry of the process: constructed on first use, destroyed at unload.
VoiceRegistry& GlobalVoiceRegistry();

}  // namespace TKZ5
