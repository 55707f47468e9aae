#pragma once

// The parameter index through which voices and expression styles are addressed by small ids: entries
// of (kind, id, bank, program) with up to three texts. The kinds in use:
//   0  an appended entry that was never filled
//   3  a singer database (the common singer, or a "[SingerDB]" line of a definition text)
//   4  a musical database, 5 a second-kind database ("MusicalDB", "OrvelDB" of a definition text)
//   6, 7, 8  note attack, note transition and note release entries of a musical database
//   9  an expression style or a vibrato entry

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace TKZ5 {

class CDBParams {
 public:
  // Names handed out by GetName and its kin are at most this long (the buffer holds one more byte).
  static constexpr size_t kMaxTextLength = 256;

  CDBParams() = default;
  virtual ~CDBParams() = default;

  // Replace a text by a copy (null: no text): 0, or 1 when the copy cannot be made.
  int SetName(const char* text);
  int SetSecondText(const char* text);
  int SetThirdText(const char* text);
  // Copies the name with its terminator into a buffer of at least 257 bytes: 0; 1 for a null buffer
  // or a name longer than 256 characters. Without a name the buffer is left as it is.
  int GetName(char* buffer) const;
  // As GetName, but the first 8 bytes of the buffer are cleared first (an absent text reads as empty).
  int GetSecondText(char* buffer) const;
  int GetThirdText(char* buffer) const;
  // Store the text pointer when there is a text (valid while the entry and its text live): 0.
  int GetSecondTextPtr(const char** text) const;
  int GetThirdTextPtr(const char** text) const;
  // Copies kind, id, bank, program and the three texts: 0, or 1 for a null target.
  int CopyTo(CDBParams* other) const;

  // The texts as C strings, null when absent.
  const char* Name() const { return name ? name->c_str() : nullptr; }
  const char* SecondText() const { return secondText ? secondText->c_str() : nullptr; }
  const char* ThirdText() const { return thirdText ? thirdText->c_str() : nullptr; }

  int8_t id = 0;
  int8_t bank = 0;
  int8_t program = 0;
  std::optional<std::string> name;
  std::optional<std::string> secondText;
  std::optional<std::string> thirdText;
  int32_t kind = 0;
};

class CDBParamsArray {
 public:
  // Places of the singer-entry index.
  static constexpr int kMaxSingerEntries = 256;

  explicit CDBParamsArray(bool growable = true);
  virtual ~CDBParamsArray() = default;

  // Adds one empty entry (kind 0) at the end and makes it the last index: 0, or 1 when not growable.
  int Append();
  int GetCount() const { return static_cast<int>(entries.size()); }
  // The entry at an index, or null outside 0..count-1.
  CDBParams* GetEntry(int index) const;
  CDBParams* GetLastEntry() const { return GetEntry(lastIndex); }

  // The id of the first entry with that kind, program, bank and name (an absent name compares as the
  // empty name); 0 when none.
  int FindId(int kind, int program, int bank, const char* name) const;
  // GetName of the first entry matching all four keys; 1 when empty or nothing matches.
  int GetNameByKeys(char* buffer, int bank, int program, int kind, int id) const;
  // For every entry of that kind and name, in order, three bytes (id, program, bank) into `out` (may
  // be null to count only); returns how many.
  int ListByName(int kind, const char* name, uint8_t* out) const;
  // Bank or program of the first entry with that kind and id; 0 when none.
  int GetBankByKindId(int kind, int id) const;
  int GetProgramByKindId(int kind, int id) const;

  int32_t lastIndex = -1;
  uint8_t growable = 1;
  std::vector<std::unique_ptr<CDBParams>> entries;
  int32_t singerEntryCount = 0;
  std::array<int32_t, kMaxSingerEntries> singerEntryIndex;  // all -1 at first

 private:
  const CDBParams* FirstWithKindId(int kind, int id) const;
};

}  // namespace TKZ5
