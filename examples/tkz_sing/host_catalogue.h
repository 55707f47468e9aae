#pragma once

// The voice catalogue tkz-sing hands to the engine: what a host that has installed our synthetic test
// voices (tools/make_test_voices DIR) writes. One singer voice, "testvoice" at bank 0, program 0, with
// the five default voice parameters, the common database with the expression styles 1, 5, 9 and 13
// (the vibratos "normal", "extreme", "fast" and "slight" of the common singer), when DIR/kliv/kliv.dat is
// there that multiphone database with the id kMultiphoneDatabaseId, and when DIR/vibstyle/kliv.dat is
// there that vibrato-style database with the id kVibratoStyleDatabaseId.
//
// The engine takes a note's vibrato style from its second multiphone reference when that names a label
// "Vib"/<style> of a database whose catalogue name is kVibratoStyleComponentId: "Normal" selects style 1,
// "Extreme" 5, "Fast" 9, "Slight" 13, whose vibratos the common database's styles name.
//
//   tkz_sing::HostCatalogue catalogue("/path/to/test_voices");
//   if (!catalogue.FilesPresent(&missing)) { /* tell the user, give up */ }
//   GLN_TKZ_InitializeManager(manager, &catalogue);
//   tkz_sing::MultiphoneSamples samples = catalogue.Multiphone();   // the labels the engine listed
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
inline constexpr int32_t kMultiphoneDatabaseId = 1;
inline constexpr int32_t kVibratoStyleDatabaseId = 2;
// The catalogue name by which the engine knows a vibrato-style database.
inline constexpr char16_t kVibratoStyleComponentId[] = u"VIBSTYLE-MAP-V01";
// The largest label index a note message can carry (a 14-bit word).
inline constexpr int32_t kMaxLabelIndex = 0x3FFF;

// Where a note's recorded attack and release come from: the multiphone database and the indexes of the
// label "soft" on its attack and release sides (the engine tells the catalogue its labels while the
// manager is initialised). An index of -1: none.
struct MultiphoneSamples {
  int32_t databaseId = -1;
  int32_t attackLabel = -1;
  int32_t releaseLabel = -1;
  bool Available() const { return databaseId >= 0 && (attackLabel >= 0 || releaseLabel >= 0); }
};

enum class VibratoStyle { kOff, kNormal, kExtreme, kFast, kSlight };
inline constexpr int kVibratoStyleCount = 4;  // kNormal .. kSlight

// The style's word on the command line ("off", "normal", ...) and its label below "Vib" ("Normal", ...;
// empty for kOff).
const char* VibratoStyleWord(VibratoStyle style);
const char* VibratoStyleLabel(VibratoStyle style);

// Where a note's vibrato style comes from: the vibrato-style database and the index of each style's
// label (-1: none).
struct VibratoStyleLabels {
  int32_t databaseId = -1;
  int32_t labels[kVibratoStyleCount] = {-1, -1, -1, -1};
  // The label index of a style, -1 for kOff or a style the database lacks.
  int32_t Label(VibratoStyle style) const {
    const int i = static_cast<int>(style) - 1;
    return databaseId >= 0 && i >= 0 && i < kVibratoStyleCount ? labels[i] : -1;
  }
};

class HostCatalogue final : public TKZ5::HostVoiceCatalogue {
 public:
  explicit HostCatalogue(const std::string& voicesFolder);

  // The singer voice's name (its singer database's file name) for messages to the user.
  static std::string VoiceName() { return "testvoice"; }
  // The singer database and the common database, folder and file ("DIR/testvoice/testvoice.ddi").
  const std::string& VoicePath() const { return voicePath_; }
  const std::string& CommonPath() const { return commonPath_; }
  // The multiphone database's folder ("DIR/kliv"); it is offered only when it holds "kliv.dat".
  const std::string& MultiphoneFolder() const { return klivFolder_; }
  // True when both databases (.ddi and .ddb) exist; otherwise the first missing file in *missing. The
  // multiphone database is optional: without it the notes sing without recorded attacks.
  bool FilesPresent(std::string* missing) const;
  // The multiphone labels the notes use, once the engine has listed the database's labels.
  MultiphoneSamples Multiphone() const;
  // Why Multiphone() offers none, for the user ("... kliv.dat is missing", no label "soft"); empty
  // when it offers some.
  std::string MultiphoneMissing() const;
  // The vibrato-style database's folder ("DIR/vibstyle") and its labels, once the engine has listed them.
  const std::string& VibratoStyleFolder() const { return vibratoFolder_; }
  VibratoStyleLabels VibratoStyles() const;
  // Why VibratoStyles() offers no label for the style, for the user; empty when it offers one.
  std::string VibratoStyleMissing(VibratoStyle style) const;
  // Once the manager is initialised: the file of a multiphone or vibrato-style database handed to the
  // engine of which it listed no label (it could not be used; the engine's line says why), or empty.
  std::string UnusableDatabase() const;

  int32_t GetVoiceCount(int32_t kind) override;
  TKZ5::CatalogueVoice* GetVoice(const int64_t* index, int32_t kind) override;
  TKZ5::CatalogueVoice* FindVoice(const int32_t* bank, const int32_t* program, int32_t reserved) override;
  int32_t GetCommonDatabaseCount() override { return 1; }
  TKZ5::CatalogueCommonDatabase* GetCommonDatabase(const int64_t* index) override;
  int32_t GetKlivDatabaseCount() override { return (klivPresent_ ? 1 : 0) + (vibratoPresent_ ? 1 : 0); }
  TKZ5::CatalogueKlivDatabase* GetKlivDatabase(const int64_t* index) override;
  // No database here asks for an alias id.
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

  // A multiphone database: the test database, whose labels "soft" the notes' recorded attack and
  // release use, or the vibrato-style database, whose labels "Vib"/<style> select vibratos.
  class KlivDatabase final : public TKZ5::CatalogueKlivDatabase {
   public:
    KlivDatabase(std::u16string name, std::u16string folder, int32_t id)
        : name_(std::move(name)), folder_(std::move(folder)), id_(id) {}
    const char16_t* GetName() override { return name_.c_str(); }
    const char16_t* GetFolder() override { return folder_.c_str(); }
    const void* GetAliasSource() override { return nullptr; }
    int32_t GetId() override { return id_; }
    // Keeps the index of the label "soft" (a label of depth one) of each side and of the release-side
    // labels "Vib"/<style>; an index a note message cannot carry (its 14-bit word) is passed over.
    void AddLabel(const uint8_t* attack, const int32_t* labelIndex, const char* text, const uint8_t* vibrato,
                  const uint8_t* secondFlag, const char* const* pathNames) override;
    // Whether the engine listed any label of the database (it does for every database it can use).
    bool Listed() const { return listed_; }
    int32_t AttackLabel() const { return attackLabel_; }
    int32_t ReleaseLabel() const { return releaseLabel_; }
    int32_t StyleLabel(int style) const { return styleLabels_[style]; }

   private:
    std::u16string name_;
    std::u16string folder_;
    int32_t id_;
    bool listed_ = false;
    int32_t attackLabel_ = -1;
    int32_t releaseLabel_ = -1;
    int32_t styleLabels_[kVibratoStyleCount] = {-1, -1, -1, -1};
  };

  std::string voicePath_;
  std::string commonPath_;
  std::string klivFolder_;
  std::string vibratoFolder_;
  bool klivPresent_;
  bool vibratoPresent_;
  Voice voice_;
  CommonDatabase common_;
  KlivDatabase kliv_;
  KlivDatabase vibratoStyles_;
};

}  // namespace tkz_sing
