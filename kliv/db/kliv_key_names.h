#pragma once

// The names of the 49 configuration values of a KLIV sample or label, the level values that text files
// give, and the readers of a label folder's ".keywords" file, of level key files and of one-word
// pointer files.
//
//   float speed = config->values[KlivKey::kSpeed] / 100;          // position = index in a "DCFG"
//   std::string word = ReadFirstToken("/voices/alto/a.ptr");      // "" when the file is missing
//
// The key-name table is constant data; KLIVKeyNames() is the process-wide list of the same names as
// strings (built once, thread-safely, on first use). The readers take outside text: lines may end in
// CR LF, any byte sequence is survived, and nothing is allocated from a number in the file.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tkz::kliv {

inline constexpr int kKlivKeyCount = 49;

// Positions of the values in a configuration.
enum KlivKey : int {
  kBTime = 0,
  kOnset = 1,
  kSustain = 2,
  kETime = 3,
  kF0 = 4,
  kDuration = 5,
  kSpeed = 6,
  kF0Shape = 7,      // lh, lv, rh, rv, top
  kRegShape = 12,
  kExcShape = 17,
  kTimbreShape = 22,
  kRelativeRate = 27,
  kHfc = 28,
  kPreserveTKZEnergy = 29,
  kHFCorrMode = 30,
  kF0Mode = 31,
  kPreserveModulationEnergy = 32,
  kLFHFDecomposition = 33,
  kLFHFDecompositionComputeCorr = 34,
  kLFSourceScaling = 35,
  kMaxTS = 36,
  kIgnoreDurationCtrl = 37,
  kForceFadeBoundaries = 38,
  kDelayFadeOut = 39,
  kAdvanceFadeIn = 40,
  kFadeMode = 41,
  kFadeHPF = 42,
  kFadeReg = 43,
  kGainDb = 44,
  kShrunkF0Correction = 45,
  kMuteVowelToSilence = 46,
  kPhaseNoiseAttenuation = 47,
  kUseOrigF0InAttackPre = 48,
};

}  // namespace tkz::kliv

// The 49 key names in configuration order, followed by a null entry.
extern const char* const KLIVKeyNameTable[tkz::kliv::kKlivKeyCount + 1];
const char* const* KLIVKeyNameTableBegin();
const char* const* KLIVKeyNameTableEnd();  // after the 49th name
// The process-wide list of the 49 names as strings, in table order.
const std::vector<std::string>& KLIVKeyNames();
// The index of a key name, or -1.
int FindKLIVKey(std::string_view name);

// A level shape as the text files give it: five percentages.
struct KlivLevelBytes {
  uint8_t lh = 10, lv = 50, rh = 90, rv = 50, top = 100;
};

// The level values of a label or sample as the text files give them, with their defaults.
struct KlivLevelValues {
  KlivLevelValues() = default;
  uint8_t speed = 50;
  uint8_t duration = 100;
  KlivLevelBytes reg;
  KlivLevelBytes timbre;
  KlivLevelBytes exc;
  KlivLevelBytes f0;
  uint8_t ignoreDurationCtrl = 0;
};
static_assert(sizeof(KlivLevelValues) == 23, "KlivLevelValues is 23 bytes");

// The record a level key file fills: 12 leading bytes the reader leaves alone, then the values.
struct KlivLevelKeyRecord {
  uint8_t leading[12] = {};
  KlivLevelValues values;
};

// The text of path + "/.keywords": its lines (each without its line end) joined without a separator;
// "" when the file cannot be opened.
std::string ReadKeywordsFile(const char* path);
// The first word of the first line of a text file; "" when the file cannot be opened or has none.
std::string ReadFirstToken(const char* path);
// Reads "KLIV.*" level keys and "ignoreDurationCtrl" into record->values: 0, or -1 when the file
// cannot be opened (record unchanged). Each value is read as a decimal int32 (0 when it is not a
// number) and its low 8 bits stored.
int ReadKLIVKeyFile(const char* path, KlivLevelKeyRecord* record);

namespace tkz::kliv {

// Reads a text file line by line, a trailing CR dropped from every line. Returns false when the file
// cannot be opened. Lines are cut at 64 KiB (the rest of such a line is passed over).
bool ForEachTextLine(const std::string& path, const std::function<void(std::string_view)>& line);
// The words of a line, split at white space.
std::vector<std::string_view> SplitWords(std::string_view line);
// Whether a first word marks a comment line ("#", "/" or "%").
bool IsCommentWord(std::string_view word);
// A decimal number at the start of a word, as a C++ stream extraction reads it: true when one was read;
// otherwise value is 0 (no number) or saturated (out of range) and the result false.
bool ParseInt32(std::string_view word, int32_t& value);
bool ParseFloat(std::string_view word, float& value);

}  // namespace tkz::kliv
