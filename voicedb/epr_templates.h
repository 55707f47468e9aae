#pragma once

// The EpR resonance templates of a singer: per phoneme a list of pairs of numbers, kept in the phonetic
// dictionary and written beside the singer database as the text "epr_templates.txt":
//
//   epr_resonances_templates:
//   <tab>template(phoneme="a"):
//   <tab><tab>650.000000, 80.000000
//   ...
//   (one empty line at the end)
//
// The readers take a FILE* (any readable stream, e.g. fmemopen over bytes) so that the same path serves
// files and in-memory texts. Lines end at a line feed; a carriage return just before it is dropped, as
// the C runtime's text mode does. From the first "#" on a line is a comment.

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace TKZ5 {

using EprTemplatePair = std::pair<double, double>;
// Phoneme name -> pairs in reading order; names ordered by byte comparison.
using EprTemplateMap = std::map<std::string, std::vector<EprTemplatePair>>;

struct EprTemplate {
  std::string name;
  std::vector<EprTemplatePair> pairs;
};

// Writes the map in the format above (every number with six decimals): true, or false when the file
// cannot be created (nothing written).
bool WriteEprTemplates(const char* path, const EprTemplateMap& map);
bool WriteEprTemplates(FILE* file, const EprTemplateMap& map);
// Adds the templates of the text to the map (a phoneme already present keeps its first template):
// false when the file cannot be opened, else true.
bool ReadEprTemplates(const char* path, EprTemplateMap& map);
bool ReadEprTemplates(FILE* file, EprTemplateMap& map);

// One template whose header line has exactly `indentation` leading tabs, followed by its pair lines
// (at least one more tab each): true when at least one pair was read. A line that ends the template
// is given back to the stream.
bool ReadTemplate(FILE* file, int indentation, EprTemplate& out);
// One line without its line feed, cut at its first "#" together with the spaces and tabs just before
// it (never the line's first character): false at the end of the stream.
bool ReadLineStripComment(FILE* file, std::string& line);
// The position after the number that starts at the first character of "1234567890." at or after
// `position` (the run of such characters, read as a decimal number), or -1 when there is none. A "-"
// directly before the run (and at or after `position`) makes the number negative.
int ParseNumberAt(const std::string& text, int position, double& value);
// The text between the first two double quotes after `key`, where the key stands as a word (after the
// line start, a tab, a space, "(" or ",", and before the line end, a tab, a space or "=").
bool FindQuotedValue(const std::string& line, const char* key, std::string& value);
// Leading tabs of a line: 0 for an empty line or a line of tabs only.
int CountLeadingTabs(const std::string& line);

}  // namespace TKZ5
