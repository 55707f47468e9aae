#pragma once

// The text score that tkz-sing reads: one note per line,
//
//   pitch start length lyric...      e.g.   F#3  1200  400  k a     # a comment
//
// pitch is a MIDI note number (0..127) or a note name (C4 = 60, A4 = 69; sharps "#", flats "b", octaves
// -1..9), with "=" after it (C4=, 60=) for a note sung flat: at exactly its pitch and level, without the
// natural contour's glide, overshoot and fall; start and length are whole milliseconds; the lyric is one
// or more phonemes separated by blanks.
// A "#" at the start of a word begins a comment that runs to the end of the line; blank lines are
// skipped. Notes come in time order (each starts after the one before; they may overlap).
//
//   tkz_sing::ScoreParseResult result = tkz_sing::ParseScoreText(text);
//   if (!result.ok()) std::fprintf(stderr, "%s\n", result.error.c_str());   // "line 3: ..."
//
// Guarantees: any byte string is either refused with the number of its first bad line and the reason,
// or gives notes that a note message can carry: pitch 0..127, start 0..kMaxStartMs, length
// 1..kMaxLengthMs (the 14-bit length field), 1..kMaxPhonemes phonemes of 1..kMaxPhonemeChars printable
// ASCII characters, at most kMaxLyricChars characters in all. Phoneme names are checked against the
// voice before singing (lyric_check.h), not here.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tkz_sing {

inline constexpr size_t kMaxLineLength = 256;      // characters, without the line break
inline constexpr int kMaxLengthMs = 16383;         // the note message's length field is 14 bits
inline constexpr int kMaxStartMs = 3600 * 1000;    // one hour
inline constexpr int kMaxPhonemes = 16;            // phonemes a note message holds
inline constexpr int kMaxPhonemeChars = 15;        // characters of one phoneme name
inline constexpr int kMaxLyricChars = 60;          // lyric characters a note message carries
inline constexpr int kMaxNotes = 100000;
inline constexpr char kFlatMarker = '=';           // after the pitch: the note is sung flat

struct ScoreNote {
  int pitch = 69;        // MIDI note number
  int startMs = 0;
  int lengthMs = 0;
  std::vector<std::string> phonemes;
  bool flat = false;     // sung at exactly its pitch and level (the text's "=" after the pitch)
  int line = 0;          // the note's line in its score text (1-based; 0 for a note made otherwise)
  // How the note is voiced beyond pitch and lyric. The text format does not mark these (every note it
  // gives is plain); the built-in score sets growl and multiphone on two of its notes.
  int growl = 0;             // growl amount 0..127 over the note's time (0: none)
  int breath = 0;            // breathiness amount 0..127 over the note's time (0: none)
  int tense = 0;             // tension amount 0..127 over the note's time (0: none)
  bool multiphone = false;   // sung with a recorded attack and release from the multiphone database
};

struct ScoreParseResult {
  std::vector<ScoreNote> notes;
  int errorLine = 0;     // 1-based line of the first refusal; 0 when the whole text was refused
  std::string error;     // "line N: reason", empty on success
  bool ok() const { return error.empty(); }
};

ScoreParseResult ParseScoreText(std::string_view text);

// A MIDI note number from a number or a name (C4, F#3, Bb-1): false when the word is neither. The value
// is not limited: "130" and "C10" (132) give numbers outside 0..127 for the caller to refuse.
bool ParsePitch(std::string_view word, int* value);

// The end of the last note in milliseconds (0 for an empty score).
int ScoreEndMs(const std::vector<ScoreNote>& notes);

}  // namespace tkz_sing
