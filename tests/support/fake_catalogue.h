/*
 * Stands in for the host's voice catalogue in tests: the Add methods build voices, common
 * databases and multiphone databases owned through unique_ptr, and the catalogue's getters hand
 * out raw pointers into those vectors. The getters answer null for a null index, an index out of
 * range or a null element. Public fields act as switches, so a test can make a count disagree with
 * the stored items, drop a voice's name, path or parameter list, or refuse aliases. Afterwards it
 * reads back what the code under test did through findVoiceCalls, aliasRequests and each
 * database's recorded labels.
 */
#pragma once

// A host voice catalogue for tests: plain vectors of voices, common databases and multiphone
// databases behind the catalogue interfaces, with switches for the ways a host can misbehave (null
// objects, counts that disagree with what it returns, null texts).
//
//   tkz::test::FakeCatalogue catalogue;
//   catalogue.AddVoice(u"alto", "/voices/alto/alto.ddi", 0, 1, {{u"bre", 10}});
//   catalogue.AddCommonDatabase("/voices/common/common.ddi", {1, 5});
//   GLN_TKZ_InitializeManager(manager, &catalogue);

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text/string_conversion.h"
#include "tkz/tkz.h"

namespace tkz::test {

class FakeParameter final : public TKZ5::CatalogueParameter {
 public:
  FakeParameter(std::u16string n, int32_t v) : name(std::move(n)), value(v) {}
  const char16_t* GetName() override { return name.c_str(); }
  int32_t GetValue() override { return value; }
  std::u16string name;
  int32_t value;
};

class FakeParameterList final : public TKZ5::CatalogueParameterList {
 public:
  // When countOverride is set, the count can exceed or fall short of the stored parameters;
  // GetParameter still checks the real size, so with two parameters and an override of 3, index 2
  // answers null.
  uint64_t GetCount() override { return countOverride ? *countOverride : parameters.size(); }
  TKZ5::CatalogueParameter* GetParameter(const uint64_t* index) override {
    if (index == nullptr || *index >= parameters.size() || !parameters[*index]) return nullptr;
    return parameters[*index].get();
  }
  std::vector<std::unique_ptr<FakeParameter>> parameters;  // a null element answers null
  std::optional<uint64_t> countOverride;
};

class FakeVoice final : public TKZ5::CatalogueVoice {
 public:
  const char16_t* GetName() override { return nullName ? nullptr : name.c_str(); }
  const char16_t* GetPath() override { return nullPath ? nullptr : path.c_str(); }
  int32_t GetBank() override { return bank; }
  int32_t GetProgram() override { return program; }
  // The key is fixed: GetParameters answers only when the caller passes this same 77 back and
  // hasParameters is true, so a caller that uses any other key gets null.
  int64_t GetParameterKey() override { return 77; }
  TKZ5::CatalogueParameterList* GetParameters(int64_t key) override {
    return key == 77 && hasParameters ? &parameters : nullptr;
  }
  std::u16string name;
  std::u16string path;
  int32_t bank = 0;
  int32_t program = 0;
  bool nullName = false;
  bool nullPath = false;
  bool hasParameters = true;
  FakeParameterList parameters;
};

class FakeStyle final : public TKZ5::CatalogueStyleItem {
 public:
  explicit FakeStyle(int32_t i) : id(i) {}
  int32_t GetId() override { return id; }
  int32_t id;
};

class FakeCommonDatabase final : public TKZ5::CatalogueCommonDatabase {
 public:
  const char16_t* GetPath() override { return path.c_str(); }
  int64_t GetStyleCount() override { return static_cast<int64_t>(styles.size()); }
  TKZ5::CatalogueStyleItem* GetStyle(const int64_t* index) override {
    // The index is checked for negatives before the cast to size_t, so -1 answers null instead of
    // wrapping to a huge position.
    if (index == nullptr || *index < 0 || *index >= static_cast<int64_t>(styles.size()) || !styles[*index]) {
      return nullptr;
    }
    return styles[static_cast<size_t>(*index)].get();
  }
  std::u16string path;
  std::vector<std::unique_ptr<FakeStyle>> styles;  // a null element answers null
};

struct RecordedLabel {
  uint8_t attack;
  int32_t index;
  std::string text;
  uint8_t vibrato;
  uint8_t secondFlag;
  std::vector<std::string> pathNames;
};

class FakeKlivDatabase final : public TKZ5::CatalogueKlivDatabase {
 public:
  const char16_t* GetName() override { return name.c_str(); }
  const char16_t* GetFolder() override { return folder.c_str(); }
  // When wantsAlias is set, the database's own address serves as the non-null source, so each
  // database gives a different one.
  const void* GetAliasSource() override { return wantsAlias ? this : nullptr; }
  int32_t GetId() override { return id; }
  void AddLabel(const uint8_t* attack, const int32_t* labelIndex, const char* text, const uint8_t* vibrato,
                const uint8_t* secondFlag, const char* const* pathNames) override {
    // Every pointer but pathNames is dereferenced without a check, so callers must pass all five.
    RecordedLabel label{*attack, *labelIndex, text, *vibrato, *secondFlag, {}};
    // Four names arrive; those past the label's depth are empty.
    for (int k = 0; k < 4 && pathNames != nullptr && pathNames[k][0] != '\0'; ++k) {
      label.pathNames.emplace_back(pathNames[k]);
    }
    labels.push_back(std::move(label));
  }
  std::u16string name;
  std::u16string folder;
  int32_t id = 0;
  bool wantsAlias = false;
  std::vector<RecordedLabel> labels;
};

class FakeCatalogue final : public TKZ5::HostVoiceCatalogue {
 public:
  FakeVoice& AddVoice(const std::u16string& name, const std::string& path, int32_t bank, int32_t program,
                      std::vector<std::pair<std::u16string, int32_t>> parameters = {}) {
    // Voices are held through unique_ptr, so the returned reference stays valid when later adds
    // grow the vector, and a test can still set fields such as nullName or hasParameters after
    // adding.
    auto voice = std::make_unique<FakeVoice>();
    voice->name = name;
    voice->path = TKZ5::AnsiToWide(path);
    voice->bank = bank;
    voice->program = program;
    for (auto& [n, v] : parameters) voice->parameters.parameters.push_back(std::make_unique<FakeParameter>(n, v));
    voices.push_back(std::move(voice));
    return *voices.back();
  }
  FakeCommonDatabase& AddCommonDatabase(const std::string& path, std::vector<int32_t> styleIds = {}) {
    auto database = std::make_unique<FakeCommonDatabase>();
    database->path = TKZ5::AnsiToWide(path);
    for (int32_t id : styleIds) database->styles.push_back(std::make_unique<FakeStyle>(id));
    commonDatabases.push_back(std::move(database));
    return *commonDatabases.back();
  }
  FakeKlivDatabase& AddKlivDatabase(const std::u16string& name, const std::string& folder, int32_t id) {
    auto database = std::make_unique<FakeKlivDatabase>();
    database->name = name;
    database->folder = TKZ5::AnsiToWide(folder);
    database->id = id;
    klivDatabases.push_back(std::move(database));
    return *klivDatabases.back();
  }

  int32_t GetVoiceCount(int32_t kind) override {
    if (kind == 0) return voiceCountOverride ? *voiceCountOverride : static_cast<int32_t>(voices.size());
    // Kind 1 reports secondKindCount even though GetVoice answers null for every kind but 0; any
    // other kind counts 0.
    return kind == 1 ? secondKindCount : 0;
  }
  TKZ5::CatalogueVoice* GetVoice(const int64_t* index, int32_t kind) override {
    if (kind != 0 || index == nullptr || *index < 0 || *index >= static_cast<int64_t>(voices.size())) return nullptr;
    return voices[static_cast<size_t>(*index)].get();
  }
  TKZ5::CatalogueVoice* FindVoice(const int32_t* bank, const int32_t* program, int32_t) override {
    // Counted before the search, so lookups that find nothing count too; bank and program are
    // dereferenced unchecked, null voices are skipped, and with a duplicate bank and program the
    // first voice added wins.
    ++findVoiceCalls;
    for (auto& voice : voices) {
      if (voice && voice->bank == *bank && voice->program == *program) return voice.get();
    }
    return nullptr;
  }
  int32_t GetCommonDatabaseCount() override {
    // commonCountOverride lets the count disagree with the databases GetCommonDatabase can
    // actually return.
    return commonCountOverride ? *commonCountOverride : static_cast<int32_t>(commonDatabases.size());
  }
  TKZ5::CatalogueCommonDatabase* GetCommonDatabase(const int64_t* index) override {
    if (index == nullptr || *index < 0 || *index >= static_cast<int64_t>(commonDatabases.size())) return nullptr;
    return commonDatabases[static_cast<size_t>(*index)].get();
  }
  int32_t GetKlivDatabaseCount() override { return static_cast<int32_t>(klivDatabases.size()); }
  TKZ5::CatalogueKlivDatabase* GetKlivDatabase(const int64_t* index) override {
    if (index == nullptr || *index < 0 || *index >= static_cast<int64_t>(klivDatabases.size())) return nullptr;
    return klivDatabases[static_cast<size_t>(*index)].get();
  }
  bool RegisterKlivAlias(const char16_t* name, const int32_t* proposedId) override {
    // Each request is recorded even when it is refused; a null name is kept as an empty string,
    // and acceptAliases alone decides the answer.
    aliasRequests.emplace_back(name != nullptr ? std::u16string(name) : std::u16string(), *proposedId);
    return acceptAliases;
  }

  std::vector<std::unique_ptr<FakeVoice>> voices;  // a null element answers null
  std::vector<std::unique_ptr<FakeCommonDatabase>> commonDatabases;
  std::vector<std::unique_ptr<FakeKlivDatabase>> klivDatabases;
  std::optional<int32_t> voiceCountOverride;
  std::optional<int32_t> commonCountOverride;
  int32_t secondKindCount = 0;
  bool acceptAliases = true;
  // Counts FindVoice calls, so a test can check whether a lookup was made.
  int findVoiceCalls = 0;
  std::vector<std::pair<std::u16string, int32_t>> aliasRequests;
};

}  // namespace tkz::test
