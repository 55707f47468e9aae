/*
 * Holds the 49 configuration key names in value order and the helpers that read the outside text
 * files of a voice folder. The name table answers lookups by index or by name, and the string list
 * copies it once. ForEachTextLine is the only file reader here; SplitWords, IsCommentWord and the
 * number parsers work on the lines it hands out. ReadKeywordsFile, ReadFirstToken and
 * ReadKLIVKeyFile combine these for the keyword, pointer and level key files.
 */
#include "kliv/db/kliv_key_names.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "kliv/db/kliv_level_keys.h"
#include "platform/path.h"
#include "platform/process_owned.h"

// A name's index is the position of its value in a configuration, so this order must match the
// KlivKey enum. The trailing null lets a caller walk the table without the count.
const char* const KLIVKeyNameTable[tkz::kliv::kKlivKeyCount + 1] = {
    "btime",
    "onset",
    "sustain",
    "etime",
    "f0",
    "KLIV.duration",
    "KLIV.speed",
    "KLIV.f0.lh",
    "KLIV.f0.lv",
    "KLIV.f0.rh",
    "KLIV.f0.rv",
    "KLIV.f0.top",
    "KLIV.reg.lh",
    "KLIV.reg.lv",
    "KLIV.reg.rh",
    "KLIV.reg.rv",
    "KLIV.reg.top",
    "KLIV.exc.lh",
    "KLIV.exc.lv",
    "KLIV.exc.rh",
    "KLIV.exc.rv",
    "KLIV.exc.top",
    "KLIV.timbre.lh",
    "KLIV.timbre.lv",
    "KLIV.timbre.rh",
    "KLIV.timbre.rv",
    "KLIV.timbre.top",
    "relativeRate",
    "hfc",
    "preserveTKZEnergy",
    "HFCorrMode",
    "f0Mode",
    "preserveModulationEnergyWhenHarmonicIsRaised",
    "LFHFDecomposition",
    "LFHFDecomposition_computeCorr",
    "LFSourceScaling",
    "maxTS",
    "ignoreDurationCtrl",
    "forceFadeBoundariesAtVowelsegment",
    "delayFadeOut",
    "advanceFadeIn",
    "fadeMode",
    "fadeHPF",
    "fadeReg",
    "gaindB",
    "shrunkF0Correction",
    "muteVowelToSilenceArticulation",
    "phaseNoiseAttenuationInPrePostSegment",
    "useOrigF0InAttackPre",
    nullptr,
};

const char* const* KLIVKeyNameTableBegin() {
  return KLIVKeyNameTable;
}

const char* const* KLIVKeyNameTableEnd() {
  // Stops before the null entry, so the range holds exactly the 49 names.
  return KLIVKeyNameTable + tkz::kliv::kKlivKeyCount;
}

const std::vector<std::string>& KLIVKeyNames() {
  // Built on first use; the language makes the first construction thread-safe.
  static const tkz::platform::ProcessOwned<const std::vector<std::string>> names(
      [] { return new std::vector<std::string>(KLIVKeyNameTableBegin(), KLIVKeyNameTableEnd()); });
  return *names;
}

// Exact, case-sensitive comparison in table order: "KLIV.speed" gives 6, and "kliv.speed" gives
// -1.
int FindKLIVKey(std::string_view name) {
  for (int i = 0; i < tkz::kliv::kKlivKeyCount; ++i) {
    if (name == KLIVKeyNameTable[i]) return i;
  }
  return -1;
}

namespace tkz::kliv {

namespace {

constexpr size_t kMaxLineLength = 64 * 1024;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

bool ForEachTextLine(const std::string& path, const std::function<void(std::string_view)>& line) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  std::string text;
  bool any = false;
  // Drops one trailing CR, so CR LF files give the same lines as LF files. Runs for every newline,
  // so a blank line reaches the callback as an empty view.
  auto flush = [&] {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    line(text);
    text.clear();
  };
  for (int c; (c = std::fgetc(file)) != EOF;) {
    any = true;
    if (c == '\n') {
      flush();
      // Reset so that a file ending in a newline gives no extra empty line: "a\nb" gives "a" and
      // "b", "a\n" gives only "a", and an empty file gives none.
      any = false;
      continue;
    }
    // The rest of an overlong line is passed over.
    if (text.size() < kMaxLineLength) text.push_back(static_cast<char>(c));
  }
  if (any) flush();
  std::fclose(file);
  return true;
}

// The words are views into `line`, so they are valid only while the caller's text lives. Runs of
// white space produce no empty words.
std::vector<std::string_view> SplitWords(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

bool IsCommentWord(std::string_view word) {
  return !word.empty() && (word[0] == '#' || word[0] == '/' || word[0] == '%');
}

bool ParseInt32(std::string_view word, int32_t& value) {
  const std::string text(word);
  const char* begin = text.c_str();
  char* end = nullptr;
  // Cleared first so that ERANGE can only come from this strtoll call.
  errno = 0;
  // strtoll skips leading white space and stops at the first non-digit, so "12abc" reads as 12 and
  // returns true.
  const long long parsed = std::strtoll(begin, &end, 10);
  if (end == begin) {
    value = 0;
    return false;
  }
  if (errno == ERANGE || parsed > INT32_MAX || parsed < INT32_MIN) {
    // Out-of-range input saturates by sign: "3000000000" stores INT32_MAX and returns false.
    value = parsed < 0 ? INT32_MIN : INT32_MAX;
    return false;
  }
  value = static_cast<int32_t>(parsed);
  return true;
}

bool ParseFloat(std::string_view word, float& value) {
  // Only decimal numbers: the C library would also take "inf", "nan" and hexadecimal forms, which a
  // stream extraction refuses (or, for "0x", reads as the 0 before the x).
  size_t digits = !word.empty() && (word[0] == '+' || word[0] == '-') ? 1 : 0;
  // Accepts a sign, then an optional point, then a required digit: "+.5" passes, while ".x" and
  // "-" fail.
  if (digits < word.size() && word[digits] == '.') ++digits;
  if (digits >= word.size() || !std::isdigit(static_cast<unsigned char>(word[digits]))) {
    value = 0.0f;
    return false;
  }
  const size_t hex = word.find_first_of("xX");
  const std::string text(word.substr(0, hex));
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const float parsed = std::strtof(begin, &end);
  if (end == begin) {
    value = 0.0f;
    return false;
  }
  value = parsed;
  // ERANGE with a magnitude below 1 is underflow toward zero and is accepted. Overflow gives
  // infinity, so it returns false but keeps the value.
  return errno != ERANGE || std::fabs(parsed) < 1.0f;
}

}  // namespace tkz::kliv

std::string ReadKeywordsFile(const char* path) {
  if (path == nullptr) return std::string();
  std::string text;
  // A missing file is not reported; it simply leaves the text empty. The lines are appended with
  // no separator between them.
  tkz::kliv::ForEachTextLine(std::string(path) + tkz::platform::kPathSeparator + ".keywords",
                             [&](std::string_view line) { text.append(line); });
  return text;
}

std::string ReadFirstToken(const char* path) {
  if (path == nullptr) return std::string();
  std::string word;
  bool first = true;
  tkz::kliv::ForEachTextLine(path, [&](std::string_view line) {
    // Only the first line is used; the rest of the file is still read but ignored.
    if (!first) return;
    first = false;
    const auto words = tkz::kliv::SplitWords(line);
    if (!words.empty()) word.assign(words.front());
  });
  return word;
}

int ReadKLIVKeyFile(const char* path, KlivLevelKeyRecord* record) {
  // Null arguments return -1 before any file is opened.
  if (path == nullptr || record == nullptr) return -1;
  return tkz::kliv::ReadLevelKeys(path, record, tkz::kliv::LevelKeySet::kWithDurationSwitch);
}
