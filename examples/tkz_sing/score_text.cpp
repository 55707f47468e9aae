/*
 * Turns a text score into notes, one line at a time. Words splits each line into blank-separated
 * words and drops comments. ParsePitch and ParseInteger read the pitch, start and length, and the
 * remaining words become phonemes. Each value is checked against the limits in score_text.h. The
 * first bad line stops parsing, and the result then holds no notes, only that line's number and
 * the reason.
 */
#include "score_text.h"

#include <algorithm>
#include <cstdint>

namespace tkz_sing {

namespace {

// Only space and tab separate words; any other control character is refused before Words runs.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A whole non-negative decimal number of at most 9 digits (so it cannot overflow), with an optional
// leading minus sign when `allowSign` is set.
bool ParseInteger(std::string_view word, bool allowSign, long long* value) {
  bool negative = false;
  if (allowSign && !word.empty() && word.front() == '-') {
    negative = true;
    word.remove_prefix(1);
  }
  // Nine digits allow at most 999,999,999, so v never overflows long long. A lone "-" is empty
  // after its sign is removed and is refused.
  if (word.empty() || word.size() > 9) return false;
  long long v = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *value = negative ? -v : v;
  return true;
}

// Splits a line into words, dropping a comment: a "#" that begins a word ends the line.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    // "#" only starts a comment at the beginning of a word, so "F#3" stays one word while " # x"
    // ends the line.
    if (i >= line.size() || line[i] == '#') break;
    const size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Shows at most 20 characters of a word in an error message, with each unprintable byte as '?' and
// "..." when the word is longer.
std::string Printable(std::string_view word) {
  std::string shown;
  for (char c : word.substr(0, 20)) {
    const auto u = static_cast<unsigned char>(c);
    shown.push_back(u >= 0x20 && u < 0x7F ? c : '?');
  }
  if (word.size() > 20) shown += "...";
  return shown;
}

}  // namespace

bool ParsePitch(std::string_view word, int* value) {
  long long number = 0;
  if (ParseInteger(word, true, &number)) {
    // A number far outside the range still reads as a number, so the refusal can name it.
    *value = static_cast<int>(std::clamp<long long>(number, -1000000, 1000000));
    return true;
  }
  if (word.empty()) return false;
  // Semitones above C of each letter.
  static constexpr int kLetterSteps[7] = {9, 11, 0, 2, 4, 5, 7};  // A B C D E F G
  char letter = word.front();
  if (letter >= 'a' && letter <= 'g') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'G') return false;
  int semitone = kLetterSteps[letter - 'A'];
  word.remove_prefix(1);
  // A lowercase 'b' as the first character was already taken as the letter B, so "bb3" is B flat:
  // 11 - 1 = 10, then (3 + 1) * 12 + 10 = 58.
  if (!word.empty() && (word.front() == '#' || word.front() == 'b')) {
    semitone += word.front() == '#' ? 1 : -1;
    word.remove_prefix(1);
  }
  long long octave = 0;
  if (!ParseInteger(word, true, &octave)) return false;
  // The clamped octave keeps (octave + 1) * 12 inside int; "C10" still gives 11 * 12 = 132 for the
  // caller to refuse.
  octave = std::clamp<long long>(octave, -100000, 100000);
  *value = static_cast<int>((octave + 1) * 12 + semitone);
  return true;
}

int ScoreEndMs(const std::vector<ScoreNote>& notes) {
  int end = 0;
  for (const ScoreNote& note : notes) end = std::max(end, note.startMs + note.lengthMs);
  return end;
}

ScoreParseResult ParseScoreText(std::string_view text) {
  ScoreParseResult result;
  const auto refuse = [&result](int line, const std::string& reason) {
    result.notes.clear();
    result.errorLine = line;
    result.error = (line > 0 ? "line " + std::to_string(line) + ": " : std::string()) + reason;
    return result;
  };

  int lineNumber = 0;
  size_t position = 0;
  while (position < text.size()) {
    ++lineNumber;
    size_t end = text.find('\n', position);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(position, end - position);
    // Moves past the newline. A text ending in "\n" sets position to text.size(), so no empty line
    // follows.
    position = end + 1;
    // Drops the carriage return of a CRLF line ending, so it is not refused as unprintable below.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLineLength) {
      return refuse(lineNumber, "line longer than " + std::to_string(kMaxLineLength) + " characters");
    }
    for (char c : line) {
      const auto u = static_cast<unsigned char>(c);
      if (u >= 0x7F || (u < 0x20 && c != '\t')) return refuse(lineNumber, "a character that is not printable ASCII");
    }

    const std::vector<std::string_view> words = Words(line);
    if (words.empty()) continue;
    // Pitch, start, length and at least one phoneme make four words.
    if (words.size() < 4) {
      return refuse(lineNumber, "expected: pitch start length phoneme...");
    }
    ScoreNote note;
    std::string_view pitchWord = words[0];
    // Requiring more than one character means a lone "=" is not taken as the marker; it then fails
    // as a pitch.
    if (pitchWord.size() > 1 && pitchWord.back() == kFlatMarker) {
      note.flat = true;
      pitchWord.remove_suffix(1);
    }
    if (!ParsePitch(pitchWord, &note.pitch)) {
      return refuse(lineNumber, "\"" + Printable(words[0]) + "\" is not a MIDI note number or a note name");
    }
    if (note.pitch < 0 || note.pitch > 127) {
      return refuse(lineNumber, "pitch " + std::to_string(note.pitch) + " outside 0..127");
    }
    long long start = 0;
    if (!ParseInteger(words[1], true, &start)) {
      return refuse(lineNumber, "start \"" + Printable(words[1]) + "\" is not a whole number of milliseconds");
    }
    if (start < 0 || start > kMaxStartMs) {
      return refuse(lineNumber, "start " + std::to_string(start) + " ms outside 0.." + std::to_string(kMaxStartMs));
    }
    long long length = 0;
    if (!ParseInteger(words[2], true, &length)) {
      return refuse(lineNumber, "length \"" + Printable(words[2]) + "\" is not a whole number of milliseconds");
    }
    if (length <= 0) return refuse(lineNumber, "length " + std::to_string(length) + " ms is not above 0");
    if (length > kMaxLengthMs) {
      return refuse(lineNumber, "length " + std::to_string(length) + " ms above " + std::to_string(kMaxLengthMs));
    }
    note.startMs = static_cast<int>(start);
    note.lengthMs = static_cast<int>(length);
    note.line = lineNumber;

    const size_t phonemeCount = words.size() - 3;
    if (phonemeCount > static_cast<size_t>(kMaxPhonemes)) {
      return refuse(lineNumber, "more than " + std::to_string(kMaxPhonemes) + " phonemes");
    }
    size_t characters = 0;
    for (size_t i = 3; i < words.size(); ++i) {
      if (words[i].size() > static_cast<size_t>(kMaxPhonemeChars)) {
        return refuse(lineNumber, "phoneme \"" + Printable(words[i]) + "\" longer than " +
                                      std::to_string(kMaxPhonemeChars) + " characters");
      }
      characters += words[i].size();
      note.phonemes.emplace_back(words[i]);
    }
    if (characters > static_cast<size_t>(kMaxLyricChars)) {
      return refuse(lineNumber, "lyric longer than " + std::to_string(kMaxLyricChars) + " characters");
    }
    // Starts must strictly increase, so two notes at the same millisecond are refused.
    if (!result.notes.empty() && note.startMs <= result.notes.back().startMs) {
      return refuse(lineNumber, "starts at " + std::to_string(note.startMs) +
                                    " ms, not after the note before it (notes come in time order)");
    }
    // This check comes after the whole line has parsed, so the refusal names the line of the first
    // note beyond kMaxNotes.
    if (result.notes.size() >= static_cast<size_t>(kMaxNotes)) {
      return refuse(lineNumber, "more than " + std::to_string(kMaxNotes) + " notes");
    }
    result.notes.push_back(std::move(note));
  }
  // An empty or all-comment text is refused with errorLine 0.
  if (result.notes.empty()) return refuse(0, "the score holds no notes");
  return result;
}

}  // namespace tkz_sing
