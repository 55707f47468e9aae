/*
 * Sets the level bytes of a key record from a key file's lines. FindLevelByte drops the "KLIV."
 * prefix and then matches speed, duration, or a shape name, a dot and a part name, and returns the
 * matching byte through member pointers. ReadLevelKeys looks up the first word of each line and
 * stores the second word in that byte.
 */
#include "kliv/db/kliv_level_keys.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace tkz::kliv {

namespace {

struct LevelKey {
  std::string_view name;
  uint8_t KlivLevelValues::*field = nullptr;   // speed or duration
  KlivLevelBytes KlivLevelValues::*shape = nullptr;
  uint8_t KlivLevelBytes::*part = nullptr;
};

// Each name array and its member-pointer array must stay in the same order, since index s or p
// pairs a name with its member.
constexpr std::array<std::string_view, 4> kShapeNames = {"reg", "timbre", "exc", "f0"};
constexpr std::array<KlivLevelBytes KlivLevelValues::*, 4> kShapes = {
    &KlivLevelValues::reg, &KlivLevelValues::timbre, &KlivLevelValues::exc, &KlivLevelValues::f0};
constexpr std::array<std::string_view, 5> kPartNames = {"lh", "lv", "rh", "rv", "top"};
constexpr std::array<uint8_t KlivLevelBytes::*, 5> kParts = {&KlivLevelBytes::lh, &KlivLevelBytes::lv,
                                                             &KlivLevelBytes::rh, &KlivLevelBytes::rv,
                                                             &KlivLevelBytes::top};

// The byte a key names, or null.
uint8_t* FindLevelByte(std::string_view key, KlivLevelValues& values) {
  constexpr std::string_view kPrefix = "KLIV.";
  if (key.substr(0, kPrefix.size()) != kPrefix) return nullptr;
  key.remove_prefix(kPrefix.size());
  if (key == "speed") return &values.speed;
  if (key == "duration") return &values.duration;
  for (size_t s = 0; s < kShapes.size(); ++s) {
    // A shape matches only if the key is longer than the shape name plus its dot, so "reg."
    // matches nothing and "reg.lh" leaves part "lh".
    if (key.size() <= kShapeNames[s].size() + 1 || key.substr(0, kShapeNames[s].size()) != kShapeNames[s] ||
        key[kShapeNames[s].size()] != '.') {
      continue;
    }
    const std::string_view part = key.substr(kShapeNames[s].size() + 1);
    for (size_t p = 0; p < kParts.size(); ++p) {
      // values.*kShapes[s] picks the shape's byte group and .*kParts[p] picks the byte inside it.
      if (part == kPartNames[p]) return &(values.*kShapes[s].*kParts[p]);
    }
  }
  return nullptr;
}

}  // namespace

int ReadLevelKeys(const std::string& path, KlivLevelKeyRecord* record, LevelKeySet keys) {
  KlivLevelValues& values = record->values;
  const bool opened = ForEachTextLine(path, [&](std::string_view line) {
    const auto words = SplitWords(line);
    if (words.empty() || IsCommentWord(words[0])) return;
    int32_t number = 0;
    if (words.size() > 1) ParseInt32(words[1], number);
    // Keys that match nothing are skipped. Only the low 8 bits of the number are kept, so -1
    // stores 255 and 300 stores 44.
    if (uint8_t* byte = FindLevelByte(words[0], values)) {
      *byte = static_cast<uint8_t>(static_cast<uint32_t>(number) & 0xFF);
    } else if (keys == LevelKeySet::kWithDurationSwitch && words[0] == "ignoreDurationCtrl") {
      values.ignoreDurationCtrl = number != 0 ? 1 : 0;
    }
  });
  return opened ? 0 : -1;
}

}  // namespace tkz::kliv
