#pragma once

#include <cstdint>
#include <cstdio>

namespace TKZ5 {

// One registered key: the owner's variable that a settings line names. Records are created with new
// and, once appended, owned by the SettingsFile; name and target belong to the registrant.
struct SettingsKey {
  enum Type : int32_t {
    kBool = 0,    // target: int32_t holding 0 or 1
    kString = 1,  // target: char* owned by the registrant, allocated with malloc, or null
    kInt = 2,     // target: int32_t
    kFloat = 3,   // target: float
  };
  const char* name = nullptr;
  void* target = nullptr;
  int32_t type = kBool;
  SettingsKey* next = nullptr;
};

// Binds named keys to variables of its owner and reads or writes them as a text file of
// "key = value" lines (the singer's "singer.inf"). Registering a key sets its variable to the default,
// Read overwrites the variables of the keys the file names, Write prints their current values in
// registration order.
//
// File lines: the key name, " = ", the value. Booleans are true/false (0 and 1 are also read),
// strings are written between double quotes (a quote or backslash inside after a backslash, so that
// the text reads back unchanged), integers as "%d", reals as "%f". When read, a quoted
// value may span lines, a backslash in it takes the next character literally, and it holds at most
// kMaxQuotedLength characters (longer values are cut there; the rest up to the closing quote is
// skipped). Lines starting with '#' or '/' are comments. Problems are reported on standard error and
// through the flags below; nothing throws.
class SettingsFile {
 public:
  static constexpr int kMaxLinePiece = 255;
  static constexpr int kMaxQuotedLength = 1023;
  static constexpr uint32_t kBadBoolean = 1u << 0;

  SettingsFile() = default;
  ~SettingsFile();
  SettingsFile(const SettingsFile&) = delete;
  SettingsFile& operator=(const SettingsFile&) = delete;

  void RegisterBool(const char* name, int32_t* target, int32_t defaultValue);
  void RegisterInt(const char* name, int32_t* target, int32_t defaultValue);
  void RegisterFloat(const char* name, float* target, float defaultValue);
  // Sets *target to a new malloc'd copy of defaultText, or to null; a previous text is not freed.
  void RegisterString(const char* name, char** target, const char* defaultText);
  // Takes ownership of a record made with new.
  void AppendKey(SettingsKey* record);

  void Read(const char* path);
  // Reads settings lines from an open stream (what Read does after opening its file).
  void ReadFrom(std::FILE* file);
  void Write(const char* path);

  // Gives the first key called name the text converted by its type; Found() tells whether one was.
  void SetValue(const char* name, const char* text);

  void ParseBool(int32_t* target, const char* text);
  void ParseInt(int32_t* target, const char* text);
  void ParseFloat(float* target, const char* text);
  // Frees the old text of *target and stores a malloc'd copy of text.
  void ParseString(char** target, const char* text);

  // 1 when the last SetValue (or settings line) matched a key.
  int32_t Found() const { return found_; }
  // Bit kBadBoolean: a boolean value was not one of the accepted words; never cleared.
  uint32_t ParseErrors() const { return parseErrors_; }
  // 1 after a file that could not be opened or written, or an unknown key in the file read.
  int32_t Error() const { return error_; }
  const SettingsKey* FirstKey() const { return keys_; }

 private:
  void Apply(SettingsKey& key, const char* text);
  SettingsKey* FindKey(const char* name);

  int32_t found_ = 0;
  uint32_t parseErrors_ = 0;
  int32_t error_ = 0;
  SettingsKey* keys_ = nullptr;
  SettingsKey* lastKey_ = nullptr;
};

}  // namespace TKZ5
