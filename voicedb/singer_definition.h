#pragma once

// Definition texts that describe an installation of voices without a host catalogue, read into a
// parameter index:
//
//   top-level file      [SingerDB]      lines "bank, program, name"      -> kind 3, third text name.def
//                       [Common]        "MusicalDB name" / "OrvelDB name" -> kind 4 / 5, third text name.def
//   singer file         [Common]        "SingerName value", "FolderName value" -> name / second text
//   musical file        [NoteAttack] [NoteTransition] [NoteRelease] [Vibrato]
//                                       lines "id, bank, program, name"  -> kinds 6, 7, 8, 9
//
// Shared rules: lines end at a line feed (a carriage return just before it belongs to the line break,
// not to the line) and hold at most 255 characters (a longer line ends the text); a line starting with ";" is a comment; a section
// starts at a line equal to its header and runs to the next line that is empty or starts with a
// carriage return; lines are split into tokens at ".", ",", ";", " ", "=", CR and LF; numbers are
// decimal, truncated and kept as signed 8-bit values; the last line counts only with its line feed.
//
// The singer and musical database files that the top-level file names are read from the top-level
// file's folder: a name that is absolute or has a ".." component is refused (one line on stderr, and
// the reading fails), so a definition text cannot make the reader open files elsewhere.
//
// The parsers take zero-terminated texts, so files and in-memory texts go through the same code.

#include <cstdint>
#include <string>
#include <vector>

#include "voicedb/params_array.h"

namespace TKZ5 {

class SingerDefinitionReader {
 public:
  // Each file is read whole into the reader's buffer, at most this many bytes.
  static constexpr size_t kBufferSize = 50000;
  static constexpr size_t kMaxLineLength = 255;

  // Not ready until it has a path.
  SingerDefinitionReader();
  // Ready, with the path of the top-level definition file.
  explicit SingerDefinitionReader(const char* path);
  void SetPath(const char* path);

  // Reads the top-level file, every singer file it names and every musical database file: 0, or 1
  // when the reader is not ready, a file cannot be opened or is refused, a singer entry names no file,
  // the index has no entries or no musical database file was read.
  int ReadSingerDefinition(CDBParamsArray* index);
  // The top-level format: 0.
  int ParseSingerDefinitionText(const char* text, CDBParamsArray* index);
  // One line of "[SingerDB]" (section kind 3) or "[Common]" (section kind 1): 0, 3 when a "[Common]"
  // line names no database, 4 for a null index or line.
  int ParseMusicalDBLine(CDBParamsArray* index, int sectionKind, const char* line);
  // The "[Common]" section of a singer file into the entry at `entryIndex`: 0.
  int ParseSingerCommon(const char* text, CDBParamsArray* index, int entryIndex);
  // The musical database format: 0.
  int ParseMusicalDBText(const char* text, CDBParamsArray* index);
  // One musical-database line as an entry of the kind: 0, or 4 for a null index or line.
  static int ParseSectionLine(CDBParamsArray* index, int kind, const char* line);
  // Reads a file whole into the buffer: 0 and the text, or 1 when it cannot be opened.
  int ReadDefinitionFile(const char* path, const char** text);
  int ReadOwnDefinitionFile(const char** text);
  // The singer files of the kind-3 entries, and the musical database files of the kind-4 entries,
  // resolved against the folder of the reader's own path.
  int ReadSingerEntries(CDBParamsArray* index);
  int ReadMusicalEntries(CDBParamsArray* index);

  uint8_t ready = 0;
  std::string path;

 private:
  std::vector<char> buffer_;
};

// The tokens of a definition line.
std::vector<std::string> SplitDefinitionLine(const std::string& line);
// A token read as a decimal number, truncated and kept as a signed 8-bit value.
int8_t DefinitionNumber(const std::string& token);

}  // namespace TKZ5
