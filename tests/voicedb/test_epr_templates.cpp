/*
 * Tests for the text form of resonance templates: a header line, one-tab template headers that
 * name a phoneme, and two-tab lines of number pairs. WriteEprTemplates writes a map to a path.
 * ReadEprTemplates reads from a path or an open file into a map it adds to, and it keeps the first
 * template of each phoneme. The line helpers tested last (comment stripping, number parsing, tab
 * counting and quoted-value lookup) are what the reader applies to each line, so their edge cases
 * decide what text it accepts.
 */
#include "voicedb/epr_templates.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/byte_builder.h"

namespace {

using TKZ5::EprTemplate;
using TKZ5::EprTemplateMap;
using tkz::test::MemoryFile;
using tkz::test::TempFile;

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// The map is taken by value so a test can pass in entries that must survive the read.
EprTemplateMap ReadText(const std::string& text, EprTemplateMap map = {}) {
  MemoryFile file(Bytes(text));
  EXPECT_TRUE(TKZ5::ReadEprTemplates(file.get(), map));
  return map;
}

// Writing goes through a real temporary file because the writer takes a path.
std::string WrittenText(const EprTemplateMap& map) {
  TempFile file(".txt");
  EXPECT_TRUE(TKZ5::WriteEprTemplates(file.path().c_str(), map));
  const std::vector<uint8_t> bytes = file.Read();
  return std::string(bytes.begin(), bytes.end());
}

TEST(EprTemplateText, WritesTheLayoutInNameOrder) {
  const EprTemplateMap map = {{"o", {{500, 60.5}}}, {"a", {{650, 80}, {1100, 90.25}}}};
  // Names come out sorted, "a" before "o", whatever order the map was built in; numbers get six
  // decimals, and an empty line closes the text.
  EXPECT_EQ(WrittenText(map),
            "epr_resonances_templates:\n"
            "\ttemplate(phoneme=\"a\"):\n"
            "\t\t650.000000, 80.000000\n"
            "\t\t1100.000000, 90.250000\n"
            "\ttemplate(phoneme=\"o\"):\n"
            "\t\t500.000000, 60.500000\n"
            "\n");
}

TEST(EprTemplateText, EmptyMapWritesTheHeaderAndOneEmptyLine) {
  EXPECT_EQ(WrittenText({}), "epr_resonances_templates:\n\n");
}

// Six decimals are enough for every value here, 0.000001 included, so the read gives equal
// doubles; a sign on either number of a pair must survive.
TEST(EprTemplateText, RoundTripKeepsNamesPairsAndSigns) {
  const EprTemplateMap map = {{"a", {{650.125, 80}, {0, 3.5}}},
                              {"N", {{-250.5, 12}, {3, -0.75}, {-0.5, -1100.25}}},
                              {"e:", {{2000, 0.000001}}}};
  TempFile file(".txt");
  ASSERT_TRUE(TKZ5::WriteEprTemplates(file.path().c_str(), map));
  EprTemplateMap read;
  ASSERT_TRUE(TKZ5::ReadEprTemplates(file.path().c_str(), read));
  EXPECT_EQ(read, map);
}

TEST(EprTemplateText, MissingFilesAreReported) {
  EprTemplateMap map;
  EXPECT_FALSE(TKZ5::ReadEprTemplates("/nonexistent/folder/epr_templates.txt", map));
  EXPECT_FALSE(TKZ5::WriteEprTemplates("/nonexistent/folder/epr_templates.txt", map));
}

// A comment after '#', a CR before the LF, a space before the parenthesis, an extra key, deeper
// indentation and spaces around the comma are all expected to read like plain lines.
TEST(EprTemplateText, ReaderAcceptsCommentsCarriageReturnsAndLooseSpacing) {
  const EprTemplateMap map = ReadText(
      "# singer templates\r\n"
      "epr_resonances_templates: # section\r\n"
      "\ttemplate (phoneme=\"a\", kind=\"x\"):\r\n"
      "\t\t650, 80 # first resonance\r\n"
      "\t\t\t  1100.5 ,90\r\n");
  EXPECT_EQ(map, (EprTemplateMap{{"a", {{650, 80}, {1100.5, 90}}}}));
}

// The second "a" template is dropped, and the entry for "i" that was already in the map is kept.
TEST(EprTemplateText, FirstTemplateOfAPhonemeStays) {
  const EprTemplateMap map = ReadText(
      "epr_resonances_templates:\n"
      "\ttemplate(phoneme=\"a\"):\n"
      "\t\t1, 2\n"
      "\ttemplate(phoneme=\"a\"):\n"
      "\t\t3, 4\n",
      EprTemplateMap{{"i", {{5, 6}}}});
  EXPECT_EQ(map, (EprTemplateMap{{"a", {{1, 2}}}, {"i", {{5, 6}}}}));
}

// A failing template drops itself and the rest of its section, but a later header starts reading
// again; templates completed before the failure stay.
TEST(EprTemplateText, SectionsEndAtTheFirstTemplateThatFails) {
  struct Case {
    const char* what;
    const char* text;
    EprTemplateMap expected;
  };
  // In the third case the one-number line makes "a" fail, so neither "a" nor "b" is kept. In the
  // fourth, the empty line closes "a", "b" is never read, and "c" comes from the second header.
  const Case cases[] = {
      {"header without templates", "epr_resonances_templates:\nother\n", {}},
      {"template without pairs ends the section",
       "epr_resonances_templates:\n\ttemplate(phoneme=\"a\"):\n\ttemplate(phoneme=\"b\"):\n\t\t1, 2\n", {}},
      {"pair line with one number",
       "epr_resonances_templates:\n\ttemplate(phoneme=\"a\"):\n\t\t1, 2\n\t\t3\n\ttemplate(phoneme=\"b\"):\n\t\t1, 2\n",
       {}},
      {"empty line ends a template; a second section goes on",
       "epr_resonances_templates:\n\ttemplate(phoneme=\"a\"):\n\t\t1, 2\n\n\ttemplate(phoneme=\"b\"):\n\t\t3, 4\n"
       "epr_resonances_templates:\n\ttemplate(phoneme=\"c\"):\n\t\t5, 6\n",
       {{"a", {{1, 2}}}, {"c", {{5, 6}}}}},
      {"template header with two tabs", "epr_resonances_templates:\n\t\ttemplate(phoneme=\"a\"):\n\t\t\t1, 2\n", {}},
      {"key that is part of a longer word",
       "epr_resonances_templates:\n\ttemplate(xphoneme=\"a\"):\n\t\t1, 2\n", {}},
      {"last pair without a line feed", "epr_resonances_templates:\n\ttemplate(phoneme=\"a\"):\n\t\t.5, 7.", {{"a", {{0.5, 7}}}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadText(c.text), c.expected) << c.what;
  }
}

// The line that ends a template is not consumed: the next read after ReadTemplate still returns
// it.
TEST(EprTemplateText, ReadTemplateGivesBackTheLineThatEndsIt) {
  MemoryFile file(Bytes("\ttemplate(phoneme=\"a\"):\n\t\t1, 2\nnext\n"));
  EprTemplate entry;
  ASSERT_TRUE(TKZ5::ReadTemplate(file.get(), 1, entry));
  EXPECT_EQ(entry.name, "a");
  std::string line;
  ASSERT_TRUE(TKZ5::ReadLineStripComment(file.get(), line));
  EXPECT_EQ(line, "next");
}

TEST(EprTemplateText, LineHelpers) {
  struct CommentCase {
    std::string input;
    const char* line;
  };
  // Two trailing spaces before the comment are trimmed in the first case, yet a lone tab before
  // '#' is kept and a space-then-tab keeps only the space; these cases pin down the exact
  // trimming.
  const CommentCase comments[] = {
      {"a b  # c\n", "a b"}, {"#only\n", ""}, {"\t# indented\n", "\t"}, {" \t#x\n", " "}, {"plain", "plain"},
      {std::string("ab\0cd#x\n", 8), "ab"},  // a zero byte ends the line's text
  };
  for (const CommentCase& c : comments) {
    MemoryFile file(Bytes(c.input));
    std::string line;
    ASSERT_TRUE(TKZ5::ReadLineStripComment(file.get(), line)) << c.input;
    EXPECT_EQ(line, c.line) << c.input;
  }

  struct NumberCase {
    const char* text;
    int position;
    int after;
    double value;
  };
  // ParseNumberAt returns the index just past the number and stores its value. A minus sign counts
  // only when it sits directly before the digits and at or after the start index. In "1.2.3" the
  // index moves past every digit and dot, while the value stops at 1.2.
  const NumberCase numbers[] = {
      {"\t\t-12.5, 3", 2, 7, -12.5},  // a minus sign directly before the digits
      {"\t\t-12.5, 3", 7, 10, 3},
      {"\t\t12.5, -3", 6, 10, -3},
      {"\t\t-.5", 2, 5, -0.5},
      {"- 4", 0, 3, 4},          // not directly before: the number is positive
      {"x-4", 2, 3, 4},          // the sign lies before the position the search starts at
      {"--4", 0, 3, -4},         // one sign counts
      {"1.2.3", 0, 5, 1.2},
  };
  for (const NumberCase& c : numbers) {
    double value = 99;
    EXPECT_EQ(TKZ5::ParseNumberAt(c.text, c.position, value), c.after) << c.text << " @" << c.position;
    EXPECT_EQ(value, c.value) << c.text << " @" << c.position;
  }
  // Text with no digits, or a bare minus sign, gives -1.
  double value = -1;
  EXPECT_EQ(TKZ5::ParseNumberAt("abc", 0, value), -1);
  EXPECT_EQ(TKZ5::ParseNumberAt("-", 0, value), -1);

  // A line made only of tabs counts as zero, the same as an empty line.
  EXPECT_EQ(TKZ5::CountLeadingTabs("\t\tx"), 2);
  EXPECT_EQ(TKZ5::CountLeadingTabs("\t\t"), 0);
  EXPECT_EQ(TKZ5::CountLeadingTabs(""), 0);

  // Spaces around '=' are allowed. A key that is the tail of a longer word, or a value with no
  // closing quote, is not found.
  std::string found;
  EXPECT_TRUE(TKZ5::FindQuotedValue("template(phoneme=\"a:\")", "phoneme", found));
  EXPECT_EQ(found, "a:");
  EXPECT_TRUE(TKZ5::FindQuotedValue("x, phoneme = \"e\"", "phoneme", found));
  EXPECT_EQ(found, "e");
  EXPECT_FALSE(TKZ5::FindQuotedValue("template(phonemes=\"a\")", "phoneme", found));
  EXPECT_FALSE(TKZ5::FindQuotedValue("template(phoneme=\"a)", "phoneme", found));
}

}  // namespace
