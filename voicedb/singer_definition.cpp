/*
 * Reads an installation's definition texts into a parameter index in three passes, driven by
 * ReadSingerDefinition. The first pass parses the top-level file, which appends the singer and
 * database entries. The second pass opens the singer file of each kind-3 entry and fills that
 * entry's names. The third pass opens the musical file of each kind-4 entry, which appends entries
 * of kinds 6 to 9. All reads share the one buffer, so a text pointer handed out by a read stays
 * meaningful only until the next read.
 */
#include "voicedb/singer_definition.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "platform/path.h"

namespace TKZ5 {

namespace {

// Any run of these characters separates tokens and none becomes an empty token; because "." is
// among them, "0, 1, voice.def" gives "0", "1", "voice", "def".
constexpr const char* kSeparators = ".,; =\r\n";

// Section kinds tell ParseMusicalDBLine which top-level section a line came from. They are
// separate from the entry kinds below, even where the values coincide.
constexpr int kSectionSingerDB = 3;
constexpr int kSectionCommon = 1;

constexpr int kKindSinger = 3;
constexpr int kKindMusical = 4;
constexpr int kKindOrvel = 5;

struct Section {
  const char* header;
  int kind;
};

// Calls handle(kind, line) for every line inside one of the sections. Reading ends at the first line
// longer than the limit, and at a last line without its line feed.
template <class Handle>
void WalkSections(const char* text, const Section* sections, size_t sectionCount, Handle&& handle) {
  if (text == nullptr) {
    return;
  }
  // Null while outside a section: headers are matched only then, so a header line met inside a
  // section is passed on as an ordinary line.
  const Section* current = nullptr;
  const char* cursor = text;
  while (*cursor != '\0') {
    const char* end = std::strchr(cursor, '\n');
    if (end == nullptr) {
      break;
    }
    size_t length = static_cast<size_t>(end - cursor);
    // A CRLF pair is one line break, as in any text read in text mode: the CR is not part of the line
    // (otherwise "[SingerDB]\r" would match no header and a CRLF file would give nothing).
    if (length > 0 && cursor[length - 1] == '\r') {
      --length;
    }
    // The limit is checked after the CR is dropped, and an over-long line stops the whole walk
    // rather than being skipped.
    if (length > SingerDefinitionReader::kMaxLineLength) {
      break;
    }
    const std::string line(cursor, length);
    cursor = end + 1;
    // Comment lines are dropped before the section test, so they neither end a section nor open
    // one.
    if (!line.empty() && line[0] == ';') {
      continue;
    }
    // A line can still start with CR after the strip, e.g. "\r\r\n" leaves "\r"; such a line ends
    // the section like an empty one.
    const bool ends = line.empty() || line[0] == '\r';
    if (current != nullptr) {
      if (ends) {
        current = nullptr;
      } else {
        handle(current->kind, line);
      }
      continue;
    }
    if (ends) {
      continue;
    }
    for (size_t s = 0; s < sectionCount; ++s) {
      if (line == sections[s].header) {
        current = &sections[s];
        break;
      }
    }
  }
}

// The value after the last occurrence of a key among the tokens (a key that ends the line has none).
bool LastValueOf(const std::vector<std::string>& tokens, const char* key, std::string& value) {
  bool found = false;
  // The last token can never be a key, since it has no value after it. With tokens SingerName A
  // SingerName B the value is "B".
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (tokens[i] == key) {
      value = tokens[i + 1];
      found = true;
    }
  }
  return found;
}

// The file that an entry of the top-level file names, inside the top-level file's folder; empty after
// one line on stderr when the name is absolute or leaves that folder.
std::string NamedFilePath(const std::string& topLevelPath, const char* name) {
  std::string resolved = tkz::platform::ConfinedPath(tkz::platform::DirectoryOf(topLevelPath), name);
  // ConfinedPath signals a refused name by returning an empty string, and callers treat that as a
  // failed read.
  if (resolved.empty()) {
    std::fprintf(stderr, "singer definition: refused file name \"%s\" (absolute or outside the folder of %s)\n",
                 name, topLevelPath.c_str());
  }
  return resolved;
}

}  // namespace

std::vector<std::string> SplitDefinitionLine(const std::string& line) {
  std::vector<std::string> tokens;
  // A line made only of separators, or an empty one, gives no tokens.
  size_t start = line.find_first_not_of(kSeparators);
  while (start != std::string::npos) {
    const size_t end = line.find_first_of(kSeparators, start);
    tokens.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    start = end == std::string::npos ? end : line.find_first_not_of(kSeparators, end);
  }
  return tokens;
}

int8_t DefinitionNumber(const std::string& token) {
  const char* begin = token.data();
  const char* end = begin + token.size();
  // std::from_chars does not accept a leading '+', so it is skipped here; a lone "+" then fails to
  // parse and reads as 0.
  if (begin != end && *begin == '+') {
    ++begin;
  }
  double value = 0.0;
  // from_chars reads the longest valid prefix, so "12abc" gives 12; a token with no number at all
  // falls back to 0.
  if (std::from_chars(begin, end, value, std::chars_format::general).ec != std::errc()) {
    value = 0.0;
  }
  // Truncation to a 32-bit integer as the processor does it: a value out of range (or not a number)
  // becomes the lowest integer, whose low byte is 0.
  const int32_t whole = value > -2147483649.0 && value < 2147483648.0 ? static_cast<int32_t>(value) : INT32_MIN;
  // Only the low byte is kept, reinterpreted as signed: 200 becomes -56, 300 becomes 44, and -1
  // stays -1.
  return static_cast<int8_t>(static_cast<uint8_t>(static_cast<uint32_t>(whole) & 0xffu));
}

SingerDefinitionReader::SingerDefinitionReader() = default;

SingerDefinitionReader::SingerDefinitionReader(const char* filePath) { SetPath(filePath); }

void SingerDefinitionReader::SetPath(const char* filePath) {
  path = filePath != nullptr ? filePath : "";
  // Any non-null path makes the reader ready, an empty one included.
  ready = filePath != nullptr ? 1 : 0;
}

int SingerDefinitionReader::ReadDefinitionFile(const char* filePath, const char** text) {
  if (filePath == nullptr) {
    return 1;
  }
  // Names in definition texts may use either separator.
  std::string localPath(filePath);
  // Backslashes become forward slashes before the file is opened.
  for (char& c : localPath) {
    if (c == '\\') {
      c = '/';
    }
  }
  FILE* file = std::fopen(localPath.c_str(), "rb");
  if (file == nullptr) {
    return 1;
  }
  // Each read overwrites the same buffer, which has one extra byte for the terminator. A file
  // longer than kBufferSize is cut off there, and a NUL byte inside a file ends the text early for
  // the walker.
  buffer_.assign(kBufferSize + 1, '\0');
  const size_t got = std::fread(buffer_.data(), 1, kBufferSize, file);
  std::fclose(file);
  buffer_[got] = '\0';
  if (text != nullptr) {
    *text = buffer_.data();
  }
  return 0;
}

int SingerDefinitionReader::ReadOwnDefinitionFile(const char** text) {
  return ReadDefinitionFile(path.c_str(), text);
}

int SingerDefinitionReader::ParseMusicalDBLine(CDBParamsArray* index, int sectionKind, const char* line) {
  if (index == nullptr || line == nullptr) {
    return 4;
  }
  const std::vector<std::string> tokens = SplitDefinitionLine(line);
  if (sectionKind == kSectionSingerDB) {
    // When Append fails the line is dropped, and the result is still 0.
    if (index->Append() != 0) {
      return 0;
    }
    CDBParams* entry = index->GetLastEntry();
    entry->kind = kKindSinger;
    entry->bank = tokens.size() > 0 ? DefinitionNumber(tokens[0]) : 0;
    entry->program = tokens.size() > 1 ? DefinitionNumber(tokens[1]) : 0;
    if (tokens.size() > 2) {
      // The third token gets ".def" added: "0, 1, voiceA" gives bank 0, program 1 and third text
      // "voiceA.def".
      entry->SetThirdText((tokens[2] + ".def").c_str());
    }
    return 0;
  }
  if (sectionKind == kSectionCommon) {
    // The later of the two keys decides.
    int kind = 0;
    std::string name;
    // For example, "MusicalDB m OrvelDB o" gives kind 5 and "o.def".
    for (size_t i = 0; i + 1 < tokens.size(); ++i) {
      if (tokens[i] == "MusicalDB") {
        kind = kKindMusical;
        name = tokens[i + 1];
      } else if (tokens[i] == "OrvelDB") {
        kind = kKindOrvel;
        name = tokens[i + 1];
      }
    }
    if (kind == 0) {
      // A [Common] line naming no database appends nothing.
      return 3;
    }
    if (index->Append() != 0) {
      return 0;
    }
    CDBParams* entry = index->GetLastEntry();
    entry->kind = kind;
    entry->SetThirdText((name + ".def").c_str());
  }
  return 0;
}

int SingerDefinitionReader::ParseSingerDefinitionText(const char* text, CDBParamsArray* index) {
  static constexpr Section kSections[] = {{"[SingerDB]", kSectionSingerDB}, {"[Common]", kSectionCommon}};
  // The per-line statuses are discarded, so a failing line does not stop the walk.
  WalkSections(text, kSections, std::size(kSections),
               [&](int kind, const std::string& line) { ParseMusicalDBLine(index, kind, line.c_str()); });
  return 0;
}

int SingerDefinitionReader::ParseSingerCommon(const char* text, CDBParamsArray* index, int entryIndex) {
  CDBParams* entry = index != nullptr ? index->GetEntry(entryIndex) : nullptr;
  if (entry == nullptr) {
    return 0;
  }
  static constexpr Section kSections[] = {{"[Common]", kSectionCommon}};
  // Every [Common] line is examined in turn, so a later line's value replaces an earlier one.
  WalkSections(text, kSections, std::size(kSections), [&](int, const std::string& line) {
    const std::vector<std::string> tokens = SplitDefinitionLine(line);
    std::string value;
    if (LastValueOf(tokens, "SingerName", value)) {
      entry->SetName(value.c_str());
    }
    if (LastValueOf(tokens, "FolderName", value)) {
      entry->SetSecondText(value.c_str());
    }
  });
  return 0;
}

int SingerDefinitionReader::ParseSectionLine(CDBParamsArray* index, int kind, const char* line) {
  if (index == nullptr || line == nullptr) {
    return 4;
  }
  if (index->Append() != 0) {
    return 0;
  }
  const std::vector<std::string> tokens = SplitDefinitionLine(line);
  CDBParams* entry = index->GetLastEntry();
  entry->kind = kind;
  entry->id = tokens.size() > 0 ? DefinitionNumber(tokens[0]) : 0;
  entry->bank = tokens.size() > 1 ? DefinitionNumber(tokens[1]) : 0;
  entry->program = tokens.size() > 2 ? DefinitionNumber(tokens[2]) : 0;
  if (tokens.size() > 3) {
    // The name is stored as it stands, with no ".def" added.
    entry->SetName(tokens[3].c_str());
  }
  return 0;
}

int SingerDefinitionReader::ParseMusicalDBText(const char* text, CDBParamsArray* index) {
  static constexpr Section kSections[] = {
      {"[NoteAttack]", 6}, {"[NoteTransition]", 7}, {"[NoteRelease]", 8}, {"[Vibrato]", 9}};
  WalkSections(text, kSections, std::size(kSections),
               [&](int kind, const std::string& line) { ParseSectionLine(index, kind, line.c_str()); });
  return 0;
}

int SingerDefinitionReader::ReadSingerEntries(CDBParamsArray* index) {
  if (index == nullptr) {
    return 1;
  }
  int used = 0;
  for (int i = 0; i < index->GetCount(); ++i) {
    const CDBParams* entry = index->GetEntry(i);
    if (entry->kind != kKindSinger) {
      continue;
    }
    const char* file = entry->ThirdText();
    if (file == nullptr || *file == '\0') {
      // Returning here leaves singerEntryCount as it was, though the names of earlier entries have
      // already been set.
      return 1;
    }
    const std::string filePath = NamedFilePath(path, file);
    const char* text = nullptr;
    if (filePath.empty() || ReadDefinitionFile(filePath.c_str(), &text) != 0) {
      return 1;
    }
    ParseSingerCommon(text, index, i);
    // Entries past kMaxSingerEntries are still parsed but are not listed in singerEntryIndex.
    if (used < CDBParamsArray::kMaxSingerEntries) {
      index->singerEntryIndex[static_cast<size_t>(used++)] = i;
    }
  }
  index->singerEntryCount = used;
  return 0;
}

int SingerDefinitionReader::ReadMusicalEntries(CDBParamsArray* index) {
  if (index == nullptr || index->GetCount() == 0) {
    return 1;
  }
  int read = 0;
  const int count = index->GetCount();  // the files read append entries of other kinds only
  for (int i = 0; i < count; ++i) {
    const CDBParams* entry = index->GetEntry(i);
    const char* file = entry->ThirdText();
    if (entry->kind != kKindMusical || file == nullptr || *file == '\0') {
      continue;
    }
    const std::string filePath = NamedFilePath(path, file);  // the entry may not outlive the appends below
    const char* text = nullptr;
    if (filePath.empty() || ReadDefinitionFile(filePath.c_str(), &text) != 0) {
      return 1;
    }
    ParseMusicalDBText(text, index);
    ++read;
  }
  // Success needs at least one musical file. Kind-5 entries are never opened.
  return read > 0 ? 0 : 1;
}

int SingerDefinitionReader::ReadSingerDefinition(CDBParamsArray* index) {
  const char* text = nullptr;
  if (ready == 0 || index == nullptr || ReadOwnDefinitionFile(&text) != 0) {
    return 1;
  }
  // The top-level text must be parsed before ReadSingerEntries, because that pass reuses the
  // buffer holding it.
  ParseSingerDefinitionText(text, index);
  if (ReadSingerEntries(index) != 0) {
    return 1;
  }
  return ReadMusicalEntries(index);
}

}  // namespace TKZ5
