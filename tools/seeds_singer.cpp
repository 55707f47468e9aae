// Writes fuzz seeds for opening a singer database into <folder>/fuzz_singer_database/: index files
// written by the singer's own tree writer (uint32 index length, the index, then a data file).
//
// Parts carry index data after their children; the seed part below writes chosen values there, and the
// last seeds are a small synthetic test voice written by the singer-database builder, whole and with its
// data file damaged.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/chunks/chunk.h"
#include "tools/seed_files.h"
#include "tools/test_voices/test_voice_library.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_families.h"
#include "voicedb/voice.h"

namespace {

using namespace TKZ5;

class SeedArticulationPart : public CDBVArticulationTargetPhUPart {
 public:
  int PostWrite(ChunkStream& stream) override {
    if (!stream.IsIndexed()) return 0;
    stream.Write32(int32_t{2});
    stream.Write64(int64_t{8});
    stream.Write64(int64_t{16});
    stream.Write32(int32_t{44100});
    stream.Write16(int16_t{1});
    stream.Write32(int32_t{64});
    stream.Write64(int64_t{24});
    stream.Write64(int64_t{24});
    stream.Write32(int32_t{1});
    const int32_t record[4] = {0, 2, 0, 1};
    stream.Write32Array(record, 4);
    return 0;
  }
};

CPhoneticDictionary* MakeDictionary() {
  auto* dictionary = new CPhoneticDictionary();
  const char* const names[] = {"a", "k", "o", "Sil"};
  for (const char* name : names) {
    auto record = std::make_unique<PhonemeRecord>();
    record->SetName(name);
    record->unvoiced = std::strcmp(name, "k") == 0 ? 1 : 0;
    dictionary->AddPhoneme(std::move(record));
  }
  dictionary->eprTemplates["a"] = {{650.0, 80.0}, {1100.0, 90.0}};
  return dictionary;
}

CDBDataPhU* AddUnit(CChunkArray* array, const char* name, int32_t phuId, int parts) {
  CDBDataPhU* unit = CDBVoice::CreatePhU(CDBVoice::kArticulation);
  unit->SetName(name);
  unit->phuId = phuId;
  for (int i = 0; i < parts; ++i) {
    auto* part = new SeedArticulationPart();
    part->keyPitch = 100.0f * static_cast<float>(i);
    unit->AddChild(part);
  }
  array->AddChild(unit);
  return unit;
}

// Writes the singer's tree into the folder and returns its bytes.
std::vector<uint8_t> TreeBytes(CDBSinger& singer, const std::string& folder) {
  if (singer.WriteTreeFile() != 0) return {};
  FILE* file = std::fopen((folder + "/seed.tree").c_str(), "rb");
  if (file == nullptr) return {};
  std::vector<uint8_t> bytes = tkz_seeds::ReadWholeFile(file);
  std::fclose(file);
  return bytes;
}

std::vector<uint8_t> Seed(const std::vector<uint8_t>& index, const std::vector<uint8_t>& dataFile) {
  std::vector<uint8_t> bytes(4);
  const auto n = static_cast<uint32_t>(index.size());
  std::memcpy(bytes.data(), &n, 4);
  bytes.insert(bytes.end(), index.begin(), index.end());
  bytes.insert(bytes.end(), dataFile.begin(), dataFile.end());
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  std::string target;
  if (const int status = tkz_seeds::SeedFolderFromArguments(argc, argv, "fuzz_singer_database", &target)) {
    return status;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "tkz_seed_singer_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const std::string work = pattern;
  std::filesystem::create_directory(work + "/seed");
  bool ok = true;

  {
    CDBSinger empty(nullptr, work.c_str(), "seed", 44100.0f, 0);
    ok = tkz_seeds::WriteSeedFile(target, "empty_root", {}, Seed(TreeBytes(empty, work), {})) && ok;
  }
  {
    CDBSinger singer(MakeDictionary(), work.c_str(), "seed", 44100.0f, 1);
    singer.BuildChildren();
    ok = tkz_seeds::WriteSeedFile(target, "built_children", {}, Seed(TreeBytes(singer, work), {})) && ok;

    auto* voice = dynamic_cast<CDBVoice*>(singer.FindChild("voice"));
    if (voice != nullptr && voice->articulation != nullptr) {
      auto* category = dynamic_cast<CChunkArray*>(voice->articulation->FindChild("a"));
      if (category != nullptr) {
        AddUnit(category, "k", 1, 2);
        auto* nested = new CChunkArray();
        nested->SetName("^k");
        category->AddChild(nested);
        AddUnit(nested, "o", 2, 1);
      }
    }
    // Long enough for every frame and sample the seed parts name, so the open's checks pass.
    const std::vector<uint8_t> dataFile(256, 0x11);
    ok = tkz_seeds::WriteSeedFile(target, "articulations", {}, Seed(TreeBytes(singer, work), dataFile)) && ok;

    // An older root: the tree writer raises it to the current version with the plain tag.
    singer.SetVersion(2);
    singer.tag = MakeTag("ARR2");
    ok = tkz_seeds::WriteSeedFile(target, "raised_version", {}, Seed(TreeBytes(singer, work), dataFile)) && ok;
  }
  {
    // A small synthetic test voice as the builder writes it: its index and its data file.
    tkz::testvoices::VoiceOptions options;
    options.minimal = true;
    const std::string folder = work + "/voice";
    std::filesystem::create_directory(folder);
    ok = tkz::testvoices::WriteTestVoice(folder, options) == 0 && ok;
    const auto bytesOf = [](const std::string& path) {
      std::vector<uint8_t> bytes;
      if (FILE* file = std::fopen(path.c_str(), "rb")) {
        bytes = tkz_seeds::ReadWholeFile(file);
        std::fclose(file);
      }
      return bytes;
    };
    const std::vector<uint8_t> index = bytesOf(folder + "/testvoice.ddi");
    const std::vector<uint8_t> data = bytesOf(folder + "/testvoice.ddb");
    ok = !index.empty() && !data.empty() && ok;
    ok = tkz_seeds::WriteSeedFile(target, "test_voice", {}, Seed(index, data)) && ok;
    // The same voice with its data file damaged, which the open refuses: cut short, its header's tag
    // changed.
    if (!data.empty()) {
      const std::vector<uint8_t> cut(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(data.size() / 2));
      ok = tkz_seeds::WriteSeedFile(target, "test_voice_cut_data", {}, Seed(index, cut)) && ok;
      std::vector<uint8_t> retagged = data;
      retagged[0] ^= 0x20;
      ok = tkz_seeds::WriteSeedFile(target, "test_voice_retagged_data", {}, Seed(index, retagged)) && ok;
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(work, ignored);
  return ok ? 0 : 1;
}
