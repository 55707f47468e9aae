#pragma once

// The voice catalogue tkz-sing hands to the engine: what a host that has installed our synthetic test
// voices (tools/make_test_voices DIR) writes. One singer voice, "testvoice" at bank 0, program 0, with
// the five default voice parameters, and the common database with the expression styles 1, 5, 9 and 13.
//
//   tkz_sing::HostCatalogue catalogue("/path/to/test_voices");
//   if (!catalogue.FilesPresent(&missing)) { /* tell the user, give up */ }
//   GLN_TKZ_InitializeManager(manager, &catalogue);
//
// The engine calls the catalogue only from GLN_TKZ_InitializeManager to GLN_TKZ_TerminateManager, so it
// must outlive that span. Only include/ is used.

#include <cstdint>
#include <string>
#include <vector>

#include "tkz/tkz.h"

namespace tkz_sing {

inline constexpr int32_t kVoiceBank = 0;
inline constexpr int32_t kVoiceProgram = 0;

class HostCatalogue final : public TKZ5::HostVoiceCatalogue {
 public:
  explicit HostCatalogue(const std::string& voicesFolder);

  // The singer database and the common database, folder and file ("DIR/testvoice/testvoice.ddi").
  const std::string& VoicePath() const { return voicePath_; }
  const std::string& CommonPath() const { return commonPath_; }
  // True when both databases (.ddi and .ddb) exist; otherwise the first missing file in *missing.
  bool FilesPresent(std::string* missing) const;

  int32_t GetVoiceCount(int32_t kind) override;
  TKZ5::CatalogueVoice* GetVoice(const int64_t* index, int32_t kind) override;
  TKZ5::CatalogueVoice* FindVoice(const int32_t* bank, const int32_t* program, int32_t reserved) override;
  int32_t GetCommonDatabaseCount() override { return 1; }
  TKZ5::CatalogueCommonDatabase* GetCommonDatabase(const int64_t* index) override;
  int32_t GetKlivDatabaseCount() override { return 0; }
  TKZ5::CatalogueKlivDatabase* GetKlivDatabase(const int64_t*) override { return nullptr; }
  bool RegisterKlivAlias(const char16_t*, const int32_t*) override { return false; }

 private:
  class Parameter final : public TKZ5::CatalogueParameter {
   public:
    Parameter(std::u16string name, int32_t value) : name_(std::move(name)), value_(value) {}
    const char16_t* GetName() override { return name_.c_str(); }
    int32_t GetValue() override { return value_; }

   private:
    std::u16string name_;
    int32_t value_;
  };
  class ParameterList final : public TKZ5::CatalogueParameterList {
   public:
    ParameterList();
    uint64_t GetCount() override { return parameters_.size(); }
    TKZ5::CatalogueParameter* GetParameter(const uint64_t* index) override;

   private:
    std::vector<Parameter> parameters_;
  };
  class Voice final : public TKZ5::CatalogueVoice {
   public:
    explicit Voice(std::u16string path) : path_(std::move(path)) {}
    const char16_t* GetName() override { return u"testvoice"; }
    const char16_t* GetPath() override { return path_.c_str(); }
    int32_t GetBank() override { return kVoiceBank; }
    int32_t GetProgram() override { return kVoiceProgram; }
    int64_t GetParameterKey() override { return kParameterKey; }
    TKZ5::CatalogueParameterList* GetParameters(int64_t key) override {
      return key == kParameterKey ? &parameters_ : nullptr;
    }

   private:
    static constexpr int64_t kParameterKey = 1;
    std::u16string path_;
    ParameterList parameters_;
  };
  class Style final : public TKZ5::CatalogueStyleItem {
   public:
    explicit Style(int32_t id) : id_(id) {}
    int32_t GetId() override { return id_; }

   private:
    int32_t id_;
  };
  class CommonDatabase final : public TKZ5::CatalogueCommonDatabase {
   public:
    explicit CommonDatabase(std::u16string path);
    const char16_t* GetPath() override { return path_.c_str(); }
    int64_t GetStyleCount() override { return static_cast<int64_t>(styles_.size()); }
    TKZ5::CatalogueStyleItem* GetStyle(const int64_t* index) override;

   private:
    std::u16string path_;
    std::vector<Style> styles_;
  };

  std::string voicePath_;
  std::string commonPath_;
  Voice voice_;
  CommonDatabase common_;
};

}  // namespace tkz_sing
