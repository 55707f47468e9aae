// Feeds arbitrary text to the three definition-text parsers (top-level, singer and musical database
// formats) and to the single-line parsers.

#include <cstddef>
#include <cstdint>
#include <string>

#include "voicedb/singer_definition.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // ends at the first zero byte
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
  return 0;
}
