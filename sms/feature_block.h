#pragma once

// The feature records that frames of both families carry: the 138-word feature block (word 0 a
// sub-mask of the fields present, words 1..137 floats) and the feature-class record (seven scores and
// seven class bytes), with the one list of the block's stored fields that every reader and writer uses.
//
//   tkz::sms::ForEachFeatureItem(block.subMask, [&](int firstWord, int words) {
//     stream.ReadFloats(&block.Word(firstWord), words);   // only the fields the sub-mask names
//   });
//
// Guarantees: the items come in stored order (sub-mask bits 0..19); word 132 is never named; every item
// lies inside the block.

#include <cstdint>

namespace tkz::sms {

struct FeatureBlock {
  static constexpr int kWords = 138;
  uint32_t subMask = 0;
  float values[kWords - 1] = {};
  // Float word w (1..137).
  float& Word(int w) { return values[w - 1]; }
  float Word(int w) const { return values[w - 1]; }
};
static_assert(sizeof(FeatureBlock) == 138 * 4);

// Seven class scores and seven class bytes (35 stored bytes), with one spare byte to round the record.
struct FeatureClassBlock {
  static constexpr int kStoredBytes = 7 * 4 + 7;
  float values[7] = {};
  uint8_t classes[7] = {};
  uint8_t spare = 0;
};
static_assert(sizeof(FeatureClassBlock) == 36);

// Where the field of sub-mask bit `bit` lies: its first word and its word count.
struct FeatureItem {
  int firstWord;
  int words;
};
inline constexpr int kFeatureItems = 20;
constexpr FeatureItem FeatureItemOf(int bit) {
  if (bit < 10) return {1 + bit, 1};
  switch (bit) {
    case 10: return {11, 40};
    case 11: return {51, 40};
    case 12: return {91, 20};
    case 13: return {111, 20};
    case 14: return {131, 1};
    case 15: return {133, 1};
    default: return {134 + (bit - 16), 1};
  }
}

// Calls visit(firstWord, words) for each field the sub-mask names, in stored order.
template <class Visit>
void ForEachFeatureItem(uint32_t subMask, Visit&& visit) {
  for (int bit = 0; bit < kFeatureItems; ++bit) {
    if (subMask & (1u << bit)) {
      const FeatureItem item = FeatureItemOf(bit);
      visit(item.firstWord, item.words);
    }
  }
}

// The feature-block word that element l of codebook j's label vector reads (five codebooks): words 91
// and 111 repeated, the runs from 92 and from 112, and word 1 followed by word 9 repeated.
constexpr int LabelFeatureWord(int codebook, int32_t l) {
  switch (codebook) {
    case 0: return 91;
    case 1: return 111;
    case 2: return 92 + l;
    case 3: return 112 + l;
    default: return l == 0 ? 1 : 9;
  }
}

}  // namespace tkz::sms
