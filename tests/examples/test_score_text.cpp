// tkz-sing's score text: what a line may hold, and the refusals a user sees with their line numbers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builtin_score.h"
#include "score_text.h"

namespace tkz_sing {
namespace {

// Only the form of the word is checked here: a note name gives 12 × (octave + 1) + its letter's
// semitone + its accidental, so A4 is 12 × 5 + 9 = 69 and B#3 is 12 × 4 + 11 + 1 = 60, while
// numbers and names past 0..127 ("130", "C10" = 132, "-3", "Cb-1" = -1) are still read.
TEST(ScorePitch, ReadsNumbersAndNoteNames) {
  struct Case {
    const char* word;
    int pitch;
  };
  // The lowercase forms ("c4", "bb3") read as their capitals, and "C-1" is 0 because its octave is
  // -1, giving 12 × 0.
  const Case cases[] = {{"0", 0},    {"127", 127}, {"60", 60},  {"C4", 60},  {"c4", 60},   {"A4", 69},
                        {"F#3", 54}, {"Bb3", 58},  {"bb3", 58}, {"C-1", 0},  {"G9", 127},  {"B#3", 60},
                        {"Cb4", 59}, {"130", 130}, {"C10", 132}, {"-3", -3}, {"Cb-1", -1}};
  for (const Case& c : cases) {
    int pitch = -999;
    EXPECT_TRUE(ParsePitch(c.word, &pitch)) << c.word;
    EXPECT_EQ(pitch, c.pitch) << c.word;
  }
  // Refused are words with no octave, an accidental after the octave, a doubled sign, a trailing
  // letter, a lone minus and exponent notation.
  for (const char* word : {"", "H4", "C", "C#", "4C", "C4#", "C++4", "x", "60a", "-", "C-", "1e2"}) {
    int pitch = -999;
    EXPECT_FALSE(ParsePitch(word, &pitch)) << word;
  }
}

// Tabs and runs of spaces separate words, a CRLF break and a last line without a break are both
// read, and blank or comment-only lines give no note.
TEST(ScoreText, ReadsNotesCommentsAndBlankLines) {
  const ScoreParseResult result = ParseScoreText(
      "# a score\n"
      "\n"
      "C4 0 500 k a   # first\r\n"
      "\t62\t500\t250\tn  i \n"
      "A#3 900 16383 s u n#\n"
      "   # only a comment\n"
      "69 20000 1 a");
  ASSERT_TRUE(result.ok()) << result.error;
  ASSERT_EQ(result.notes.size(), 4u);
  EXPECT_EQ(result.notes[0].pitch, 60);
  EXPECT_EQ(result.notes[0].startMs, 0);
  EXPECT_EQ(result.notes[0].lengthMs, 500);
  EXPECT_EQ(result.notes[0].phonemes, (std::vector<std::string>{"k", "a"}));
  EXPECT_EQ(result.notes[1].pitch, 62);
  EXPECT_EQ(result.notes[1].phonemes, (std::vector<std::string>{"n", "i"}));
  // A "#" inside a word is part of it; only one that begins a word starts a comment.
  EXPECT_EQ(result.notes[2].pitch, 58);
  EXPECT_EQ(result.notes[2].lengthMs, 16383);
  EXPECT_EQ(result.notes[2].phonemes, (std::vector<std::string>{"s", "u", "n#"}));
  EXPECT_EQ(result.notes[3].startMs, 20000);
  EXPECT_EQ(result.notes[3].lengthMs, 1);
  // ScoreEndMs is the last note's start plus its length: 20000 + 1 = 20001.
  EXPECT_EQ(ScoreEndMs(result.notes), 20001);
}

// A "=" right after the pitch marks the note flat; without it a note is natural. The mark belongs to the
// pitch word: apart from it, after it twice or in front of the pitch, it is a bad pitch.
TEST(ScoreText, ReadsTheFlatMarkAfterThePitch) {
  // The third note's phoneme is a lone "=", which must not be taken as a flat mark because it is
  // not the pitch word.
  const ScoreParseResult result = ParseScoreText("C4= 0 500 k a\n62 500 250 n i\n64= 750 250 =\nA#3= 1000 10 a\n");
  ASSERT_TRUE(result.ok()) << result.error;
  ASSERT_EQ(result.notes.size(), 4u);
  const bool flat[] = {true, false, true, true};
  const int pitch[] = {60, 62, 64, 58};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(result.notes[i].flat, flat[i]) << i;
    EXPECT_EQ(result.notes[i].pitch, pitch[i]) << i;
  }
  // A phoneme may be any printable word, "=" too.
  EXPECT_EQ(result.notes[2].phonemes, (std::vector<std::string>{"="}));
  for (const char* line : {"= 0 500 a\n", "C4== 0 500 a\n", "=C4 0 500 a\n", "C4 = 0 500 a\n", "C=4 0 500 a\n"}) {
    const ScoreParseResult refused = ParseScoreText(line);
    EXPECT_FALSE(refused.ok()) << line;
    EXPECT_EQ(refused.errorLine, 1) << line;
  }
  // "128=" reaches the range check and is not refused as a bad pitch word, so the mark is taken
  // off before the range is checked.
  EXPECT_EQ(ParseScoreText("128= 0 500 a\n").error, "line 1: pitch 128 outside 0..127");
}

TEST(ScoreText, RefusesBadLinesWithTheirNumbers) {
  struct Case {
    std::string text;
    int line;
    const char* error;
  };
  const std::string fine = "60 0 500 a\n";
  const Case cases[] = {
      {fine + "128 600 500 a\n", 2, "line 2: pitch 128 outside 0..127"},
      {fine + "-1 600 500 a\n", 2, "line 2: pitch -1 outside 0..127"},
      {fine + "# c\nC10 600 500 a\n", 3, "line 3: pitch 132 outside 0..127"},
      {"H4 0 500 a\n", 1, "line 1: \"H4\" is not a MIDI note number or a note name"},
      {fine + "60 600 0 a\n", 2, "line 2: length 0 ms is not above 0"},
      {fine + "60 600 -20 a\n", 2, "line 2: length -20 ms is not above 0"},
      {fine + "60 600 16384 a\n", 2, "line 2: length 16384 ms above 16383"},
      {fine + "60 6x0 100 a\n", 2, "line 2: start \"6x0\" is not a whole number of milliseconds"},
      {fine + "60 -5 100 a\n", 2, "line 2: start -5 ms outside 0..3600000"},
      {fine + "60 9999999 100 a\n", 2, "line 2: start 9999999 ms outside 0..3600000"},
      {fine + "60 600 1.5 a\n", 2, "line 2: length \"1.5\" is not a whole number of milliseconds"},
      {fine + "60 600 500\n", 2, "line 2: expected: pitch start length phoneme..."},
      {fine + "60 0 500 a\n", 2, "line 2: starts at 0 ms, not after the note before it (notes come in time order)"},
      {fine + fine + "", 2, "line 2: starts at 0 ms"},
      {fine + "60 600 500 a a a a a a a a a a a a a a a a a\n", 2, "line 2: more than 16 phonemes"},
      {fine + "60 600 500 abcdefghijklmnop\n", 2, "line 2: phoneme \"abcdefghijklmnop\" longer than 15 characters"},
      {fine + "60 600 500 abcdefghijklmno abcdefghijklmno abcdefghijklmno abcdefghijklmno a\n", 2,
       "line 2: lyric longer than 60 characters"},
      {fine + "60 600 500 a" + std::string(250, ' ') + "\n", 2, "line 2: line longer than 256 characters"},
      {fine + "60 600 500 \xc3\xa4\n", 2, "line 2: a character that is not printable ASCII"},
      {fine + std::string("60 600 500 a\0b\n", 15), 2, "line 2: a character that is not printable ASCII"},
      {"", 0, "the score holds no notes"},
      {"# nothing\n\n", 0, "the score holds no notes"},
  };
  for (const Case& c : cases) {
    const ScoreParseResult result = ParseScoreText(c.text);
    EXPECT_FALSE(result.ok()) << c.text;
    // One bad line refuses the whole score, and no notes before it are kept.
    EXPECT_TRUE(result.notes.empty()) << c.text;
    EXPECT_EQ(result.errorLine, c.line) << c.text;
    EXPECT_EQ(result.error.rfind(c.error, 0), 0u) << c.text << " gave: " << result.error;
  }
}

TEST(ScoreText, LineOfExactlyTheLongestLengthIsRead) {
  std::string line = "60 0 500 a";
  // Trailing spaces pad the note line out to exactly kMaxLineLength, so only the length limit is
  // exercised.
  line += std::string(kMaxLineLength - line.size(), ' ');
  ASSERT_EQ(line.size(), kMaxLineLength);
  EXPECT_TRUE(ParseScoreText(line + "\n").ok());
  // The break of a CRLF line does not count.
  EXPECT_TRUE(ParseScoreText(line + "\r\n").ok());
}

TEST(BuiltinScore, HasEightToTwelveNotesOverAboutEightSecondsWithLegatoRestsAndTheConsonants) {
  const ScoreParseResult result = ParseScoreText(BuiltinScoreText());
  ASSERT_TRUE(result.ok()) << result.error;
  const std::vector<ScoreNote>& notes = result.notes;
  EXPECT_GE(notes.size(), 8u);
  EXPECT_LE(notes.size(), 12u);
  EXPECT_GE(ScoreEndMs(notes), 7000);
  EXPECT_LE(ScoreEndMs(notes), 9000);
  int legato = 0;
  int rests = 0;
  // A note that starts exactly where the one before it ends counts as legato, a later start counts
  // as a rest, and an earlier start counts as neither.
  for (size_t i = 1; i < notes.size(); ++i) {
    const int previousEnd = notes[i - 1].startMs + notes[i - 1].lengthMs;
    legato += notes[i].startMs == previousEnd;
    rests += notes[i].startMs > previousEnd;
  }
  EXPECT_GE(legato, 3);
  EXPECT_GE(rests, 2);
  std::string phonemes;
  for (const ScoreNote& note : notes) {
    // The test voice sings A3 to A4.
    EXPECT_GE(note.pitch, 57);
    EXPECT_LE(note.pitch, 69);
    // Each phoneme is wrapped in spaces, so the search for " a " matches only a whole phoneme and
    // not a letter inside a longer one such as "ka".
    for (const std::string& p : note.phonemes) phonemes += " " + p + " ";
  }
  for (const char* p : {" a ", " i ", " u ", " e ", " o ", " n ", " g ", " k ", " s "}) {
    EXPECT_NE(phonemes.find(p), std::string::npos) << p;
  }
}

}  // namespace
}  // namespace tkz_sing
