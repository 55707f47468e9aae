/*
 * Keeps, for the whole process, the singer databases that a host catalogue lists, and maps
 * bank/program ids onto them. Initialize opens every catalogue voice into a slot known only by its
 * name. It then binds each stored voice request by appending a slot that points to the singer
 * whose name matches, together with a timbre shaper entry. Last it loads the common singer with
 * its style parameters and the multiphone (kliv) databases, reporting their labels and alias ids
 * back to the catalogue. Binding uses the request list set at that moment, so SetVoiceRequestList
 * or SetVoiceRequestListRaw belongs before Initialize, and a later Initialize call only rebinds.
 * Lookups by id try the bound slots first and otherwise match the catalogue voice's path.
 * GetOrLoadSinger binds such a match on demand. Unload tears everything down with the shapers
 * first.
 */
#include "voicedb/voice_registry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "base/text/string_conversion.h"
#include "platform/path.h"
#include "platform/process_owned.h"
#include "tkz/tkz.h"
#include "voicedb/articulation_index.h"
#include "voicedb/kliv_database_service.h"
#include "voicedb/params_array.h"
#include "voicedb/singer_database.h"
#include "synth/timbre/timbre_shaper.h"

namespace TKZ5 {

namespace {

// SplitSingerPath refuses longer paths outright and cuts folders to kMaxFolderChars, one character
// less.
constexpr size_t kMaxPathChars = 260;
constexpr size_t kMaxFolderChars = 259;
// Voices and databases are addressed by bank and program, so no catalogue can meaningfully hold more
// entries than there are id pairs; a larger count is a corrupt catalogue and is refused rather than
// walked (or allocated for) entry by entry.
constexpr int64_t kMaxCatalogueEntries = int64_t{CDBSingerArray::kMaxBank + 1} * (CDBSingerArray::kMaxProgram + 1);

// Zero and negative counts are refused as well, so callers treat an empty catalogue like a corrupt
// one.
bool CountUsable(int64_t count) { return count > 0 && count <= kMaxCatalogueEntries; }

bool IdsAddressable(int bank, int program) {
  return bank >= 0 && bank <= CDBSingerArray::kMaxBank && program >= 0 && program <= CDBSingerArray::kMaxProgram;
}

// The first 16 units of a wide text into a request name (zero-filled; null gives an empty name).
void CopyRequestName(char16_t (&name)[VoiceRequest::kNameUnits], const char16_t* text) {
  // Filling with zeros first lets a short name match a stored one slot by slot. "Ann" becomes
  // three units followed by thirteen zeros.
  std::fill(std::begin(name), std::end(name), u'\0');
  if (text == nullptr) return;
  for (int i = 0; i < VoiceRequest::kNameUnits && text[i] != 0; ++i) name[i] = text[i];
}

// Request names compare over their 16 units (a full-length name carries no terminator of its own).
bool SameName(const char16_t (&a)[VoiceRequest::kNameUnits], const char16_t (&b)[VoiceRequest::kNameUnits]) {
  for (int i = 0; i < VoiceRequest::kNameUnits; ++i) {
    if (a[i] != b[i]) return false;
    // The comparison stops at the first terminator the two names share, so units after it never
    // matter.
    if (a[i] == 0) return true;
  }
  return true;
}

// The first n characters of a text into a terminated buffer of n + 1.
void CopyCut(char* target, size_t capacity, const std::string& text) {
  // The capacity must be at least 1, since one unit is kept for the terminator.
  const size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(target, text.data(), n);
  target[n] = '\0';
}

// Ids 1 to 16 map onto the four words in groups of four, so id 6 gives "extreme". Any other id
// gives null, and AddExpressionStyleParams skips it.
const char* StyleWord(int32_t id) {
  if (id >= 1 && id <= 4) return "normal";
  if (id >= 5 && id <= 8) return "extreme";
  if (id >= 9 && id <= 12) return "fast";
  if (id >= 13 && id <= 16) return "slight";
  return nullptr;
}

}  // namespace

bool SplitSingerPath(const std::string& path, SingerPathParts& parts) {
  parts.folder.clear();
  parts.file.clear();
  // An empty or too long path is refused, with both parts left empty.
  if (path.empty() || path.size() > kMaxPathChars) return false;
  size_t lastSeparator = std::string::npos;
  for (size_t i = 0; i < path.size(); ++i) {
    // The last separator the platform recognises wins, so only the text after it counts as the
    // file.
    if (tkz::platform::IsPathSeparator(path[i])) lastSeparator = i;
  }
  // "voices/ann/ann.ddb" gives the folder "voices/ann/" (its slash dropped below) and the file
  // "ann.ddb". A path with no separator is all file.
  std::string folder = lastSeparator == std::string::npos ? std::string() : path.substr(0, lastSeparator + 1);
  std::string file = lastSeparator == std::string::npos ? path : path.substr(lastSeparator + 1);
  // Backslashes become slashes and the trailing slash goes, so two spellings of one folder compare
  // equal in FindCatalogueSlotOfVoice.
  std::replace(folder.begin(), folder.end(), '\\', '/');
  if (!folder.empty() && folder.back() == '/') folder.pop_back();
  if (folder.size() > kMaxFolderChars) folder.resize(kMaxFolderChars);
  const size_t dot = file.rfind('.');
  // Only the last extension is dropped: "a.b.ddb" gives "a.b", and a file with no dot is
  // unchanged.
  if (dot != std::string::npos) file.resize(dot);
  parts.folder = std::move(folder);
  parts.file = std::move(file);
  return true;
}

// A null text gives an empty folder.
void KlivDatabaseEntry::SetFolder(const char* text) { CopyCut(folder, sizeof folder, text != nullptr ? text : ""); }

void KlivDatabaseEntry::Open(KlivDatabaseService* service) {
  if (service == nullptr) return;
  // The old handle is freed before the new open. The field then holds whatever OpenDatabase
  // returns.
  if (database != nullptr) service->FreeDatabase(database);
  database = service->OpenDatabase(folder);
}

VoiceRegistry& GlobalVoiceRegistry() {
  // Destroyed when the library is unloaded (a host may unload and load it again), which unloads
  // whatever the host left loaded; not in a forked child (a thread of the parent may have been binding a
  // voice in it at the fork).
  static tkz::platform::ProcessOwned<VoiceRegistry> registry;
  return *registry;
}

VoiceRegistry::~VoiceRegistry() { Unload(); }

bool VoiceRegistry::Initialize() {
  // Once initialised, a repeat call reads nothing from the catalogue again and only rebinds the
  // requests.
  if (initialised_ != 0) return BindVoiceRequests();
  if (catalogue_ == nullptr) return false;
  const int64_t kindZero = catalogue_->GetVoiceCount(0);
  const int64_t kindOne = catalogue_->GetVoiceCount(1);
  // At least one voice of kind 0 or 1 is needed, but only the kind-0 count is kept and used to
  // open singers.
  if (kindZero + kindOne == 0) return false;
  voiceCount_ = static_cast<int32_t>(kindZero);
  commonDatabaseCount_ = catalogue_->GetCommonDatabaseCount();
  // With no kind-0 voices, opening and binding are skipped, so catalogueSingers_ keeps whatever it
  // held before.
  if (voiceCount_ > 0) {
    if (!LoadCatalogueSingers() || !BindVoiceRequests()) return false;
  }
  // Failure here leaves initialised_ at 0, so the next call repeats the whole load.
  if (!LoadCommonSinger() || !LoadKlivDatabases()) return false;
  initialised_ = 1;
  return true;
}

CDBSinger* VoiceRegistry::OpenSinger(const std::string& path, uint8_t language) {
  SingerPathParts parts;
  if (!SplitSingerPath(path, parts)) return nullptr;
  auto* singer = new (std::nothrow) CDBSinger(nullptr, parts.folder.c_str(), parts.file.c_str(), kSamplingRate, language);
  if (singer == nullptr) return nullptr;
  // A database that cannot be used stays in its slot as an empty singer: no lookup finds a unit in it,
  // engines configured for it are refused, and the line names the file and why.
  if (singer->Open() != 0) {
    const char* failure = singer->OpenFailure();
    std::fprintf(stderr, "tkz: singer database \"%s\" cannot be used: %s\n", path.c_str(),
                 failure != nullptr ? failure : "it does not open");
  }
  singer->BuildChildren();
  return singer;
}

bool VoiceRegistry::LoadCatalogueSingers() {
  // The shapers refer to singers of the array about to be replaced, so they go first.
  ClearTimbreShapers();
  if (catalogue_ == nullptr) return false;
  const int64_t count = catalogue_->GetVoiceCount(0);
  if (!CountUsable(count)) return false;
  delete catalogueSingers_;
  catalogueSingers_ = new (std::nothrow) CDBSingerArray(true, static_cast<int>(count));
  // A table shorter than the count fails the whole load.
  if (catalogueSingers_ == nullptr || catalogueSingers_->GetCount() != count) return false;
  for (int64_t i = 0; i < count; ++i) {
    CatalogueVoice* voice = catalogue_->GetVoice(&i, 0);
    // Skipped voices leave their slot empty. Later walks use FilledSlots and never visit it.
    if (voice == nullptr) continue;
    const std::string path = WideToAnsi(voice->GetPath());
    SingerPathParts parts;
    if (!SplitSingerPath(path, parts)) continue;
    const int32_t bank = voice->GetBank();
    if (bank < 0) continue;
    CDBSinger* singer = OpenSinger(path, static_cast<uint8_t>(bank));
    if (singer == nullptr) continue;
    // Catalogue slots carry ids -1, -1 and only the voice's name. They are found by name in
    // BindVoiceRequest and by path in FindCatalogueSlotOfVoice.
    VoiceRequest request = EmptyVoiceRequest();
    CopyRequestName(request.name, voice->GetName());
    const int index = static_cast<int>(i);
    // A failed store deletes this singer and abandons the load, keeping the slots already filled.
    if (catalogueSingers_->SetSinger(index, singer) != 0) {
      delete singer;
      return false;
    }
    if (catalogueSingers_->SetInfo(index, -1, -1, 0, &request) != 0) {
      // The slot is emptied before the delete so that the table holds no pointer to a freed
      // singer.
      catalogueSingers_->SetSinger(index, nullptr);
      delete singer;
      return false;
    }
    // The index is built only once per singer, however many slots point to it.
    if (singer->GetArticulationIndex().empty()) BuildArticulationIndex(singer);
  }
  return true;
}

void VoiceRegistry::AddShaperEntry(int bank, int program, CDBSinger* singer,
                                   std::map<CDBSinger*, TimbreShaper*>* known) {
  const auto key = std::make_pair(bank, program);
  if (shapers_.count(key) != 0) return;  // a present key keeps its first entry
  TimbreShaperEntry entry;
  TimbreShaper* existing = nullptr;
  // With a map, reuse costs one lookup per singer. Without one, the existing entries are scanned
  // for any shaper of this singer. Either way each singer gets one shaper, and later entries are
  // marked shared.
  if (known != nullptr) {
    auto found = known->find(singer);
    if (found != known->end()) existing = found->second;
  } else {
    for (const auto& [otherKey, other] : shapers_) {
      if (other.shaper != nullptr && other.shaper->GetSinger() == singer) {
        existing = other.shaper;
        break;
      }
    }
  }
  if (existing != nullptr) {
    entry.shared = 1;
    entry.shaper = existing;
  } else {
    entry.shaper = new (std::nothrow) TimbreShaper(singer, 0);
    // When allocation fails no entry is added, and FindTimbreShaper falls back to another entry
    // for these ids.
    if (entry.shaper == nullptr) return;
    if (known != nullptr) (*known)[singer] = entry.shaper;
  }
  shapers_.emplace(key, entry);
}

bool VoiceRegistry::BindVoiceRequests() {
  if (catalogueSingers_ == nullptr) return false;
  catalogueSingers_->CompactShared();
  if (catalogueSingers_->GetCount() == 0) return false;
  // Shapers are rebuilt from scratch on every bind, together with the known map that lets singers
  // share them.
  ClearTimbreShapers();
  std::map<CDBSinger*, TimbreShaper*> known;
  // Indexes without a record all read as the zero request (ids 0 and 0, no name): the first of them
  // binds (0, 0) to the first nameless singer, if there is one; each later one would only append a
  // copy of that same slot, which no lookup can tell from the first, so it is bound once, in its place
  // in the list.
  const size_t firstZero = requests_.FirstZeroIndex();
  bool zeroBound = firstZero >= requests_.size();
  for (const VoiceRequestTable::Entry& entry : requests_.Stored()) {
    // With stored entries at indexes 0, 1 and 3 and the first unstored index 2, the order of
    // binding is 0, 1, the zero request, then 3.
    if (!zeroBound && firstZero < static_cast<size_t>(entry.index)) {
      zeroBound = true;
      if (!BindVoiceRequest(EmptyVoiceRequest(), known)) return false;
    }
    if (!BindVoiceRequest(entry.request, known)) return false;
  }
  // When the first unstored index lies after every stored one, the zero request is bound last.
  if (!zeroBound && !BindVoiceRequest(EmptyVoiceRequest(), known)) return false;
  return true;
}

bool VoiceRegistry::BindVoiceRequest(const VoiceRequest& request, std::map<CDBSinger*, TimbreShaper*>& known) {
  // Requests the table cannot hold are passed over rather than half stored.
  if (!IdsAddressable(request.bank, request.program)) return true;
  // Only the slots that exist when the scan starts, and of those only the filled ones.
  const std::vector<int>& filled = catalogueSingers_->FilledSlots();
  const size_t slots = filled.size();
  for (size_t k = 0; k < slots; ++k) {
    const int i = filled[k];
    VoiceRequest slotRequest;
    const int status = catalogueSingers_->GetInfo(i, nullptr, nullptr, &slotRequest);
    if (status == CDBSingerArray::kNoInfo || status == CDBSingerArray::kBadIndex) continue;
    // A slot whose ids are out of range aborts the whole binding.
    if (status == CDBSingerArray::kIdsOutOfRange) return false;
    // The first filled slot with the same name wins, because of the break below.
    if (!SameName(slotRequest.name, request.name)) continue;
    CDBSinger* singer = catalogueSingers_->SingerAt(i);
    // A slot that has info but no singer fails the binding.
    if (singer == nullptr) return false;
    if (catalogueSingers_->AppendSlot() != 0) return false;
    // AppendSlot adds at the end, so the new slot is the last index.
    const int added = catalogueSingers_->GetCount() - 1;
    catalogueSingers_->SetSinger(added, singer);
    if (catalogueSingers_->SetInfo(added, request.bank, request.program, 1, &request) != 0) {
      catalogueSingers_->SetSinger(added, nullptr);
      return false;
    }
    AddShaperEntry(request.bank, request.program, singer, &known);
    if (singer->GetArticulationIndex().empty()) BuildArticulationIndex(singer);
    break;
  }
  // A request whose name matches no slot leaves nothing bound and is not an error.
  return true;
}

bool VoiceRegistry::LoadCommonSinger() {
  // The parameter index is rebuilt on every call, and the common tables are emptied before
  // anything can fail.
  delete parameterIndex_;
  parameterIndex_ = new (std::nothrow) CDBParamsArray(true);
  delete commonSingers_;
  commonSingers_ = nullptr;
  commonSinger_ = nullptr;
  if (parameterIndex_ == nullptr || catalogue_ == nullptr) return false;
  const int64_t count = catalogue_->GetCommonDatabaseCount();
  if (!CountUsable(count)) return false;
  commonSingers_ = new (std::nothrow) CDBSingerArray(true, static_cast<int>(count));
  if (commonSingers_ == nullptr || commonSingers_->GetCount() == 0) return false;
  std::string path;
  bool found = false;
  // Each database with an object replaces the path, so only the last one is opened, into slot 0.
  for (int64_t i = 0; i < count; ++i) {
    if (CatalogueCommonDatabase* database = catalogue_->GetCommonDatabase(&i)) {
      path = WideToAnsi(database->GetPath());
      found = true;
    }
  }
  if (!found) return false;
  CDBSinger* singer = OpenSinger(path, 0);
  if (singer == nullptr) return false;
  const VoiceRequest empty = EmptyVoiceRequest();
  if (commonSingers_->SetSinger(0, singer) != 0) {
    delete singer;
    return false;
  }
  // The common singer is reached by ids 0, 0 through FindCommonSingerById.
  if (commonSingers_->SetInfo(0, 0, 0, 0, &empty) != 0) {
    commonSingers_->SetSinger(0, nullptr);
    delete singer;
    return false;
  }
  commonSinger_ = singer;
  delete commonShaper_;
  commonShaper_ = new (std::nothrow) TimbreShaper(singer, 1);
  // A failed append returns false but keeps the common singer and shaper already set.
  if (parameterIndex_->Append() != 0) return false;
  CDBParams* entry = parameterIndex_->GetLastEntry();
  entry->kind = 3;
  entry->bank = 0;
  entry->program = 0;
  entry->SetThirdText(path.c_str());
  // Only kind 5 does any work, and the results are ignored.
  for (int kind = 2; kind <= 5; ++kind) AddExpressionStyleParams(kind);
  return true;
}

bool VoiceRegistry::AddExpressionStyleParams(int kind) {
  if (kind != 5) return false;
  if (catalogue_ == nullptr || parameterIndex_ == nullptr) return false;
  const int64_t count = catalogue_->GetCommonDatabaseCount();
  // An unusable count adds nothing and still counts as success.
  if (!CountUsable(count)) return true;
  for (int64_t i = 0; i < count; ++i) {
    CatalogueCommonDatabase* database = catalogue_->GetCommonDatabase(&i);
    if (database == nullptr) continue;
    const int64_t styles = database->GetStyleCount();
    if (!CountUsable(styles)) continue;
    for (int64_t s = 0; s < styles; ++s) {
      // Running out of room stops adding silently and still returns true.
      if (parameterIndex_->Append() != 0) return true;
      CDBParams* entry = parameterIndex_->GetLastEntry();
      CatalogueStyleItem* item = database->GetStyle(&s);
      // The entry is appended before the item is read. A missing item, or an id without a style
      // word, leaves that entry with the fields Append gave it.
      if (item == nullptr) continue;
      const int32_t id = item->GetId();
      const char* word = StyleWord(id);
      if (word == nullptr) continue;
      entry->kind = 9;
      // Ids here are 1 to 16, so the narrowing keeps them intact.
      entry->id = static_cast<int8_t>(id);
      entry->bank = 0;
      entry->program = 0;
      entry->SetName(word);
    }
  }
  return true;
}

bool VoiceRegistry::LoadKlivDatabases() {
  FreeKlivDatabases();
  if (catalogue_ == nullptr) return false;
  std::map<int32_t, std::u16string> aliasSources;
  const int64_t count = catalogue_->GetKlivDatabaseCount();
  // An unusable count walks no database, but the aliases are still cleared and the result is true.
  const int64_t usable = CountUsable(count) ? count : 0;
  for (int64_t i = 0; i < usable; ++i) {
    CatalogueKlivDatabase* database = catalogue_->GetKlivDatabase(&i);
    if (database == nullptr) continue;  // the host promises an object; a null one is passed over
    std::string folder = WideToAnsi(database->GetFolder());
    // Empty folders, and folders at or over kKlivFolderLimit, are skipped with no message.
    if (folder.empty() || folder.size() >= static_cast<size_t>(kKlivFolderLimit)) continue;
    // The separator of this platform: the folder is opened as a path here.
    tkz::platform::AppendSeparator(folder);
    uint16_t counts[2] = {0, 0};
    for (int32_t side = 0; side < 2; ++side) {
      // Without a service both counts stay zero, so every database is reported unusable below.
      // Past that check the service is known to exist.
      if (klivService_ == nullptr || klivService_->GetLabelCount(folder.c_str(), side, &counts[side]) != 0) {
        counts[side] = 0;
      }
    }
    // A database whose labels cannot be read offers nothing to sing: passed over, with a line that
    // names it (a host that catalogued it learns no label of it).
    const auto unusable = [&folder] {
      std::fprintf(stderr, "tkz: multiphone database \"%skliv.dat\" cannot be used: its labels cannot be read\n",
                   folder.c_str());
    };
    // One empty side is allowed. Only a database with no labels on either side is refused.
    if (counts[0] == 0 && counts[1] == 0) {
      unusable();
      continue;
    }
    // Both sides are listed before any label is reported, so that a database whose release side cannot
    // be listed tells the host none of its attack labels either.
    std::vector<KlivDatabaseService::Label> sides[2];
    bool listed = true;
    for (int32_t side = 0; side < 2 && listed; ++side) {
      sides[side].resize(counts[side]);
      listed = klivService_->ListLabels(folder.c_str(), side, sides[side].data(), counts[side]) == 0;
    }
    if (!listed) {
      unusable();
      continue;
    }
    for (int32_t side = 0; side < 2; ++side) {
      const uint8_t attack = side == KlivDatabaseService::kAttackSide ? 1 : 0;
      for (KlivDatabaseService::Label& label : sides[side]) {
        // The text is forced to end inside its buffer before the catalogue reads it.
        label.text[KlivDatabaseService::kLabelTextChars - 1] = '\0';
        // The catalogue is not told the depth, so all four names are handed over, those past the
        // label's depth empty: a host that reads them all never meets a stale text.
        const char* names[KlivDatabaseService::kMaxPathNames];
        // With a depth of 2 and four names, names 2 and 3 are blanked. Depths outside
        // 0..kMaxPathNames are clamped first.
        const int depth = std::clamp(label.depth, 0, KlivDatabaseService::kMaxPathNames);
        for (int k = 0; k < KlivDatabaseService::kMaxPathNames; ++k) {
          if (k >= depth) label.pathNames[k][0] = '\0';
          label.pathNames[k][KlivDatabaseService::kPathNameChars - 1] = '\0';
          names[k] = label.pathNames[k];
        }
        const int32_t index = label.index;
        database->AddLabel(&attack, &index, label.text, &label.vibrato, &label.secondFlag, names);
      }
    }
    // The labels are already reported, so if allocation fails they stay with the catalogue and no
    // entry is made.
    auto* entry = new (std::nothrow) KlivDatabaseEntry;
    if (entry == nullptr) continue;
    const char16_t* name = database->GetName();
    CopyCut(entry->name, sizeof entry->name, WideToAnsi(name));
    entry->id = database->GetId();
    entry->SetFolder(folder.c_str());
    // The entry is kept even when OpenDatabase returns null, so FindKlivDatabase can hand back an
    // entry without a database.
    entry->database = klivService_->OpenDatabase(folder.c_str());
    klivDatabases_.push_back(entry);
    if (database->GetAliasSource() != nullptr) {
      // The std::map orders the alias sources by database id, so registration runs in ascending id
      // order.
      aliasSources.emplace(entry->id, name != nullptr ? std::u16string(name) : std::u16string());
    }
  }
  klivAliases_.clear();
  // Alias ids are proposed from the usable count upward. The catalogue may change the proposal it
  // is given. With a count of 3, the first alias tries 3, the next tries one above what was
  // granted, and a refused registration does not advance.
  int32_t proposed = static_cast<int32_t>(usable);
  for (const auto& [id, name] : aliasSources) {
    if (catalogue_->RegisterKlivAlias(name.c_str(), &proposed)) {
      klivAliases_.emplace(proposed, id);
      ++proposed;
    }
  }
  return true;
}

int VoiceRegistry::FindCatalogueSlotOfVoice(int bank, int program) const {
  if (catalogue_ == nullptr || catalogueSingers_ == nullptr) return -1;
  if (!IdsAddressable(bank, program)) return -1;
  CatalogueVoice* voice = catalogue_->FindVoice(&bank, &program, 0);
  if (voice == nullptr) return -1;
  SingerPathParts wanted;
  if (!SplitSingerPath(WideToAnsi(voice->GetPath()), wanted)) return -1;
  // Slots left empty (a voice without an object, path or id) are passed over, so that the voices
  // after them can still be bound; only filled slots hold singers, so only they are walked.
  for (const int i : catalogueSingers_->FilledSlots()) {
    CDBSinger* singer = catalogueSingers_->SingerAt(i);
    if (singer == nullptr) continue;
    SingerPathParts stored;
    if (!SplitSingerPath(singer->FilePath(""), stored)) continue;
    if (stored.folder == wanted.folder && stored.file == wanted.file) return i;
  }
  return -1;
}

CDBSinger* VoiceRegistry::FindVoiceSinger(int bank, int program) const {
  // Bound ids are tried first, and the catalogue path is the fallback.
  if (CDBSinger* bound = FindSingerById(bank, program)) return bound;
  const int slot = FindCatalogueSlotOfVoice(bank, program);
  return slot >= 0 ? catalogueSingers_->SingerAt(slot) : nullptr;
}

bool VoiceRegistry::IsSingerUnusable(const char* singerName) const {
  if (singerName == nullptr || catalogueSingers_ == nullptr) return false;
  bool unusable = false;
  // The result is true only when every filled slot carrying that singer name failed to open. One
  // usable match gives false, and no match gives false.
  for (const int i : catalogueSingers_->FilledSlots()) {
    const CDBSinger* singer = catalogueSingers_->SingerAt(i);
    if (singer == nullptr || std::strcmp(singer->GetSingerName(), singerName) != 0) continue;
    if (singer->OpenFailure() == nullptr) return false;
    unusable = true;
  }
  return unusable;
}

CDBSinger* VoiceRegistry::GetOrLoadSinger(int bank, int program) {
  const int match = FindCatalogueSlotOfVoice(bank, program);
  if (match < 0) return nullptr;
  CDBSinger* singer = catalogueSingers_->SingerAt(match);
  VoiceRequest matched = EmptyVoiceRequest();
  catalogueSingers_->GetInfo(match, nullptr, nullptr, &matched);
  VoiceRequest request = EmptyVoiceRequest();
  request.bank = bank;
  request.program = program;
  std::copy(std::begin(matched.name), std::end(matched.name), std::begin(request.name));
  // Each call appends a slot, even for ids already bound. The shaper map keeps its first entry for
  // those ids.
  if (catalogueSingers_->AppendSlot() != 0) return nullptr;
  const int added = catalogueSingers_->GetCount() - 1;
  catalogueSingers_->SetSinger(added, singer);
  if (catalogueSingers_->SetInfo(added, bank, program, 1, &request) != 0) {
    catalogueSingers_->SetSinger(added, nullptr);
    return nullptr;
  }
  if (singer->GetArticulationIndex().empty()) BuildArticulationIndex(singer);
  // No map is passed, so AddShaperEntry scans the existing entries to share a shaper with this
  // singer.
  AddShaperEntry(bank, program, singer, nullptr);
  return singer;
}

void VoiceRegistry::SetVoiceRequestListRaw(const VoiceRequestList* list) {
  // The list is emptied first, so every early return below leaves no requests.
  requests_.Reset(0);
  if (list == nullptr || !CountUsable(list->count)) return;
  try {
    if (list->table != nullptr) {
      // A table is copied only when its size equals the count. Otherwise nothing is kept.
      if (list->table->size() == static_cast<size_t>(list->count)) requests_ = *list->table;
      return;
    }
    if (list->requests == nullptr) return;
    requests_.Reset(static_cast<size_t>(list->count));
    // The requests array must hold count entries.
    for (int32_t i = 0; i < list->count; ++i) requests_.Set(static_cast<size_t>(i), list->requests[i]);
  } catch (const std::bad_alloc&) {
    requests_.Reset(0);  // no memory for the list: none is kept, as for an unusable list
  }
}

void VoiceRegistry::SetVoiceRequestList(const VoiceInterfaceRecordList* list) {
  requests_.Reset(0);
  if (list == nullptr || list->records == nullptr || !CountUsable(list->count)) return;
  requests_.Reset(static_cast<size_t>(list->count));
  try {
  for (int32_t i = 0; i < list->count; ++i) {
    const VoiceInterfaceRecord& record = list->records[i];
    VoiceRequest request = EmptyVoiceRequest();
    request.bank = record.bank;
    request.program = record.program;
    // The five settings are taken in this fixed order.
    request.bre = record.settings[0];
    request.bri = record.settings[1];
    request.cle = record.settings[2];
    request.gen = record.settings[3];
    request.ope = record.settings[4];
    std::copy(std::begin(record.name), std::end(record.name), std::begin(request.name));
    requests_.Set(static_cast<size_t>(i), request);
  }
  } catch (const std::bad_alloc&) {
    requests_.Reset(0);
  }
}

CDBSinger* VoiceRegistry::FindSingerById(int bank, int program) const {
  return catalogueSingers_ != nullptr ? catalogueSingers_->FindSinger(bank, program) : nullptr;
}

CDBSinger* VoiceRegistry::FindCommonSingerById(int bank, int program) const {
  return commonSingers_ != nullptr ? commonSingers_->FindSinger(bank, program) : nullptr;
}

int VoiceRegistry::FindSingerIndexByName(const char16_t* name) const {
  if (name == nullptr || catalogueSingers_ == nullptr) return -1;
  char16_t wanted[VoiceRequest::kNameUnits];
  CopyRequestName(wanted, name);
  // A name longer than a request can hold matches nothing.
  size_t length = 0;
  while (name[length] != 0 && length <= VoiceRequest::kNameUnits) ++length;
  if (length > VoiceRequest::kNameUnits) return -1;
  for (const int i : catalogueSingers_->FilledSlots()) {
    VoiceRequest request;
    const int status = catalogueSingers_->GetInfo(i, nullptr, nullptr, &request);
    if (status == CDBSingerArray::kNoInfo || status == CDBSingerArray::kBadIndex) continue;
    if (catalogueSingers_->SingerAt(i) == nullptr) continue;
    if (SameName(request.name, wanted)) return i;
  }
  return -1;
}

bool VoiceRegistry::GetVoiceInfo(int bank, int program, VoiceRequest* out) const {
  if (out == nullptr || catalogueSingers_ == nullptr || !IdsAddressable(bank, program)) return false;
  for (const int i : catalogueSingers_->FilledSlots()) {
    int slotBank = -1;
    int slotProgram = -1;
    VoiceRequest request;
    if (catalogueSingers_->GetInfo(i, &slotBank, &slotProgram, &request) != 0) continue;
    if (slotBank == bank && slotProgram == program) {
      *out = request;
      return true;
    }
  }
  return false;
}

bool VoiceRegistry::CatalogueHasVoice(int bank, int program) const {
  return catalogue_ != nullptr && catalogue_->FindVoice(&bank, &program, 0) != nullptr;
}

TimbreShaper* VoiceRegistry::FindTimbreShaper(int bank, int program, bool* own) const {
  if (own != nullptr) *own = false;
  if (shapers_.empty()) return nullptr;
  auto found = shapers_.find(std::make_pair(bank, program));
  // own tells the caller whether these ids had an entry of their own. Without one, the first entry
  // in the map, the lowest bank and program, is used.
  if (own != nullptr) *own = found != shapers_.end();
  const TimbreShaperEntry& entry = found != shapers_.end() ? found->second : shapers_.begin()->second;
  // A deferring shaper is replaced by the common shaper, which may be null.
  if (entry.shaper != nullptr && entry.shaper->IsDeferring()) return commonShaper_;
  return entry.shaper;
}

KlivDatabaseEntry* VoiceRegistry::FindKlivDatabase(int id) const {
  if (klivDatabases_.empty() || id < 0) return nullptr;
  auto alias = klivAliases_.find(id);
  // An alias is resolved once, then the entries are searched linearly by the real id.
  if (alias != klivAliases_.end()) id = alias->second;
  for (KlivDatabaseEntry* entry : klivDatabases_) {
    if (entry->id == id) return entry;
  }
  return nullptr;
}

CDBSinger* VoiceRegistry::GetSingerAt(int index) const {
  return catalogueSingers_ != nullptr ? catalogueSingers_->SingerAt(index) : nullptr;
}

int VoiceRegistry::IsSlotShared(int index) const {
  return catalogueSingers_ != nullptr ? catalogueSingers_->IsShared(index) : 0;
}

int VoiceRegistry::IsSharedById(int bank, int program) const {
  return catalogueSingers_ != nullptr ? catalogueSingers_->IsSharedById(bank, program) : 0;
}

int VoiceRegistry::UpdateCounts() {
  // Without a catalogue the counts last read are returned unchanged.
  if (catalogue_ == nullptr) return voiceCount_ + commonDatabaseCount_;
  voiceCount_ = catalogue_->GetVoiceCount(0);
  commonDatabaseCount_ = catalogue_->GetCommonDatabaseCount();
  return voiceCount_ + commonDatabaseCount_;
}

void VoiceRegistry::ClearTimbreShapers() {
  for (auto& [key, entry] : shapers_) {
    // Only the entry that created a shaper deletes it, so a shared shaper is freed exactly once.
    if (entry.shared == 0) delete entry.shaper;
  }
  shapers_.clear();
}

void VoiceRegistry::FreeKlivDatabases() {
  for (KlivDatabaseEntry* entry : klivDatabases_) {
    // Handles are freed only when a service exists. The entries themselves are always deleted.
    if (entry->database != nullptr && klivService_ != nullptr) klivService_->FreeDatabase(entry->database);
    delete entry;
  }
  klivDatabases_.clear();
  klivAliases_.clear();
}

void VoiceRegistry::Unload() {
  // Shapers refer to singers, so they go before the tables that own the singers.
  ClearTimbreShapers();
  delete commonShaper_;
  commonShaper_ = nullptr;
  delete catalogueSingers_;
  catalogueSingers_ = nullptr;
  delete parameterIndex_;
  parameterIndex_ = nullptr;
  delete commonSingers_;
  commonSingers_ = nullptr;
  commonSinger_ = nullptr;
  requests_.Reset(0);
  // The catalogue is only forgotten here, not deleted, so Initialize fails until one is set again.
  catalogue_ = nullptr;
  FreeKlivDatabases();
  voiceCount_ = 0;
  commonDatabaseCount_ = 0;
  initialised_ = 0;
}

}  // namespace TKZ5
