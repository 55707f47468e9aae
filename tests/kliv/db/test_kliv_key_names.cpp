// The configuration key names and the readers of keyword, pointer and level key files.

#include "kliv/db/kliv_key_names.h"

#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "support/byte_builder.h"

namespace kliv_test {
namespace {

using tkz::test::TempFile;

// Binary mode keeps "\r\n" unchanged for the readers. The ASSERT in this void helper returns only
// from the helper, not from the test.
void WriteText(const std::string& path, const std::string& text) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
}

TEST(KlivKeyNames, TableOrderIsTheConfigurationOrder) {
  const auto& names = KLIVKeyNames();
  // 49 names in configuration order, followed by a null entry at index 49; Begin to End spans just
  // the 49. FindKLIVKey is case-sensitive, so "gaindb" gives -1.
  ASSERT_EQ(names.size(), 49u);
  EXPECT_EQ(names[0], "btime");
  EXPECT_EQ(names[6], "KLIV.speed");
  EXPECT_EQ(names[11], "KLIV.f0.top");
  EXPECT_EQ(names[26], "KLIV.timbre.top");
  EXPECT_EQ(names[37], "ignoreDurationCtrl");
  EXPECT_EQ(names[48], "useOrigF0InAttackPre");
  EXPECT_EQ(KLIVKeyNameTable[49], nullptr);
  EXPECT_EQ(KLIVKeyNameTableEnd() - KLIVKeyNameTableBegin(), 49);
  EXPECT_EQ(FindKLIVKey("gaindB"), tkz::kliv::kGainDb);
  EXPECT_EQ(FindKLIVKey("KLIV.exc.lh"), tkz::kliv::kExcShape);
  EXPECT_EQ(FindKLIVKey("gaindb"), -1);
}

TEST(KlivKeyNames, LevelValueDefaults) {
  const KlivLevelValues values;
  EXPECT_EQ(values.speed, 50);
  EXPECT_EQ(values.duration, 100);
  for (const KlivLevelBytes* shape : {&values.reg, &values.timbre, &values.exc, &values.f0}) {
    EXPECT_EQ(shape->lh, 10);
    EXPECT_EQ(shape->lv, 50);
    EXPECT_EQ(shape->rh, 90);
    EXPECT_EQ(shape->rv, 50);
    EXPECT_EQ(shape->top, 100);
  }
  EXPECT_EQ(values.ignoreDurationCtrl, 0);
}

TEST(KlivKeyNames, KeywordLinesJoinWithoutSeparator) {
  // ReadKeywordsFile reads ".keywords" inside the given folder. CRLF and LF line ends are dropped
  // and lines are joined directly. A last line without an end is kept, and a missing file gives
  // "".
  char folder[] = "/tmp/tkz_kliv_keywords_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string file = std::string(folder) + "/.keywords";
  WriteText(file, "vibrato\r\nsoft\n");
  EXPECT_EQ(ReadKeywordsFile(folder), "vibratosoft");
  WriteText(file, "last line without end");
  EXPECT_EQ(ReadKeywordsFile(folder), "last line without end");
  std::remove(file.c_str());
  EXPECT_EQ(ReadKeywordsFile(folder), "");
  rmdir(folder);
}

TEST(KlivKeyNames, FirstTokenOfAPointerFile) {
  TempFile file(".ptr");
  // Leading spaces and tabs are skipped and the token ends at the next blank. Only the first line
  // counts: an empty first line gives "" even when later lines hold words.
  WriteText(file.path(), "  \talto_a  more words\r\nsecond\n");
  EXPECT_EQ(ReadFirstToken(file.path().c_str()), "alto_a");
  WriteText(file.path(), "\nword-on-line-two\n");
  EXPECT_EQ(ReadFirstToken(file.path().c_str()), "");
  EXPECT_EQ(ReadFirstToken("/nonexistent/pointer"), "");
}

TEST(KlivKeyNames, LevelKeyFileStoresLowBytes) {
  TempFile file(".txt");
  // Lines starting with '#', '%' or '/' are skipped, so duration and reg keep their defaults. A
  // key with no value ("KLIV.reg") and unknown keys change nothing.
  WriteText(file.path(),
            "KLIV.speed 300\r\n"          // 300 modulo 256
            "# KLIV.duration 7\n"
            "#KLIV.reg.lh 1\n"
            "%KLIV.reg.lv 1\n"
            "/KLIV.reg.rh 1\n"
            "KLIV.f0.top 80 trailing words\n"
            "KLIV.f0.TOP 12\n"            // keys are case-sensitive
            "KLIV.exc.rv abc\n"           // not a number: 0
            "KLIV.timbre.lh -1\n"
            "KLIV.timbre.lh 20\n"         // the last of a repeated key holds
            "KLIV.reg\n"
            "ignoreDurationCtrl 5\n"
            "unknown 9\n");
  KlivLevelKeyRecord record;
  // The leading bytes are filled with 0xAB to show the reader writes only the values part of the
  // record.
  std::memset(record.leading, 0xAB, sizeof record.leading);
  ASSERT_EQ(ReadKLIVKeyFile(file.path().c_str(), &record), 0);
  // 300 is stored as its low byte, 300 - 256 = 44; ignoreDurationCtrl 5 is stored as 1.
  EXPECT_EQ(record.values.speed, 44);
  EXPECT_EQ(record.values.duration, 100);
  EXPECT_EQ(record.values.reg.lh, 10);
  EXPECT_EQ(record.values.reg.lv, 50);
  EXPECT_EQ(record.values.reg.rh, 90);
  EXPECT_EQ(record.values.f0.top, 80);
  EXPECT_EQ(record.values.exc.rv, 0);
  EXPECT_EQ(record.values.timbre.lh, 20);
  EXPECT_EQ(record.values.ignoreDurationCtrl, 1);
  for (uint8_t b : record.leading) EXPECT_EQ(b, 0xAB);

  KlivLevelKeyRecord untouched;
  untouched.values.speed = 7;
  // A file that cannot be opened returns -1 and leaves the record as it was, speed still 7.
  EXPECT_EQ(ReadKLIVKeyFile("/nonexistent/keys", &untouched), -1);
  EXPECT_EQ(untouched.values.speed, 7);
}

TEST(KlivKeyNames, NumberWordsParseLikeStreamExtraction) {
  int32_t value = 5;
  // Leading digits are taken and the rest ignored. No digits gives false and 0, and an overflowing
  // number gives false and INT32_MAX, as stream extraction sets them.
  EXPECT_TRUE(tkz::kliv::ParseInt32("12abc", value));
  EXPECT_EQ(value, 12);
  EXPECT_FALSE(tkz::kliv::ParseInt32("abc", value));
  EXPECT_EQ(value, 0);
  EXPECT_FALSE(tkz::kliv::ParseInt32("99999999999", value));
  EXPECT_EQ(value, INT32_MAX);
  float number = 1.0f;
  EXPECT_TRUE(tkz::kliv::ParseFloat("1.7", number));
  EXPECT_FLOAT_EQ(number, 1.7f);
  EXPECT_FALSE(tkz::kliv::ParseFloat("x", number));
  EXPECT_EQ(number, 0.0f);
}

}  // namespace
}  // namespace kliv_test
