/*
 * Implements the voice catalogue that the engine queries while the manager is initialised. All
 * paths under the voices folder are fixed at construction, which also checks once whether each of
 * the two optional multiphone databases is present. The engine calls AddLabel on each offered
 * multiphone database, and that call stores the label indexes this code needs. Multiphone,
 * VibratoStyles, their Missing messages and UnusableDatabase read those stored indexes, so their
 * answers mean something only after initialisation. GetKlivDatabaseCount and GetKlivDatabase both
 * read the same presence flags, so they agree on which databases exist.
 */
#include "host_catalogue.h"

#include <cstring>
#include <filesystem>
#include <system_error>

namespace tkz_sing {

namespace {

// Our voice folders hold ASCII paths as the build writes them; bytes above 0x7F are passed through as
// Latin-1, which is what a host without a text library can do.
std::u16string Widen(const std::string& text) {
  std::u16string wide;
  // Casting through unsigned char stops a byte above 0x7F from sign-extending, so 0xE9 becomes
  // U+00E9 and not a value near 0xFFFF.
  for (char c : text) wide.push_back(static_cast<unsigned char>(c));
  return wide;
}

bool Exists(const std::string& path) {
  std::error_code error;
  // The error_code overload returns false instead of throwing for a missing or unreadable path; a
  // directory also counts as absent.
  return std::filesystem::is_regular_file(path, error);
}

std::string ReplaceExtension(const std::string& path, const char* extension) {
  return std::filesystem::path(path).replace_extension(extension).string();
}

}  // namespace

// Members are initialised in declaration order, so the folder strings exist before the presence
// checks read them. A kliv.dat created after construction is never seen.
HostCatalogue::HostCatalogue(const std::string& voicesFolder)
    : voicePath_((std::filesystem::path(voicesFolder) / "testvoice" / "testvoice.ddi").string()),
      commonPath_((std::filesystem::path(voicesFolder) / "common" / "common.ddi").string()),
      klivFolder_((std::filesystem::path(voicesFolder) / "kliv").string()),
      vibratoFolder_((std::filesystem::path(voicesFolder) / "vibstyle").string()),
      klivPresent_(Exists((std::filesystem::path(klivFolder_) / "kliv.dat").string())),
      vibratoPresent_(Exists((std::filesystem::path(vibratoFolder_) / "kliv.dat").string())),
      voice_(Widen(voicePath_)),
      common_(Widen(commonPath_)),
      kliv_(u"testkliv", Widen(klivFolder_), kMultiphoneDatabaseId),
      vibratoStyles_(kVibratoStyleComponentId, Widen(vibratoFolder_), kVibratoStyleDatabaseId) {}

bool HostCatalogue::FilesPresent(std::string* missing) const {
  // Checks the singer database before the common one, and each .ddi before its .ddb. For example,
  // *missing gets DIR/testvoice/testvoice.ddb when only its .ddi exists.
  for (const std::string& database : {voicePath_, commonPath_}) {
    for (const std::string& file : {database, ReplaceExtension(database, ".ddb")}) {
      if (!Exists(file)) {
        if (missing != nullptr) *missing = file;
        return false;
      }
    }
  }
  return true;
}

int32_t HostCatalogue::GetVoiceCount(int32_t kind) { return kind == 0 ? 1 : 0; }

TKZ5::CatalogueVoice* HostCatalogue::GetVoice(const int64_t* index, int32_t kind) {
  return kind == 0 && index != nullptr && *index == 0 ? &voice_ : nullptr;
}

TKZ5::CatalogueVoice* HostCatalogue::FindVoice(const int32_t* bank, const int32_t* program, int32_t) {
  if (bank == nullptr || program == nullptr) return nullptr;
  return *bank == kVoiceBank && *program == kVoiceProgram ? &voice_ : nullptr;
}

TKZ5::CatalogueKlivDatabase* HostCatalogue::GetKlivDatabase(const int64_t* index) {
  // The engine asks only for indexes below the count; an object is promised for those. The databases
  // present come in this order: the multiphone database, the vibrato-style database.
  if (index == nullptr || *index < 0) return nullptr;
  // Packs the present databases into consecutive slots, in the order GetKlivDatabaseCount counts
  // them. With only vibstyle present, index 0 gives vibratoStyles_ and index 1 gives nothing.
  KlivDatabase* present[2] = {};
  int count = 0;
  if (klivPresent_) present[count++] = &kliv_;
  if (vibratoPresent_) present[count++] = &vibratoStyles_;
  return *index < count ? present[*index] : nullptr;
}

MultiphoneSamples HostCatalogue::Multiphone() const {
  if (!klivPresent_) return {};
  return MultiphoneSamples{kMultiphoneDatabaseId, kliv_.AttackLabel(), kliv_.ReleaseLabel()};
}

std::string HostCatalogue::MultiphoneMissing() const {
  if (!klivPresent_) return (std::filesystem::path(klivFolder_) / "kliv.dat").string() + " is missing";
  if (Multiphone().Available()) return {};
  return "the multiphone database in " + klivFolder_ + " has no label \"soft\"";
}

VibratoStyleLabels HostCatalogue::VibratoStyles() const {
  if (!vibratoPresent_) return {};
  VibratoStyleLabels styles;
  styles.databaseId = kVibratoStyleDatabaseId;
  for (int i = 0; i < kVibratoStyleCount; ++i) styles.labels[i] = vibratoStyles_.StyleLabel(i);
  return styles;
}

std::string HostCatalogue::VibratoStyleMissing(VibratoStyle style) const {
  // kOff or a found label needs no message. Otherwise an absent kliv.dat is reported before a
  // missing label.
  if (style == VibratoStyle::kOff || VibratoStyles().Label(style) >= 0) return {};
  if (!vibratoPresent_) return (std::filesystem::path(vibratoFolder_) / "kliv.dat").string() + " is missing";
  return std::string("the vibrato-style database in ") + vibratoFolder_ + " has no label \"Vib/" +
         VibratoStyleLabel(style) + "\"";
}

std::string HostCatalogue::UnusableDatabase() const {
  // The multiphone database is checked first, so if both were offered and neither listed a label,
  // only its path is returned.
  if (klivPresent_ && !kliv_.Listed()) return (std::filesystem::path(klivFolder_) / "kliv.dat").string();
  if (vibratoPresent_ && !vibratoStyles_.Listed()) return (std::filesystem::path(vibratoFolder_) / "kliv.dat").string();
  return {};
}

const char* VibratoStyleWord(VibratoStyle style) {
  static constexpr const char* kWords[] = {"off", "normal", "extreme", "fast", "slight"};
  // Both tables are indexed by the enum's value, so they must keep the enum's five entries in
  // order.
  return kWords[static_cast<int>(style)];
}

const char* VibratoStyleLabel(VibratoStyle style) {
  static constexpr const char* kLabels[] = {"", "Normal", "Extreme", "Fast", "Slight"};
  return kLabels[static_cast<int>(style)];
}

void HostCatalogue::KlivDatabase::AddLabel(const uint8_t* attack, const int32_t* labelIndex, const char*,
                                           const uint8_t*, const uint8_t*, const char* const* pathNames) {
  // Set before any check, so even a label rejected below marks the database as listed.
  listed_ = true;
  if (attack == nullptr || labelIndex == nullptr || pathNames == nullptr) return;
  if (*labelIndex < 0 || *labelIndex > kMaxLabelIndex) return;
  // The path names past the label's depth are empty.
  if (id_ == kVibratoStyleDatabaseId) {
    // Vibrato labels are kept only on the release side and only at depth two, with the style name
    // in the second path element.
    if (*attack != 0 || std::strcmp(pathNames[0], "Vib") != 0 || pathNames[2][0] != '\0') return;
    for (int i = 0; i < kVibratoStyleCount; ++i) {
      // Style i+1 is stored at slot i: "Vib"/"Fast" is VibratoStyle::kFast (3) and lands in
      // styleLabels_[2].
      if (std::strcmp(pathNames[1], VibratoStyleLabel(static_cast<VibratoStyle>(i + 1))) == 0) {
        styleLabels_[i] = *labelIndex;
      }
    }
    return;
  }
  // In the multiphone database only the depth-one label "soft" is kept, in the attack or release
  // slot according to its side. A later duplicate overwrites the earlier index.
  if (std::strcmp(pathNames[0], "soft") != 0 || pathNames[1][0] != '\0') return;
  (*attack != 0 ? attackLabel_ : releaseLabel_) = *labelIndex;
}

TKZ5::CatalogueCommonDatabase* HostCatalogue::GetCommonDatabase(const int64_t* index) {
  return index != nullptr && *index == 0 ? &common_ : nullptr;
}

// The engine reads "bre", "bri", "cle", "gen" and "ope"; 64 is the middle of their 7-bit range, and a
// voice that is neither breathy nor clear starts those two at 0.
HostCatalogue::ParameterList::ParameterList()
    : parameters_{{u"bre", 0}, {u"bri", 64}, {u"cle", 0}, {u"gen", 64}, {u"ope", 64}} {}

TKZ5::CatalogueParameter* HostCatalogue::ParameterList::GetParameter(const uint64_t* index) {
  return index != nullptr && *index < parameters_.size() ? &parameters_[*index] : nullptr;
}

HostCatalogue::CommonDatabase::CommonDatabase(std::u16string path)
    : path_(std::move(path)), styles_{Style(1), Style(5), Style(9), Style(13)} {}

TKZ5::CatalogueStyleItem* HostCatalogue::CommonDatabase::GetStyle(const int64_t* index) {
  if (index == nullptr || *index < 0 || *index >= static_cast<int64_t>(styles_.size())) return nullptr;
  return &styles_[static_cast<size_t>(*index)];
}

}  // namespace tkz_sing
