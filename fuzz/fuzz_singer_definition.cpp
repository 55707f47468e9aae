// Feeds arbitrary text to the three definition-text parsers (top-level, singer and musical database
// formats) and to the single-line parsers, then reads a whole installation from files: the input, cut
// at its zero bytes, gives the top-level file, the singer file and the musical database file, written
// into a scratch folder the target owns ("alto.def" and "voices/alto.def" hold the singer text,
// "music.def" the musical one), so that following the names a top-level text gives, and refusing the
// names that leave the folder, is fuzzed as well.

#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "voicedb/singer_definition.h"

namespace {

// The scratch folder, made once per process in the temporary folder (TMPDIR, else /tmp) and removed at
// exit (a plain array: nothing is destroyed before that).
char scratchFolder[PATH_MAX];

const char* ScratchFolder() {
  static const bool made = [] {
    const std::string pattern = (std::filesystem::temp_directory_path() / "tkz_fuzz_definition_XXXXXX").string();
    if (pattern.size() >= sizeof(scratchFolder)) return false;
    std::memcpy(scratchFolder, pattern.c_str(), pattern.size() + 1);
    if (mkdtemp(scratchFolder) == nullptr) return false;
    std::error_code error;
    std::filesystem::create_directories(std::string(scratchFolder) + "/install/voices", error);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratchFolder, ignored);
    });
    return !error;
  }();
  return made ? scratchFolder : nullptr;
}

bool WriteText(const std::string& path, const std::string& text) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  std::fwrite(text.data(), 1, text.size(), file);
  return std::fclose(file) == 0;
}

// The part of the input between the (index)-th zero byte and the next one.
std::string Part(const std::string& input, int index) {
  size_t start = 0;
  for (int i = 0; i < index; ++i) {
    start = input.find('\0', start);
    if (start == std::string::npos) return {};
    ++start;
  }
  const size_t end = input.find('\0', start);
  return input.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

void FollowFiles(const std::string& input) {
  const char* scratch = ScratchFolder();
  if (scratch == nullptr) return;
  const std::string install = std::string(scratch) + "/install/";
  if (!WriteText(install + "top.txt", Part(input, 0)) || !WriteText(install + "alto.def", Part(input, 1)) ||
      !WriteText(install + "voices/alto.def", Part(input, 1)) || !WriteText(install + "music.def", Part(input, 2))) {
    return;
  }
  TKZ5::SingerDefinitionReader reader((install + "top.txt").c_str());
  TKZ5::CDBParamsArray index;
  reader.ReadSingerDefinition(&index);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string text = input.substr(0, input.find('\0'));  // a text ends at its first zero byte
  TKZ5::SingerDefinitionReader reader;
  TKZ5::CDBParamsArray index;
  reader.ParseSingerDefinitionText(text.c_str(), &index);
  index.Append();
  reader.ParseSingerCommon(text.c_str(), &index, index.lastIndex);
  reader.ParseMusicalDBText(text.c_str(), &index);
  const std::string line = text.substr(0, text.find('\n'));
  reader.ParseMusicalDBLine(&index, 1, line.c_str());
  reader.ParseMusicalDBLine(&index, 3, line.c_str());
  TKZ5::SingerDefinitionReader::ParseSectionLine(&index, 9, line.c_str());
  char name[TKZ5::CDBParams::kMaxTextLength + 1];
  for (int i = 0; i < index.GetCount(); ++i) {
    const TKZ5::CDBParams* entry = index.GetEntry(i);
    entry->GetName(name);
    entry->GetSecondText(name);
    entry->GetThirdText(name);
    index.FindId(entry->kind, entry->program, entry->bank, entry->Name());
    index.ListByName(entry->kind, entry->Name(), nullptr);
  }
  FollowFiles(input);
  return 0;
}
