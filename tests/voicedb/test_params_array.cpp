/*
 * Tests for the parameter index: a growable array of entries, each with a kind, an id, a bank, a
 * program and up to three optional texts. Lookups scan the entries by kind and name or by kind and
 * id. Getters copy texts into 257-byte caller buffers and return 1 when they cannot.
 */
#include "voicedb/params_array.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using TKZ5::CDBParams;
using TKZ5::CDBParamsArray;

// The id, bank and program fields are one byte wide, so the values are narrowed to int8_t.
CDBParams* AppendEntry(CDBParamsArray& index, int kind, int id, int bank, int program, const char* name) {
  EXPECT_EQ(index.Append(), 0);
  CDBParams* entry = index.GetLastEntry();
  entry->kind = kind;
  entry->id = static_cast<int8_t>(id);
  entry->bank = static_cast<int8_t>(bank);
  entry->program = static_cast<int8_t>(program);
  entry->SetName(name);
  return entry;
}

// A new index has no singer entries, and every slot of its 256-entry table is set to -1.
TEST(ParamsArray, AppendAddsAnEmptyEntryAtTheLastIndex) {
  CDBParamsArray index;
  EXPECT_EQ(index.singerEntryCount, 0);
  EXPECT_EQ(index.singerEntryIndex[0], -1);
  EXPECT_EQ(index.singerEntryIndex[255], -1);
  ASSERT_EQ(index.Append(), 0);
  ASSERT_EQ(index.Append(), 0);
  EXPECT_EQ(index.GetCount(), 2);
  EXPECT_EQ(index.lastIndex, 1);
  const CDBParams* entry = index.GetEntry(1);
  EXPECT_EQ(entry->kind, 0);
  EXPECT_EQ(entry->Name(), nullptr);
  EXPECT_EQ(entry->SecondText(), nullptr);
  EXPECT_EQ(index.GetEntry(2), nullptr);

  // An index built with false refuses to grow: Append returns 1 and the count stays 0.
  CDBParamsArray fixed(false);
  EXPECT_EQ(fixed.Append(), 1);
  EXPECT_EQ(fixed.GetCount(), 0);
}

TEST(ParamsArray, Lookups) {
  CDBParamsArray index;
  AppendEntry(index, 9, 1, 0, 0, "normal");
  AppendEntry(index, 9, 2, 0, 0, "extreme");
  AppendEntry(index, 9, 5, 3, 4, "normal");
  AppendEntry(index, 6, 7, -2, 8, nullptr);

  // FindId takes kind, program, bank and name, in that order, and returns the id of the match, or
  // 0 when nothing matches.
  EXPECT_EQ(index.FindId(9, 0, 0, "extreme"), 2);
  EXPECT_EQ(index.FindId(9, 4, 3, "normal"), 5);
  EXPECT_EQ(index.FindId(6, 8, -2, ""), 7);  // an absent name compares as empty
  EXPECT_EQ(index.FindId(9, 0, 0, "fast"), 0);

  uint8_t listed[9] = {};
  // Each match adds three bytes, id, bank and program: 1, 0, 0 for the first "normal" entry and 5,
  // 3, 4 for the second.
  EXPECT_EQ(index.ListByName(9, "normal", listed), 2);
  EXPECT_EQ(std::memcmp(listed, "\x01\x00\x00\x05\x04\x03", 6), 0);
  EXPECT_EQ(index.ListByName(9, "none", nullptr), 0);

  EXPECT_EQ(index.GetBankByKindId(6, 7), -2);
  EXPECT_EQ(index.GetProgramByKindId(9, 5), 4);
  // A kind and id that match nothing give bank 0.
  EXPECT_EQ(index.GetBankByKindId(6, 8), 0);

  char name[257] = "keep";
  // GetNameByKeys returns 0 and copies the name when kind 9 and id 2 match, and returns 1 when
  // nothing matches, including on an empty index.
  EXPECT_EQ(index.GetNameByKeys(name, 0, 0, 9, 2), 0);
  EXPECT_STREQ(name, "extreme");
  EXPECT_EQ(index.GetNameByKeys(name, 0, 0, 9, 3), 1);
  EXPECT_EQ(CDBParamsArray().GetNameByKeys(name, 0, 0, 0, 0), 1);
}

TEST(Params, TextsAndCopies) {
  CDBParams entry;
  char buffer[257];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(entry.GetName(buffer), 0);
  EXPECT_EQ(buffer[0], 'x');  // no name: the buffer is left as it is
  EXPECT_EQ(entry.GetSecondText(buffer), 0);
  EXPECT_STREQ(buffer, "");  // absent second text reads as empty
  EXPECT_EQ(entry.GetName(nullptr), 1);

  // A 256-character name plus its terminator fills the 257-byte buffer exactly; one more character
  // makes GetName return 1.
  const std::string longest(256, 'n');
  entry.SetName(longest.c_str());
  EXPECT_EQ(entry.GetName(buffer), 0);
  EXPECT_EQ(std::string(buffer), longest);
  entry.SetName((longest + "n").c_str());
  EXPECT_EQ(entry.GetName(buffer), 1);

  entry.kind = 3;
  entry.id = -1;
  entry.SetName("alto");
  entry.SetThirdText("alto.def");
  const char* third = nullptr;
  const char* second = nullptr;
  EXPECT_EQ(entry.GetThirdTextPtr(&third), 0);
  EXPECT_STREQ(third, "alto.def");
  EXPECT_EQ(entry.GetSecondTextPtr(&second), 0);
  EXPECT_EQ(second, nullptr);

  // CopyTo copies every text, so the target's old second text becomes absent, as it is in the
  // source.
  CDBParams copy;
  copy.SetSecondText("old");
  EXPECT_EQ(entry.CopyTo(&copy), 0);
  EXPECT_EQ(copy.kind, 3);
  EXPECT_EQ(copy.id, -1);
  EXPECT_STREQ(copy.Name(), "alto");
  EXPECT_EQ(copy.SecondText(), nullptr);
  EXPECT_STREQ(copy.ThirdText(), "alto.def");
  EXPECT_EQ(entry.CopyTo(nullptr), 1);
}

}  // namespace
