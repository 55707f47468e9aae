// Writes fuzz seeds for the phonetic dictionary, the EpR template text, the phonetic-groups text and
// the singer-definition texts, made by our own writers, into <folder>/<fuzz target name>/.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/chunks/chunk.h"
#include "voicedb/epr_templates.h"
#include "voicedb/phonetic_dictionary.h"

namespace {

namespace fs = std::filesystem;

// Uses the error_code overload so a failure is reported and returned instead of thrown; a folder
// that already exists is not an error.
bool MakeFolder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    std::fprintf(stderr, "seeds_phonetics: cannot create %s\n", folder.c_str());
    return false;
  }
  return true;
}

// Binary mode keeps the "\r\n" sequences of the CRLF seeds byte for byte.
bool WriteText(const fs::path& path, const std::string& text) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "seeds_phonetics: cannot write %s\n", path.c_str());
    return false;
  }
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
  return true;
}

// The chunk after a mode byte (bit 0 index framing, bit 1 legacy layout).
bool WriteChunkSeed(const fs::path& path, TKZ5::CChunk& chunk, unsigned char mode) {
  // The mode byte comes first, then the chunk. Bit 0 of the mode sets indexed framing and bit 1
  // sets the legacy layout, so mode 4 sets neither: "full_by_tag" carries the same chunk bytes as
  // "full_streamed" and differs only in its first byte.
  FILE* file = std::fopen(path.c_str(), "wb+");
  if (file == nullptr) {
    std::fprintf(stderr, "seeds_phonetics: cannot write %s\n", path.c_str());
    return false;
  }
  std::fputc(mode, file);
  {
    TKZ5::ChunkStream stream(file, 1);
    stream.indexed = (mode & 1) != 0 ? 1 : 0;
    stream.legacyForm = (mode & 2) != 0 ? 1 : 0;
    chunk.Write(stream);
  }
  std::fclose(file);
  return true;
}

// Serves two purposes: it is parsed into the full dictionary and also written verbatim as the
// groups-text seed. Group members sit on tab-indented lines, and template rows on double-tabbed
// lines.
const char* const kGroupsText =
    "# phonetic groups\n"
    "phonetic_group(name=\"Silence\", voiced=false):\n"
    "\tSil\n"
    "phonetic_group(name=\"Vowels\", voiced=true):\n"
    "\ta\n"
    "\ti\n"
    "phonetic_group(name=\"UnvoicedPlosives\", voiced=false):\n"
    "\tk\n"
    "default_epr_resonances_templates:\n"
    "\ttemplate(phoneme=\"a\"):\n"
    "\t\t650.000000, 80.000000\n"
    "\t\t1100.000000, 90.000000\n";

// Reads the groups text through fmemopen, so the dictionary builder gets a FILE. The const_cast
// only satisfies fmemopen's signature, since the buffer is opened "rb". The later lines index
// phonemes[0], phonemes[1] and groups->groups[1], which exist only when that text was built.
std::unique_ptr<TKZ5::CPhoneticDictionary> FullDictionary() {
  auto dictionary = std::make_unique<TKZ5::CPhoneticDictionary>();
  FILE* text = fmemopen(const_cast<char*>(kGroupsText), std::char_traits<char>::length(kGroupsText), "rb");
  if (text != nullptr) {
    dictionary->BuildFromGroupsText(text);
    std::fclose(text);
  }
  dictionary->flags |= TKZ5::CPhoneticDictionary::kHasModels | TKZ5::CPhoneticDictionary::kHasCodebook;
  // The codebook is created before the per-phoneme models because each CHMM is constructed with a
  // reference to it.
  dictionary->codebook = std::make_unique<TKZ5::CCodebook>();
  dictionary->codebook->SetupTable(0, 2, 3);
  for (auto& record : dictionary->phonemes) {
    record->model = std::make_unique<TKZ5::CHMM>(2, *dictionary->codebook);
  }
  dictionary->phonemes[0]->envelopeA = std::make_unique<TKZ5::CEnvelope>(0);
  dictionary->phonemes[1]->envelopeB = std::make_unique<TKZ5::CEnvelope>(3);
  dictionary->groups->groups[1].flags = TKZ5::CPhoneticUnitGroup::kHasEnvelope;
  dictionary->groups->groups[1].envelope = std::make_unique<TKZ5::CEnvelope>(0);
  return dictionary;
}

}  // namespace

// Takes exactly one argument, the seed root, and returns 2 otherwise. Each target folder is
// handled on its own: a folder that cannot be made turns the result into 1, but the other folders
// are still written.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: seeds_phonetics <folder>\n");
    return 2;
  }
  const fs::path root(argv[1]);
  bool ok = true;

  const fs::path dictionaries = root / "fuzz_phonetic_dictionary";
  if (MakeFolder(dictionaries)) {
    TKZ5::CPhoneticDictionary empty;
    ok &= WriteChunkSeed(dictionaries / "empty", empty, 0);
    std::unique_ptr<TKZ5::CPhoneticDictionary> full = FullDictionary();
    ok &= WriteChunkSeed(dictionaries / "full_streamed", *full, 0);
    ok &= WriteChunkSeed(dictionaries / "full_by_tag", *full, 4);
    ok &= WriteChunkSeed(dictionaries / "full_indexed", *full, 1);
    ok &= WriteChunkSeed(dictionaries / "full_legacy", *full, 2);
    // The group table is written as a chunk on its own, taken from the full dictionary.
    TKZ5::CPhoneticUnitGroup& groups = *full->groups;
    ok &= WriteChunkSeed(dictionaries / "groups", groups, 0);
  } else {
    ok = false;
  }

  const fs::path templates = root / "fuzz_epr_templates";
  if (MakeFolder(templates)) {
    // The second phoneme's rows hold negative and fractional values next to the plain integers of
    // "a".
    const TKZ5::EprTemplateMap map = {{"a", {{650, 80}, {1100, 90}}}, {"N", {{-250, 40.5}, {12, -3.25}}}};
    ok &= TKZ5::WriteEprTemplates((templates / "two").c_str(), map);
    ok &= TKZ5::WriteEprTemplates((templates / "empty").c_str(), {});
    // This seed mixes trailing comments, an extra key in the template header, a CRLF ending and a
    // blank line.
    ok &= WriteText(templates / "comments",
                    "epr_resonances_templates: # x\n\ttemplate(phoneme=\"a\", k=\"v\"):\r\n\t\t1.5, 2 # c\n\n");
  } else {
    ok = false;
  }

  const fs::path groupTexts = root / "fuzz_phonetic_groups_text";
  if (MakeFolder(groupTexts)) {
    ok &= WriteText(groupTexts / "groups", kGroupsText);
  } else {
    ok = false;
  }

  const fs::path definitions = root / "fuzz_singer_definition";
  if (MakeFolder(definitions)) {
    ok &= WriteText(definitions / "top",
                    "; installation\n[SingerDB]\n0, 1, alto.def\n5 6 tenor\n\n[Common]\nMusicalDB = music\n");
    ok &= WriteText(definitions / "singer", "[Common]\nSingerName = Alto\nFolderName = voices\n");
    ok &= WriteText(definitions / "musical",
                    "[NoteAttack]\n1, 0, 0, soft\n\n[NoteTransition]\n2 0 0 legato\n\r\n[NoteRelease]\n3,0,0,fall\n\n"
                    "[Vibrato]\n4, 0, 0, deep\n");
    ok &= WriteText(definitions / "top_crlf", "[SingerDB]\r\n0, 1, alto\r\n\r\n[Common]\r\nMusicalDB = music\r\n");
    // Whole installations for the file-following part of the target: the top-level text, the singer
    // text and the musical database text, separated by zero bytes. The target stores the singer text
    // as "alto.def" and "voices/alto.def" and the musical text as "music.def" beside the top-level file.
    const std::string zero(1, '\0');
    // The singer and musical texts are shared by all three installations, each joined to its
    // top-level text with single zero bytes.
    const std::string singer = "[Common]\nSingerName = Alto\nFolderName = voices\n";
    const std::string musical = "[Vibrato]\n4, 0, 0, deep\n\n[NoteAttack]\n1 0 0 soft\n";
    const struct {
      const char* file;
      const char* top;
    } installations[] = {
        {"installation", "[SingerDB]\n0, 1, alto\n\n[Common]\nMusicalDB = music\n"},
        {"installation_subfolder", "[SingerDB]\n0, 1, voices/alto\n2 3 alto\n\n[Common]\nMusicalDB music OrvelDB x\n"},
        {"installation_refused", "[SingerDB]\n0, 1, /tmp/alto\n\n[Common]\nMusicalDB = \\music\n"},
    };
    // Each file holds the top-level text, a zero byte, the singer text, a zero byte and then the
    // musical text.
    for (const auto& installation : installations) {
      ok &= WriteText(definitions / installation.file, installation.top + zero + singer + zero + musical);
    }
  } else {
    ok = false;
  }
  return ok ? 0 : 1;
}
