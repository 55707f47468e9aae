/*
 * Reads and writes the EpR resonance template text through stdio streams. ReadLineStripComment
 * supplies cleaned lines. ReadEprTemplates looks for section header lines and calls ReadTemplate
 * repeatedly. ReadTemplate uses CountLeadingTabs to find where a template ends, FindQuotedValue
 * for its phoneme name and ParseNumberAt for each pair. It records the position with ftell before
 * each line, so a line that belongs to the next template or level can be put back with fseek.
 */
#include "voicedb/epr_templates.h"

#include <charconv>
#include <cstring>

namespace TKZ5 {

namespace {

constexpr const char* kNumberCharacters = "1234567890.";
constexpr const char* kSectionHeader = "epr_resonances_templates";

// The zero check is needed because strchr also finds the string's own terminator when asked for
// '\0'.
bool IsNumberCharacter(char c) { return c != '\0' && std::strchr(kNumberCharacters, c) != nullptr; }

// Reads the run of number characters as a decimal number; a run that is no number ("." alone) is 0.
double ParseRun(const char* begin, const char* end) {
  double value = 0.0;
  // Only plain fixed notation is read, and the parse stops at a second ".", so "1.2.3" gives 1.2;
  // a failed parse gives 0.
  const std::from_chars_result result = std::from_chars(begin, end, value, std::chars_format::fixed);
  if (result.ec != std::errc()) {
    value = 0.0;
  }
  return value;
}

bool StartsWith(const std::string& line, const char* prefix) {
  return line.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

int CountLeadingTabs(const std::string& line) {
  size_t tabs = 0;
  while (tabs < line.size() && line[tabs] == '\t') {
    ++tabs;
  }
  // A line of tabs only counts as 0, so such a line ends a template just as an empty line does.
  return tabs == line.size() ? 0 : static_cast<int>(tabs);
}

bool ReadLineStripComment(FILE* file, std::string& line) {
  line.clear();
  if (file == nullptr) {
    return false;
  }
  int c = 0;
  // The any flag separates an empty final line from the end of the stream; a last line without a
  // line feed is still returned.
  bool any = false;
  while ((c = std::fgetc(file)) != EOF) {
    any = true;
    if (c == '\n') {
      break;
    }
    line.push_back(static_cast<char>(c));
  }
  if (!any) {
    return false;
  }
  // The C runtime's text mode hands a CR LF pair over as a line feed alone.
  if (c == '\n' && !line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  // Lines are C strings: a zero byte ends the text of its line.
  const size_t zero = line.find('\0');
  if (zero != std::string::npos) {
    line.resize(zero);
  }
  const size_t hash = line.find('#');
  if (hash != std::string::npos) {
    line.resize(hash);
    // The size > 1 limit keeps the first character, so "\t # x" becomes "\t" rather than an empty
    // line.
    while (line.size() > 1 && (line.back() == ' ' || line.back() == '\t')) {
      line.pop_back();
    }
  }
  return true;
}

// A pair line takes two calls. From 2 in "\t\t650.000000, -80.000000", the first call reads 650
// and returns the comma's index. The second call skips ", " and the "-", reads 80 and negates it.
int ParseNumberAt(const std::string& text, int position, double& value) {
  if (position < 0) {
    position = 0;
  }
  size_t start = static_cast<size_t>(position);
  while (start < text.size() && !IsNumberCharacter(text[start])) {
    ++start;
  }
  if (start >= text.size()) {
    return -1;
  }
  size_t end = start;
  while (end < text.size() && IsNumberCharacter(text[end])) {
    ++end;
  }
  value = ParseRun(text.data() + start, text.data() + end);
  // The writer prints negative values with a "-" right before the digits; without it every negative
  // template value would come back positive.
  if (start > static_cast<size_t>(position) && text[start - 1] == '-') {
    value = -value;
  }
  return static_cast<int>(end);
}

bool FindQuotedValue(const std::string& line, const char* key, std::string& value) {
  if (key == nullptr || *key == '\0') {
    return false;
  }
  const size_t keyLength = std::strlen(key);
  for (size_t at = line.find(key); at != std::string::npos; at = line.find(key, at + 1)) {
    const char before = at == 0 ? '\0' : line[at - 1];
    const char after = at + keyLength < line.size() ? line[at + keyLength] : '\0';
    // In template(phoneme="a") the key follows "(" and precedes "=", so it matches. A longer word
    // such as "xphoneme" is skipped, and the search goes on.
    const bool wordStart = at == 0 || before == '\t' || before == ' ' || before == '(' || before == ',';
    const bool wordEnd = after == '\0' || after == '\t' || after == ' ' || after == '=';
    if (!wordStart || !wordEnd) {
      continue;
    }
    // The first quote at or after the key is taken, so the value is the first quoted text after
    // the matching key.
    const size_t open = line.find('"', at);
    if (open == std::string::npos) {
      return false;
    }
    const size_t close = line.find('"', open + 1);
    if (close == std::string::npos) {
      return false;
    }
    value = line.substr(open + 1, close - open - 1);
    return true;
  }
  return false;
}

bool ReadTemplate(FILE* file, int indentation, EprTemplate& out) {
  out.name.clear();
  out.pairs.clear();
  if (file == nullptr) {
    return false;
  }
  if (indentation < 0) {
    indentation = 0;
  }
  std::string line;
  // Saving the position before each read lets a line that belongs elsewhere be put back, so the
  // caller reads it again.
  long remembered = std::ftell(file);
  if (!ReadLineStripComment(file, line)) {
    return false;
  }
  const int headerTabs = CountLeadingTabs(line);
  if (headerTabs < indentation) {
    std::fseek(file, remembered, SEEK_SET);
    return false;
  }
  const size_t start = static_cast<size_t>(indentation);
  // A header without "template" at the expected column, or without a phoneme value, is consumed
  // and not put back.
  if (line.compare(start, 8, "template") != 0 || !FindQuotedValue(line, "phoneme", out.name)) {
    return false;
  }
  for (;;) {
    remembered = std::ftell(file);
    if (!ReadLineStripComment(file, line)) {
      return !out.pairs.empty();
    }
    // A less indented line, including an empty or tabs-only line, ends the template and is given
    // back.
    if (CountLeadingTabs(line) < indentation + 1) {
      std::fseek(file, remembered, SEEK_SET);
      return !out.pairs.empty();
    }
    double first = 0.0;
    double second = 0.0;
    const int afterFirst = ParseNumberAt(line, CountLeadingTabs(line), first);
    // A pair line without two numbers fails the whole template, which also ends ReadEprTemplates's
    // inner loop for this section.
    if (afterFirst < 0 || ParseNumberAt(line, afterFirst, second) < 0) {
      return false;
    }
    out.pairs.emplace_back(first, second);
    // Peeking one character finds the end of the stream, so the last template returns true without
    // another read.
    const int next = std::fgetc(file);
    if (next == EOF) {
      return true;
    }
    std::ungetc(next, file);
  }
}

bool ReadEprTemplates(FILE* file, EprTemplateMap& map) {
  if (file == nullptr) {
    return false;
  }
  std::string line;
  while (ReadLineStripComment(file, line)) {
    if (!StartsWith(line, kSectionHeader)) {
      continue;
    }
    EprTemplate entry;
    // ReadTemplate clears entry on each call, so moved-from pairs are never reused. The outer loop
    // keeps scanning afterwards, so later sections add to the same map.
    while (ReadTemplate(file, 1, entry)) {
      map.emplace(entry.name, std::move(entry.pairs));  // the first template of a phoneme stays
    }
  }
  return true;
}

bool ReadEprTemplates(const char* path, EprTemplateMap& map) {
  // Binary mode keeps CR bytes, and ReadLineStripComment removes one itself when it comes just
  // before a line feed.
  FILE* file = path != nullptr ? std::fopen(path, "rb") : nullptr;
  if (file == nullptr) {
    return false;
  }
  const bool result = ReadEprTemplates(file, map);
  std::fclose(file);
  return result;
}

bool WriteEprTemplates(FILE* file, const EprTemplateMap& map) {
  if (file == nullptr) {
    return false;
  }
  std::fprintf(file, "%s:\n", kSectionHeader);
  for (const auto& [name, pairs] : map) {
    std::fprintf(file, "\ttemplate(phoneme=\"%s\"):\n", name.c_str());
    for (const EprTemplatePair& pair : pairs) {
      // A negative value is printed with "-" directly before its digits, the form ParseNumberAt
      // reads back as negative.
      std::fprintf(file, "\t\t%f, %f\n", pair.first, pair.second);
    }
  }
  std::fprintf(file, "\n");
  return true;
}

bool WriteEprTemplates(const char* path, const EprTemplateMap& map) {
  FILE* file = path != nullptr ? std::fopen(path, "w") : nullptr;
  if (file == nullptr) {
    return false;
  }
  WriteEprTemplates(file, map);
  std::fclose(file);
  return true;
}

}  // namespace TKZ5
